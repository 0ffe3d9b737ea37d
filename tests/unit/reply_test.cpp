// Reading the tick count out of a controller's reply, and the address conversion.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "TelNetProc00.h"
#include "case_name.h"

namespace {

struct ReplyCase {
  const char* name;
  std::string reply;
  int ret;
  uint32_t ticks;
};
KO_PRINT_CASE_BY_NAME(ReplyCase)

constexpr int kOk = 0, kNone = 1, kCut = 2, kDisagree = 3;

const ReplyCase kReplies[] = {
    {"usual line", "value = 255 = 0xff\r\n-> ", kOk, 255},
    {"zero", "value = 0 = 0x0\r\n-> ", kOk, 0},
    {"no 0x prefix", "value = 255 = ff\r\n", kOk, 255},
    {"upper-case hex", "value = 3735928559 = 0XDEADBEEF\r\n", kOk, 0xDEADBEEFu},
    {"largest count", "value = 4294967295 = 0xffffffff\r\n", kOk, 4294967295u},
    {"does not fit 32 bits", "value = 99999999999 = 0x174876e7ff\r\n", kOk, 4294967295u},
    // Agreeing modulo 2^32 is compared before the count saturates.
    {"overflow that agrees", "value = 4294967552 = 0x100000100\r\n", kOk, 4294967295u},
    {"very long number saturates", "value = -1 = 0x" + std::string(100, 'f') + "\r\n", kOk,
     4294967295u},
    {"negative decimal agrees", "value = -2 = 0xfffffffe\r\n", kOk, 0xfffffffeu},
    {"text before value", "vxAbsTicks\r\nvalue = 16 = 0x10\r\n-> ", kOk, 16},
    {"first value counts", "value = 1 = 0x1 value = 2 = 0x2", kOk, 1},
    {"decimal part holds no '='", "value = 12345678 = 0xbc614e\r\n", kOk, 12345678},
    {"no decimal number, hex alone", "value = x = zz", kOk, 0},
    {"NUL bytes before value", std::string("\0\0\0value = 7 = 0x7\r\n", 20), kOk, 7},
    {"counts disagree", "value = 5 = 0x6\r\n-> ", kDisagree, 0},
    {"counts disagree beyond 32 bits", "value = 4294967553 = 0x100000100\r\n", kDisagree, 0},
    {"no '=' after value", "value is unknown\r\n-> ", kNone, 0},
    {"'=' only inside the skipped 8", "value = 5\r\n", kNone, 0},
    {"value on an ended line of few bytes", "value\r\n", kNone, 0},
    // Cut short: the rest of the count may still come.
    {"'=' is the last byte", "value = 5 =", kCut, 0},
    {"hex cut after its prefix", "value = 4200000000 = 0x", kCut, 0},
    {"hex cut in its digits", "value = 4200000000 = 0xfa56", kCut, 0},
    {"decimal cut", "value = 42", kCut, 0},
    {"value at the very end", "junk value", kCut, 0},
    {"value followed by few bytes", "value =", kCut, 0},
};

class TickReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(TickReply, Parses) {
  const ReplyCase& c = GetParam();
  uint32_t ticks = 777;
  // An exactly sized copy, so that a read past the reply is caught by the sanitizers.
  std::vector<char> bytes(c.reply.begin(), c.reply.end());
  EXPECT_EQ(c.ret, iParseTickReply(bytes.data(), bytes.size(), &ticks));
  if (c.ret == kOk) {
    EXPECT_EQ(c.ticks, ticks);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TickReply, ::testing::ValuesIn(kReplies), CaseName());

TEST(TickReplyBounds, NeverReadsPastTheBytesReceived) {
  // A '=' right behind the received bytes must not be found.
  const std::string buffer = "value is unknown\r\n=1 = 0x5 ";
  uint32_t ticks = 0;
  EXPECT_EQ(kNone, iParseTickReply(buffer.data(), 18, &ticks));
  EXPECT_EQ(kOk, iParseTickReply(buffer.data(), buffer.size(), &ticks));
  // A count that stops where the bytes end is not yet a count.
  EXPECT_EQ(kCut, iParseTickReply("value = 291 = 0x123 ", 15, &ticks));
  EXPECT_EQ(kOk, iParseTickReply("value = 291 = 0x123 ", 20, &ticks));
  EXPECT_EQ(0x123u, ticks);
}

// A reply handed over in pieces, as reads of a socket return it.
struct Pieces {
  std::vector<std::string> parts;
  std::size_t next = 0;
  std::size_t offset = 0;
  static size_t Read(void* self, char* buf, size_t size) {
    Pieces* p = static_cast<Pieces*>(self);
    if (p->next >= p->parts.size()) return 0;
    const std::string& part = p->parts[p->next];
    size_t n = std::min(size, part.size() - p->offset);
    memcpy(buf, part.data() + p->offset, n);
    p->offset += n;
    if (p->offset == part.size()) {
      ++p->next;
      p->offset = 0;
    }
    return n;
  }
};

struct PiecesCase {
  const char* name;
  std::string first;              // what the first read gave
  std::vector<std::string> rest;  // what later reads give
  int ret;
  uint32_t ticks;
};
KO_PRINT_CASE_BY_NAME(PiecesCase)

// Fills the first read up to the buffer's last byte with the count still cut.
const std::string kPad(2048 - 27, '#');
static_assert(sizeof("value = 4200000000 = 0xfa56") - 1 == 27, "the pad fills 2048 bytes");
const PiecesCase kPieceCases[] = {
    {"whole in the first read", "value = 4200000000 = 0xfa56ea00\r\n-> ", {}, kOk, 4200000000u},
    {"hex split after 0xfa56", "value = 4200000000 = 0xfa56", {"ea00\r\n-> "}, kOk, 4200000000u},
    {"split in the decimal", "value = 42", {"00000000 = 0xfa56ea00\r\n-> "}, kOk, 4200000000u},
    {"byte by byte",
     "value",
     {" ", "=", " ", "2", "5", "5", " ", "=", " ", "0", "x", "f", "f", "\r"},
     kOk,
     255},
    // The first read fills the buffer in the middle of the count: room is made by
    // dropping what came before "value".
    {"straddling the end of the buffer", kPad + "value = 4200000000 = 0xfa56", {"ea00\r\n-> "},
     kOk, 4200000000u},
    {"the rest never comes", "value = 4200000000 = 0xfa56", {}, kCut, 0},
    {"the rest disagrees", "value = 4200000000 = 0xfa56", {"ea01\r\n"}, kDisagree, 0},
    {"a count longer than the buffer", "value = 1 = 0x" + std::string(2048 - 14, 'f'),
     {std::string(100, 'f') + "\r\n"}, kCut, 0},
};

class TickReplyPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(TickReplyPieces, ReadsOnUntilTheCountIsWhole) {
  const PiecesCase& c = GetParam();
  ASSERT_LE(c.first.size(), 2048u);
  char buf[2048];
  memcpy(buf, c.first.data(), c.first.size());
  size_t len = c.first.size();
  Pieces pieces{c.rest};
  uint32_t ticks = 777;
  EXPECT_EQ(c.ret, iCollectTickReply(buf, sizeof buf, &len, &Pieces::Read, &pieces, &ticks));
  EXPECT_LE(len, sizeof buf);
  if (c.ret == kOk) {
    EXPECT_EQ(c.ticks, ticks);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TickReplyPieces, ::testing::ValuesIn(kPieceCases), CaseName());

TEST(Ipv4Text, Table) {
  struct {
    const char* text;
    const char* addr;  // nullptr: refused
  } cases[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"192.168.001.010", "192.168.1.10"},  // leading zeros are decimal, not octal
      {"0010.0.0.1", "10.0.0.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.0"},
      {"192.168.128.300", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1..3.4", nullptr},
      {"", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"1.2.3.-4", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"99999999999999.1.1.1", nullptr},
  };
  for (const auto& c : cases) {
    uint32_t addr = 0;
    int ret = iParseIpv4(c.text, &addr);
    if (c.addr == nullptr) {
      EXPECT_EQ(1, ret) << c.text;
      continue;
    }
    ASSERT_EQ(0, ret) << c.text;
    char out[INET_ADDRSTRLEN];
    struct in_addr in = {addr};
    EXPECT_STREQ(c.addr, inet_ntop(AF_INET, &in, out, sizeof(out))) << c.text;
  }
}

}  // namespace
