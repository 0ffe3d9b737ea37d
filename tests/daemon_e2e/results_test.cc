// The daemon's results end to end: the start message, Information and Warning events
// with their exact texts, and where the settings send them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "case_name.h"
#include "daemon_fixture.h"
#include "ko_test.h"

namespace ko {
namespace {

using testing::ElementsAre;

constexpr char kInfoTag[] = "<EVENT=0x3e8:Information> ";
constexpr char kWarnTag[] = "<EVENT=0x3e9:Warning> ";

// Seconds a counter needs from `ticks` to the limit (modulo 2^32), whole seconds.
int64_t SecondsLeft(uint32_t limit, uint32_t ticks) {
  return static_cast<uint32_t>(limit - ticks) / kTicksPerSecond;
}

// Expects the result record to carry one of the messages a controller whose counter
// started `r_start` seconds before its limit when the simulator was started (at
// sim_started) can give, read some time before the record was written. A counter that
// does not run (ticking false) gives exactly r_start.
void ExpectResultText(const TraceRecord& rec, const std::string& tag, const std::string& addr,
                      int64_t r_start, bool ticking, double sim_started) {
  auto written = TraceStampSeconds(rec.stamp);
  ASSERT_TRUE(written) << rec.stamp;
  const int64_t w = static_cast<int64_t>(*written);
  const int64_t s = static_cast<int64_t>(sim_started);
  // The count was read, and the evaluation took the clock, between the simulator's
  // start and the write. For a running counter the seconds left fell by the time since
  // that start, so the reset moment stays where it was then, give or take rounding; a
  // fixed count was evaluated just before the write.
  const int64_t r_min = ticking ? r_start - (w - s) - 2 : r_start;
  const int64_t t_min = ticking ? s : w - 1;
  const int64_t reset_min = ticking ? s + r_start - 2 : t_min + r_start;
  const int64_t reset_max = ticking ? s + r_start + 2 : w + r_start;
  std::vector<std::string> texts;
  for (const std::string& m : ResetMessages(addr, r_min, r_start, t_min, w, reset_min, reset_max))
    texts.push_back(tag + m);
  EXPECT_THAT(texts, testing::Contains(rec.text)) << "written at " << rec.stamp;
}

class ResultTest : public DaemonTest {
 protected:
  // Starts the simulated controller at 127.0.0.2 with further options.
  void StartController(const std::vector<std::string>& args) {
    sim_started_ = Now();
    std::vector<std::string> all = {"--addr", "127.0.0.2"};
    all.insert(all.end(), args.begin(), args.end());
    sim_ = std::make_unique<CtrlSim>(dir_, all);
    ASSERT_TRUE(sim_->ok());
  }

  std::unique_ptr<CtrlSim> sim_;
  double sim_started_ = 0;
};

// The start message opens the log and syslog, in the log's fixed columns, before the
// controller's result; each controller name picks its side's limit, in file order; and
// the daemon sends exactly the login, the password and the tick command.
TEST_F(ResultTest, StartsThenPollsEveryControllerInFileOrder) {
  // One simulator answers on three addresses, its counter started at 0.
  StartController({"--addr", "127.0.0.3", "--addr", "127.0.0.4", "--ticks", "0"});
  Settings settings;
  settings.controllers = {"IPADD_A=127.0.0.2", "IPADD_B=127.0.0.3", "IPADD_C=127.0.0.4"};
  WriteSettings(settings);
  StartDaemon();
  ASSERT_TRUE(WaitForLog("127.0.0.4 Reset", 1, 40));

  std::vector<TraceRecord> log = Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].slot, 0u);
  // Fixed columns: the level word at 24, padded to 11, the text at 35, CR LF at 254.
  const std::string start = kStartMessage;
  EXPECT_EQ(log[0].raw.substr(23, 12 + start.size()), " Info       " + start);
  EXPECT_EQ(log[0].raw.substr(35 + start.size()), std::string(219 - start.size(), ' ') + "\r\n");
  auto stamp = TraceStampSeconds(log[0].stamp);
  ASSERT_TRUE(stamp) << log[0].stamp;
  EXPECT_GE(*stamp, static_cast<int64_t>(started_at_));
  EXPECT_LE(*stamp, Now());

  const char* const addrs[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  const int64_t seconds_left[] = {SecondsLeft(kLimitA, 0), SecondsLeft(kLimitB, 0),
                                  SecondsLeft(kLimitB, 0)};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(addrs[i]);
    EXPECT_EQ(log[i + 1].slot, static_cast<std::size_t>(i + 1));
    EXPECT_EQ(log[i + 1].level, "Info");
    ExpectResultText(log[i + 1], kInfoTag, addrs[i], seconds_left[i], true, sim_started_);
    ExpectSyslogOnce(log[i + 1].text);
  }
  ExpectSyslogOnce(kStartMessage);
  ASSERT_FALSE(sink_.Records().empty());
  EXPECT_EQ(sink_.Records()[0].message, kStartMessage);

  const std::string sim_log = sim_->Log();
  EXPECT_EQ(CountSimLines(sim_log, "conn "), 3);
  for (int conn = 1; conn <= 3; ++conn) {
    EXPECT_THAT(SimReceived(sim_log, conn),
                ElementsAre("\"shellUsr\\r\\n\"", "\"kq7ee&r2\\r\\n\"", "\"vxAbsTicks\\r\\n\""))
        << "connection " << conn << " of\n"
        << sim_log;
  }
  StopDaemon();
}

// Two connections that are dropped at once, then one that answers: the failures of
// the first two attempts are not reported.
TEST_F(ResultTest, SilentRetriesThenOneResult) {
  StartController({"--ticks", "0", "--fail-first", "2"});
  WriteSettings(Settings());
  StartDaemon();
  ASSERT_TRUE(WaitForLog("127.0.0.2 Reset", 1, 40));
  // Let a stray late event show before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<TraceRecord> log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].text, kStartMessage);
  EXPECT_EQ(log[1].level, "Info");
  ExpectResultText(log[1], kInfoTag, "127.0.0.2", SecondsLeft(kLimitA, 0), true, sim_started_);
  EXPECT_EQ(CountSimLines(sim_->Log(), "conn "), 3);
  EXPECT_EQ(sink_.Records().size(), 2u);
  StopDaemon();
}

struct ResultCase {
  const char* name;
  const char* line;  // the controller's line in [IPADDRESS]
  std::vector<std::string> sim_args;
  const char* limit_days;
  bool warning;
  uint32_t limit;  // the side's limit, to compute the seconds left
  uint32_t ticks;  // the count the simulator starts from
  bool ticking;    // false when the reply carries a fixed count
};

class ResultCaseTest : public ResultTest, public testing::WithParamInterface<ResultCase> {};

TEST_P(ResultCaseTest, EvaluatesTheCount) {
  const ResultCase& c = GetParam();
  StartController(c.sim_args);
  Settings settings;
  settings.limit_days = c.limit_days;
  settings.controllers = {c.line};
  WriteSettings(settings);
  StartDaemon();
  ASSERT_TRUE(WaitForLog("127.0.0.2 Reset", 1, 40));

  std::vector<TraceRecord> log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].level, c.warning ? "War" : "Info");
  ExpectResultText(log[1], c.warning ? kWarnTag : kInfoTag, "127.0.0.2",
                   SecondsLeft(c.limit, c.ticks), c.ticking, sim_started_);
  ExpectSyslogOnce(log[1].text);
  StopDaemon();
}

constexpr uint32_t kHour = 3600 * kTicksPerSecond;
constexpr uint32_t kDay = 24 * kHour;

const ResultCase kResultCases[] = {
    // 820 whole days left on side A: not fewer than 820, but fewer than 821.
    {"SideAAtLimitDaysIsInformation", "IPADD_A=127.0.0.2", {"--ticks", "0"}, "820", false,
     kLimitA, 0, true},
    {"SideABelowLimitDaysWarns", "IPADD_A=127.0.0.2", {"--ticks", "0"}, "821", true, kLimitA, 0,
     true},
    // A few hours left: under one day.
    {"HoursLeftWarn", "IPADD_B=127.0.0.2", {"--ticks", std::to_string(kLimitB - 5 * kHour - 7 * 60)},
     "1", true, kLimitB, kLimitB - 5 * kHour - 7 * 60, true},
    // A threshold of 0 never warns, however close the reset.
    {"LimitDaysZeroNeverWarns", "IPADD_A=127.0.0.2", {"--ticks", std::to_string(kLimitA - kHour)},
     "0", false, kLimitA, kLimitA - kHour, true},
    // -1 becomes the largest threshold: always a warning.
    {"NegativeLimitDaysAlwaysWarns", "IPADD_B=127.0.0.2", {"--ticks", "0"}, "-1", true, kLimitB,
     0, true},
    // A count one second past the limit wraps round to 828 days.
    {"CountPastTheLimitWrapsRound", "IPADD_A=127.0.0.2", {"--ticks", std::to_string(kLimitA + 60)},
     "60", false, kLimitA, kLimitA + 60, true},
    // Ten days before side B's limit, from the simulator's day count.
    {"DaysLeftBelowLimitDaysWarn", "IPADD_B=127.0.0.2", {"--days-left", "10", "--side", "B"}, "11",
     true, kLimitB, kLimitB - 10 * kDay, true},
    // A count too large for 32 bits is read as 4294967295: the time left is fixed.
    {"OversizedCountIsTheLargest", "IPADD_A=127.0.0.2", {"--fault", "overflow"}, "60", false,
     kLimitA, 4294967295u, false},
};

INSTANTIATE_TEST_SUITE_P(Daemon, ResultCaseTest, testing::ValuesIn(kResultCases), CaseName());

struct FlagCase {
  const char* name;
  const char* info_flg;
  const char* war_flg;
  bool info_to_syslog;
  bool war_to_syslog;
};

class FlagTest : public DaemonTest, public testing::WithParamInterface<FlagCase> {};

// An Information controller, a Warning controller and an address that cannot be
// dialled: the log gets all three events whatever the keys say; syslog gets the start
// message and the error always, and each result only when its key begins with "ON".
TEST_P(FlagTest, RoutesResultsBySettings) {
  const FlagCase& c = GetParam();
  CtrlSim info_sim(dir_, {"--addr", "127.0.0.2", "--ticks", "0"});
  CtrlSim war_sim(dir_, {"--addr", "127.0.0.3", "--days-left", "5", "--side", "B"});
  ASSERT_TRUE(info_sim.ok());
  ASSERT_TRUE(war_sim.ok());
  Settings settings;
  settings.info_flg = c.info_flg;
  settings.war_flg = c.war_flg;
  settings.controllers = {"IPADD_A=127.0.0.2", "IPADD_B=127.0.0.3", "IPADD_C=127.0.0.300"};
  WriteSettings(settings);
  StartDaemon();
  ASSERT_TRUE(WaitForLog("0xbb8", 1, 40));

  std::vector<TraceRecord> log = Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].text, kStartMessage);
  EXPECT_EQ(log[1].level, "Info");
  EXPECT_EQ(log[1].text.rfind(std::string(kInfoTag) + "127.0.0.2 Reset Time 820days", 0), 0u)
      << log[1].text;
  EXPECT_EQ(log[2].level, "War");
  EXPECT_EQ(log[2].text.rfind(std::string(kWarnTag) + "127.0.0.3 Reset Time 4days 23hour", 0), 0u)
      << log[2].text;
  EXPECT_EQ(log[3].level, "Err");

  ExpectSyslogOnce(kStartMessage);
  ExpectSyslogOnce(log[3].text);
  EXPECT_EQ(SyslogWith(log[1].text).size(), c.info_to_syslog ? 1u : 0u);
  EXPECT_EQ(SyslogWith(log[2].text).size(), c.war_to_syslog ? 1u : 0u);
  EXPECT_EQ(sink_.Records().size(), 2u + c.info_to_syslog + c.war_to_syslog);
  StopDaemon();
}

const FlagCase kFlagCases[] = {
    {"BothOn", "ON", "ON", true, true},
    {"BothOff", "OFF", "OFF", false, false},
    // Only the first two characters count, and they are case-sensitive.
    {"InfoOnlineWarLowerCase", "ONLINE", "on", true, false},
    {"InfoEmptyWarSingleO", "", "O", false, false},
};

INSTANTIATE_TEST_SUITE_P(Daemon, FlagTest, testing::ValuesIn(kFlagCases), CaseName());

}  // namespace
}  // namespace ko
