// Fuzz target: the setup program's address check, on any text up to far past its work
// buffer; accepted texts must be four dot-separated decimal numbers below 256 that fit
// the daemon's 15-character table, and exactly those the daemon's own reader takes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KoIpv4.h"
#include "main.h"

namespace {

// What an accepted address must look like, checked independently.
bool IsDottedQuad(const std::string& text) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    size_t end = text.find('.', pos);
    std::string part = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
    size_t first = part.find_first_not_of('0');
    if (first != std::string::npos && part.size() - first > 3) return false;
    if (first != std::string::npos && std::stoi(part.substr(first)) > 255) return false;
    ++parts;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return parts == 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  int valid = iIPAddressCheck(text.c_str());
  if (valid != 0 && valid != 1) abort();
  if (valid == 1 && !IsDottedQuad(text)) abort();
  if (valid == 1 && text.size() > 15) abort();
  if (text.size() <= 15 && valid != (iParseIpv4(text.c_str(), nullptr) == 0 ? 1 : 0)) abort();
  return 0;
}
