// The daemon as a process: its poll interval, its stop signals, its fixed-size trace
// log across runs, and what it links against.
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "ko_test.h"

namespace ko {
namespace {

constexpr char kRefused[] =
    "<EVENT=0xbba:Error> Socket connect error.(IP Address=127.0.0.2)(ErrCode=111)";

void SleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
}

// Nothing listens at 127.0.0.2 in these tests: every pass is over within milliseconds,
// with one connection error, so that only the waiting between passes takes time.
class PollWaitTest : public DaemonTest, public testing::WithParamInterface<const char*> {};

TEST_P(PollWaitTest, NoWaitRunsPassesBackToBack) {
  Settings settings;
  settings.pool_wait = GetParam();
  WriteSettings(settings);
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kRefused, 3, 10));
  StopDaemon();
}

INSTANTIATE_TEST_SUITE_P(Daemon, PollWaitTest, testing::Values("0", "-1", ""),
                         [](const testing::TestParamInfo<const char*>& info) {
                           const std::string v = info.param;
                           return v == "0" ? std::string("Zero")
                                           : v == "-1" ? std::string("Negative")
                                                       : std::string("Empty");
                         });

class StopSignalTest : public DaemonTest, public testing::WithParamInterface<int> {};

// A signal in the hour-long wait ends the process within about a second, with status 0
// and nothing more written.
TEST_P(StopSignalTest, EndsTheWaitAtOnce) {
  WriteSettings(Settings());
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kRefused, 1, 10));
  SleepSeconds(1.5);
  ASSERT_EQ(Log().size(), 2u) << "a second pass came without waiting";
  const std::size_t syslog_count = sink_.Records().size();

  ASSERT_TRUE(daemon_.Signal(GetParam()));
  const double signalled = Now();
  EXPECT_EQ(DescribeStatus(daemon_.Wait(2.5)), "exited 0");
  EXPECT_LT(Now() - signalled, 1.6);
  EXPECT_EQ(Log().size(), 2u);
  EXPECT_EQ(sink_.Records().size(), syslog_count);
}

INSTANTIATE_TEST_SUITE_P(Daemon, StopSignalTest, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

// The controller accepts the connection and never answers; SIGTERM comes while the
// daemon waits for its greeting. The attempt ends, no other follows, and nothing is
// reported for it.
TEST_F(DaemonTest, StopDuringDialogueMakesNoFurtherAttempt) {
  CtrlSim sim(dir_, {"--addr", "127.0.0.2", "--ticks", "0", "--fault", "hang"});
  ASSERT_TRUE(sim.ok());
  WriteSettings(Settings());
  StartDaemon();
  ASSERT_TRUE(WaitUntil([&] { return CountSimLines(sim.Log(), "conn ") == 1; }, 10));
  SleepSeconds(1.5);  // past the pause before the greeting wait

  ASSERT_TRUE(daemon_.Signal(SIGTERM));
  EXPECT_EQ(DescribeStatus(daemon_.Wait(3)), "exited 0");
  EXPECT_EQ(CountSimLines(sim.Log(), "conn "), 1);
  std::vector<TraceRecord> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, kStartMessage);
}

// POOL_WAIT=1 on a clock that runs 500 times fast: the next pass starts one hour (of
// that clock) after the end of the previous one.
TEST_F(DaemonTest, HourlyPassesOnFastClock) {
  if (FaketimeLib().empty()) GTEST_SKIP() << "libfaketime.so.1 was not found";
  WriteSettings(Settings());
  StartDaemon({"LD_PRELOAD=" + FaketimeLib(), "FAKETIME=+0 x500"});
  ASSERT_TRUE(WaitForLog(kRefused, 2, 30));

  std::vector<TraceRecord> errors = LogWith(kRefused);
  auto first = TraceStampSeconds(errors[0].stamp);
  auto second = TraceStampSeconds(errors[1].stamp);
  ASSERT_TRUE(first && second) << errors[0].stamp << " " << errors[1].stamp;
  // The deadline is whole seconds after the end of the pass.
  EXPECT_GE(*second - *first, 3599.0) << errors[0].stamp << " -> " << errors[1].stamp;
  EXPECT_LE(*second - *first, 3610.0) << errors[0].stamp << " -> " << errors[1].stamp;
  StopDaemon();
}

// ---- The trace log across runs ----

// A record of an earlier run, as a test prepares it.
std::string OldRecord(int n) {
  char text[32];
  snprintf(text, sizeof text, "old record %04d", n);
  return MakeTraceRecord("2020/01/01 00:00:00.000", "Info", text);
}

// A full log drops its oldest record for each new one; the rest move up a slot.
TEST_F(DaemonTest, FullLogDropsTheOldestRecords) {
  std::string image;
  for (std::size_t i = 0; i < kTraceSlots; ++i) image += OldRecord(static_cast<int>(i));
  ASSERT_TRUE(WriteFile(LogPath(), image));
  WriteSettings(Settings());
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kRefused, 1, 10));
  StopDaemon();

  EXPECT_EQ(FileSize(LogPath()), static_cast<long long>(kTraceFileSize));
  std::vector<TraceRecord> log = Log();
  ASSERT_EQ(log.size(), kTraceSlots);
  EXPECT_EQ(log[0].text, "old record 0002");
  EXPECT_EQ(log[kTraceSlots - 3].text, "old record 4095");
  EXPECT_EQ(log[kTraceSlots - 2].text, kStartMessage);
  EXPECT_EQ(log[kTraceSlots - 1].text, kRefused);
  EXPECT_EQ(log[kTraceSlots - 1].slot, kTraceSlots - 1);
}

struct LogSizeCase {
  const char* name;
  int old_records;      // records of an earlier run at the start of the file
  long long file_size;  // the file's size before the run; -1: there is none
};

class LogSizeTest : public DaemonTest, public testing::WithParamInterface<LogSizeCase> {};

// Whatever size the log was left at, the daemon brings it to exactly 1 MiB of blank
// slots, keeps the records it held and appends after them.
TEST_P(LogSizeTest, LogIsBroughtToFullSize) {
  const LogSizeCase& c = GetParam();
  if (c.file_size >= 0) {
    std::string image;
    for (int i = 0; i < c.old_records; ++i) image += OldRecord(i);
    image.resize(static_cast<std::size_t>(c.file_size), ' ');
    ASSERT_TRUE(WriteFile(LogPath(), image));
  }
  WriteSettings(Settings());
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kRefused, 1, 10));
  StopDaemon();

  std::string image = ReadFile(LogPath()).value_or("");
  ASSERT_EQ(image.size(), kTraceFileSize);
  std::vector<TraceRecord> log = ParseTraceLog(image);
  ASSERT_EQ(log.size(), static_cast<std::size_t>(c.old_records) + 2);
  for (int i = 0; i < c.old_records; ++i) EXPECT_EQ(log[i].raw, OldRecord(i)) << i;
  EXPECT_EQ(log[c.old_records].text, kStartMessage);
  EXPECT_EQ(log[c.old_records + 1].text, kRefused);
  // Everything after the last record is blank: the message box tool stops reading at
  // the first line that begins with a blank.
  const std::size_t used = (static_cast<std::size_t>(c.old_records) + 2) * kTraceRecordSize;
  EXPECT_EQ(image.find_first_not_of(' ', used), std::string::npos);
}

const LogSizeCase kLogSizeCases[] = {
    {"Absent", 0, -1},
    {"Empty", 0, 0},
    {"Short", 3, 3 * 256},
    {"CutInsideASlot", 3, 3 * 256 + 100},
    {"Long", 3, 1048576 + 4096},
};

INSTANTIATE_TEST_SUITE_P(Daemon, LogSizeTest, testing::ValuesIn(kLogSizeCases),
                         [](const testing::TestParamInfo<LogSizeCase>& info) {
                           return std::string(info.param.name);
                         });

// The daemon runs with the C library alone.
TEST(DaemonBinary, NeedsOnlyTheCLibrary) {
#ifdef KO_SANITIZED
  GTEST_SKIP() << "a sanitized build links the sanitizers' run-time libraries";
#endif
  ASSERT_FALSE(DaemonBin().empty());
  ScopedTempDir dir;
  const std::string out = dir.Path("readelf.out");
  Child readelf({"/usr/bin/readelf", "-d", DaemonBin()}, {"LC_ALL=C"}, out);
  ASSERT_EQ(DescribeStatus(readelf.Wait(20)), "exited 0");
  std::set<std::string> needed;
  std::istringstream in(ReadFile(out).value_or(""));
  for (std::string line; std::getline(in, line);) {
    std::size_t tag = line.find("(NEEDED)");
    std::size_t open = line.find('[');
    std::size_t close = line.rfind(']');
    if (tag != std::string::npos && open != std::string::npos && close > open)
      needed.insert(line.substr(open + 1, close - open - 1));
  }
  EXPECT_EQ(needed, std::set<std::string>{"libc.so.6"});
}

}  // namespace
}  // namespace ko
