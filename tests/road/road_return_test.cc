// The Return key in the setup program's dialogs, pressed as an operator does: after
// typing an address, and on whatever button has the keyboard. In both address dialogs
// Return registers what was typed and the road goes on; it never cancels, installs or
// restarts. In the main dialog it starts nothing, since most actions there end the
// program. The real setup program of the distributable tree runs on a desktop of the
// test's own, with the real service command, init script, daemon and tool, and
// simulated controllers on loopback (chkconfig is a stand-in).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "desktop.h"
#include "ko_test.h"
#include "setup_windows.h"
#include "setup_world.h"

namespace {

using road::Desktop;
using road::Window;
using namespace setup_windows;

constexpr char kAddrA[] = "127.0.0.2";
constexpr char kAddrB[] = "127.0.0.3";
constexpr char kAddrC[] = "127.0.0.4";

constexpr char kDaemonPath[] = "/usr/sbin/KelvoOrvisk/KelvoOrvisk";
constexpr char kIniPath[] = "/usr/sbin/KelvoOrvisk/KelvoOrvisk.ini";
constexpr char kFlagPath[] = "/usr/sbin/KelvoOrvisk/KelvoOrvisk.dat";

constexpr char kNoAddress[] = "IPアドレスが入力されていません。\n入力値を確認してください。";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Ini() { return ko::ReadFile(kIniPath).value_or("<no settings file>"); }

pid_t DaemonPid() {
  return static_cast<pid_t>(atol(ko::ReadFile(ks::kPidFile).value_or("0").c_str()));
}

// The setup program as root on the desktop. Not owned as a process group: the tool it
// starts in the background is in its group and must outlive it.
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
  bool Running() { return !status_ && !(status_ = ko::WaitExit(pid_, 0)); }
  bool ExitedZero(double seconds) {
    if (!status_) status_ = ko::WaitExit(pid_, seconds);
    return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0;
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

class ReturnKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ko::CtrlSimBin().empty()) << "the controller simulator is not built";
    const std::vector<std::string> missing = road::MissingDesktopPrograms();
    ASSERT_TRUE(missing.empty()) << "missing " << missing.front()
                                 << ": scripts/deps.sh installs scripts/packages.txt";
    ASSERT_EQ("", world_.error());
    ASSERT_TRUE(syslog_.ok());
    ASSERT_EQ("", desktop_.error());
    ASSERT_TRUE(world_.CopyDistTree(KO_DIST_TREE)) << world_.error();
  }

  std::unique_ptr<SetupRun> StartSetup() {
    const std::vector<std::string> env = {
        desktop_.DisplayVariable(),
        "QT_QPA_PLATFORM=xcb",
        "HOME=/root",
        "XDG_RUNTIME_DIR=" + world_.temp().Path("xdg"),
        "PATH=" + world_.bin_dir() +
            ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "NO_AT_BRIDGE=1",
    };
    return std::make_unique<SetupRun>(world_.PayloadPath("KelvoOrvisk_SETUP"), env,
                                      world_.temp().Path("setup-" + std::to_string(++runs_)));
  }

  std::string Describe(SetupRun& setup) { return setup.Describe() + desktop_.Describe(); }

  std::optional<Window> WaitDialog(SetupRun& setup, const Dialog& dialog, double seconds = 30) {
    return desktop_.WaitFor(
        {"--pid", std::to_string(setup.pid())},
        [&](const Window& w) { return IsDialog(w, dialog); }, seconds);
  }

  std::vector<Window> MessageBoxes(SetupRun& setup) {
    std::vector<Window> boxes;
    for (const Window& w : desktop_.WindowsOf(setup.pid()))
      if (IsMessageBox(w)) boxes.push_back(w);
    return boxes;
  }

  // Reads the program's next message box and answers it with its OK button.
  std::string AnswerBox(SetupRun& setup, double seconds) {
    std::optional<Window> box =
        desktop_.WaitFor({"--pid", std::to_string(setup.pid())}, IsMessageBox, seconds);
    if (!box) return "<no box>";
    const std::string text = desktop_.CopyText(*box, kBoxText.x, kBoxText.y);
    EXPECT_TRUE(desktop_.Key(*box, "Return"));
    EXPECT_TRUE(desktop_.WaitGone(*box, 10)) << "the box stays: " << text;
    return text;
  }

  // Closes the tool's boxes once it has shown the given number.
  size_t CloseToolBoxes(size_t count) {
    std::vector<Window> windows;
    for (const double deadline = ko::Now() + 30; ko::Now() < deadline; usleep(150 * 1000)) {
      windows = desktop_.Search({"--name", "^KelvoOrvisk$"});
      if (windows.size() >= count) break;
    }
    for (const Window& window : windows) {
      EXPECT_TRUE(desktop_.Key(window, "Return"));
      EXPECT_TRUE(desktop_.WaitGone(window, 10));
    }
    return windows.size();
  }

  // Return on every button of the main dialog in turn, Tab moving the keyboard on; the
  // dialog must still be there afterwards, with no message and the program running.
  void ReturnOnEveryMainButton(SetupRun& setup, const Window& main) {
    for (int button = 0; button < 5; ++button) {
      ASSERT_TRUE(desktop_.Key(main, "Return"));
      ASSERT_TRUE(desktop_.Key(main, "Tab"));
    }
    // Every action shows a box, opens another dialog or changes the system within a
    // moment: give them that moment.
    usleep(3 * 1000 * 1000);
    EXPECT_TRUE(setup.Running()) << Describe(setup);
    EXPECT_TRUE(WaitDialog(setup, kMainDialog, 1)) << "the main dialog went away";
    EXPECT_TRUE(MessageBoxes(setup).empty()) << "a message box: " << AnswerBox(setup, 1);
  }

  // In an address dialog, with the keyboard on the button after 登録, and then on the one
  // after that (インストール or デーモン再起動, then キャンセル): Return registers, here
  // the empty fields, and says so.
  void ReturnOnTheOtherButtons(SetupRun& setup, const Window& dialog) {
    ASSERT_TRUE(desktop_.Click(dialog, kEditB.x, kEditB.y));
    ASSERT_TRUE(desktop_.Key(dialog, "Tab"));  // 登録
    for (const char* button : {"install or restart", "cancel"}) {
      SCOPED_TRACE(button);
      ASSERT_TRUE(desktop_.Key(dialog, "Tab"));
      ASSERT_TRUE(desktop_.Key(dialog, "Return"));
      EXPECT_EQ(kNoAddress, AnswerBox(setup, 30));
      EXPECT_TRUE(setup.Running()) << Describe(setup);
    }
    EXPECT_TRUE(ks::Exists(kDaemonPath)) << "the copied files are gone";
  }

  // The installation with the pointer alone, as the other roads make it.
  void InstallByClicks() {
    std::unique_ptr<SetupRun> setup = StartSetup();
    std::optional<Window> main = WaitDialog(*setup, kMainDialog);
    ASSERT_TRUE(main) << Describe(*setup);
    ASSERT_TRUE(desktop_.Click(*main, kInstallButton.x, kInstallButton.y));
    std::optional<Window> input = WaitDialog(*setup, kAddressDialog);
    ASSERT_TRUE(input) << Describe(*setup);
    ASSERT_TRUE(desktop_.Type(*input, kEditA.x, kEditA.y, kAddrA));
    ASSERT_TRUE(desktop_.Type(*input, kEditB.x, kEditB.y, kAddrB));
    ASSERT_TRUE(desktop_.Click(*input, kRegisterButton.x, kRegisterButton.y));
    ASSERT_TRUE(ko::WaitUntil([] { return EndsWith(Ini(), "IPADD_B=127.0.0.3\n"); }, 10)) << Ini();
    ASSERT_TRUE(desktop_.Click(*input, kInstallOrRestartButton.x, kInstallOrRestartButton.y));
    ASSERT_EQ("KelvoOrviskデーモンをインストールしました。", AnswerBox(*setup, kRoadSeconds));
    ASSERT_TRUE(setup->ExitedZero(30)) << Describe(*setup);
    ASSERT_EQ(2u, CloseToolBoxes(2));
    ASSERT_EQ(0, world_.ServiceStatus());
  }

  ks::World world_;
  ko::SyslogSink syslog_;
  Desktop desktop_;
  ko::ScopedTempDir sims_;
  int runs_ = 0;
};

const std::vector<std::string> kSimA = {"--addr", kAddrA, "--days-left", "30", "--side", "A"};
const std::vector<std::string> kSimB = {"--addr", kAddrB, "--days-left", "700", "--side", "B"};
const std::vector<std::string> kSimC = {"--addr", kAddrC, "--days-left", "400", "--side", "A"};

TEST_F(ReturnKey, RegistersInTheAddressDialogAndTheInstallationGoesOn) {
  ko::CtrlSim a(sims_, kSimA), b(sims_, kSimB);
  ASSERT_TRUE(a.ok() && b.ok());
  std::unique_ptr<SetupRun> setup = StartSetup();
  std::optional<Window> main = WaitDialog(*setup, kMainDialog);
  ASSERT_TRUE(main) << Describe(*setup);
  ReturnOnEveryMainButton(*setup, *main);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(ks::Exists(ks::kInstallDir)) << "Return installed";

  ASSERT_TRUE(desktop_.Click(*main, kInstallButton.x, kInstallButton.y));
  std::optional<Window> input = WaitDialog(*setup, kAddressDialog);
  ASSERT_TRUE(input) << Describe(*setup);

  // Each address is registered with Return in its own field; the fields are cleared.
  ASSERT_TRUE(desktop_.Type(*input, kEditA.x, kEditA.y, kAddrA));
  ASSERT_TRUE(desktop_.Key(*input, "Return"));
  ASSERT_TRUE(ko::WaitUntil([] { return EndsWith(Ini(), "\nIPADD_A=127.0.0.2\n"); }, 10)) << Ini();
  ASSERT_TRUE(setup->Running()) << Describe(*setup);
  ASSERT_TRUE(desktop_.Type(*input, kEditB.x, kEditB.y, kAddrB));
  ASSERT_TRUE(desktop_.Key(*input, "Return"));
  ASSERT_TRUE(ko::WaitUntil(
      [] { return EndsWith(Ini(), "[IPADDRESS]\nIPADD_A=127.0.0.2\nIPADD_B=127.0.0.3\n"); }, 10))
      << Ini();
  ReturnOnTheOtherButtons(*setup, *input);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ("", world_.ChkconfigCalls()) << "Return installed";

  // The installation goes on with the addresses registered by Return.
  ASSERT_TRUE(desktop_.Click(*input, kInstallOrRestartButton.x, kInstallOrRestartButton.y));
  EXPECT_EQ("KelvoOrviskデーモンをインストールしました。", AnswerBox(*setup, kRoadSeconds));
  EXPECT_TRUE(setup->ExitedZero(30)) << Describe(*setup);
  EXPECT_EQ(2u, CloseToolBoxes(2));
  EXPECT_TRUE(EndsWith(Ini(), "[IPADDRESS]\nIPADD_A=127.0.0.2\nIPADD_B=127.0.0.3\n")) << Ini();
  EXPECT_TRUE(world_.Registered());
  EXPECT_EQ(0, world_.ServiceStatus());
  EXPECT_TRUE(ks::Exists(kFlagPath));
  for (const ko::CtrlSim* sim : {&a, &b})
    EXPECT_NE(std::string::npos, sim->Log().find("vxAbsTicks")) << sim->Log();
}

TEST_F(ReturnKey, RegistersInTheAdditionDialogAndTheRestartGoesOn) {
  ko::CtrlSim a(sims_, kSimA), b(sims_, kSimB), c(sims_, kSimC);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  InstallByClicks();
  ASSERT_FALSE(HasFatalFailure());
  const pid_t daemon = DaemonPid();
  ASSERT_TRUE(ks::World::Alive(daemon));

  // Installed, Return in the main dialog starts nothing either: no uninstall, no
  // restart, no end.
  std::unique_ptr<SetupRun> setup = StartSetup();
  std::optional<Window> main = WaitDialog(*setup, kMainDialog);
  ASSERT_TRUE(main) << Describe(*setup);
  ReturnOnEveryMainButton(*setup, *main);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(daemon, DaemonPid());
  EXPECT_TRUE(ks::World::Alive(daemon));
  EXPECT_TRUE(world_.Registered());

  ASSERT_TRUE(desktop_.Click(*main, kAddIpButton.x, kAddIpButton.y));
  std::optional<Window> add = WaitDialog(*setup, kAddDialog);
  ASSERT_TRUE(add) << Describe(*setup);
  ASSERT_TRUE(desktop_.Type(*add, kEditA.x, kEditA.y, kAddrC));
  ASSERT_TRUE(desktop_.Key(*add, "Return"));
  ASSERT_TRUE(ko::WaitUntil([] { return EndsWith(Ini(), "\nIPADD_A=127.0.0.4\n"); }, 10)) << Ini();
  ReturnOnTheOtherButtons(*setup, *add);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(daemon, DaemonPid()) << "Return restarted the daemon";

  // The restart goes on and the daemon polls the controller registered by Return.
  ASSERT_TRUE(desktop_.Click(*add, kInstallOrRestartButton.x, kInstallOrRestartButton.y));
  EXPECT_EQ("KelvoOrviskデーモンを再起動しました。", AnswerBox(*setup, kRoadSeconds));
  EXPECT_TRUE(setup->ExitedZero(30)) << Describe(*setup);
  EXPECT_EQ(3u, CloseToolBoxes(3));
  EXPECT_NE(daemon, DaemonPid());
  EXPECT_NE(std::string::npos, c.Log().find("vxAbsTicks")) << c.Log();
}

}  // namespace
