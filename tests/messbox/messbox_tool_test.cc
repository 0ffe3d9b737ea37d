// The tool as a program: command line, exit statuses, ProcessID.txt, settings errors,
// both checks of the log, the flag file, the single-instance rule and the paths it
// builds. Each test runs its own copy of the tool from a directory of its own, so
// that tests running side by side never take one another for an older copy.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko_test.h"
#include "messbox_world.h"

namespace mb {
namespace {

const char kHelp[] =
    "Kelvo Orvisk Display MessageBox Tool Ver 1.0.1.0\n"
    "Date  : 2012/12/20\n"
    "Usage : KelvoOrviskMessBox [-h] \n"
    "\n"
    " Option:\n"
    "   -h      : This help message\n"
    " Example:\n"
    "   KelvoOrviskMessBox\n";

// A stop is noticed within a second while the tool waits between checks; the rest is
// room for a loaded machine.
constexpr double kStopSeconds = 2.5;

class ToolRun : public testing::Test {
 protected:
  // World reports any trouble building its directory through error(), and an empty string means it
  // is ready; otherwise the test stops here before any tool is started.
  void SetUp() override { ASSERT_EQ("", world_.error()); }

  // Only presence is checked, with F_OK, so a directory standing at the file's path counts as
  // existing too.
  bool Exists(const std::string& name) const { return access(world_.File(name).c_str(), F_OK) == 0; }

  // Waits until ProcessID.txt names the process: start-up is then over.
  bool WaitStarted(const ko::Child& tool, const World& world) const {
    // ReadFile gives an empty optional while the file is missing, and the comparison with the
    // decimal pid fails until the whole id is there, so the poll simply goes on for up to 10
    // seconds.
    return ko::WaitUntil(
        [&] {
          return ko::ReadFile(world.File("ProcessID.txt")) == std::to_string(tool.pid());
        },
        10);
  }
  // The one-argument form watches the fixture's own world; the two-argument form serves a test
  // that runs a second World beside it.
  bool WaitStarted(const ko::Child& tool) const { return WaitStarted(tool, world_); }

  // "kind: text" of each call, sorted: boxes started in the background may be recorded
  // in any order.
  std::vector<std::string> Boxes() const {
    // Each call must carry the same title; a call with a wrong title is reported but still kept in
    // the list, so the count is not hidden by it.
    std::vector<std::string> out;
    for (const BoxCall& c : world_.Calls()) {
      EXPECT_EQ("KelvoOrvisk", c.title());
      out.push_back(c.kind() + ": " + c.text());
    }
    // The expected vectors in the tests are written in sorted order, so "error: ..." lines come
    // before "info: ..." lines and, within a kind, by address.
    std::sort(out.begin(), out.end());
    return out;
  }

  static int ExitCode(std::optional<int> status) {
    // An empty optional (no exit within the wait) and a death by signal both become -1, so a test
    // that expects 0 or 1 fails in either case.
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  World world_;
};

// Reads the dynamic section of the built tool and expects exactly one needed library, the C
// library.
TEST(ToolBinary, NeedsTheCLibraryAlone) {
#ifdef KO_SANITIZED
  GTEST_SKIP() << "a sanitized build links the sanitizers' run-time libraries";
#endif
  ko::ScopedTempDir dir;
  const std::string out = dir.Path("readelf.out");
  // readelf's output goes to a file, and LC_ALL=C keeps its wording fixed so that the "Shared
  // library" search below matches.
  ko::Child readelf(ko::Spawn({"/usr/bin/readelf", "-d", ToolBin()}, {"LC_ALL=C"}, out));
  ASSERT_EQ("exited 0", ko::DescribeStatus(readelf.Wait(10)));
  std::vector<std::string> needed;
  std::istringstream in(ko::ReadFile(out).value_or(""));
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("Shared library: [");
    // 17 is the length of "Shared library: [", so a line ending in "Shared library: [libc.so.6]"
    // yields "libc.so.6", cut off just before the ']'.
    if (at != std::string::npos) needed.push_back(line.substr(at + 17, line.find(']', at) - at - 17));
  }
  EXPECT_EQ(std::vector<std::string>{"libc.so.6"}, needed);
}

TEST_F(ToolRun, HelpIsPrintedBeforeAnyFileIsTouched) {
  // Both spellings must give the same help text and touch nothing.
  for (const char* option : {"-h", "/h"}) {
    SCOPED_TRACE(option);
    // The output file of the first pass is removed, so that Output() in the second pass holds only
    // that run's text.
    unlink(world_.temp().Path("tool.out").c_str());
    ko::Child tool = world_.StartTool({option});
    EXPECT_EQ(0, ExitCode(tool.Wait(10)));
    EXPECT_EQ(kHelp, world_.Output());
    // work.txt, ProcessID.txt and the box record are all absent, so help is handled before the
    // single-instance check, the settings and the process id.
    EXPECT_FALSE(Exists("work.txt"));
    EXPECT_FALSE(Exists("ProcessID.txt"));
    EXPECT_TRUE(world_.Calls().empty());
  }
}

TEST_F(ToolRun, OtherArgumentsAreNoHelp) {
  // /help is not rewritten, and -x only draws the parser's complaint: start-up goes on
  // and stops at the missing settings file.
  ko::Child tool = world_.StartTool({"/help", "-x"});
  // The exit status 1 comes from the missing settings file, not from the unknown option.
  EXPECT_EQ(1, ExitCode(tool.Wait(10)));
  EXPECT_NE(std::string::npos, world_.Output().find("invalid option -- 'x'")) << world_.Output();
  // No usage text means that neither /help nor -x was taken as a request for help.
  EXPECT_EQ(std::string::npos, world_.Output().find("Usage"));
  EXPECT_EQ(std::vector<std::string>{"error: " + world_.File("KelvoOrvisk.ini") +
                                     " File Open Error!!"},
            Boxes());
}

TEST_F(ToolRun, SettingsErrorIsShownUntilClosedThenExitStatusOne) {
  // The settings have a [NOTIFY] section but no [IPADDRESS] section, which gives the format error
  // checked below.
  ASSERT_TRUE(ko::WriteFile(world_.File("KelvoOrvisk.ini"), "[NOTIFY]\nPOP_FLG=ON\n"));
  // Each recorded box stays open for one second; an exit that comes at least that late shows that
  // the tool waited for the box to close.
  ASSERT_TRUE(world_.SetBoxDelay(1.0));
  const double start = ko::Now();
  ko::Child tool = world_.StartTool();
  EXPECT_EQ(1, ExitCode(tool.Wait(10)));
  EXPECT_GE(ko::Now() - start, 1.0) << "the tool did not wait for the box";
  const std::vector<BoxCall> calls = world_.Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("error", calls[0].kind());
  EXPECT_EQ(world_.File("KelvoOrvisk.ini") + " File Format Error!!([IPADDRESS])", calls[0].text());
  EXPECT_TRUE(calls[0].closed);
  // With no ProcessID.txt, the process id is written only after the settings have loaded.
  EXPECT_FALSE(Exists("ProcessID.txt"));
  EXPECT_TRUE(Exists("work.txt")) << "the single-instance check comes before the settings";
  EXPECT_EQ("", world_.Output()) << "errors go to boxes only";
}

TEST_F(ToolRun, ProcessIdHoldsTheDecimalIdAndASignalStopsTheTool) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
    ASSERT_TRUE(world_.SetFlag());
    ASSERT_TRUE(world_.WriteLog(LogBuilder()));
    ko::Child tool = world_.StartTool();
    ASSERT_TRUE(WaitStarted(tool));
    EXPECT_EQ(std::to_string(tool.pid()), ko::ReadFile(world_.File("ProcessID.txt")));
    // work.txt holds the output of ps -ef, as the command error text in FailingPsIsACommandError
    // shows, so the running tool's own path must appear in it.
    EXPECT_NE(std::string::npos,
              ko::ReadFile(world_.File("work.txt")).value_or("").find(world_.Tool()));

    const double start = ko::Now();
    ASSERT_TRUE(tool.Signal(sig));
    // Each of the two signals must end the tool with status 0, within kStopSeconds of being sent.
    EXPECT_EQ(0, ExitCode(tool.Wait(kStopSeconds)));
    EXPECT_LT(ko::Now() - start, kStopSeconds);
    EXPECT_TRUE(Exists("ProcessID.txt")) << "left in place at the end";
  }
}

TEST_F(ToolRun, ProcessIdThatCannotBeCreatedIsAnError) {
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  // A directory standing at this path makes opening ProcessID.txt as a file fail, and start-up
  // stops with status 1.
  ASSERT_EQ(0, mkdir(world_.File("ProcessID.txt").c_str(), 0755));
  ko::Child tool = world_.StartTool();
  EXPECT_EQ(1, ExitCode(tool.Wait(10)));
  EXPECT_EQ(std::vector<std::string>{"error: " + world_.File("ProcessID.txt") +
                                     " File Open Error!!"},
            Boxes());
}

TEST_F(ToolRun, StartupCheckShowsBothResultsAndRaisesTheFlag) {
  // POP_FLG is OFF here, yet the event boxes below are still shown.
  ASSERT_TRUE(world_.WriteIni("OFF", {"192.168.128.101", "192.168.128.102"}));
  LogBuilder log;
  log.Warning(ResetMessage("192.168.128.102", 1));  // before the start: not current
  log.Start();
  log.Warning(ResetMessage("192.168.128.101", 5));
  const std::string last = log.Information(ResetMessage("192.168.128.102", 800));
  ASSERT_TRUE(world_.WriteLog(log));
  ASSERT_TRUE(ko::WriteFile(world_.File("LastLine.txt"), "from an earlier run"));
  // Boxes stay open a while: the flag must not wait for them.
  ASSERT_TRUE(world_.SetBoxDelay(3.0));

  ko::Child tool = world_.StartTool();
  // The flag file KelvoOrvisk.dat must appear while both boxes are still open, since each box
  // stays open for 3 seconds.
  ASSERT_TRUE(ko::WaitUntil([&] { return Exists("KelvoOrvisk.dat"); }, 10));
  ASSERT_TRUE(world_.WaitCalls(2, 5));
  const std::vector<BoxCall> calls = world_.Calls();
  EXPECT_FALSE(calls[0].closed || calls[1].closed) << "event boxes run in the background";
  EXPECT_EQ((std::vector<std::string>{
                "error: 192.168.128.101 Reset Time 5days 03hour 20minute 10second. "
                "2013/01/20 13:20:10 Reset.",
                "info: 192.168.128.102 Reset Time 800days 03hour 20minute 10second. "
                "2013/01/20 13:20:10 Reset."}),
            Boxes());
  EXPECT_EQ(last, ko::ReadFile(world_.File("LastLine.txt")));
  // The flag file is created empty.
  EXPECT_EQ(0, ko::FileSize(world_.File("KelvoOrvisk.dat")));

  const double start = ko::Now();
  ASSERT_TRUE(tool.Signal(SIGINT));
  EXPECT_EQ(0, ExitCode(tool.Wait(kStopSeconds)));
  EXPECT_LT(ko::Now() - start, kStopSeconds);
}

TEST_F(ToolRun, StartupCheckWaitsUntilEveryControllerIsNamed) {
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1", "10.0.0.2"}));
  LogBuilder log;
  log.Start();
  log.Warning(ResetMessage("10.0.0.1", 2));
  ASSERT_TRUE(world_.WriteLog(log));

  ko::Child tool = world_.StartTool();
  ASSERT_TRUE(WaitStarted(tool));
  // For 1.5 seconds the second controller is still missing from the log, so neither the flag nor
  // any box may appear yet.
  usleep(1500 * 1000);
  EXPECT_FALSE(Exists("KelvoOrvisk.dat"));
  EXPECT_TRUE(world_.Calls().empty());

  // The daemon reaches the second controller: an error record is enough to end the wait.
  log.Error("<EVENT=0xbba:Error> Socket connect error.(IP Address=10.0.0.2)(ErrCode=111)");
  ASSERT_TRUE(world_.WriteLog(log));
  EXPECT_TRUE(ko::WaitUntil([&] { return Exists("KelvoOrvisk.dat"); }, 10));
  EXPECT_TRUE(world_.WaitCalls(1, 5));
  EXPECT_EQ(std::vector<std::string>{"error: " + ResetMessage("10.0.0.1", 2)}, Boxes());
  // The reading position is the final record, the Error line, so an error record both ends the
  // wait and is stored as the last line read.
  EXPECT_EQ(log.records().back(), ko::ReadFile(world_.File("LastLine.txt")));
}

TEST_F(ToolRun, StopDuringTheStartupWaitShowsWhatThereIs) {
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1", "10.0.0.2"}));
  LogBuilder log;
  log.Start();
  const std::string last = log.Information(ResetMessage("10.0.0.1", 40));
  ASSERT_TRUE(world_.WriteLog(log));

  ko::Child tool = world_.StartTool();
  ASSERT_TRUE(WaitStarted(tool));
  usleep(500 * 1000);
  ASSERT_TRUE(tool.Signal(SIGTERM));
  // The start-up check notices the stop at the end of its current 3-second pause, which
  // the signal cuts short.
  EXPECT_EQ(0, ExitCode(tool.Wait(3 + kStopSeconds)));
  // Even after a stop, the flag file, the last line and the box for the one named controller are
  // all produced.
  EXPECT_TRUE(Exists("KelvoOrvisk.dat"));
  EXPECT_EQ(last, ko::ReadFile(world_.File("LastLine.txt")));
  EXPECT_TRUE(world_.WaitCalls(1, 5));
  EXPECT_EQ(std::vector<std::string>{"info: " + ResetMessage("10.0.0.1", 40)}, Boxes());
}

TEST_F(ToolRun, MissingLogRaisesTheFlagAtOnce) {
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  ko::Child tool = world_.StartTool();
  ASSERT_TRUE(WaitStarted(tool));
  // With no log at all, the flag appears within 2 seconds instead of waiting for controllers to be
  // named.
  EXPECT_TRUE(ko::WaitUntil([&] { return Exists("KelvoOrvisk.dat"); }, 2));
  EXPECT_FALSE(Exists("LastLine.txt"));
  // The pause gives a stray box time to be recorded before the list is checked to be empty.
  usleep(300 * 1000);
  EXPECT_TRUE(world_.Calls().empty());
}

TEST_F(ToolRun, WithTheFlagTheFirstHourlyCheckReadsTheWholeLog) {
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1", "10.0.0.2"}));
  // The flag is already raised, so the hourly check runs in place of the start-up check.
  ASSERT_TRUE(world_.SetFlag());
  LogBuilder log;
  log.Warning(ResetMessage("10.0.0.1", 3));
  log.Warning(ResetMessage("10.0.0.2", 4));
  log.Information(ResetMessage("10.0.0.2", 900));  // cancels the Warning before it
  const std::string last = log.Error("<EVENT=0xfa0:Error> Signal handler (SIGINT) set failed.");
  ASSERT_TRUE(world_.WriteLog(log));
  // A reading position left by an earlier run is dropped at start.
  ASSERT_TRUE(ko::WriteFile(world_.File("LastLine.txt"), last));

  ko::Child tool = world_.StartTool();
  ASSERT_TRUE(world_.WaitCalls(1, 10));
  // Waiting 0.3 seconds after the first box lets any extra box be recorded, so the equality check
  // below would catch it.
  usleep(300 * 1000);
  EXPECT_EQ(std::vector<std::string>{"error: " + ResetMessage("10.0.0.1", 3)}, Boxes());
  EXPECT_EQ(last, ko::ReadFile(world_.File("LastLine.txt")));
}

TEST_F(ToolRun, HourlyCheckComesEveryHourWithOnlyTheNewWarnings) {
  const std::string faketime = ko::FaketimeLib();
  if (faketime.empty()) GTEST_SKIP() << "libfaketime is not installed";
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1", "10.0.0.2"}));
  ASSERT_TRUE(world_.SetFlag());
  LogBuilder log;
  log.Warning(ResetMessage("10.0.0.1", 3));
  ASSERT_TRUE(world_.WriteLog(log));

  // A thousand times faster: an hour passes in 3.6 seconds.
  const double start = ko::Now();
  // FAKETIME "+0 x1000" starts the clock at the real time and runs it a thousand times faster, but
  // only inside the tool's process.
  ko::Child tool = world_.StartTool({}, {"LD_PRELOAD=" + faketime, "FAKETIME=+0 x1000"});
  ASSERT_TRUE(world_.WaitCalls(1, 10));
  log.Warning(ResetMessage("10.0.0.2", 5));
  const std::string last = log.Information(ResetMessage("10.0.0.1", 60));
  ASSERT_TRUE(world_.WriteLog(log));

  // One real second is about 1000 seconds of tool time, less than an hour, so only the first box
  // may exist.
  usleep(1000 * 1000);
  EXPECT_EQ(1u, world_.Calls().size()) << "the second check came before the hour was over";
  ASSERT_TRUE(world_.WaitCalls(2, 20));
  // At a thousand times faster an hour passes in 3.6 real seconds; 3.0 leaves room for timing
  // slack.
  EXPECT_GE(ko::Now() - start, 3.0);
  usleep(300 * 1000);
  EXPECT_EQ((std::vector<std::string>{"error: " + ResetMessage("10.0.0.1", 3),
                                      "error: " + ResetMessage("10.0.0.2", 5)}),
            Boxes());
  EXPECT_EQ(last, ko::ReadFile(world_.File("LastLine.txt")));

  ASSERT_TRUE(tool.Signal(SIGINT));
  EXPECT_EQ(0, ExitCode(tool.Wait(kStopSeconds)));
}

TEST_F(ToolRun, LogTextWithShellAndMarkupCharactersIsShownLiterally) {
  const std::string sentinel = world_.Scratch("SENTINEL");
  // The text holds quotes, $(), backticks, ';', '&', markup and a backslash, and every touch names
  // the sentinel file.
  const std::string text = "10.0.0.1 it's \"$(touch " + sentinel + ")\" `touch " + sentinel +
                           "` ; touch " + sentinel + " & <b>bold</b> \\n end.";
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  LogBuilder log;
  log.Start();
  log.Warning(text);
  ASSERT_TRUE(world_.WriteLog(log));

  ko::Child tool = world_.StartTool();
  ASSERT_TRUE(world_.WaitCalls(1, 10));
  usleep(300 * 1000);
  const std::vector<BoxCall> calls = world_.Calls();
  ASSERT_EQ(1u, calls.size());
  // Only '&', '<' and '>' become entities and the backslash is doubled for the box's markup;
  // quotes, $() and backticks pass through unchanged.
  EXPECT_EQ("10.0.0.1 it's \"$(touch " + sentinel + ")\" `touch " + sentinel + "` ; touch " +
                sentinel + " &amp; &lt;b&gt;bold&lt;/b&gt; \\\\n end.",
            calls[0].text());
  // A sentinel that still does not exist shows that no shell ran any part of the text.
  EXPECT_FALSE(ko::ReadFile(sentinel).has_value()) << "a command in the log was run";
}

TEST_F(ToolRun, NewCopyStopsTheOlderOneOfTheSamePathOnly) {
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  ASSERT_TRUE(world_.SetFlag());
  ASSERT_TRUE(world_.WriteLog(LogBuilder()));
  // The same tool installed elsewhere is another installation, not an older copy.
  World other(false);
  ASSERT_EQ("", other.error());
  ASSERT_TRUE(other.WriteIni("ON", {"10.0.0.1"}));
  ASSERT_TRUE(other.SetFlag());
  // A second installation is started first and stays up, so its copy of the tool shows up in ps
  // while world_'s copies start.
  ko::Child elsewhere = other.StartTool();
  ASSERT_TRUE(WaitStarted(elsewhere, other));

  ko::Child first = world_.StartTool();
  ASSERT_TRUE(WaitStarted(first));
  ko::Child second = world_.StartTool();
  ASSERT_TRUE(WaitStarted(second));
  const double started = ko::Now();
  // Starting the second copy must stop the first, which then exits 0 within kStopSeconds.
  EXPECT_EQ(0, ExitCode(first.Wait(kStopSeconds)));
  EXPECT_LT(ko::Now() - started, kStopSeconds);
  EXPECT_EQ(std::to_string(second.pid()), ko::ReadFile(world_.File("ProcessID.txt")));
  // After 1.2 seconds the newest copy has not stopped itself, and the copy in the other directory
  // was left alone.
  usleep(1200 * 1000);
  EXPECT_TRUE(second.Running());
  EXPECT_TRUE(elsewhere.Running());
}

TEST_F(ToolRun, NewCopyThatFailsHasStillStoppedTheOlderOne) {
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  ASSERT_TRUE(world_.SetFlag());
  ko::Child first = world_.StartTool();
  ASSERT_TRUE(WaitStarted(first));
  // Removing the settings makes the second copy fail, but only after its single-instance check has
  // already stopped the first copy.
  ASSERT_EQ(0, unlink(world_.File("KelvoOrvisk.ini").c_str()));
  ko::Child second = world_.StartTool();
  EXPECT_EQ(1, ExitCode(second.Wait(10)));
  EXPECT_EQ(0, ExitCode(first.Wait(kStopSeconds)));
}

TEST_F(ToolRun, PsLinesWithoutAUsableIdOrOfAnotherProgramSignalNothing) {
  // A line longer than one 511-byte read, whose continuation read on its own would name
  // process 0, that is the tool's own process group; lines naming 0 or no number; and a
  // line of a process that merely has the tool's path in its command line.
  ko::Child other({"/bin/sleep", "30"});
  // head is a ps -ef line of the sleep process, so a parser that read its id would signal that
  // process.
  const std::string head = "root " + std::to_string(other.pid()) + " 1 0 00:00 ? 00:00:00 sh -c ";
  // The padding brings the line to exactly 511 bytes, so "x 0 <tool path>" begins the next read;
  // for example a 60-byte head gets 451 'p's.
  const std::string padding(511 - head.size(), 'p');
  ASSERT_TRUE(world_.AddProgram(
      "ps", "#!/bin/sh\n/usr/bin/ps \"$@\"\n"
            "echo 'root 0 1 0 00:00 ? 00:00:00 " + world_.Tool() + "'\n"
            "echo 'root x 1 0 00:00 ? 00:00:00 " + world_.Tool() + "'\n"
            "echo '" + head + padding + "x 0 " + world_.Tool() + "'\n"));
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  ASSERT_TRUE(world_.SetFlag());

  ko::Child tool = world_.StartTool();
  ASSERT_TRUE(WaitStarted(tool));
  // 1.2 seconds leaves time for the tool to act on those lines before both processes are checked.
  usleep(1200 * 1000);
  // When the check fails, Wait(0) collects the exit status so the failure message can say how the
  // process ended.
  EXPECT_TRUE(other.Running()) << "a process that is no copy was signalled: "
                               << ko::DescribeStatus(other.Wait(0));
  EXPECT_TRUE(tool.Running()) << "the tool stopped itself: " << ko::DescribeStatus(tool.Wait(0));
}

TEST_F(ToolRun, StopRequestWhileACommandRunsIsNotLost) {
  // ps takes a while here; the stop arrives while the tool waits for it.
  const std::string marker = world_.Scratch("ps-running");
  ASSERT_TRUE(world_.AddProgram(
      "ps", "#!/bin/sh\n: > '" + marker + "'\nsleep 1\nexec /usr/bin/ps \"$@\"\n"));
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  ASSERT_TRUE(world_.SetFlag());
  ko::Child tool = world_.StartTool();
  ASSERT_TRUE(ko::WaitUntil([&] { return ko::ReadFile(marker).has_value(); }, 10));
  ASSERT_TRUE(tool.Signal(SIGINT));
  // The extra second covers the rest of ps's sleep.
  EXPECT_EQ(0, ExitCode(tool.Wait(1 + kStopSeconds)));
}

TEST_F(ToolRun, FailingPsIsACommandError) {
  // A ps that exits with status 1 ends start-up with status 1, before ProcessID.txt is written.
  ASSERT_TRUE(world_.AddProgram("ps", "#!/bin/sh\nexit 1\n"));
  ASSERT_TRUE(world_.WriteIni("ON", {"10.0.0.1"}));
  ko::Child tool = world_.StartTool();
  EXPECT_EQ(1, ExitCode(tool.Wait(10)));
  // zenity receives the '>' as markup, so that it shows one.
  EXPECT_EQ(std::vector<std::string>{"error: Command Error. (Command:ps -ef &gt; " +
                                     world_.File("work.txt") + ")"},
            Boxes());
  EXPECT_FALSE(Exists("ProcessID.txt"));
}

TEST_F(ToolRun, ExecutablePathMustBeShorterThan256Bytes) {
  namespace fs = std::filesystem;
  const std::string name = "/KelvoOrviskMessBox";
  // A 255-byte executable path must work, while a 256-byte one must fail with the module path
  // error.
  for (size_t length : {255u, 256u}) {
    SCOPED_TRACE(length);
    const std::string base = world_.Scratch("");
    ASSERT_LT(base.size() + name.size(), length);
    // The 'd' padding makes exe exactly length bytes; for example a 40-byte base and the 19-byte
    // name get 196 'd's for 255.
    const std::string dir = base + std::string(length - base.size() - name.size(), 'd');
    const std::string exe = dir + name;
    ASSERT_EQ(length, exe.size());
    fs::create_directories(dir);
    fs::copy_file(world_.Tool(), exe, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(ko::WriteFile(dir + "/KelvoOrvisk.ini", "[NOTIFY]\nPOP_FLG=ON\n[IPADDRESS]\nA=1.2.3.4\n"));
    ASSERT_TRUE(ko::WriteFile(dir + "/KelvoOrvisk.dat", ""));
    // Calls collect over both passes of the loop, so the count is taken before each start and only
    // the increase is judged.
    const size_t before = world_.Calls().size();

    ko::Child tool = world_.StartToolAt(exe);
    if (length < 256) {
      EXPECT_TRUE(ko::WaitUntil(
          [&] { return ko::ReadFile(dir + "/ProcessID.txt") == std::to_string(tool.pid()); }, 10));
      EXPECT_TRUE(tool.Signal(SIGINT));
      EXPECT_EQ(0, ExitCode(tool.Wait(kStopSeconds)));
    } else {
      EXPECT_EQ(1, ExitCode(tool.Wait(10)));
      const std::vector<BoxCall> calls = world_.Calls();
      ASSERT_EQ(before + 1, calls.size());
      EXPECT_EQ("Failed to Get Module Path!!", calls.back().text());
    }
    // The directory is removed, so each pass leaves nothing behind for the next.
    fs::remove_all(dir);
  }
}

TEST_F(ToolRun, ShellCharactersInTheToolsDirectoryAreNotInterpreted) {
  namespace fs = std::filesystem;
  // Whatever a mistaken command line would split off lands in a directory of the test.
  const std::string cwd = world_.Scratch("cwd");
  fs::create_directories(cwd);
  const fs::path old_cwd = fs::current_path();
  // Run from cwd, any file a shell made from a split command line would land there and be found by
  // the check at the end.
  fs::current_path(cwd);
  // Back puts the working directory back when the test leaves this scope, even after an ASSERT
  // returns early.
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{old_cwd};

  // The directory name holds a quote, ';', $(), backticks and '&'.
  const std::string dir = world_.Scratch("it's a dir; $(touch SENT) `touch SENT` & x");
  fs::create_directories(dir);
  const std::string exe = dir + "/KelvoOrviskMessBox";
  fs::copy_file(world_.Tool(), exe);
  ASSERT_TRUE(ko::WriteFile(dir + "/KelvoOrvisk.ini", "[NOTIFY]\nPOP_FLG=ON\n[IPADDRESS]\nA=10.0.0.1\n"));
  ASSERT_TRUE(ko::WriteFile(dir + "/KelvoOrvisk.dat", ""));
  LogBuilder log;
  const std::string warning = log.Warning(ResetMessage("10.0.0.1", 2));
  ASSERT_TRUE(world_.WriteLog(log));
  // If this position were not removed at start, the Warning would not be shown.
  ASSERT_TRUE(ko::WriteFile(dir + "/LastLine.txt", warning));

  ko::Child tool = world_.StartToolAt(exe);
  EXPECT_TRUE(world_.WaitCalls(1, 10));
  EXPECT_TRUE(ko::WaitUntil(
      [&] { return ko::ReadFile(dir + "/ProcessID.txt") == std::to_string(tool.pid()); }, 10));
  // ps output for a tool in this directory must still carry its full path.
  EXPECT_NE(std::string::npos, ko::ReadFile(dir + "/work.txt").value_or("").find(exe));
  EXPECT_EQ(std::vector<std::string>{"error: " + ResetMessage("10.0.0.1", 2)}, Boxes());
  EXPECT_TRUE(tool.Signal(SIGINT));
  EXPECT_EQ(0, ExitCode(tool.Wait(kStopSeconds)));
  std::vector<std::string> stray;
  for (const auto& e : fs::directory_iterator(cwd)) stray.push_back(e.path().filename());
  // The streamed message is evaluated only when the check fails, and then stray holds at least one
  // name, so stray[0] is never read from an empty vector.
  EXPECT_TRUE(stray.empty()) << stray[0];
}

}  // namespace
}  // namespace mb
