// Fuzz target: the desktop tool's reading of the ps listing in which it looks for older
// copies of itself. Whatever the listing holds, exactly the lines that contain the
// tool's path and whose second field is a process ID (a positive decimal number below
// the kernel's limit, followed by a blank) give an ID, in order, and nothing else does:
// a wrong ID would be signalled.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KelvoOrviskMessBox00.h"

namespace {

// The IDs as read with std::string, independently of the tool's pointer walk.
std::vector<pid_t> Expected(const std::string& out, const std::string& path) {
  std::vector<pid_t> ids;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.find(path) == std::string::npos) continue;
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const size_t gap = line.find(' ', first);
    if (gap == std::string::npos) continue;
    const size_t second = line.find_first_not_of(' ', gap);
    if (second == std::string::npos) continue;
    const size_t after = line.find(' ', second);
    if (after == std::string::npos) continue;
    std::string digits = line.substr(second, after - second);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    digits.erase(0, digits.find_first_not_of('0') == std::string::npos
                        ? digits.size()
                        : digits.find_first_not_of('0'));
    if (digits.empty() || digits.size() > 7) continue;
    const long id = std::stol(digits);
    if (id > 4194304L) continue;
    ids.push_back(static_cast<pid_t>(id));
  }
  return ids;
}

void Check(const std::string& out, const char* path) {
  std::vector<pid_t> got;
  const char* end = out.data() + out.size();
  pid_t pid = 0;
  for (const char* pos = out.data(); (pos = pcPsNextCopy(pos, end, path, &pid)) != nullptr;) {
    if (pos > end) abort();
    got.push_back(pid);
  }
  const std::vector<pid_t> want = Expected(out, path);
  if (got != want) {
    fprintf(stderr, "ps listing fuzz: %zu IDs read, %zu expected\n", got.size(), want.size());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The listing as it came, in a buffer of its own size, so that a read past its end
  // is seen by the sanitizers.
  const std::string out(reinterpret_cast<const char*>(data), size);
  Check(out, "/usr/sbin/KelvoOrvisk/KelvoOrviskMessBox");
  // A short path is found often, so that the ID rules get most of the inputs.
  Check(out, "/k");
  return 0;
}
