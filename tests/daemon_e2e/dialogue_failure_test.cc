// Controllers that break the login dialogue: the daemon makes three attempts, stays
// silent about the first two, writes exactly one error event for the last, and goes on.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "ko_test.h"

namespace ko {
namespace {

// True when text is the pattern with each "{n}" standing for a decimal integer: the
// error numbers the daemon reports after a time-out are whatever the C library left.
bool MatchesEvent(const std::string& text, const std::string& pattern) {
  std::size_t t = 0, p = 0;
  while (p < pattern.size()) {
    if (pattern.compare(p, 3, "{n}") == 0) {
      std::size_t start = t;
      if (t < text.size() && text[t] == '-') ++t;
      while (t < text.size() && isdigit(static_cast<unsigned char>(text[t]))) ++t;
      if (t == start || text[t - 1] == '-') return false;
      p += 3;
    } else {
      if (t >= text.size() || text[t] != pattern[p]) return false;
      ++t;
      ++p;
    }
  }
  return t == text.size();
}

TEST(MatchesEvent, TakesOnlyIntegersForPlaceholders) {
  EXPECT_TRUE(MatchesEvent("(ErrCode=111)", "(ErrCode={n})"));
  EXPECT_TRUE(MatchesEvent("(ErrCode=-1)", "(ErrCode={n})"));
  EXPECT_FALSE(MatchesEvent("(ErrCode=)", "(ErrCode={n})"));
  EXPECT_FALSE(MatchesEvent("(ErrCode=1x)", "(ErrCode={n})"));
  EXPECT_FALSE(MatchesEvent("(ErrCode=1) more", "(ErrCode={n})"));
}

struct FailureCase {
  const char* name;
  // The simulator's fault options; none: nothing listens at all.
  std::vector<std::string> sim_args;
  const char* addr;
  const char* event;  // the exact text, "{n}" for an error number left by a time-out
  int connections;    // connections the simulator sees: one per attempt that dials
};

class DialogueFailureTest : public DaemonTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(DialogueFailureTest, ReportsOnlyTheLastAttempt) {
  const FailureCase& c = GetParam();
  std::unique_ptr<CtrlSim> sim;
  if (!c.sim_args.empty()) {
    std::vector<std::string> args = {"--addr", "127.0.0.2", "--ticks", "0"};
    args.insert(args.end(), c.sim_args.begin(), c.sim_args.end());
    sim = std::make_unique<CtrlSim>(dir_, args);
    ASSERT_TRUE(sim->ok());
  }
  Settings settings;
  settings.controllers = {std::string("IPADD_A=") + c.addr};
  WriteSettings(settings);
  StartDaemon();
  // Three attempts of up to 1 + 10 seconds each for a controller that never greets,
  // up to 3 + 10 for a count that never comes whole.
  ASSERT_TRUE(WaitForLog(":Error>", 1, 60));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<TraceRecord> log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].text, kStartMessage);
  EXPECT_EQ(log[1].level, "Err");
  EXPECT_TRUE(MatchesEvent(log[1].text, c.event)) << log[1].text << "\nexpected " << c.event;
  ExpectSyslogOnce(log[1].text);
  EXPECT_EQ(sink_.Records().size(), 2u);
  if (sim) {
    EXPECT_EQ(CountSimLines(sim->Log(), "conn "), c.connections) << sim->Log();
  }
  // Still polling: the failure did not end the daemon, and it stops normally.
  StopDaemon();
}

const FailureCase kFailureCases[] = {
    {"NothingListens", {"--fault", "refuse"}, "127.0.0.2",
     "<EVENT=0xbba:Error> Socket connect error.(IP Address=127.0.0.2)(ErrCode=111)", 0},
    {"InvalidAddressIsNotDialled", {}, "127.0.0.300",
     "<EVENT=0xbb8:Error> IP Address change error.(IP Address=127.0.0.300)(ErrCode={n})", 0},
    // Accepts the connection and never says a word: the greeting wait runs out.
    {"NoGreeting", {"--fault", "nogreet"}, "127.0.0.2",
     "<EVENT=0xbbb:Error> Receiving disabled state(1).(IP Address=127.0.0.2)(ErrorCode={n})", 3},
    {"WrongPassword", {"--fault", "badpass"}, "127.0.0.2",
     "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=127.0.0.2)(Send Data=1)", 3},
    // Closes the connection when the user name, the password or the command arrives.
    {"ClosedAtUser", {"--fault", "close", "--step", "0"}, "127.0.0.2",
     "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=127.0.0.2)(Send Data=0)", 3},
    {"ClosedAtPassword", {"--fault", "close", "--step", "1"}, "127.0.0.2",
     "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=127.0.0.2)(Send Data=1)", 3},
    {"ClosedAtCommand", {"--fault", "close", "--step", "2"}, "127.0.0.2",
     "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=127.0.0.2)(Send Data=2)", 3},
    // Aborts the connection (RST) when the password arrives: the first read fails, the
    // next finds the connection ended.
    {"ResetAtPassword", {"--fault", "reset", "--step", "1"}, "127.0.0.2",
     "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=127.0.0.2)(Send Data=1)", 3},
    // Sends "Passwo", then "rd:" well after the daemon has read its one reply.
    {"PromptSplitAcrossReads", {"--fault", "split", "--step", "0"}, "127.0.0.2",
     "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=127.0.0.2)(Send Data=0)", 3},
    {"GarbageForPrompt", {"--fault", "garbage", "--step", "1"}, "127.0.0.2",
     "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=127.0.0.2)(Send Data=1)", 3},
    // "value is unknown": the reply has the word but no count behind it.
    {"ValueWithoutCount", {"--fault", "noeq"}, "127.0.0.2",
     "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=127.0.0.2)(Send Data=2)", 3},
    // Megabytes of noise for the command's reply: one read of it is taken and refused.
    {"FloodForCommand", {"--fault", "flood", "--step", "2"}, "127.0.0.2",
     "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=127.0.0.2)(Send Data=2)", 3},
    // A listener whose accept queue is full drops every connection request, as a
    // firewall does: each attempt gives up after its 10 seconds, not the system's minutes.
    {"ConnectionRequestsDropped", {"--fault", "dropsyn"}, "127.0.0.2",
     "<EVENT=0xbba:Error> Socket connect error.(IP Address=127.0.0.2)(ErrCode=110)", 0},
    // The decimal and the hexadecimal count differ (the hexadecimal one looks cut).
    {"CountsDisagree", {"--tick-text", "value = 4200000000 = 0xfa56"}, "127.0.0.2",
     "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=127.0.0.2)(Send Data=2)", 3},
    // The count is cut after "0xfa56" and its rest comes after the step's budget.
    {"CountNeverWhole",
     {"--tick-text", "value = 4200000000 = 0xfa56ea00", "--fault", "pieces", "--cut", "27",
      "--piece-delay", "15000"},
     "127.0.0.2",
     "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=127.0.0.2)(Send Data=2)", 3},
};

INSTANTIATE_TEST_SUITE_P(Daemon, DialogueFailureTest, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ko
