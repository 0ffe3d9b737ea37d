// Hostile files and neighbours around the daemon: a second daemon on the same log, links
// and special files in place of the log or the settings, a system log that stops
// reading, and a time zone changed while the daemon runs.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

int CountMessages(const SyslogSink& sink, const std::string& message) {
  int n = 0;
  for (const std::string& m : sink.Messages()) n += m == message;
  return n;
}

// ---- One daemon per log ----

// A second daemon started by hand on the directory of a running one refuses to run: a
// syslog line, exit status 1, and not a byte of the first one's log touched. Once the
// first has ended, a daemon starts there as usual.
TEST_F(DaemonTest, SecondDaemonOnTheSameLogRefuses) {
  WriteSettings(Settings());
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kRefused, 1, 10));
  const std::string before = ReadFile(LogPath()).value_or("");

  Child second({ExePath()}, {"TZ=UTC"});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(DescribeStatus(second.Wait(5)), "exited 1");
  const std::string refusal = "KelvoOrvisk (Ver 1.0.2.0) not started: another KelvoOrvisk is "
                              "running with " + LogPath() + ".";
  std::vector<SyslogRecord> recs = SyslogWith(refusal);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].pid, second.pid());
  EXPECT_EQ(recs[0].priority, 14);
  EXPECT_EQ(ReadFile(LogPath()).value_or(""), before);
  EXPECT_EQ(CountMessages(sink_, kStartMessage), 1);

  StopDaemon();
  Child third({ExePath()}, {"TZ=UTC"});
  ASSERT_TRUE(WaitUntil([&] { return CountMessages(sink_, kStartMessage) == 2; }, 10));
  ASSERT_TRUE(third.Signal(SIGTERM));
  EXPECT_EQ(DescribeStatus(third.Wait(3)), "exited 0");
}

// ---- What stands in the log's place ----

struct LogPlaceCase {
  const char* name;
  // Puts something in place of the log at log, next to victim (a file of its own).
  void (*make)(const std::string& log, const std::string& victim);
};

void PrintTo(const LogPlaceCase& c, std::ostream* os) { *os << c.name; }

const LogPlaceCase kLogPlaceCases[] = {
    {"SymbolicLinkToAnotherFile",
     [](const std::string& log, const std::string& victim) {
       ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
     }},
    {"DanglingSymbolicLink",
     [](const std::string& log, const std::string& victim) {
       ASSERT_EQ(symlink((victim + ".absent").c_str(), log.c_str()), 0);
     }},
    {"HardLinkToAnotherFile",
     [](const std::string& log, const std::string& victim) {
       ASSERT_EQ(link(victim.c_str(), log.c_str()), 0);
     }},
    {"Fifo",
     [](const std::string& log, const std::string&) { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }},
};

class LogPlaceTest : public DaemonTest, public testing::WithParamInterface<LogPlaceCase> {};

// The daemon writes no record through the link and does not wait on the FIFO: it tells
// syslog once that the log cannot be opened, keeps sending every event there, and stops
// as usual.
TEST_P(LogPlaceTest, IsRefusedAndNothingIsWrittenThroughIt) {
  const std::string victim = dir_.Path("victim");
  const std::string content = "another program's file\n";
  ASSERT_TRUE(WriteFile(victim, content));
  GetParam().make(LogPath(), victim);
  Settings settings;
  settings.pool_wait = "0";  // one pass after the other: many writes
  WriteSettings(settings);
  StartDaemon();
  ASSERT_TRUE(WaitUntil([&] { return CountMessages(sink_, kRefused) >= 5; }, 10));
  StopDaemon();

  EXPECT_EQ(ReadFile(victim).value_or("(gone)"), content);
  struct stat st;
  EXPECT_NE(lstat((victim + ".absent").c_str(), &st), 0) << "a file was made through the link";
  EXPECT_EQ(CountMessages(sink_, "<EVENT=0x7d0:Error> " + LogPath() + " File Open Error."), 1);
  EXPECT_EQ(CountMessages(sink_, kStartMessage), 1);
}

INSTANTIATE_TEST_SUITE_P(Daemon, LogPlaceTest, testing::ValuesIn(kLogPlaceCases),
                         [](const testing::TestParamInfo<LogPlaceCase>& info) {
                           return std::string(info.param.name);
                         });

// A FIFO in place of the settings file would hold the daemon in open() for good, where
// no stop signal reaches it: it is refused at once as a file that cannot be opened.
TEST_F(DaemonTest, SettingsFifoIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo(IniPath().c_str(), 0600), 0);
  StartDaemon();
  EXPECT_EQ(DescribeStatus(daemon_.Wait(5)), "exited 1");
  ExpectSyslogOnce("<EVENT=0x7d0:Error> " + IniPath() + " File Open Error.");
}

// A settings file kept elsewhere and linked in is read as before.
TEST_F(DaemonTest, SettingsThroughASymbolicLinkAreRead) {
  ASSERT_TRUE(WriteFile(dir_.Path("kept.ini"), Settings().Text()));
  ASSERT_EQ(symlink(dir_.Path("kept.ini").c_str(), IniPath().c_str()), 0);
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kRefused, 1, 10));
  StopDaemon();
}

// ---- A system log that stops reading ----

// /dev/log is bound by a reader that never reads: its queue fills after a few lines. The
// daemon gives up on each line it cannot hand over within a second (the record stays in
// its own log), goes on polling, and stops on SIGTERM. When the reader reads again, the
// lines reach it again.
TEST_F(DaemonTest, StalledSystemLogStopsNeitherPollingNorStopping) {
  ASSERT_EQ(unlink("/dev/log"), 0);  // our private /dev; the sink keeps its own socket
  int stalled = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stalled, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
  ASSERT_EQ(bind(stalled, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  Settings settings;
  settings.pool_wait = "0";
  WriteSettings(settings);
  StartDaemon();
  ASSERT_TRUE(WaitForLog(kRefused, 40, 30)) << Log().size() << " records";

  // Read what the queue holds, then see new lines arrive.
  char buf[4096];
  int drained = 0;
  while (recv(stalled, buf, sizeof buf, MSG_DONTWAIT) > 0) ++drained;
  EXPECT_GT(drained, 0);
  int fresh = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        while (recv(stalled, buf, sizeof buf, MSG_DONTWAIT) > 0) ++fresh;
        return fresh >= 3;
      },
      10));

  while (recv(stalled, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  ASSERT_TRUE(daemon_.Signal(SIGTERM));
  const double signalled = Now();
  EXPECT_EQ(DescribeStatus(daemon_.Wait(4)), "exited 0");
  EXPECT_LT(Now() - signalled, 2.5);
  close(stalled);
}

// ---- The time zone changed while the daemon runs ----

// With no TZ the zone is /etc/localtime (in this test's own mount namespace). A new zone
// put there while the daemon runs is taken at the next record, both for the record's
// time stamp and for the reset moment in its text.
class ZoneChangeTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_TRUE(InPrivateNamespaces());
    ASSERT_TRUE(Copy("/usr/share/zoneinfo/UTC", dir_.Path("zone-utc")));
    ASSERT_TRUE(Copy("/usr/share/zoneinfo/Asia/Tokyo", dir_.Path("zone-tokyo")));
    BindZone("zone-utc");
  }
  void TearDown() override {
    while (umount2("/etc/localtime", MNT_DETACH) == 0) {
    }
    DaemonTest::TearDown();
  }

  static bool Copy(const std::string& from, const std::string& to) {
    auto data = ReadFile(from);
    return data.has_value() && WriteFile(to, *data);
  }
  void BindZone(const std::string& name) {
    umount2("/etc/localtime", MNT_DETACH);
    ASSERT_EQ(mount(dir_.Path(name).c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr), 0)
        << name;
  }

  // Seconds between the reset moment in a result's text and the record's own stamp,
  // both read as UTC: the remaining time, whatever the zone, as long as both agree.
  static double ResetMinusStamp(const TraceRecord& rec) {
    std::size_t at = rec.text.find(" Reset.");
    EXPECT_NE(at, std::string::npos) << rec.text;
    if (at == std::string::npos || at < 19) return 0;
    auto reset = TraceStampSeconds(rec.text.substr(at - 19, 19) + ".000");
    auto stamp = TraceStampSeconds(rec.stamp);
    EXPECT_TRUE(reset && stamp) << rec.text;
    return reset && stamp ? *reset - *stamp : 0;
  }
};

TEST_F(ZoneChangeTest, NewZoneIsTakenAtTheNextRecord) {
  CtrlSim sim(dir_, {"--addr", "127.0.0.2", "--days-left", "400", "--side", "A"});
  ASSERT_TRUE(sim.ok());
  Settings settings;
  settings.pool_wait = "0";
  WriteSettings(settings);
  unsetenv("TZ");
  daemon_ = Child({ExePath()}, {}, dir_.Path("daemon.out"));
  ASSERT_TRUE(daemon_.started());
  ASSERT_TRUE(WaitForLog("<EVENT=0x3e8", 1, 20));
  BindZone("zone-tokyo");
  const double switched = Now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const TraceRecord& rec : LogWith("<EVENT=0x3e8"))
          if (TraceStampSeconds(rec.stamp).value_or(0) > switched + 3600) return true;
        return false;
      },
      20));
  StopDaemon();

  std::vector<TraceRecord> results = LogWith("<EVENT=0x3e8");
  const TraceRecord& first = results.front();
  const TraceRecord& last = results.back();
  EXPECT_NEAR(*TraceStampSeconds(first.stamp), switched, 30) << first.stamp;
  EXPECT_NEAR(*TraceStampSeconds(last.stamp), Now() + 9 * 3600, 30) << last.stamp;
  // 400 days left, give or take the seconds of the passes.
  EXPECT_NEAR(ResetMinusStamp(first), 400.0 * 86400, 30) << first.text;
  EXPECT_NEAR(ResetMinusStamp(last), 400.0 * 86400, 30) << last.text;
}

}  // namespace
}  // namespace ko
