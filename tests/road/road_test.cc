// The road of one installation as the operator meets it. The distributable tree is
// unpacked into a scratch place, and its real setup program runs on a desktop of the
// test's own (Xvfb), driven through its windows with the pointer and the keyboard. The
// real service command runs the real init script, which starts the real daemon; the
// daemon polls simulated controllers on loopback; the real tool follows its log and
// shows the results in real zenity boxes, which are read, kept as screenshots and
// closed. Only chkconfig, which Debian lacks, is a stand-in. Each road is checked at its
// end against the state it must leave: files and modes, registration, processes, the
// flag file, the settings file, syslog and the daemon's log, the boxes, the exit status.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "desktop.h"
#include "ko_test.h"
#include "setup_windows.h"
#include "setup_world.h"

namespace {

namespace fs = std::filesystem;
using road::Desktop;
using road::Window;
using namespace setup_windows;

constexpr char kAddrA[] = "127.0.0.2";
constexpr char kAddrB[] = "127.0.0.3";
constexpr char kAddrC[] = "127.0.0.4";

constexpr char kDaemonPath[] = "/usr/sbin/KelvoOrvisk/KelvoOrvisk";
constexpr char kToolPath[] = "/usr/sbin/KelvoOrvisk/KelvoOrviskMessBox";
constexpr char kIniPath[] = "/usr/sbin/KelvoOrvisk/KelvoOrvisk.ini";
constexpr char kLogPath[] = "/usr/sbin/KelvoOrvisk/KelvoOrvisk.log";
constexpr char kFlagPath[] = "/usr/sbin/KelvoOrvisk/KelvoOrvisk.dat";
constexpr char kStartMessage[] = "KelvoOrvisk (Ver 1.0.2.0) started successfully.";


// ---- The state of the system ----

std::string Readlink(const std::string& path) {
  char buf[512] = {0};
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, n) : std::string();
}

std::string ExeOf(pid_t pid) {
  return pid > 0 ? Readlink("/proc/" + std::to_string(pid) + "/exe") : "";
}

pid_t DaemonPid() {
  return static_cast<pid_t>(atol(ko::ReadFile(ks::kPidFile).value_or("0").c_str()));
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The payload directory the setup program takes on this machine: x64 where the
// hardware platform is x86_64, or where it names none ("unknown", as Debian's uname -i
// says) and the machine is x86_64; x86 on every other.
std::string PlatformDir(ko::ScopedTempDir& temp) {
  const std::string out = temp.Path("uname.txt");
  const pid_t pid = ko::Spawn(
      {"/bin/sh", "-c", "p=$(uname -i); [ \"$p\" != unknown ] || p=$(uname -m); echo \"$p\""}, {},
      out);
  ko::WaitExit(pid, 10);
  return ko::ReadFile(out).value_or("").find("x86_64") != std::string::npos ? "x64" : "x86";
}

// A result of the daemon for one controller: the event text after its tag, as the log
// holds it and the tool's box shows it.
struct Result {
  std::string level;  // "War" or "Info"
  std::string text;   // "127.0.0.2 Reset Time 29days 23hour ... Reset."
};

// The daemon's results since its latest start message, by controller address, and the
// number of start messages in the log.
struct LogSince {
  int starts = 0;
  std::vector<std::pair<std::string, Result>> results;
  // The latest result for the address.
  std::optional<Result> For(const std::string& addr) const {
    for (auto r = results.rbegin(); r != results.rend(); ++r)
      if (r->first == addr) return r->second;
    return std::nullopt;
  }
};

LogSince ReadLogSinceStart() {
  LogSince since;
  for (const ko::TraceRecord& record : ko::ReadTraceLog(kLogPath)) {
    if (record.text == kStartMessage) {
      ++since.starts;
      since.results.clear();
      continue;
    }
    for (const char* tag : {"<EVENT=0x3e9:Warning> ", "<EVENT=0x3e8:Information> "}) {
      if (record.text.rfind(tag, 0) != 0) continue;
      const std::string text = record.text.substr(strlen(tag));
      since.results.push_back({text.substr(0, text.find(' ')), {record.level, text}});
    }
  }
  return since;
}

// ---- The tool's boxes ----

// One zenity box of the tool, as its command line asked for it.
struct ToolBox {
  std::string kind;  // "info" or "error"
  std::string text;
  std::string title;
  bool operator<(const ToolBox& other) const { return text < other.text; }
};

std::optional<ToolBox> BoxOfProcess(pid_t pid) {
  const std::optional<std::string> cmdline =
      ko::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline || cmdline->empty()) return std::nullopt;
  ToolBox box;
  std::istringstream in(*cmdline);
  std::string arg;
  while (std::getline(in, arg, '\0')) {
    if (arg == "--info" || arg == "--error") box.kind = arg.substr(2);
    if (arg.rfind("--text=", 0) == 0) box.text = arg.substr(7);
    if (arg.rfind("--title=", 0) == 0) box.title = arg.substr(8);
  }
  return box;
}

// ---- Screenshots ----

std::string ShotPath(const std::string& step) {
  return std::string(KO_ROAD_SCREENSHOT_DIR) + "/" + step + ".png";
}

// A capture of a window that was drawn: a light background with dark text on it, not
// the black of a window that never painted or was still covered.
::testing::AssertionResult ShowsDrawnWindow(const std::string& path) {
  QImage image;
  if (!image.load(QString::fromStdString(path)))
    return ::testing::AssertionFailure() << "cannot load " << path;
  long dark = 0, light = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const int gray = qGray(image.pixel(x, y));
      dark += gray < 110;
      light += gray > 200;
    }
  const long all = static_cast<long>(image.width()) * image.height();
  if (dark < 100 || light < all / 2)
    return ::testing::AssertionFailure()
           << path << ": " << dark << " dark and " << light << " light pixels of " << all;
  return ::testing::AssertionSuccess();
}

// ---- One run of the setup program ----

// The setup program started from the unpacked tree, as root on the desktop. It is not
// owned as a process group: the tool it starts in the background belongs to its group
// and must outlive it.
class SetupRun {
 public:
  SetupRun(const std::string& program, const std::vector<std::string>& env,
           const std::string& output)
      : pid_(ko::Spawn({program}, env, output)), output_(output) {}
  ~SetupRun() {
    if (!status_ && pid_ > 0) {
      ko::Kill(pid_, SIGKILL);
      ko::WaitExit(pid_, 5);
    }
  }
  SetupRun(const SetupRun&) = delete;
  SetupRun& operator=(const SetupRun&) = delete;

  pid_t pid() const { return pid_; }
  std::optional<int> Wait(double seconds) {
    if (!status_) status_ = ko::WaitExit(pid_, seconds);
    return status_;
  }
  bool ExitedZero(double seconds) {
    const std::optional<int> status = Wait(seconds);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
  std::string Describe() {
    return "setup program " + ko::DescribeStatus(status_) + ", output:\n" +
           ko::ReadFile(output_).value_or("");
  }

 private:
  pid_t pid_;
  std::string output_;
  std::optional<int> status_;
};

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ko::CtrlSimBin().empty()) << "the controller simulator is not built";
    const std::vector<std::string> missing = road::MissingDesktopPrograms();
    ASSERT_TRUE(missing.empty()) << "missing " << missing.front()
                                 << ": scripts/deps.sh installs scripts/packages.txt";
    ASSERT_EQ("", world_.error());
    ASSERT_TRUE(syslog_.ok());
    ASSERT_EQ("", desktop_.error());
    // The tree as `ninja dist` packs it, with the real setup program.
    ASSERT_TRUE(world_.CopyDistTree(KO_DIST_TREE)) << world_.error();
    fs::create_directories(KO_ROAD_SCREENSHOT_DIR);
  }

  // The operator's environment: root's desktop and home, the chkconfig stand-in first
  // on PATH. Whatever the setup program starts inherits it.
  std::vector<std::string> OperatorEnv(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {
        desktop_.DisplayVariable(),
        "QT_QPA_PLATFORM=xcb",
        "HOME=/root",
        "XDG_RUNTIME_DIR=" + world_.temp().Path("xdg"),
        "PATH=" + world_.bin_dir() +
            ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        // No accessibility bus here: zenity would wait for one.
        "NO_AT_BRIDGE=1",
    };
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::unique_ptr<SetupRun> StartSetup(const std::vector<std::string>& extra_env = {}) {
    const std::string output = world_.temp().Path("setup-" + std::to_string(++runs_) + ".txt");
    return std::make_unique<SetupRun>(world_.PayloadPath("KelvoOrvisk_SETUP"),
                                      OperatorEnv(extra_env), output);
  }

  std::string Describe(SetupRun& setup) { return setup.Describe() + desktop_.Describe(); }

  std::optional<Window> WaitDialog(SetupRun& setup, const Dialog& dialog, double seconds = 30) {
    return desktop_.WaitFor(
        {"--pid", std::to_string(setup.pid())},
        [&](const Window& w) { return IsDialog(w, dialog); }, seconds);
  }

  // Keeps a screenshot of the window for the step, when the road keeps screenshots.
  void Snap(const Window& window, const std::string& step) {
    if (shot_prefix_.empty()) return;
    const std::string path = ShotPath(shot_prefix_ + step);
    fs::remove(path);
    ASSERT_TRUE(desktop_.Shot(window, path)) << step;
    EXPECT_TRUE(ShowsDrawnWindow(path));
  }

  // Waits for the setup program's next message box, keeps its screenshot, reads its
  // text and answers it with Return (its OK button). Returns the text, or
  // "<no box>".
  std::string AnswerBox(SetupRun& setup, const std::string& step, double seconds) {
    std::optional<Window> box =
        desktop_.WaitFor({"--pid", std::to_string(setup.pid())}, IsMessageBox, seconds);
    if (!box) return "<no box>";
    // Shot first: reading the text selects it.
    Snap(*box, step);
    const std::string text = desktop_.CopyText(*box, kBoxText.x, kBoxText.y);
    EXPECT_TRUE(desktop_.Key(*box, "Return"));
    EXPECT_TRUE(desktop_.WaitGone(*box, 10)) << step << ": the box stays";
    return text;
  }

  // Waits until the tool has opened the given number of boxes, reads each from its
  // zenity command line, keeps its screenshot (named after the controller) and closes
  // it as the operator does, with its OK button's Return. Sorted by text.
  std::vector<ToolBox> CloseToolBoxes(size_t count, const std::string& step) {
    std::vector<Window> windows;
    for (const double deadline = ko::Now() + 30; ko::Now() < deadline; usleep(150 * 1000)) {
      windows = desktop_.Search({"--name", "^KelvoOrvisk$"});
      if (windows.size() >= count) break;
    }
    std::vector<ToolBox> boxes;
    for (const Window& window : windows) {
      std::optional<ToolBox> box = BoxOfProcess(window.pid);
      EXPECT_TRUE(box) << "window " << window.id << " of process " << window.pid;
      if (!box) continue;
      Snap(window, step + "-" + box->text.substr(0, box->text.find(' ')));
      EXPECT_TRUE(desktop_.Key(window, "Return"));
      EXPECT_TRUE(desktop_.WaitGone(window, 10)) << "the box stays: " << box->text;
      boxes.push_back(*box);
    }
    std::sort(boxes.begin(), boxes.end());
    return boxes;
  }

  // The box the tool shows for a controller's latest result: an error box for a
  // Warning, an information box otherwise, with the event text and the program's title.
  void ExpectBoxFor(const ToolBox& box, const LogSince& log, const std::string& addr) {
    const std::optional<Result> result = log.For(addr);
    ASSERT_TRUE(result) << "no result for " << addr << ", but a box: " << box.text;
    EXPECT_EQ(result->level == "War" ? "error" : "info", box.kind) << box.text;
    EXPECT_EQ(result->text, box.text);
    EXPECT_EQ("KelvoOrvisk", box.title);
  }

  // Each controller's latest result since the daemon's latest start, in the log and in
  // syslog: a Warning for A (30 days left, below LIMIT_DAYS 60), Information for the
  // others.
  void ExpectResults(const LogSince& log, const std::vector<std::string>& addrs) {
    const std::vector<std::string> messages = syslog_.Messages();
    for (const std::string& addr : addrs) {
      SCOPED_TRACE(addr);
      const std::optional<Result> result = log.For(addr);
      ASSERT_TRUE(result) << "no result in the daemon's log";
      const bool warning = addr == kAddrA;
      EXPECT_EQ(warning ? "War" : "Info", result->level);
      const std::string days = addr == kAddrA ? "29" : addr == kAddrB ? "699" : "399";
      EXPECT_TRUE(std::regex_match(
          result->text,
          std::regex(
              addr + " Reset Time " + days +
              R"(days 23hour \d\dminute \d\dsecond\. \d{4}/\d\d/\d\d \d\d:\d\d:\d\d Reset\.)")))
          << result->text;
      const std::string tagged =
          std::string(warning ? "<EVENT=0x3e9:Warning> " : "<EVENT=0x3e8:Information> ") +
          result->text;
      EXPECT_NE(messages.end(), std::find(messages.begin(), messages.end(), tagged))
          << "not in syslog: " << tagged;
    }
  }

  // The daemon runs from the installed program, started by its init script.
  void ExpectDaemonRunning() {
    EXPECT_EQ(0, world_.ServiceStatus());
    EXPECT_EQ(kDaemonPath, ExeOf(DaemonPid()));
  }

  // The tool named in ProcessID.txt runs from the installed program.
  void ExpectToolRunning() {
    const pid_t tool = world_.ToolPid();
    EXPECT_TRUE(ks::World::Alive(tool)) << "ProcessID.txt names " << tool;
    EXPECT_EQ(kToolPath, ExeOf(tool));
  }

  void ExpectNothingInstalled() {
    std::string left;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(ks::kInstallDir, ec))
      left += " " + entry.path().filename().string();
    EXPECT_FALSE(ks::Exists(ks::kInstallDir)) << "left in it:" << left;
    EXPECT_FALSE(ks::Exists(ks::kInitScript));
    EXPECT_FALSE(ks::Exists(ks::kDesktopEntry));
  }

  // Road 1, through the window: Install, the two addresses registered, Install; the
  // tool's two boxes and the setup program's report answered.
  void InstallThroughTheWindow() {
    std::unique_ptr<SetupRun> setup = StartSetup();
    std::optional<Window> main = WaitDialog(*setup, kMainDialog);
    ASSERT_TRUE(main) << Describe(*setup);
    Snap(*main, "main-dialog");
    ASSERT_TRUE(desktop_.Click(*main, kInstallButton.x, kInstallButton.y));

    std::optional<Window> input = WaitDialog(*setup, kAddressDialog);
    ASSERT_TRUE(input) << Describe(*setup);
    // The main dialog closed when the address dialog opened.
    EXPECT_TRUE(desktop_.WaitGone(*main, 10));
    Snap(*input, "address-dialog");
    ASSERT_TRUE(desktop_.Type(*input, kEditA.x, kEditA.y, kAddrA));
    ASSERT_TRUE(desktop_.Type(*input, kEditB.x, kEditB.y, kAddrB));
    Snap(*input, "addresses-typed");
    ASSERT_TRUE(desktop_.Click(*input, kRegisterButton.x, kRegisterButton.y));
    ASSERT_TRUE(ko::WaitUntil(
        [] { return EndsWith(ko::ReadFile(kIniPath).value_or(""), "IPADD_B=127.0.0.3\n"); }, 10))
        << ko::ReadFile(kIniPath).value_or("<no settings file>");
    // Registered: the fields are empty again.
    Snap(*input, "registered");
    ASSERT_TRUE(desktop_.Click(*input, kInstallOrRestartButton.x, kInstallOrRestartButton.y));

    installed_box_ = AnswerBox(*setup, "installed", kRoadSeconds);
    EXPECT_TRUE(setup->ExitedZero(30)) << Describe(*setup);
    install_boxes_ = CloseToolBoxes(2, "tool-box");
  }

  ks::World world_;
  ko::SyslogSink syslog_;
  Desktop desktop_;
  ko::ScopedTempDir sims_;
  // Screenshots are kept under this prefix; none when it is empty.
  std::string shot_prefix_;
  int runs_ = 0;
  std::string installed_box_;
  std::vector<ToolBox> install_boxes_;
};

// Controller A has 30 days left, below LIMIT_DAYS: a Warning. B has 700: Information.
std::vector<std::string> SimA(const char* fault = nullptr) {
  std::vector<std::string> args = {"--addr", kAddrA, "--days-left", "30", "--side", "A"};
  if (fault != nullptr) args.insert(args.end(), {"--fault", fault});
  return args;
}
const std::vector<std::string> kSimB = {"--addr", kAddrB, "--days-left", "700", "--side", "B"};
const std::vector<std::string> kSimC = {"--addr", kAddrC, "--days-left", "400", "--side", "A"};

// ---- Road 1: the installation ----

TEST_F(Road, InstallStartsDaemonAndToolThenRefusesASecondInstall) {
  ko::CtrlSim a(sims_, SimA()), b(sims_, kSimB);
  ASSERT_TRUE(a.ok() && b.ok());

  shot_prefix_ = "1-install-";
  InstallThroughTheWindow();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ("KelvoOrviskデーモンをインストールしました。", installed_box_);

  // The platform's programs, the init script and the autostart entry, executable by
  // all and writable by root alone.
  const std::string dir = ks::kInstallDir;
  const std::string platform = world_.PayloadPath(PlatformDir(world_.temp()));
  for (const char* name : {"KelvoOrvisk", "KelvoOrviskMessBox", "KelvoOrviskCheck"}) {
    EXPECT_TRUE(ko::ReadFile(platform + "/" + name) == ko::ReadFile(dir + "/" + name)) << name;
    EXPECT_EQ(0755, ks::Mode(dir + "/" + name)) << name;
  }
  for (const std::string& path :
       {dir, std::string(kDaemonPath), std::string(kToolPath), std::string(kIniPath),
        std::string(ks::kInitScript), std::string(ks::kDesktopEntry), std::string("/root/.config"),
        std::string(ks::kAutostartDir)})
    EXPECT_EQ(0755, ks::Mode(path)) << path;
  EXPECT_TRUE(EndsWith(ko::ReadFile(kIniPath).value_or(""),
                       "[IPADDRESS]\nIPADD_A=127.0.0.2\nIPADD_B=127.0.0.3\n"))
      << ko::ReadFile(kIniPath).value_or("<no settings file>");

  EXPECT_EQ("--add KelvoOrvisk\n", world_.ChkconfigCalls());
  EXPECT_TRUE(world_.Registered());
  ExpectDaemonRunning();
  ExpectToolRunning();
  EXPECT_TRUE(ks::Exists(kFlagPath));

  // The daemon started once and polled both controllers.
  for (const ko::CtrlSim* sim : {&a, &b})
    EXPECT_NE(std::string::npos, sim->Log().find("vxAbsTicks")) << sim->Log();
  EXPECT_TRUE(syslog_.WaitFor(kStartMessage, 5));
  const LogSince log = ReadLogSinceStart();
  EXPECT_EQ(1, log.starts);
  ExpectResults(log, {kAddrA, kAddrB});
  ASSERT_EQ(2u, install_boxes_.size());
  ExpectBoxFor(install_boxes_[0], log, kAddrA);
  ExpectBoxFor(install_boxes_[1], log, kAddrB);

  // A second Install is refused while the daemon is installed; the main dialog stays
  // open, and Cancel ends the program.
  const pid_t daemon = DaemonPid(), tool = world_.ToolPid();
  std::unique_ptr<SetupRun> again = StartSetup();
  std::optional<Window> main = WaitDialog(*again, kMainDialog);
  ASSERT_TRUE(main) << Describe(*again);
  ASSERT_TRUE(desktop_.Click(*main, kInstallButton.x, kInstallButton.y));
  EXPECT_EQ("KelvoOrviskデーモンはインストールされています。\nインストールを中止します。",
            AnswerBox(*again, "refused", 30));
  main = WaitDialog(*again, kMainDialog, 5);
  ASSERT_TRUE(main) << "the main dialog closed";
  ASSERT_TRUE(desktop_.Click(*main, kCancelButton.x, kCancelButton.y));
  EXPECT_TRUE(again->ExitedZero(30)) << Describe(*again);
  EXPECT_EQ(daemon, DaemonPid());
  EXPECT_EQ(tool, world_.ToolPid());
  EXPECT_TRUE(ks::World::Alive(tool));
  EXPECT_EQ("--add KelvoOrvisk\n", world_.ChkconfigCalls());
}

// ---- Road 2: the remaining days ----

TEST_F(Road, RemainingDaysCheckRestartsTheDaemonAndANewToolShowsBothResults) {
  ko::CtrlSim a(sims_, SimA()), b(sims_, kSimB);
  ASSERT_TRUE(a.ok() && b.ok());
  InstallThroughTheWindow();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ("KelvoOrviskデーモンをインストールしました。", installed_box_);
  const pid_t old_daemon = DaemonPid(), old_tool = world_.ToolPid();

  shot_prefix_ = "2-check-";
  std::unique_ptr<SetupRun> setup = StartSetup();
  std::optional<Window> main = WaitDialog(*setup, kMainDialog);
  ASSERT_TRUE(main) << Describe(*setup);
  Snap(*main, "main-dialog");
  ASSERT_TRUE(desktop_.Click(*main, kCheckDaysButton.x, kCheckDaysButton.y));
  EXPECT_EQ("残日数確認のためKelvoOrviskのデーモンを再起動しました。",
            AnswerBox(*setup, "restarted", kRoadSeconds));
  EXPECT_TRUE(setup->ExitedZero(30)) << Describe(*setup);
  const std::vector<ToolBox> boxes = CloseToolBoxes(2, "tool-box");

  // A new daemon and a new tool; the old ones have ended, the flag is raised again.
  ExpectDaemonRunning();
  EXPECT_NE(old_daemon, DaemonPid());
  EXPECT_FALSE(ks::World::Alive(old_daemon));
  ExpectToolRunning();
  EXPECT_NE(old_tool, world_.ToolPid());
  EXPECT_TRUE(ko::WaitUntil([&] { return !ks::World::Alive(old_tool); }, 5));
  EXPECT_TRUE(ks::Exists(kFlagPath));
  EXPECT_TRUE(world_.Registered());

  const LogSince log = ReadLogSinceStart();
  EXPECT_EQ(2, log.starts);
  const std::vector<std::string> messages = syslog_.Messages();
  EXPECT_EQ(2, std::count(messages.begin(), messages.end(), kStartMessage));
  ExpectResults(log, {kAddrA, kAddrB});
  ASSERT_EQ(2u, boxes.size());
  ExpectBoxFor(boxes[0], log, kAddrA);
  ExpectBoxFor(boxes[1], log, kAddrB);
}

// ---- Road 3: a third controller ----

TEST_F(Road, AddedControllerIsPolledAfterTheRestartAndTheToolWaitsForAllThree) {
  ko::CtrlSim a(sims_, SimA()), b(sims_, kSimB), c(sims_, kSimC);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  InstallThroughTheWindow();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ("KelvoOrviskデーモンをインストールしました。", installed_box_);
  EXPECT_EQ(std::string::npos, c.Log().find("conn ")) << "C was dialled before it was added";

  shot_prefix_ = "3-add-";
  std::unique_ptr<SetupRun> setup = StartSetup();
  std::optional<Window> main = WaitDialog(*setup, kMainDialog);
  ASSERT_TRUE(main) << Describe(*setup);
  Snap(*main, "main-dialog");
  ASSERT_TRUE(desktop_.Click(*main, kAddIpButton.x, kAddIpButton.y));
  std::optional<Window> add = WaitDialog(*setup, kAddDialog);
  ASSERT_TRUE(add) << Describe(*setup);
  Snap(*add, "dialog");
  ASSERT_TRUE(desktop_.Type(*add, kEditA.x, kEditA.y, kAddrC));
  Snap(*add, "address-typed");
  ASSERT_TRUE(desktop_.Click(*add, kRegisterButton.x, kRegisterButton.y));
  ASSERT_TRUE(ko::WaitUntil(
      [] { return EndsWith(ko::ReadFile(kIniPath).value_or(""), "IPADD_A=127.0.0.4\n"); }, 10))
      << ko::ReadFile(kIniPath).value_or("<no settings file>");
  ASSERT_TRUE(desktop_.Click(*add, kInstallOrRestartButton.x, kInstallOrRestartButton.y));
  EXPECT_EQ("KelvoOrviskデーモンを再起動しました。", AnswerBox(*setup, "restarted", kRoadSeconds));
  EXPECT_TRUE(setup->ExitedZero(30)) << Describe(*setup);
  // The tool shows its boxes only once every controller has been reported on: three
  // boxes mean that it waited for C, the last one polled.
  const std::vector<ToolBox> boxes = CloseToolBoxes(3, "tool-box");

  EXPECT_TRUE(EndsWith(ko::ReadFile(kIniPath).value_or(""),
                       "[IPADDRESS]\nIPADD_A=127.0.0.2\nIPADD_B=127.0.0.3\nIPADD_A=127.0.0.4\n"));
  ExpectDaemonRunning();
  ExpectToolRunning();
  EXPECT_TRUE(ks::Exists(kFlagPath));
  EXPECT_NE(std::string::npos, c.Log().find("vxAbsTicks")) << c.Log();
  const LogSince log = ReadLogSinceStart();
  EXPECT_EQ(2, log.starts);
  ExpectResults(log, {kAddrA, kAddrB, kAddrC});
  ASSERT_EQ(3u, boxes.size());
  ExpectBoxFor(boxes[0], log, kAddrA);
  ExpectBoxFor(boxes[1], log, kAddrB);
  ExpectBoxFor(boxes[2], log, kAddrC);
}

// ---- Road 4: the uninstallation ----

TEST_F(Road, UninstallStopsAndUnregistersTheServiceStopsTheToolAndRemovesEveryFile) {
  ko::CtrlSim a(sims_, SimA()), b(sims_, kSimB);
  ASSERT_TRUE(a.ok() && b.ok());
  InstallThroughTheWindow();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ("KelvoOrviskデーモンをインストールしました。", installed_box_);
  const pid_t daemon = DaemonPid(), tool = world_.ToolPid();
  ASSERT_TRUE(ks::World::Alive(daemon));
  ASSERT_TRUE(ks::World::Alive(tool));

  shot_prefix_ = "4-uninstall-";
  std::unique_ptr<SetupRun> setup = StartSetup();
  std::optional<Window> main = WaitDialog(*setup, kMainDialog);
  ASSERT_TRUE(main) << Describe(*setup);
  Snap(*main, "main-dialog");
  ASSERT_TRUE(desktop_.Click(*main, kUninstallButton.x, kUninstallButton.y));
  EXPECT_EQ("アンインストールが完了しました。", AnswerBox(*setup, "done", kRoadSeconds));
  EXPECT_TRUE(setup->ExitedZero(30)) << Describe(*setup);

  EXPECT_FALSE(ks::World::Alive(daemon));
  EXPECT_FALSE(ks::Exists(ks::kPidFile));
  EXPECT_EQ("--add KelvoOrvisk\n--del KelvoOrvisk\n", world_.ChkconfigCalls());
  EXPECT_FALSE(world_.Registered());
  EXPECT_TRUE(ko::WaitUntil([&] { return !ks::World::Alive(tool); }, 5));
  ExpectNothingInstalled();
  // The autostart directories may hold other programs' entries: they stay.
  EXPECT_EQ(0755, ks::Mode(ks::kAutostartDir));
  EXPECT_TRUE(desktop_.Search({"--name", "^KelvoOrvisk"}).empty());
}

// ---- Road 5: failures ----

// Controller A accepts the connection and never says a word. The daemon spends its
// 10-second budget three times on it before it reports anything, so the tool, which
// waits for a line about every controller, keeps waiting. The setup program's
// 1000-second wait runs on a clock 100 times faster (10 real seconds), and so does the
// tool it starts where libfaketime reaches it (not the 32-bit programs of the x86
// payload); either way the tool only waits. The daemon, started through `service` with
// a clean environment, keeps real time: on the fast clock its budget would run out at
// once and its error report would end the tool's wait before the setup program's. (So
// on one clock for all, a single silent controller gives no time-out: it is reported
// after about 33 seconds, and the tool shows the others' results; see the next road.)
TEST_F(Road, SilentControllerMakesTheSetupTimeOutAndTheInstallationIsUndone) {
  ASSERT_FALSE(ko::FaketimeLib().empty()) << "libfaketime is needed to pass 1000 seconds";
  ko::CtrlSim a(sims_, SimA("hang")), b(sims_, kSimB);
  ASSERT_TRUE(a.ok() && b.ok());

  shot_prefix_ = "5-timeout-";
  std::unique_ptr<SetupRun> setup =
      StartSetup({"LD_PRELOAD=" + ko::FaketimeLib(), "FAKETIME=+0 x100",
                  // Qt's timers keep real time.
                  "FAKETIME_DONT_FAKE_MONOTONIC=1"});
  std::optional<Window> main = WaitDialog(*setup, kMainDialog);
  ASSERT_TRUE(main) << Describe(*setup);
  Snap(*main, "main-dialog");
  ASSERT_TRUE(desktop_.Click(*main, kInstallButton.x, kInstallButton.y));
  std::optional<Window> input = WaitDialog(*setup, kAddressDialog);
  ASSERT_TRUE(input) << Describe(*setup);
  ASSERT_TRUE(desktop_.Type(*input, kEditA.x, kEditA.y, kAddrA));
  ASSERT_TRUE(desktop_.Type(*input, kEditB.x, kEditB.y, kAddrB));
  ASSERT_TRUE(desktop_.Click(*input, kRegisterButton.x, kRegisterButton.y));
  ASSERT_TRUE(ko::WaitUntil(
      [] { return EndsWith(ko::ReadFile(kIniPath).value_or(""), "IPADD_B=127.0.0.3\n"); }, 10));
  Snap(*input, "registered");
  ASSERT_TRUE(desktop_.Click(*input, kInstallOrRestartButton.x, kInstallOrRestartButton.y));

  // The time-out is reported while everything still runs: the daemon still at A, the
  // tool still waiting, no flag raised, no result anywhere.
  std::optional<Window> box =
      desktop_.WaitFor({"--pid", std::to_string(setup->pid())}, IsMessageBox, 60);
  ASSERT_TRUE(box) << Describe(*setup);
  const pid_t daemon = DaemonPid(), tool = world_.ToolPid();
  EXPECT_EQ(kDaemonPath, ExeOf(daemon));
  EXPECT_EQ(kToolPath, ExeOf(tool));
  EXPECT_FALSE(ks::Exists(kFlagPath));
  EXPECT_NE(std::string::npos, a.Log().find("conn ")) << a.Log();
  EXPECT_EQ(std::string::npos, a.Log().find("send ")) << a.Log();
  const LogSince log = ReadLogSinceStart();
  EXPECT_EQ(1, log.starts);
  EXPECT_TRUE(log.results.empty());

  EXPECT_EQ("KelvoOrviskMessBoxの疎通確認タイムアウトです。\nインストールを中止します。",
            AnswerBox(*setup, "box", 5));
  EXPECT_TRUE(setup->ExitedZero(60)) << Describe(*setup);

  // Undone: the service stopped and unregistered, the tool stopped, the files gone.
  EXPECT_FALSE(ks::World::Alive(daemon));
  EXPECT_EQ("--add KelvoOrvisk\n--del KelvoOrvisk\n", world_.ChkconfigCalls());
  EXPECT_FALSE(world_.Registered());
  EXPECT_TRUE(ko::WaitUntil([&] { return !ks::World::Alive(tool); }, 10));
  ExpectNothingInstalled();
  EXPECT_EQ(0755, ks::Mode(ks::kAutostartDir));
  // Stopped in its wait, the tool had nothing to show.
  usleep(2 * 1000 * 1000);
  EXPECT_TRUE(desktop_.Search({"--name", "^KelvoOrvisk$"}).empty());
  for (const std::string& message : syslog_.Messages())
    EXPECT_EQ(std::string::npos, message.find("<EVENT=0x3e")) << message;
}

// The same silent controller with every program in real time: after its three
// attempts the daemon reports it with an error naming its address, the tool counts that
// report, shows B's result alone, and the installation completes.
TEST_F(Road, SilentControllerInRealTimeIsReportedAndTheInstallationCompletes) {
  ko::CtrlSim a(sims_, SimA("hang")), b(sims_, kSimB);
  ASSERT_TRUE(a.ok() && b.ok());

  shot_prefix_ = "5-silent-";
  std::unique_ptr<SetupRun> setup = StartSetup();
  std::optional<Window> main = WaitDialog(*setup, kMainDialog);
  ASSERT_TRUE(main) << Describe(*setup);
  ASSERT_TRUE(desktop_.Click(*main, kInstallButton.x, kInstallButton.y));
  std::optional<Window> input = WaitDialog(*setup, kAddressDialog);
  ASSERT_TRUE(input) << Describe(*setup);
  ASSERT_TRUE(desktop_.Type(*input, kEditA.x, kEditA.y, kAddrA));
  ASSERT_TRUE(desktop_.Type(*input, kEditB.x, kEditB.y, kAddrB));
  ASSERT_TRUE(desktop_.Click(*input, kRegisterButton.x, kRegisterButton.y));
  ASSERT_TRUE(ko::WaitUntil(
      [] { return EndsWith(ko::ReadFile(kIniPath).value_or(""), "IPADD_B=127.0.0.3\n"); }, 10));
  ASSERT_TRUE(desktop_.Click(*input, kInstallOrRestartButton.x, kInstallOrRestartButton.y));
  EXPECT_EQ("KelvoOrviskデーモンをインストールしました。",
            AnswerBox(*setup, "installed", kRoadSeconds + 40));
  EXPECT_TRUE(setup->ExitedZero(30)) << Describe(*setup);
  const std::vector<ToolBox> boxes = CloseToolBoxes(1, "tool-box");

  const std::string report =
      "<EVENT=0xbbb:Error> Receiving disabled state(1).(IP Address=127.0.0.2)";
  bool logged = false;
  for (const ko::TraceRecord& record : ko::ReadTraceLog(kLogPath))
    logged = logged || (record.level == "Err" && record.text.rfind(report, 0) == 0);
  EXPECT_TRUE(logged) << "no error record for A";
  const std::vector<std::string> messages = syslog_.Messages();
  EXPECT_EQ(1, std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& m) { return m.rfind(report, 0) == 0; }));
  // Three attempts, and not a byte from A.
  EXPECT_EQ(3, CountOf(a.Log(), "conn ")) << a.Log();
  EXPECT_EQ(std::string::npos, a.Log().find("send ")) << a.Log();
  const LogSince log = ReadLogSinceStart();
  EXPECT_FALSE(log.For(kAddrA));
  ExpectResults(log, {kAddrB});
  ASSERT_EQ(1u, boxes.size());
  ExpectBoxFor(boxes[0], log, kAddrB);
  ExpectDaemonRunning();
  ExpectToolRunning();
  EXPECT_TRUE(world_.Registered());
}

TEST_F(Road, MissingPayloadDirectoryFailsTheCopyWithMessageAAndLeavesNothing) {
  fs::remove_all(world_.PayloadPath(PlatformDir(world_.temp())));

  shot_prefix_ = "5-missing-payload-";
  std::unique_ptr<SetupRun> setup = StartSetup();
  std::optional<Window> main = WaitDialog(*setup, kMainDialog);
  ASSERT_TRUE(main) << Describe(*setup);
  Snap(*main, "main-dialog");
  ASSERT_TRUE(desktop_.Click(*main, kInstallButton.x, kInstallButton.y));
  const std::string text = AnswerBox(*setup, "box", 30);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("実行ファイルのコピーに失敗しました。\nインストールを中止します。"
                       R"(\(errno=[0-9]+\))")))
      << text;
  EXPECT_TRUE(setup->ExitedZero(30)) << Describe(*setup);

  ExpectNothingInstalled();
  // The copy failed before the autostart directories were made.
  EXPECT_FALSE(ks::Exists("/root/.config"));
  EXPECT_EQ("", world_.ChkconfigCalls());
  EXPECT_TRUE(syslog_.Messages().empty());
}

TEST_F(Road, CancelInTheAddressDialogRemovesTheCopiedFiles) {
  shot_prefix_ = "5-cancel-";
  std::unique_ptr<SetupRun> setup = StartSetup();
  std::optional<Window> main = WaitDialog(*setup, kMainDialog);
  ASSERT_TRUE(main) << Describe(*setup);
  ASSERT_TRUE(desktop_.Click(*main, kInstallButton.x, kInstallButton.y));
  std::optional<Window> input = WaitDialog(*setup, kAddressDialog);
  ASSERT_TRUE(input) << Describe(*setup);
  ASSERT_TRUE(ks::Exists(kDaemonPath));
  ASSERT_TRUE(desktop_.Type(*input, kEditA.x, kEditA.y, kAddrA));
  ASSERT_TRUE(desktop_.Click(*input, kRegisterButton.x, kRegisterButton.y));
  ASSERT_TRUE(ko::WaitUntil(
      [] { return EndsWith(ko::ReadFile(kIniPath).value_or(""), "IPADD_A=127.0.0.2\n"); }, 10));
  Snap(*input, "address-dialog");
  ASSERT_TRUE(desktop_.Click(*input, kDialogCancelButton.x, kDialogCancelButton.y));
  EXPECT_TRUE(setup->ExitedZero(30)) << Describe(*setup);

  ExpectNothingInstalled();
  EXPECT_EQ(0755, ks::Mode(ks::kAutostartDir));
  EXPECT_EQ("", world_.ChkconfigCalls());
  EXPECT_FALSE(ks::Exists(ks::kPidFile));
  EXPECT_TRUE(desktop_.Search({"--name", "^KelvoOrvisk"}).empty());
}

}  // namespace
