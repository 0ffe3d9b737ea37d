// Fuzz target: the log writer opening an existing file of any content and size. The
// input's first two bytes scale its length, so that files shorter than, equal to and
// longer than a mebibyte all come up.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "KelvoOrvisk00.h"
#include "Trace.h"
#include "ko_test.h"

namespace {

std::string g_path;
// The file content of one input: up to 1.1 MiB, built in place to spare allocations.
constexpr size_t kMaxLength = 65535 * 17;
char g_content[kMaxLength];

// Blanks up to the first NUL (or throughout), or a NUL first: no record there.
bool SlotFree(const char* slot) {
  for (size_t i = 0; i < KO_RECORD_SIZE && slot[i] != '\0'; ++i)
    if (slot[i] != ' ') return false;
  return true;
}

// Whether image[from, to) holds what the old content had at [from + shift, to + shift):
// the content where it reached, blanks past its end (the writer pads a short file).
bool SameAsContent(const char* image, size_t from, size_t to, size_t shift, size_t length) {
  static char blanks[KO_MIB];
  if (blanks[0] != ' ') memset(blanks, ' ', sizeof(blanks));
  size_t content_end = length > shift ? std::min(to, length - shift) : from;
  if (content_end > from && memcmp(image + from, g_content + from + shift, content_end - from) != 0)
    return false;
  size_t blank_from = std::max(from, content_end);
  return blank_from >= to || memcmp(image + blank_from, blanks, to - blank_from) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every input rewrites a file of about a mebibyte: keep it in memory, on the private
  // /dev/shm of our own namespaces.
  if (!ko::EnterPrivateNamespaces()) abort();
  g_path = "/dev/shm/KelvoOrvisk.log";
  snprintf(gcTraceName, sizeof(gcTraceName), "%s", g_path.c_str());
  giFileSize = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // The rest of the input, repeated up to the length its first two bytes ask for.
  size_t length = (static_cast<size_t>(data[0]) << 8 | data[1]) * 17;
  size_t filled = std::min(size - 2, length);
  memcpy(g_content, data + 2, filled);
  while (filled < length) {
    size_t part = std::min(filled, length - filled);
    memcpy(g_content + filled, g_content, part);
    filled += part;
  }
  int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, g_content, length) != static_cast<ssize_t>(length) || close(fd) != 0)
    abort();

  // Where the record must go: the first free slot, or the last slot after a move.
  size_t slot = 0;
  for (; slot < KO_MIB; slot += KO_RECORD_SIZE) {
    char probe[KO_RECORD_SIZE];
    memset(probe, ' ', sizeof(probe));
    if (slot < length) memcpy(probe, g_content + slot, std::min(length - slot, sizeof(probe)));
    if (SlotFree(probe)) break;
  }
  const bool full = slot == KO_MIB;
  const size_t shift = full ? KO_RECORD_SIZE : 0;
  if (full) slot = KO_MIB - KO_RECORD_SIZE;

  if (iTrcWriteLog("Err", "fuzz record") != 1) abort();

  fd = open(g_path.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(KO_MIB)) abort();
  const char* image =
      static_cast<const char*>(mmap(nullptr, KO_MIB, PROT_READ, MAP_SHARED, fd, 0));
  if (image == MAP_FAILED) abort();
  bool ok = SameAsContent(image, 0, slot, shift, length) &&
            memcmp(image + slot + KO_TEXT_COL, "fuzz record", 11) == 0 &&
            memcmp(image + slot + KO_RECORD_SIZE - 2, "\r\n", 2) == 0 &&
            SameAsContent(image, slot + KO_RECORD_SIZE, KO_MIB, shift, length);
  munmap(const_cast<char*>(image), KO_MIB);
  close(fd);
  if (!ok) abort();
  return 0;
}
