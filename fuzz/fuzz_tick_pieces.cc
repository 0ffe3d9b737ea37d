// Fuzz target: a reply to the tick command that arrives in pieces. The input is a
// count of cuts (first byte, up to 7), that many 2-byte piece lengths, and the reply.
// Whatever the cuts, a count read from the pieces must be the count of the whole reply:
// a cut count must never be taken for a whole one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TelNetProc00.h"

namespace {

struct Pieces {
  const uint8_t* data;
  size_t size;
  size_t* lengths;  // what is left of each piece
  size_t count;
  size_t next;
};

// A socket's read: the rest of the current piece, at most uiSize bytes of it.
size_t ReadPiece(void* reader, char* buf, size_t size) {
  Pieces* p = static_cast<Pieces*>(reader);
  if (p->size == 0 || size == 0) return 0;
  size_t want = p->next < p->count ? p->lengths[p->next] : p->size;
  if (want == 0) want = 1;
  size_t n = want < size ? want : size;
  if (n > p->size) n = p->size;
  memcpy(buf, p->data, n);
  p->data += n;
  p->size -= n;
  if (p->next < p->count) {
    // What did not fit stays for the next read, as in a socket.
    size_t left = p->lengths[p->next] > n ? p->lengths[p->next] - n : 0;
    p->lengths[p->next] = left;
    if (left == 0) ++p->next;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t cuts = data[0] % 8;
  if (size < 1 + 2 * cuts) return 0;
  size_t lengths[8];
  for (size_t i = 0; i < cuts; ++i) lengths[i] = data[1 + 2 * i] | (data[2 + 2 * i] << 8);
  const uint8_t* reply = data + 1 + 2 * cuts;
  const size_t reply_size = size - 1 - 2 * cuts;

  Pieces pieces = {reply, reply_size, lengths, cuts, 0};
  // The daemon's buffer, exactly sized, so that a sanitizer sees any step past it.
  std::vector<char> buf(TEL_BUF_SIZE);
  size_t len = ReadPiece(&pieces, buf.data(), buf.size());
  // The first read has to hold "value"; only then is the count read on.
  if (memmem(buf.data(), len, "value", 5) == nullptr) return 0;
  uint32_t ticks = 0;
  int ret = iCollectTickReply(buf.data(), buf.size(), &len, ReadPiece, &pieces, &ticks);
  if (len > buf.size()) abort();

  std::vector<char> whole(reply, reply + reply_size);
  uint32_t whole_ticks = 0;
  int whole_ret = iParseTickReply(whole.data(), whole.size(), &whole_ticks);
  switch (ret) {
    case TEL_TICK_OK:
      if (whole_ret != TEL_TICK_OK || whole_ticks != ticks) abort();
      break;
    case TEL_TICK_DISAGREE:
      if (whole_ret != TEL_TICK_DISAGREE) abort();
      break;
    case TEL_TICK_NONE:
    case TEL_TICK_CUT:
      break;
    default:
      abort();
  }
  return 0;
}
