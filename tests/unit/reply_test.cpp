// Reading the tick count out of a controller's reply, and the address conversion.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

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

const ReplyCase kReplies[] = {
    {"usual line", "value = 255 = 0xff\r\n-> ", 0, 255},
    {"zero", "value = 0 = 0x0\r\n-> ", 0, 0},
    {"no 0x prefix", "value = 255 = ff\r\n", 0, 255},
    {"upper-case hex", "value = 3735928559 = 0XDEADBEEF\r\n", 0, 0xDEADBEEFu},
    {"largest count", "value = 4294967295 = 0xffffffff\r\n", 0, 4294967295u},
    {"does not fit 32 bits", "value = 99999999999 = 0x174876e7ff\r\n", 0, 4294967295u},
    {"very long number saturates", "value = 1 = 0x" + std::string(100, 'f') + "\r\n", 0,
     4294967295u},
    {"text before value", "vxAbsTicks\r\nvalue = 16 = 0x10\r\n-> ", 0, 16},
    {"first value counts", "value = 1 = 0x1 value = 2 = 0x2", 0, 1},
    {"decimal part holds no '='", "value = 12345678 = 0xbc614e", 0, 12345678},
    {"no digits gives 0", "value = x = zz", 0, 0},
    {"'=' is the last byte", "value = 5 =", 0, 0},
    {"no '=' after value", "value is unknown\r\n-> ", 1, 0},
    {"'=' only inside the skipped 8", "value = 5\r\n", 1, 0},
    {"value at the very end", "junk value", 1, 0},
    {"value followed by few bytes", "value =", 1, 0},
    {"NUL bytes before value", std::string("\0\0\0value = 7 = 0x7", 18), 0, 7},
};

class TickReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(TickReply, Parses) {
  const ReplyCase& c = GetParam();
  uint32_t ticks = 777;
  EXPECT_EQ(c.ret, iParseTickReply(c.reply.data(), c.reply.size(), &ticks));
  if (c.ret == 0) {
    EXPECT_EQ(c.ticks, ticks);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TickReply, ::testing::ValuesIn(kReplies), CaseName());

TEST(TickReplyBounds, NeverReadsPastTheBytesReceived) {
  // A '=' right behind the received bytes must not be found: the reply is cut short.
  const std::string buffer = "value is unknown=1 = 0x5";
  uint32_t ticks = 0;
  EXPECT_EQ(1, iParseTickReply(buffer.data(), 16, &ticks));
  EXPECT_EQ(0, iParseTickReply(buffer.data(), buffer.size(), &ticks));
  // And the count stops where the bytes end.
  EXPECT_EQ(0, iParseTickReply("value = 1 = 0x123", 15, &ticks));
  EXPECT_EQ(0x1u, ticks);
}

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
