// Turning a tick count into the time left, the Warning decision and the message text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "KelvoOrvisk00.h"
#include "case_name.h"

namespace {

// One row per check: the tick count for a side, the LIMIT_DAYS value put in guiLTimeDay, then the
// return and remaining seconds expected. The rows show 60 ticks per second for side 1, e.g.
// 0xFD747E00 - (30*86400-1)*60 ticks leaves 2591999 s, and side 0 gets the same result as side 2.
struct EvalCase {
  const char* name;
  int side;
  uint32_t ticks;
  uint32_t limit_days;
  int warning;
  uint32_t remain;
  const char* split;  // days, hours, minutes, seconds as the message shows them
};
KO_PRINT_CASE_BY_NAME(EvalCase)

const EvalCase kEvalCases[] = {
    {"A at zero", 1, 0, 820, 0, 70871168, "820days 06hour 26minute 08second"},
    {"A at zero one day more asked", 1, 0, 821, 1, 70871168, "820days 06hour 26minute 08second"},
    {"B at zero", 2, 0, 60, 0, 71303168, "825days 06hour 26minute 08second"},
    {"unnamed line uses B's limit", 0, 0, 60, 0, 71303168, "825days 06hour 26minute 08second"},
    {"at the limit", 1, 0xFD747E00u, 1, 1, 0, "0days 00hour 00minute 00second"},
    {"at the limit never warns with 0", 1, 0xFD747E00u, 0, 0, 0,
     "0days 00hour 00minute 00second"},
    {"a minute past A's limit wraps", 1, 0xFD747E00u + 60, 60, 0, 71582787,
     "828days 12hour 06minute 27second"},
    {"partial second dropped", 2, 0xFF000000u - 61, 0, 0, 1, "0days 00hour 00minute 01second"},
    {"negative LIMIT_DAYS warns always", 2, 0, 4294967295u, 1, 71303168,
     "825days 06hour 26minute 08second"},
    {"29 days 23:59:59 below 30", 1, 0xFD747E00u - (30u * 86400 - 1) * 60, 30, 1, 2591999,
     "29days 23hour 59minute 59second"},
    {"exactly 30 days is not below 30", 1, 0xFD747E00u - 30u * 86400 * 60, 30, 0, 2592000,
     "30days 00hour 00minute 00second"},
};

class Evaluation : public ::testing::TestWithParam<EvalCase> {
 protected:
  // TZ=UTC before each case, so the formatted text does not depend on the host's zone.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_P(Evaluation, RemainingTimeAndCategory) {
  const EvalCase& c = GetParam();
  guiLTimeDay = c.limit_days;
  // A value no row expects, so an output the call leaves unwritten shows up as a mismatch.
  uint32_t remain = 12345;
  EXPECT_EQ(c.warning, iChkInternalTime(c.side, c.ticks, &remain));
  EXPECT_EQ(c.remain, remain);

  char mess[256];
  // Only the split part of the message is checked here; the moment passed is 0, so its date text
  // is not compared.
  ASSERT_EQ(0, iFormatResetMess(mess, sizeof(mess), "10.0.0.1", remain, 0));
  // Worked split for "A at zero": 70871168 s = 820*86400 + 6*3600 + 26*60 + 8.
  EXPECT_NE(std::string::npos, std::string(mess).find(std::string(" Reset Time ") + c.split + "."))
      << mess;
}

INSTANTIATE_TEST_SUITE_P(Cases, Evaluation, ::testing::ValuesIn(kEvalCases), CaseName());

// The date in each text is now plus remain, shown in TZ, e.g. 1765497600 + 0 gives 2025/12/12
// 00:00:00.
TEST(ResetMessage, ExactTextWithTheResetMoment) {
  setenv("TZ", "UTC", 1);
  tzset();
  const time_t now = 1765497600;  // 2025/12/12 00:00:00 UTC
  struct {
    const char* addr;
    uint32_t remain;
    const char* text;
  } cases[] = {
      {"192.168.128.101", 70871168,
       "192.168.128.101 Reset Time 820days 06hour 26minute 08second. 2028/03/11 06:26:08 "
       "Reset."},
      {"10.0.0.1", 0, "10.0.0.1 Reset Time 0days 00hour 00minute 00second. 2025/12/12 00:00:00 Reset."},
      {"1.2.3.4", 71582787,
       "1.2.3.4 Reset Time 828days 12hour 06minute 27second. 2028/03/19 12:06:27 Reset."},
  };
  for (const auto& c : cases) {
    char mess[256];
    ASSERT_EQ(0, iFormatResetMess(mess, sizeof(mess), c.addr, c.remain, now));
    EXPECT_STREQ(c.text, mess);
  }
}

TEST(ResetMessage, LocalTimeOfTheReset) {
  // "JST-9" is nine hours east of UTC, so the reset at 01:00 UTC prints as 10:00.
  setenv("TZ", "JST-9", 1);
  tzset();
  char mess[256];
  ASSERT_EQ(0, iFormatResetMess(mess, sizeof(mess), "1.1.1.1", 3600, 1765497600));
  EXPECT_STREQ("1.1.1.1 Reset Time 0days 01hour 00minute 00second. 2025/12/12 10:00:00 Reset.",
               mess);
  // Put back UTC so tests that run later in this binary are not shifted.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(TimeSplit, Table) {
  struct {
    uint32_t sec;
    int d, h, m, s;
  } cases[] = {
      {0, 0, 0, 0, 0},          {59, 0, 0, 0, 59},       {3661, 0, 1, 1, 1},
      {86399, 0, 23, 59, 59},   {86400, 1, 0, 0, 0},     {4294967295u, 49710, 6, 28, 15},
  };
  for (const auto& c : cases) {
    int d, h, m, s;
    vTimeCalc(c.sec, &d, &h, &m, &s);
    EXPECT_EQ(c.d, d) << c.sec;
    EXPECT_EQ(c.h, h) << c.sec;
    EXPECT_EQ(c.m, m) << c.sec;
    EXPECT_EQ(c.s, s) << c.sec;
  }
}

}  // namespace
