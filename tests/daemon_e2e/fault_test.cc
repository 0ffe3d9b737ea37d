// Faults around the daemon: controllers that trickle their replies, a pass over a full
// table of which most refuse, stop signals at every phase of an attempt, and a log
// directory on a full file system. Whatever happens, the daemon goes on, writes only
// whole records, and exits 0 on a stop signal.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "ko_test.h"

namespace ko {
namespace {

// Every slot of the log is free or one whole record: a stamp, a known level word in
// its column, and CR LF at its end.
void ExpectWholeRecords(const std::string& path) {
  auto image = ReadFile(path);
  ASSERT_TRUE(image.has_value()) << path;
  ASSERT_EQ(image->size(), kTraceFileSize);
  for (std::size_t slot = 0; slot < kTraceSlots; ++slot) {
    std::string raw = image->substr(slot * kTraceRecordSize, kTraceRecordSize);
    if (TraceSlotFree(raw)) continue;
    EXPECT_TRUE(TraceStampSeconds(raw.substr(0, 23)).has_value()) << "slot " << slot;
    std::string level = raw.substr(24, 11);
    EXPECT_TRUE(level == "Info       " || level == "War        " || level == "Err        ")
        << "slot " << slot << ": " << level;
    EXPECT_EQ(raw.substr(254), "\r\n") << "slot " << slot;
  }
}

// The controller answers one byte a second at the given step: the daemon's single read,
// a second after its send, holds only the first byte or two.
class TrickleTest : public DaemonTest, public testing::WithParamInterface<int> {};

TEST_P(TrickleTest, SlowReplyIsAnInvalidReplyAtItsStep) {
  const int step = GetParam();
  CtrlSim sim(dir_, {"--addr", "127.0.0.2", "--ticks", "0", "--fault", "trickle", "--step",
                     std::to_string(step)});
  ASSERT_TRUE(sim.ok());
  WriteSettings(Settings{});
  StartDaemon();
  const std::string event = "<EVENT=0xbbf:Error> Receive Data is invalid.(IP Address=127.0.0.2)"
                            "(Send Data=" + std::to_string(step) + ")";
  ASSERT_TRUE(WaitForLog("<EVENT=0xbbf", 1, 60));
  StopDaemon();
  EXPECT_EQ(LogWith("<EVENT=").size(), 1u);
  EXPECT_EQ(LogWith(event).size(), 1u);
  ExpectWholeRecords(LogPath());
}

INSTANTIATE_TEST_SUITE_P(Steps, TrickleTest, testing::Values(0, 1, 2));

// A table of 200 controllers: 190 addresses where nothing listens and 10 that answer,
// interleaved. The pass reports each refusal once, evaluates each answer, in table
// order, and then waits.
TEST_F(DaemonTest, FullTableMostlyRefusingCompletesThePass) {
  std::vector<std::string> sim_args = {"--days-left", "400", "--side", "B"};
  Settings settings;
  settings.controllers.clear();
  std::vector<std::string> expected_order;
  for (int i = 0; i < 200; ++i) {
    bool answers = i % 20 == 7;
    std::string addr = (answers ? "127.0.2." : "127.0.1.") + std::to_string(i + 1);
    if (answers) {
      sim_args.push_back("--addr");
      sim_args.push_back(addr);
    }
    settings.controllers.push_back("C" + std::to_string(i) + "=" + addr);
    expected_order.push_back(addr);
  }
  CtrlSim sim(dir_, sim_args);
  ASSERT_TRUE(sim.ok());
  WriteSettings(settings);
  StartDaemon();
  ASSERT_TRUE(WaitForLog("<EVENT=0x3e8", 10, 100));
  StopDaemon();

  std::vector<TraceRecord> log = Log();
  ASSERT_EQ(log.size(), 1u + 200u);  // the start message, then one event per controller
  for (int i = 0; i < 200; ++i) {
    const std::string& text = log[1 + i].text;
    const std::string& addr = expected_order[i];
    if (addr.rfind("127.0.2.", 0) == 0)
      EXPECT_EQ(text.rfind("<EVENT=0x3e8:Information> " + addr + " Reset Time 399days", 0), 0u)
          << text;
    else
      EXPECT_EQ(text, "<EVENT=0xbba:Error> Socket connect error.(IP Address=" + addr +
                          ")(ErrCode=111)");
  }
}

struct StopCase {
  const char* name;
  std::vector<std::string> sim_args;  // the controller's behaviour
  double stop_after;                  // seconds after the daemon's start
  double max_seconds;                 // from the signal to the exit
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// Each attempt pauses a second before it reads the greeting and after each send; the
// signal lands in a pause, a readiness wait or the wait between passes. A pause that a
// signal cuts short just ends, and the attempt runs to its end (its result is still
// written); a readiness wait that a signal cuts fails the attempt at once.
const StopCase kStopCases[] = {
    {"during the greeting pause", {}, 0.5, 4.5},
    {"during the user name's reply pause", {}, 1.5, 4.5},
    {"during the password's reply pause", {}, 2.5, 4.5},
    {"during the tick command's reply pause", {}, 3.5, 4.5},
    {"while waiting for a greeting", {"--fault", "nogreet"}, 3, 2},
    {"while waiting for a reply", {"--fault", "hang"}, 5, 2},
    {"in the wait between passes", {}, 6, 2},
    // A connection request that is never answered, and the rest of a cut count that is
    // long in coming: a stop request ends either wait within a second.
    {"while connecting to a controller that drops the request", {"--fault", "dropsyn"}, 3, 1.5},
    {"while waiting for the rest of a cut count",
     {"--tick-text", "value = 4200000000 = 0xfa56ea00", "--fault", "pieces", "--cut", "27",
      "--piece-delay", "15000"},
     6, 1.5},
};

class StopAtPhaseTest : public DaemonTest, public testing::WithParamInterface<StopCase> {};

TEST_P(StopAtPhaseTest, ExitsZeroWithWholeRecords) {
  const StopCase& c = GetParam();
  std::vector<std::string> args = {"--addr", "127.0.0.2", "--days-left", "400", "--side", "A"};
  args.insert(args.end(), c.sim_args.begin(), c.sim_args.end());
  CtrlSim sim(dir_, args);
  ASSERT_TRUE(sim.ok());
  WriteSettings(Settings{});
  StartDaemon();
  std::this_thread::sleep_for(std::chrono::duration<double>(c.stop_after));
  ASSERT_TRUE(daemon_.Signal(SIGTERM));
  double signalled = Now();
  EXPECT_EQ(DescribeStatus(daemon_.Wait(c.max_seconds + 1)), "exited 0");
  EXPECT_LT(Now() - signalled, c.max_seconds) << c.name;
  // No attempt follows the one the signal cut short.
  EXPECT_LE(CountSimLines(sim.Log(), "conn "), 1) << c.name;
  ExpectWholeRecords(LogPath());
}

INSTANTIATE_TEST_SUITE_P(Phases, StopAtPhaseTest, testing::ValuesIn(kStopCases),
                         [](const testing::TestParamInfo<StopCase>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// A count that reaches the daemon in pieces is read whole: cut inside either count with
// the rest 1.6 s later, or straddling the end of the daemon's 2048-byte read. 4200000000
// ticks leave side A 10 days 01:59:28, a Warning below 60 days.
struct CutCountCase {
  const char* name;
  std::vector<std::string> sim_args;
};

void PrintTo(const CutCountCase& c, std::ostream* os) { *os << c.name; }

const CutCountCase kCutCountCases[] = {
    {"hex split after 0xfa56", {"--fault", "pieces", "--cut", "27"}},
    {"decimal split", {"--fault", "pieces", "--cut", "10"}},
    {"split in three", {"--fault", "pieces", "--cut", "24", "--cut", "29"}},
    {"straddling the 2048 byte read", {"--pad", "2021"}},
    {"straddling the read and split", {"--pad", "2021", "--fault", "pieces", "--cut", "2050"}},
};

class CutCountTest : public DaemonTest, public testing::WithParamInterface<CutCountCase> {};

TEST_P(CutCountTest, IsReadWhole) {
  std::vector<std::string> args = {"--addr", "127.0.0.2", "--tick-text",
                                   "value = 4200000000 = 0xfa56ea00"};
  args.insert(args.end(), GetParam().sim_args.begin(), GetParam().sim_args.end());
  CtrlSim sim(dir_, args);
  ASSERT_TRUE(sim.ok());
  WriteSettings(Settings{});
  StartDaemon();
  ASSERT_TRUE(WaitForLog("<EVENT=", 1, 30));
  StopDaemon();
  std::vector<TraceRecord> events = LogWith("<EVENT=");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "War");
  EXPECT_EQ(events[0].text.rfind("<EVENT=0x3e9:Warning> 127.0.0.2 Reset Time 10days 01hour "
                                 "59minute 28second. ",
                                 0),
            0u)
      << events[0].text;
  EXPECT_EQ(CountSimLines(sim.Log(), "conn "), 1);
}

INSTANTIATE_TEST_SUITE_P(Pieces, CutCountTest, testing::ValuesIn(kCutCountCases),
                         [](const testing::TestParamInfo<CutCountCase>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// The daemon's directory on a file system with room for its settings but not for a
// log of a mebibyte: no log is ever left half-made, syslog still gets every event, and
// the daemon polls on. A log that already exists at full size keeps being written on
// the same full file system, since its records replace blanks in place.
class FullDiskTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNamespaces());
    ASSERT_TRUE(sink_.ok());
    // Inside our own /dev/shm (a tmpfs of this test's mount namespace), not on the host.
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(mount("ko-small", dir_.c_str(), "tmpfs", 0, "size=1100k"), 0);
    ASSERT_EQ(symlink(DaemonBin().c_str(), (dir_ + "/KelvoOrvisk").c_str()), 0);
    Settings settings;
    settings.pool_wait = "0";
    ASSERT_TRUE(WriteFile(dir_ + "/KelvoOrvisk.ini", settings.Text()));
  }
  void TearDown() override { umount2(dir_.c_str(), MNT_DETACH); }

  // Fills the file system up to its last byte.
  void FillDisk() {
    std::string block(4096, 'x');
    FILE* f = fopen((dir_ + "/filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    while (fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    fclose(f);
  }

  std::string dir_ = "/dev/shm/ko-full-disk";
  SyslogSink sink_;
};

TEST_F(FullDiskTest, NoRoomForANewLog) {
  FillDisk();
  // Nothing listens at 127.0.0.2: every pass ends at once with one connect error.
  Child daemon({dir_ + "/KelvoOrvisk"}, {"TZ=UTC"});
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(WaitUntil([&] { return sink_.Messages().size() >= 4; }, 20));
  ASSERT_TRUE(daemon.Signal(SIGTERM));
  EXPECT_EQ(DescribeStatus(daemon.Wait(3)), "exited 0");
  struct stat st;
  EXPECT_NE(stat((dir_ + "/KelvoOrvisk.log").c_str(), &st), 0) << "a half-made log was left";
  std::vector<std::string> messages = sink_.Messages();
  EXPECT_EQ(messages[0], kStartMessage);
  EXPECT_EQ(messages[1],
            "<EVENT=0xbba:Error> Socket connect error.(IP Address=127.0.0.2)(ErrCode=111)");
}

TEST_F(FullDiskTest, FullSizeLogIsWrittenInPlace) {
  ASSERT_TRUE(WriteFile(dir_ + "/KelvoOrvisk.log", std::string(kTraceFileSize, ' ')));
  FillDisk();
  Child daemon({dir_ + "/KelvoOrvisk"}, {"TZ=UTC"});
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(WaitUntil([&] { return ReadTraceLog(dir_ + "/KelvoOrvisk.log").size() >= 3; }, 20));
  ASSERT_TRUE(daemon.Signal(SIGTERM));
  EXPECT_EQ(DescribeStatus(daemon.Wait(3)), "exited 0");
  std::vector<TraceRecord> log = ReadTraceLog(dir_ + "/KelvoOrvisk.log");
  EXPECT_EQ(log[0].text, kStartMessage);
  EXPECT_EQ(log[1].text,
            "<EVENT=0xbba:Error> Socket connect error.(IP Address=127.0.0.2)(ErrCode=111)");
  ExpectWholeRecords(dir_ + "/KelvoOrvisk.log");
}

}  // namespace
}  // namespace ko
