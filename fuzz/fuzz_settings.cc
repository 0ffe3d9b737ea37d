// Fuzz target: the settings readers and the controller table over any file content.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IniFile.h"

namespace {

// The settings file's path, made once in LLVMFuzzerInitialize; every input overwrites that same
// file.
std::string g_path;

// Prints which property failed and aborts, so that the fuzzer keeps the input as a crash.
void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "settings fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // mkdtemp replaces the X's in place, so the name must be a writable array.
  char dir[] = "/tmp/ko-fuzz-settings.XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  g_path = std::string(dir) + "/KelvoOrvisk.ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Mode "w" empties the file first, so nothing of an earlier input remains.
  FILE* f = fopen(g_path.c_str(), "w");
  if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();

  static const char* const kKeys[][2] = {
      {"[POOL]", "POOL_WAIT"},           {"[NOTIFY]", "KERNEL_INFOMATION_FLG"},
      {"[NOTIFY]", "KERNEL_WARNING_FLG"}, {"[NOTIFY]", "LIMIT_DAYS"},
      {"[NOTIFY]", "POP_FLG"},
  };
  for (const auto& key : kKeys) {
    char value[INI_VALUE_MAX];
    memset(value, 0, sizeof(value));
    int kind = -1;
    int ret = iGetIniKey(g_path.c_str(), key[0], key[1], value, sizeof(value), &kind);
    // Whatever the file holds, a return of 0 must come with INI_KIND_OK, and any other return with
    // another kind.
    Check((ret == 0) == (kind == INI_KIND_OK), "key result and kind disagree");
    Check(strnlen(value, sizeof(value)) < INI_LINE_MAX, "value longer than a line");
    Check(strpbrk(value, "\r\n=") == nullptr, "value holds a line end or '='");
  }

  // A small buffer as well as the daemon's, so that the limit is reached often.
  for (size_t text_size : {size_t{64}, size_t{INI_VALUE_MAX}}) {
    // The buffer is always full size and zeroed, but only text_size bytes are offered, so the
    // terminator must lie within them.
    char text[INI_VALUE_MAX];
    memset(text, 0, sizeof(text));
    char bad[64] = {};
    int kind = -1;
    int ret = iGetIniSecAllData(g_path.c_str(), "[IPADDRESS]", text, text_size, &kind, bad,
                                sizeof(bad));
    Check(strnlen(text, text_size) < text_size, "section text not terminated in its buffer");
    if (ret != 0) continue;
    IPINFO table[IPINFO_MAX];
    int count = -1;
    if (iBuildIpTable(text, table, IPINFO_MAX, &count, bad, sizeof(bad)) != 0) {
      // A refused table must hold no entries and still name what it refused in bad.
      Check(count == 0 && bad[0] != '\0', "refused table without a name");
      continue;
    }
    Check(count >= 0 && count <= IPINFO_MAX, "count out of range");
    for (int i = 0; i < count; ++i) {
      Check(strnlen(table[i].cIpAddr, IPADDR_SIZE) < IPADDR_SIZE, "address not terminated");
      // Each address must be copied out of the section text, never made up.
      Check(strstr(text, table[i].cIpAddr) != nullptr, "address not taken from the text");
      Check(table[i].iCtrlSide >= 0 && table[i].iCtrlSide <= 2, "side out of range");
    }
  }
  return 0;
}
