// Fuzz target: the desktop tool's hourly check over a whole log file of any content,
// with any remembered line. The input's first line (up to its LF) is the content of
// LastLine.txt; the rest is the log. Boxes are off, so the check only reads and moves
// its position. Runs in private namespaces, where /usr/sbin is a tmpfs of its own.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KelvoOrviskMessBox00.h"
#include "ko_test.h"

namespace {

void WriteOrDie(const std::string& path, const char* data, size_t size) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!ko::EnterPrivateNamespaces()) abort();
  if (mount("ko-fuzz-sbin", "/usr/sbin", "tmpfs", 0, "mode=755") != 0) abort();
  if (mkdir("/usr/sbin/KelvoOrvisk", 0755) != 0) abort();
  snprintf(gcModulePath, sizeof(gcModulePath), "/usr/sbin/KelvoOrvisk");
  giPopFlg = 0;
  static const char* const kAddrs[] = {"127.0.0.1", "127.0.0.12"};
  giIpCnt = 2;
  for (int i = 0; i < giIpCnt; ++i)
    snprintf(stIpInfo[i].cIpAddr, sizeof(stIpInfo[i].cIpAddr), "%s", kAddrs[i]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const char* lf = static_cast<const char*>(memchr(text, '\n', size));
  size_t last_len = lf ? static_cast<size_t>(lf - text) + 1 : size;
  WriteOrDie("/usr/sbin/KelvoOrvisk/LastLine.txt", text, last_len);
  WriteOrDie(KO_LOG_PATH, text + last_len, size - last_len);
  if (iLogCheck() != 1) abort();
  // The new position is a line of the log (or nothing), never more than one read.
  FILE* f = fopen("/usr/sbin/KelvoOrvisk/LastLine.txt", "r");
  if (f == nullptr) abort();
  char buf[MB_LINE_SIZE * 2];
  size_t n = fread(buf, 1, sizeof(buf), f);
  fclose(f);
  if (n >= MB_LINE_SIZE) abort();
  return 0;
}
