// Faults and bad input for the message box tool: log lines longer than one read, NUL
// bytes, a log without line ends, a log rewritten while the tool reads it, a reading
// position that cannot be read, a full table of 200 controllers and a row of copies
// started one after another. Whatever comes, the tool keeps working, loses no record
// that it can see, runs nothing from the log's text and never crashes.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KelvoOrviskMessBox00.h"
#include "ko_test.h"
#include "in_process_tool.h"
#include "messbox_world.h"

namespace mb {
namespace {

constexpr double kStopSeconds = 2.5;
constexpr char kWarningTag[] = "<EVENT=0x3e9:Warning> ";

// The first 35 columns of a record: its time stamp and level word, for lines that
// are built by hand.
std::string Head(const std::string& stamp, const std::string& level) {
  return ko::MakeTraceRecord(stamp, level, "").substr(0, 35);
}

// text filled up with fill to length bytes.
std::string FillTo(std::string text, size_t length, char fill) {
  text.resize(length, fill);
  return text;
}

// The whole log file: the bytes, then fill up to the daemon's 1 MiB.
std::string Padded(const std::string& bytes, char fill = ' ') {
  return FillTo(bytes, ko::kTraceFileSize, fill);
}

// Writes the log as the bytes given, aside and renamed, so the tool never sees half.
bool WriteRawLog(const std::string& bytes) {
  const std::string aside = std::string(kLogPath) + ".new";
  return ko::WriteFile(aside, bytes) && rename(aside.c_str(), kLogPath) == 0;
}

// Overwrites the start of the log in place, as the daemon writes into its slots.
bool WriteInPlace(const std::string& bytes) {
  const int fd = open(kLogPath, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = pwrite(fd, bytes.data(), bytes.size(), 0) == (ssize_t)bytes.size();
  return close(fd) == 0 && ok;
}

// "kind: text" of each call, sorted: boxes started in the background may be recorded
// in any order.
std::vector<std::string> Boxes(const std::vector<BoxCall>& calls) {
  std::vector<std::string> out;
  for (const BoxCall& c : calls) {
    EXPECT_EQ("KelvoOrvisk", c.title());
    out.push_back(c.kind() + ": " + c.text());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

int ExitCode(std::optional<int> status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// ======================================================================== //
// The checks called in the test process, over logs of bad content           //
// ======================================================================== //

// The checks over bad logs, with every controller's settings read as start-up does.
class CheckTest : public InProcessTool {
 protected:
  void Configure(const std::vector<std::string>& addrs) {
    ASSERT_TRUE(world_.WriteIni("ON", addrs));
    ASSERT_EQ(1, iIniFileRead());
    ASSERT_EQ((int)addrs.size(), giIpCnt);
  }

  // The boxes since the first `before` calls, once `count` have come and a moment has
  // passed in which more could have.
  std::vector<std::string> NewBoxes(size_t before, size_t count) {
    world_.WaitCalls(before + count, 10);
    usleep(300 * 1000);
    std::vector<BoxCall> calls = world_.Calls();
    calls.erase(calls.begin(), calls.begin() + std::min(before, calls.size()));
    return Boxes(calls);
  }

};

// ---- Bad log content, hourly check ----

// A log, the boxes its records give when all of it is new, and the reading position
// the check leaves.
struct BadLog {
  std::string image;
  std::vector<std::string> boxes;
  std::string last;
};

struct BadLogCase {
  const char* name;
  std::function<BadLog()> make;
};

// Controllers 10.0.0.1, 10.0.0.2 and 10.0.0.3, POP_FLG ON.
const BadLogCase kBadLogs[] = {
    {"LongLineRestIsALineOfItsOwn",
     [] {
       // The first read takes 511 bytes; what follows is a line of its own, here with
       // an event of its own.
       LogBuilder log;
       const std::string head = FillTo(Head("2027/01/11 16:50:00.000", "War") + kWarningTag +
                                           "10.0.0.2 first piece. ",
                                       511, 'x');
       const std::string rest = "<EVENT=0x3e9:Warning> 10.0.0.1 the rest of the line.   \r\n";
       const std::string after = log.Warning(ResetMessage("10.0.0.3", 7));
       return BadLog{Padded(head + rest + after),
                     {"error: 10.0.0.1 the rest of the line.", "error: 10.0.0.2 first piece.",
                      "error: " + ResetMessage("10.0.0.3", 7)},
                     after};
     }},
    {"LongLineRestBeginningWithABlankIsNoEndOfTheRecords",
     [] {
       // A piece that continues a line is no record's beginning: its leading blank must
       // not hide the records after it.
       LogBuilder log;
       const std::string head = FillTo(
           Head("2027/01/11 16:50:00.000", "Err") + "a line of another writer ", 511, 'y');
       const std::string rest = "   and its rest.\r\n";
       const std::string after = log.Warning(ResetMessage("10.0.0.1", 2));
       return BadLog{Padded(head + rest + after), {"error: " + ResetMessage("10.0.0.1", 2)},
                     after};
     }},
    {"LinesOf511And512Bytes",
     [] {
       // 511 bytes with the line end take one read; 512 leave the line feed alone.
       LogBuilder log;
       const std::string fits = FillTo(Head("2027/01/11 16:50:00.000", "War") + kWarningTag +
                                           "10.0.0.1 fits one read.",
                                       509, ' ') + "\r\n";
       const std::string over = FillTo(Head("2027/01/11 16:50:00.001", "War") + kWarningTag +
                                           "10.0.0.2 needs two reads.",
                                       510, ' ') + "\r\n";
       const std::string after = log.Warning(ResetMessage("10.0.0.3", 3));
       return BadLog{Padded(fits + over + after),
                     {"error: 10.0.0.1 fits one read.", "error: 10.0.0.2 needs two reads.",
                      "error: " + ResetMessage("10.0.0.3", 3)},
                     after};
     }},
    {"LongLineLastIsThePositionByItsLastPiece",
     [] {
       LogBuilder log;
       const std::string before = log.Warning(ResetMessage("10.0.0.1", 4));
       const std::string line = FillTo(Head("2027/01/11 16:50:00.000", "War") + kWarningTag +
                                           "10.0.0.2 the last line is long. ",
                                       650, 'z') + "end\r\n";
       return BadLog{Padded(before + line),
                     {"error: " + ResetMessage("10.0.0.1", 4),
                      "error: 10.0.0.2 the last line is long."},
                     line.substr(511)};
     }},
    {"NulInsideTheEventTextEndsTheText",
     [] {
       LogBuilder log;
       std::string cut = log.Warning(ResetMessage("10.0.0.1", 5));
       cut[cut.find("10second.") + 9] = '\0';
       const std::string after = log.Warning(ResetMessage("10.0.0.2", 6));
       return BadLog{Padded(cut + after),
                     {"error: 10.0.0.1 Reset Time 5days 03hour 20minute 10second.",
                      "error: " + ResetMessage("10.0.0.2", 6)},
                     after};
     }},
    {"NulBeforeTheTagHidesTheEventNotTheRecordsAfter",
     [] {
       LogBuilder log;
       std::string hidden = log.Warning(ResetMessage("10.0.0.1", 5));
       hidden[30] = '\0';
       const std::string after = log.Warning(ResetMessage("10.0.0.2", 6));
       return BadLog{Padded(hidden + after), {"error: " + ResetMessage("10.0.0.2", 6)}, after};
     }},
    {"NulPaddingAfterTheRecords",
     [] {
       LogBuilder log;
       log.Warning(ResetMessage("10.0.0.1", 1));
       const std::string last = log.Warning(ResetMessage("10.0.0.2", 2));
       return BadLog{Padded(log.records()[0] + last, '\0'),
                     {"error: " + ResetMessage("10.0.0.1", 1),
                      "error: " + ResetMessage("10.0.0.2", 2)},
                     last};
     }},
    {"SlotBeginningWithNulEndsTheRecordsAsForTheDaemon",
     [] {
       // The daemon takes such a slot for free and writes its next record there.
       LogBuilder log;
       const std::string first = log.Warning(ResetMessage("10.0.0.1", 1));
       std::string free_slot = log.Error("<EVENT=0xfa0:Error> zeroed.");
       free_slot[0] = '\0';
       log.Warning(ResetMessage("10.0.0.2", 2));
       return BadLog{Padded(first + free_slot + log.records()[2]),
                     {"error: " + ResetMessage("10.0.0.1", 1)}, first};
     }},
    {"LogFilledWithNul",
     [] { return BadLog{std::string(ko::kTraceFileSize, '\0'), {}, ""}; }},
    {"NoLineEndsThenBlanks",
     [] {
       // Thirty records without their CR LF: every read is a piece of 511 bytes, many
       // of which begin with a blank of a record's padding. The Warning is the last
       // record, in piece 14; piece 15 is all padding.
       LogBuilder log;
       for (int i = 0; i < 29; ++i) log.Error("<EVENT=0xfa0:Error> filler without line end");
       log.Warning(ResetMessage("10.0.0.1", 9));
       std::string bytes;
       for (const std::string& r : log.records()) bytes += r.substr(0, 254);
       const std::string image = Padded(bytes);
       return BadLog{image, {"error: " + ResetMessage("10.0.0.1", 9)}, image.substr(14 * 511, 511)};
     }},
    {"NoLineEndsAndNothingAfter",
     [] {
       LogBuilder log;
       for (int i = 0; i < 29; ++i) log.Error("<EVENT=0xfa0:Error> filler without line end");
       log.Warning(ResetMessage("10.0.0.1", 9));
       std::string bytes;
       for (const std::string& r : log.records()) bytes += r.substr(0, 254);
       return BadLog{bytes, {"error: " + ResetMessage("10.0.0.1", 9)}, bytes.substr(14 * 511)};
     }},
};

class BadLogTest : public CheckTest, public testing::WithParamInterface<BadLogCase> {};

TEST_P(BadLogTest, HourlyCheckReadsEveryPieceAndFindsItsPositionAgain) {
  Configure({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  const BadLog log = GetParam().make();
  ASSERT_TRUE(WriteRawLog(log.image));

  ASSERT_EQ(1, iLogCheck());
  EXPECT_EQ(Sorted(log.boxes), NewBoxes(0, log.boxes.size()));
  EXPECT_EQ(log.last, LastLine());
  ASSERT_LT(LastLine().size(), (size_t)MB_LINE_SIZE) << "more than one read";

  // Nothing is new for the next check, and it keeps the same position.
  const size_t before = world_.Calls().size();
  ASSERT_EQ(1, iLogCheck());
  EXPECT_EQ(std::vector<std::string>{}, NewBoxes(before, 0));
  EXPECT_EQ(log.last, LastLine());
}

INSTANTIATE_TEST_SUITE_P(Log, BadLogTest, testing::ValuesIn(kBadLogs),
                         [](const testing::TestParamInfo<BadLogCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- A reading position that cannot be read ----

struct PositionCase {
  const char* name;
  // Puts something in LastLine.txt's place; given the log's records.
  std::function<bool(const std::string& path, const std::vector<std::string>& records)> put;
  bool found;     // the remembered record is found: only what follows it is new
  bool writable;  // the check can write its new position
  bool linked = false;  // a link to LastLine.txt.target, which must keep its record
};

const PositionCase kPositions[] = {
    {"Directory",
     [](const std::string& p, const std::vector<std::string>&) {
       return mkdir(p.c_str(), 0755) == 0 && ko::WriteFile(p + "/inside", "x");
     },
     false, false},
    {"SymlinkLoop",
     [](const std::string& p, const std::vector<std::string>&) {
       return symlink("LastLine.txt", p.c_str()) == 0;
     },
     false, false},
    {"SymlinkToADirectory",
     [](const std::string& p, const std::vector<std::string>&) {
       return symlink("/usr/sbin", p.c_str()) == 0;
     },
     false, false},
    {"NulBytes",
     [](const std::string& p, const std::vector<std::string>&) {
       return ko::WriteFile(p, std::string(600, '\0'));
     },
     false, true},
    {"LongerThanOneReadWithoutLineEnd",
     [](const std::string& p, const std::vector<std::string>& r) {
       return ko::WriteFile(p, r[1].substr(0, 254) + std::string(100000, 'g'));
     },
     false, true},
    {"FirstHalfOfARecord",
     [](const std::string& p, const std::vector<std::string>& r) {
       return ko::WriteFile(p, r[1].substr(0, 128));
     },
     false, true},
    {"EmptyFile",
     [](const std::string& p, const std::vector<std::string>&) { return ko::WriteFile(p, ""); },
     false, true},
    {"RecordThenMoreLines",
     [](const std::string& p, const std::vector<std::string>& r) {
       return ko::WriteFile(p, r[1] + r[3] + "more\n");
     },
     true, true},
    // A link planted in its place is no position, and nothing is written through it:
    // the file behind it keeps its bytes.
    {"SymlinkToAFileHoldingARecord",
     [](const std::string& p, const std::vector<std::string>& r) {
       return ko::WriteFile(p + ".target", r[1]) && symlink((p + ".target").c_str(), p.c_str()) == 0;
     },
     false, false, true},
    {"HardLinkToAFileHoldingARecord",
     [](const std::string& p, const std::vector<std::string>& r) {
       return ko::WriteFile(p + ".target", r[1]) && link((p + ".target").c_str(), p.c_str()) == 0;
     },
     false, false, true},
    {"Fifo",
     [](const std::string& p, const std::vector<std::string>&) {
       return mkfifo(p.c_str(), 0644) == 0;
     },
     false, false},
};

class PositionTest : public CheckTest, public testing::WithParamInterface<PositionCase> {};

TEST_P(PositionTest, UnreadablePositionMakesTheWholeLogNew) {
  Configure({"10.0.0.1", "10.0.0.2"});
  LogBuilder log;
  log.Warning(ResetMessage("10.0.0.1", 1));
  log.Warning(ResetMessage("10.0.0.2", 2));
  log.Error("<EVENT=0xfa0:Error> Signal handler (SIGINT) set failed.");
  const std::string last = log.Warning(ResetMessage("10.0.0.1", 4));
  ASSERT_TRUE(world_.WriteLog(log));
  const std::string path = world_.File("LastLine.txt");
  ASSERT_TRUE(GetParam().put(path, log.records()));
  struct stat before_st;
  ASSERT_EQ(0, lstat(path.c_str(), &before_st));

  ASSERT_EQ(1, iLogCheck());

  // Nothing is lost: without a position every Warning is shown again.
  std::vector<std::string> want = {"error: " + ResetMessage("10.0.0.1", 4)};
  if (!GetParam().found) want.push_back("error: " + ResetMessage("10.0.0.2", 2));
  EXPECT_EQ(Sorted(want), NewBoxes(0, want.size()));
  if (GetParam().writable) {
    EXPECT_EQ(last, LastLine());
  } else {
    struct stat after_st;
    ASSERT_EQ(0, lstat(path.c_str(), &after_st));
    EXPECT_EQ(before_st.st_mode & S_IFMT, after_st.st_mode & S_IFMT) << "left as it was";
  }
  if (GetParam().linked) {
    EXPECT_EQ(log.records()[1], ko::ReadFile(path + ".target"));
  }
}

INSTANTIATE_TEST_SUITE_P(LastLine, PositionTest, testing::ValuesIn(kPositions),
                         [](const testing::TestParamInfo<PositionCase>& info) {
                           return std::string(info.param.name);
                         });

// ======================================================================== //
// The tool as a program                                                     //
// ======================================================================== //

class ToolFault : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ("", world_.error()); }

  bool Exists(const std::string& name) const {
    return access(world_.File(name).c_str(), F_OK) == 0;
  }
  bool WaitStarted(const ko::Child& tool, double seconds = 10) const {
    return ko::WaitUntil(
        [&] {
          return ko::ReadFile(world_.File("ProcessID.txt")) == std::to_string(tool.pid());
        },
        seconds);
  }
  // Environment of a tool whose hour passes in 3600 / speed seconds; empty without
  // libfaketime.
  static std::vector<std::string> FastClock(int speed) {
    const std::string lib = ko::FaketimeLib();
    if (lib.empty()) return {};
    std::vector<std::string> env = {"LD_PRELOAD=" + lib, "FAKETIME=+0 x" + std::to_string(speed)};
#ifdef KO_SANITIZED
    // The preloaded clock comes before the sanitizer's run-time, which it then refuses.
    const char* asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
#endif
    return env;
  }

  World world_;
};

// ---- Start-up check over bad content ----

struct StartupCase {
  const char* name;
  std::function<std::string()> first;  // the log when the tool starts
  std::function<std::string()> later;  // written in place a moment later; null for none
  std::vector<std::string> boxes;
  std::function<std::string()> last;
};

LogBuilder StartupRecords() {
  LogBuilder log;
  log.Start();
  log.Information(ResetMessage("10.0.0.1", 100));
  log.Warning(ResetMessage("10.0.0.2", 3));
  return log;
}

const StartupCase kStartups[] = {
    {"LogFilledWithNulUntilTheDaemonWrites",
     [] { return std::string(ko::kTraceFileSize, '\0'); },
     [] {
       const LogBuilder log = StartupRecords();
       std::string bytes;
       for (const std::string& r : log.records()) bytes += r;
       return bytes;
     },
     {"error: " + ResetMessage("10.0.0.2", 3), "info: " + ResetMessage("10.0.0.1", 100)},
     [] { return StartupRecords().records().back(); }},
    {"LongLineWithABlankRestAfterTheStart",
     [] {
       // Without the controllers' records after it, the check would wait for ever and
       // the setup program for the flag.
       const LogBuilder log = StartupRecords();
       const std::string longline =
           FillTo(Head("2027/01/11 16:50:00.000", "Err") + "a line of another writer ", 511, 'y') +
           "   and its rest.\r\n";
       return Padded(log.records()[0] + longline + log.records()[1] + log.records()[2]);
     },
     nullptr,
     {"error: " + ResetMessage("10.0.0.2", 3), "info: " + ResetMessage("10.0.0.1", 100)},
     [] { return StartupRecords().records().back(); }},
};

class StartupFault : public ToolFault, public testing::WithParamInterface<StartupCase> {};

TEST_P(StartupFault, StartupCheckEndsWithEveryResult) {
  const StartupCase& c = GetParam();
  ASSERT_TRUE(world_.WriteIni("OFF", {"10.0.0.1", "10.0.0.2"}));
  ASSERT_TRUE(WriteRawLog(c.first()));
  ko::Child tool = world_.StartTool();
  ASSERT_TRUE(WaitStarted(tool));
  if (c.later) {
    usleep(1500 * 1000);
    EXPECT_FALSE(Exists("KelvoOrvisk.dat")) << "the check did not wait for the controllers";
    ASSERT_TRUE(WriteInPlace(c.later()));
  }
  // A pass every 3 seconds.
  ASSERT_TRUE(ko::WaitUntil([&] { return Exists("KelvoOrvisk.dat"); }, 5));
  ASSERT_TRUE(world_.WaitCalls(c.boxes.size(), 5));
  usleep(300 * 1000);
  EXPECT_EQ(Sorted(c.boxes), Boxes(world_.Calls()));
  EXPECT_EQ(c.last(), ko::ReadFile(world_.File("LastLine.txt")));
  ASSERT_TRUE(tool.Signal(SIGINT));
  EXPECT_EQ(0, ExitCode(tool.Wait(kStopSeconds)));
}

INSTANTIATE_TEST_SUITE_P(Startup, StartupFault, testing::ValuesIn(kStartups),
                         [](const testing::TestParamInfo<StartupCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ToolFault, NulFilledLogWaitsUntilStoppedAndShowsNothing) {
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  ASSERT_TRUE(WriteRawLog(std::string(ko::kTraceFileSize, '\0')));
  ko::Child tool = world_.StartTool();
  ASSERT_TRUE(WaitStarted(tool));
  usleep(500 * 1000);
  ASSERT_TRUE(tool.Signal(SIGTERM));
  EXPECT_EQ(0, ExitCode(tool.Wait(3 + kStopSeconds)));
  EXPECT_TRUE(Exists("KelvoOrvisk.dat"));
  EXPECT_EQ("", ko::ReadFile(world_.File("LastLine.txt")));
  usleep(300 * 1000);
  EXPECT_TRUE(world_.Calls().empty());
}

// ---- The reading position replaced by a directory ----

TEST_F(ToolFault, DirectoryInPlaceOfTheReadingPosition) {
  const std::vector<std::string> fast = FastClock(2000);
  if (fast.empty()) GTEST_SKIP() << "libfaketime is not installed";
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1", "10.0.0.2"}));
  ASSERT_TRUE(world_.SetFlag());
  LogBuilder log;
  const std::string w1 = log.Warning(ResetMessage("10.0.0.1", 1));
  ASSERT_TRUE(world_.WriteLog(log));
  const std::string path = world_.File("LastLine.txt");
  // One left from before the start is removed with what it holds.
  ASSERT_EQ(0, mkdir(path.c_str(), 0755));
  ASSERT_TRUE(ko::WriteFile(path + "/inside", "x"));

  ko::Child tool = world_.StartTool({}, fast);
  ASSERT_TRUE(world_.WaitCalls(1, 10));
  ASSERT_TRUE(ko::WaitUntil([&] { return ko::ReadFile(path) == w1; }, 5));

  // In its place during a run, the next check finds no position: the Warning comes
  // again rather than being lost, and the directory stays.
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, mkdir(path.c_str(), 0755));
  ASSERT_TRUE(world_.WaitCalls(2, 10));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(tool.Running());

  // Once it is gone the position is written again, and only new records count.
  ASSERT_EQ(0, rmdir(path.c_str()));
  ASSERT_TRUE(ko::WaitUntil([&] { return ko::ReadFile(path) == w1; }, 10));
  usleep(300 * 1000);
  const size_t before = world_.Calls().size();
  EXPECT_EQ(std::vector<std::string>(before, "error: " + ResetMessage("10.0.0.1", 1)),
            Boxes(world_.Calls()));
  const std::string w2 = log.Warning(ResetMessage("10.0.0.2", 2));
  ASSERT_TRUE(world_.WriteLog(log));
  ASSERT_TRUE(ko::WaitUntil([&] { return ko::ReadFile(path) == w2; }, 10));
  usleep(300 * 1000);
  std::vector<BoxCall> calls = world_.Calls();
  calls.erase(calls.begin(), calls.begin() + before);
  EXPECT_EQ(std::vector<std::string>{"error: " + ResetMessage("10.0.0.2", 2)}, Boxes(calls));

  ASSERT_TRUE(tool.Signal(SIGINT));
  EXPECT_EQ(0, ExitCode(tool.Wait(kStopSeconds)));
}

// ---- A log rewritten while the tool reads it ----

// Records numbered by their time stamp (milliseconds of 2027/01/12), so that each one
// can be told from every other and found again from its text. Every fifth is a Warning
// for 10.0.0.2, the one after it an Information for 10.0.0.1.
std::string Numbered(long n) {
  char stamp[32];
  snprintf(stamp, sizeof stamp, "2027/01/12 %02ld:%02ld:%02ld.%03ld", n / 3600000 % 24,
           n / 60000 % 60, n / 1000 % 60, n % 1000);
  if (n % 5 == 0)
    return ko::MakeTraceRecord(stamp, "War", kWarningTag + ResetMessage("10.0.0.2", (int)n));
  if (n % 5 == 1)
    return ko::MakeTraceRecord(stamp, "Info",
                               "<EVENT=0x3e8:Information> " + ResetMessage("10.0.0.1", (int)n));
  return ko::MakeTraceRecord(stamp, "Err", "<EVENT=0xfa0:Error> record " + std::to_string(n) + ".");
}

// The number of a record that Numbered made, or -1.
long NumberOf(const std::string& record) {
  int h, m, s, ms, len = 0;
  if (sscanf(record.c_str(), "2027/01/12 %2d:%2d:%2d.%3d%n", &h, &m, &s, &ms, &len) != 4 ||
      len != 23)
    return -1;
  return ((h * 60L + m) * 60 + s) * 1000 + ms;
}

// Another writer at work on the log: each step writes the records from `next` on.
struct Writer {
  const char* name;
  // Writes a first log holding the records up to n (exclusive), returns the next n.
  long (*start)(long n);
  // One step: the records from n on, returns the next n.
  long (*step)(long n);
  int per_step;  // records written by one step
  bool exact;    // the log never shows a record half old and half new
};

// Like the daemon with a full log: every record moves up by one and the new one takes
// the last slot, in a shared mapping, with no lock.
long RotateStart(long n) {
  std::string image;
  for (size_t i = 0; i < ko::kTraceSlots; ++i) image += Numbered(n++);
  return WriteRawLog(image) ? n : -1;
}
long RotateStep(long n) {
  const int fd = open(kLogPath, O_RDWR);
  if (fd < 0) return -1;
  void* map = mmap(nullptr, ko::kTraceFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return -1;
  char* bytes = static_cast<char*>(map);
  const std::string record = Numbered(n++);
  memmove(bytes, bytes + ko::kTraceRecordSize, ko::kTraceFileSize - ko::kTraceRecordSize);
  memcpy(bytes + ko::kTraceFileSize - ko::kTraceRecordSize, record.data(), record.size());
  munmap(map, ko::kTraceFileSize);
  return n;
}

// A log made anew, 100 fresh records, written over the old one in place.
std::string Fresh(long* n) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += Numbered((*n)++);
  return bytes;
}
long InPlaceStart(long n) { return WriteRawLog(Padded(Fresh(&n))) ? n : -1; }
long InPlaceStep(long n) { return WriteInPlace(Fresh(&n)) ? n : -1; }

// The same, but written aside and renamed over the log.
long RenameStep(long n) { return WriteRawLog(Padded(Fresh(&n))) ? n : -1; }

const Writer kWriters[] = {
    {"RotatedLikeTheDaemon", RotateStart, RotateStep, 1, true},
    {"MadeAnewInPlace", InPlaceStart, InPlaceStep, 100, false},
    {"ReplacedByRename", InPlaceStart, RenameStep, 100, true},
};

class RewriteFault : public ToolFault, public testing::WithParamInterface<Writer> {};

TEST_P(RewriteFault, HourlyChecksWhileTheLogIsRewrittenKeepAWholeLine) {
  // An hour in 1.2 seconds: several checks while the writer is at work.
  const std::vector<std::string> fast = FastClock(3000);
  if (fast.empty()) GTEST_SKIP() << "libfaketime is not installed";
  const Writer& writer = GetParam();
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1", "10.0.0.2"}));
  ASSERT_TRUE(world_.SetFlag());
  long next = writer.start(1000);
  ASSERT_GT(next, 0);

  ko::Child tool = world_.StartTool({}, fast);
  ASSERT_TRUE(WaitStarted(tool));
  std::atomic<bool> stop{false};
  std::atomic<long> written{next};
  std::atomic<bool> failed{false};
  std::thread thread([&] {
    long n = next;
    while (!stop) {
      n = writer.step(n);
      if (n < 0) {
        failed = true;
        return;
      }
      written = n;
      usleep(300);
    }
  });

  // Whatever moment it is looked at, the position is one whole record of the log, or
  // nothing while it is being rewritten.
  std::vector<std::string> bad;
  size_t seen = 0;
  for (const double until = ko::Now() + 6; ko::Now() < until && bad.size() < 5; usleep(1000)) {
    const std::string got = ko::ReadFile(world_.File("LastLine.txt")).value_or("");
    if (got.empty()) continue;
    ++seen;
    const bool whole = got.size() == ko::kTraceRecordSize &&
                       got.find('\n') == ko::kTraceRecordSize - 1 &&
                       got.compare(ko::kTraceRecordSize - 2, 2, "\r\n") == 0 && NumberOf(got) >= 0;
    if (!whole || (writer.exact && got != Numbered(NumberOf(got)))) bad.push_back(got);
  }
  stop = true;
  thread.join();
  ASSERT_FALSE(failed) << "the writer failed";
  EXPECT_EQ(std::vector<std::string>{}, bad);
  EXPECT_GT(seen, 0u);
  EXPECT_GE(world_.Calls().size(), 2u) << "too few checks while the log was rewritten";
  ASSERT_TRUE(tool.Running()) << ko::DescribeStatus(tool.Wait(0));

  // Once the writer is done, the next check finds the newest record, a Warning.
  long n = written;
  while ((n + writer.per_step - 1) % 5 != 0) ++n;
  const long final_warning = n + writer.per_step - 1;
  ASSERT_GT(writer.step(n), 0);
  const std::string want = Numbered(final_warning);
  ASSERT_TRUE(ko::WaitUntil([&] { return ko::ReadFile(world_.File("LastLine.txt")) == want; }, 10));
  usleep(300 * 1000);
  std::vector<std::string> texts;
  for (const BoxCall& c : world_.Calls()) texts.push_back(c.text());
  EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(),
                                   ResetMessage("10.0.0.2", (int)final_warning)));
  ASSERT_TRUE(tool.Signal(SIGINT));
  EXPECT_EQ(0, ExitCode(tool.Wait(kStopSeconds)));
}

INSTANTIATE_TEST_SUITE_P(Writer, RewriteFault, testing::ValuesIn(kWriters),
                         [](const testing::TestParamInfo<Writer>& info) {
                           return std::string(info.param.name);
                         });

// ---- A full table ----

TEST_F(ToolFault, TwoHundredControllersAllGetTheirResults) {
  const std::vector<std::string> fast = FastClock(2000);
  if (fast.empty()) GTEST_SKIP() << "libfaketime is not installed";
  // Of one length, so that no address is part of another.
  std::vector<std::string> addrs;
  for (int i = 0; i < IPINFO_MAX; ++i)
    addrs.push_back("192.168." + std::to_string(1 + i / 100) + "." + std::to_string(100 + i % 100));
  ASSERT_TRUE(world_.WriteIni("ON", addrs));
  LogBuilder log;
  log.Start();
  std::vector<std::string> want;
  for (int i = 0; i < IPINFO_MAX; ++i) {
    if (i % 2 == 0) {
      log.Warning(ResetMessage(addrs[i], i));
      want.push_back("error: " + ResetMessage(addrs[i], i));
    } else {
      log.Information(ResetMessage(addrs[i], 1000 + i));
      want.push_back("info: " + ResetMessage(addrs[i], 1000 + i));
    }
  }
  ASSERT_TRUE(world_.WriteLog(log));

  // The start-up check shows every controller's result.
  ko::Child tool = world_.StartTool({}, fast);
  ASSERT_TRUE(ko::WaitUntil([&] { return Exists("KelvoOrvisk.dat"); }, 10));
  ASSERT_TRUE(world_.WaitCalls(want.size(), 30));
  usleep(500 * 1000);
  EXPECT_EQ(Sorted(want), Boxes(world_.Calls()));
  EXPECT_EQ(log.records().back(), ko::ReadFile(world_.File("LastLine.txt")));

  // An hour later, a new Warning for each of them.
  const size_t before = world_.Calls().size();
  std::vector<std::string> warnings;
  for (int i = 0; i < IPINFO_MAX; ++i) {
    log.Warning(ResetMessage(addrs[i], 2000 + i));
    warnings.push_back("error: " + ResetMessage(addrs[i], 2000 + i));
  }
  ASSERT_TRUE(world_.WriteLog(log));
  ASSERT_TRUE(world_.WaitCalls(before + warnings.size(), 30));
  usleep(500 * 1000);
  std::vector<BoxCall> calls = world_.Calls();
  calls.erase(calls.begin(), calls.begin() + before);
  EXPECT_EQ(Sorted(warnings), Boxes(calls));
  EXPECT_EQ(log.records().back(), ko::ReadFile(world_.File("LastLine.txt")));
  ASSERT_TRUE(tool.Signal(SIGINT));
  EXPECT_EQ(0, ExitCode(tool.Wait(kStopSeconds)));
}

// ---- Copies started one after another ----

TEST_F(ToolFault, TenCopiesASecondApartLeaveOnlyTheNewest) {
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  ASSERT_TRUE(world_.SetFlag());
  LogBuilder log;
  log.Warning(ResetMessage("10.0.0.1", 8));
  ASSERT_TRUE(world_.WriteLog(log));

  std::vector<ko::Child> copies;
  copies.reserve(10);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("copy " + std::to_string(i));
    const double started = ko::Now();
    copies.push_back(world_.StartTool());
    ASSERT_TRUE(WaitStarted(copies.back()));
    if (i > 0) {
      // The one before is told to stop and ends within about a second.
      EXPECT_EQ(0, ExitCode(copies[i - 1].Wait(kStopSeconds)));
    }
    const double rest = started + 1 - ko::Now();
    if (rest > 0) usleep((useconds_t)(rest * 1e6));
  }
  usleep(1500 * 1000);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(copies[i].Running()) << "copy " << i;
  EXPECT_TRUE(copies.back().Running());
  EXPECT_EQ(std::to_string(copies.back().pid()), ko::ReadFile(world_.File("ProcessID.txt")));
  // Each copy started without a position and showed the Warning once.
  ASSERT_TRUE(world_.WaitCalls(10, 5));
  EXPECT_EQ(std::vector<std::string>(10, "error: " + ResetMessage("10.0.0.1", 8)),
            Boxes(world_.Calls()));

  ASSERT_TRUE(copies.back().Signal(SIGINT));
  EXPECT_EQ(0, ExitCode(copies.back().Wait(kStopSeconds)));
}

// ---- Copies started at the same moment ----

// Starts `count` copies of the tool so that they begin together: each child waits at a
// pipe and all of them go on to exec the tool when the pipe is closed. The children
// are forked one after another, so the last one is the newest.
std::vector<ko::Child> StartTogether(const World& world, int count) {
  std::vector<std::string> env_text = {"PATH=" + world.path_value()};
  for (char** e = environ; *e != nullptr; ++e)
    if (strncmp(*e, "PATH=", 5) != 0) env_text.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string tool = world.Tool();
  char* argv[] = {tool.data(), nullptr};
  const std::string out = world.Scratch("tool.out");

  int gate[2];
  std::vector<ko::Child> copies;
  if (pipe(gate) != 0) return copies;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      close(gate[1]);
      char c;
      while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
      const int in = open("/dev/null", O_RDONLY);
      const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || log < 0) _exit(126);
      dup2(in, 0);
      dup2(log, 1);
      dup2(log, 2);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    if (pid > 0) copies.emplace_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  return copies;
}

struct TogetherCase {
  const char* name;
  int gap_us;  // between two starts; 0: all at the same moment
};

const TogetherCase kTogether[] = {
    {"AtTheSameMoment", 0},
    {"TwoMillisecondsApart", 2000},
    {"FiveMillisecondsApart", 5000},
    {"TwentyMillisecondsApart", 20000},
};

class TogetherFault : public ToolFault, public testing::WithParamInterface<TogetherCase> {};

TEST_P(TogetherFault, ExactlyTheNewestCopyStays) {
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  ASSERT_TRUE(world_.SetFlag());
  ASSERT_TRUE(world_.WriteLog(LogBuilder()));
  constexpr int kCopies = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ko::Child> copies;
    if (GetParam().gap_us == 0) {
      copies = StartTogether(world_, kCopies);
    } else {
      for (int i = 0; i < kCopies; ++i) {
        if (i > 0) usleep(GetParam().gap_us);
        copies.push_back(world_.StartTool());
      }
    }
    ASSERT_EQ(kCopies, (int)copies.size());
    ko::Child& newest = copies.back();
    // The older ones end, either by their stop flag or, when told before they could
    // install their handlers, by the signal itself.
    for (int i = 0; i + 1 < kCopies; ++i) {
      const std::optional<int> status = copies[i].Wait(10);
      ASSERT_TRUE(status.has_value()) << "copy " << i << " still runs";
      EXPECT_TRUE(ExitCode(status) == 0 || (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT))
          << "copy " << i << ": " << ko::DescribeStatus(status);
    }
    ASSERT_TRUE(WaitStarted(newest)) << "ProcessID.txt: "
                                     << ko::ReadFile(world_.File("ProcessID.txt")).value_or("none");
    usleep(1000 * 1000);
    ASSERT_TRUE(newest.Running()) << ko::DescribeStatus(newest.Wait(0));
    EXPECT_EQ(std::to_string(newest.pid()), ko::ReadFile(world_.File("ProcessID.txt")));
    ASSERT_TRUE(newest.Signal(SIGINT));
    EXPECT_EQ(0, ExitCode(newest.Wait(kStopSeconds)));
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, TogetherFault, testing::ValuesIn(kTogether),
                         [](const testing::TestParamInfo<TogetherCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Processes that only look like the tool ----

TEST_F(ToolFault, OnlyProcessesRunningTheToolAreSignalled) {
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  ASSERT_TRUE(world_.SetFlag());
  ASSERT_TRUE(world_.WriteLog(LogBuilder()));
  ko::Child older = world_.StartTool();
  ASSERT_TRUE(WaitStarted(older));
  // A reader of a file beside the tool, and another program run under the tool's path
  // as its argv[0]: both show the path in their ps lines.
  ASSERT_TRUE(ko::WriteFile(world_.Tool() + ".notes", "notes\n"));
  ko::Child reader({"/usr/bin/tail", "-F", world_.Tool() + ".notes"}, {},
                   world_.Scratch("reader.out"));
  ko::Child named({"/bin/bash", "-c", "exec -a '" + world_.Tool() + "' /bin/sleep 60"});
  ASSERT_TRUE(ko::WaitUntil(
      [&] {
        const std::string cmdline =
            ko::ReadFile("/proc/" + std::to_string(named.pid()) + "/cmdline").value_or("");
        return cmdline.rfind(world_.Tool() + '\0', 0) == 0;
      },
      5));

  ko::Child newer = world_.StartTool();
  ASSERT_TRUE(WaitStarted(newer));
  EXPECT_EQ(0, ExitCode(older.Wait(kStopSeconds)));
  usleep(1200 * 1000);
  EXPECT_TRUE(reader.Running()) << ko::DescribeStatus(reader.Wait(0));
  EXPECT_TRUE(named.Running()) << ko::DescribeStatus(named.Wait(0));
  EXPECT_TRUE(newer.Running()) << ko::DescribeStatus(newer.Wait(0));
  EXPECT_NE(std::string::npos, ko::ReadFile(world_.File("work.txt")).value_or("").find(
                                   "tail -F " + world_.Tool() + ".notes"));
  ASSERT_TRUE(newer.Signal(SIGINT));
  EXPECT_EQ(0, ExitCode(newer.Wait(kStopSeconds)));
}

// ---- Files of the tool replaced by links ----

// What is planted where the tool writes one of its files.
enum class Plant { kSymlink, kHardLink, kFifo };

struct OwnFileCase {
  const char* name;
  const char* file;
  Plant plant;
};

const OwnFileCase kOwnFiles[] = {
    {"ProcessIdSymlink", "ProcessID.txt", Plant::kSymlink},
    {"ProcessIdHardLink", "ProcessID.txt", Plant::kHardLink},
    {"ProcessIdFifo", "ProcessID.txt", Plant::kFifo},
    {"WorkFileSymlink", "work.txt", Plant::kSymlink},
    {"WorkFileHardLink", "work.txt", Plant::kHardLink},
    {"WorkFileFifo", "work.txt", Plant::kFifo},
};

class OwnFileFault : public ToolFault, public testing::WithParamInterface<OwnFileCase> {};

TEST_P(OwnFileFault, LinkOrSpecialFileIsRefusedWithItsBoxAndTheTargetKeepsItsBytes) {
  const OwnFileCase& c = GetParam();
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  ASSERT_TRUE(world_.SetFlag());
  const std::string path = world_.File(c.file);
  const std::string target = world_.Scratch("precious");
  const std::string bytes = "a file of someone else\n";
  ASSERT_TRUE(ko::WriteFile(target, bytes));
  switch (c.plant) {
    case Plant::kSymlink: ASSERT_EQ(0, symlink(target.c_str(), path.c_str())); break;
    case Plant::kHardLink: ASSERT_EQ(0, link(target.c_str(), path.c_str())); break;
    case Plant::kFifo: ASSERT_EQ(0, mkfifo(path.c_str(), 0644)); break;
  }

  ko::Child tool = world_.StartTool();
  EXPECT_EQ(1, ExitCode(tool.Wait(10)));
  const std::string box = std::string(c.file) == "work.txt"
                              ? "error: Command Error. (Command:ps -ef &gt; " + path + ")"
                              : "error: " + path + " File Open Error!!";
  EXPECT_EQ(std::vector<std::string>{box}, Boxes(world_.Calls()));
  EXPECT_EQ(bytes, ko::ReadFile(target));
}

INSTANTIATE_TEST_SUITE_P(Files, OwnFileFault, testing::ValuesIn(kOwnFiles),
                         [](const testing::TestParamInfo<OwnFileCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ToolFault, FlagFileIsNotCreatedThroughALink) {
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  LogBuilder log;
  log.Start();
  log.Information(ResetMessage("10.0.0.1", 100));
  ASSERT_TRUE(world_.WriteLog(log));
  const std::string target = world_.Scratch("created-through-the-link");
  ASSERT_EQ(0, symlink(target.c_str(), world_.File("KelvoOrvisk.dat").c_str()));

  ko::Child tool = world_.StartTool();
  ASSERT_TRUE(world_.WaitCalls(1, 10));
  ASSERT_TRUE(ko::WaitUntil([&] { return ko::ReadFile(world_.File("LastLine.txt")).has_value(); }, 5));
  usleep(300 * 1000);
  EXPECT_FALSE(ko::ReadFile(target).has_value());
  EXPECT_TRUE(tool.Running()) << ko::DescribeStatus(tool.Wait(0));
  ASSERT_TRUE(tool.Signal(SIGINT));
  EXPECT_EQ(0, ExitCode(tool.Wait(kStopSeconds)));
}

// ---- Addresses the daemon cannot dial ----

struct AddressCase {
  const char* name;
  std::vector<std::string> addrs;          // IPADD_A, IPADD_B
  std::vector<std::string> after_start;    // error texts logged after the start message
  bool ends;                               // the start-up check ends and raises the flag
};

const AddressCase kAddresses[] = {
    // The daemon reports an empty address as invalid; that record is its line.
    {"EmptyAddressFirst", {"", "10.0.0.2"},
     {"<EVENT=0xbb8:Error> IP Address change error.(IP Address=)(ErrCode=0)"}, true},
    {"EmptyAddressSecond", {"10.0.0.2", ""},
     {"<EVENT=0xbb8:Error> IP Address change error.(IP Address=)(ErrCode=0)"}, true},
    {"AddressOutOfRange", {"192.168.128.300", "10.0.0.2"},
     {"<EVENT=0xbb8:Error> IP Address change error.(IP Address=192.168.128.300)(ErrCode=0)"},
     true},
    // Records that name no controller are nobody's line, not the empty address's.
    {"EmptyAddressWithoutItsRecord", {"10.0.0.2", ""},
     {"<EVENT=0xfa0:Error> Signal handler (SIGINT) set failed.",
      "<EVENT=0xbba:Error> Socket connect error.(IP Address=10.0.0.9)(ErrCode=111)"},
     false},
};

class AddressFault : public ToolFault, public testing::WithParamInterface<AddressCase> {};

TEST_P(AddressFault, StartupCheckCountsTheInvalidAddressRecordOnly) {
  const AddressCase& c = GetParam();
  ASSERT_TRUE(world_.WriteIni("OFF", c.addrs));
  LogBuilder log;
  log.Start();
  log.Information(ResetMessage("10.0.0.2", 100));
  for (const std::string& text : c.after_start) log.Error(text);
  ASSERT_TRUE(world_.WriteLog(log));

  ko::Child tool = world_.StartTool();
  ASSERT_TRUE(WaitStarted(tool));
  if (c.ends) {
    ASSERT_TRUE(ko::WaitUntil([&] { return Exists("KelvoOrvisk.dat"); }, 5));
    ASSERT_TRUE(world_.WaitCalls(1, 5));
    usleep(300 * 1000);
    EXPECT_EQ(std::vector<std::string>{"info: " + ResetMessage("10.0.0.2", 100)},
              Boxes(world_.Calls()));
  } else {
    // Two passes of the check go by without an end.
    usleep(4000 * 1000);
    EXPECT_FALSE(Exists("KelvoOrvisk.dat"));
    EXPECT_TRUE(world_.Calls().empty());
  }
  ASSERT_TRUE(tool.Signal(SIGINT));
  EXPECT_EQ(0, ExitCode(tool.Wait(3 + kStopSeconds)));
}

INSTANTIATE_TEST_SUITE_P(Address, AddressFault, testing::ValuesIn(kAddresses),
                         [](const testing::TestParamInfo<AddressCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace mb
