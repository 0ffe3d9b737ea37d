// Fuzz target: the tick count out of any reply bytes; the parser must stay inside them.
#include <cstdint>
#include <cstdlib>

#include "TelNetProc00.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t ticks = 0;
  int ret = iParseTickReply(reinterpret_cast<const char*>(data), size, &ticks);
  if (ret < TEL_TICK_OK || ret > TEL_TICK_DISAGREE) abort();
  uint32_t addr = 0;
  // The address conversion reads a terminated text: give it one from the input.
  char text[32] = {};
  for (size_t i = 0; i < size && i + 1 < sizeof(text); ++i) text[i] = static_cast<char>(data[i]);
  if (iParseIpv4(text, &addr) > 1) abort();
  return 0;
}
