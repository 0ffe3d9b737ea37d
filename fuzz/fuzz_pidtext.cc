// Fuzz target: the setup program's reading of ProcessID.txt, which any program or
// person may have written. An ID it gives must be what the file's first line says in
// decimal digits alone, from 1 to INT_MAX, never 0 or below (a whole process group).
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "main.h"

namespace {

// The ID the first line names, judged independently: what fgets reads into 16 bytes,
// without its line end, as a decimal number in range; 0 for anything else.
long Expected(const std::string& file) {
  std::string line = file.substr(0, 15);
  line = line.substr(0, line.find('\0'));
  const size_t lf = line.find('\n');
  if (lf != std::string::npos) line = line.substr(0, lf + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) return 0;
  const long value = std::strtol(line.c_str(), nullptr, 10);
  return value > 0 && value <= INT_MAX ? value : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  const pid_t pid = iParsePidText(file.data(), file.size());
  if (pid < 0 || static_cast<long>(pid) != Expected(file)) abort();
  return 0;
}
