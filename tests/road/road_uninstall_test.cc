// The uninstallation as the operator meets it when the tool is not what ProcessID.txt
// says: closed, its file gone, or its ID now that of an ended process or of another
// program. The system is installed first by the setup program's robot (offscreen, with
// the real service command, init script, daemon and tool, simulated controllers on
// loopback); then the distributable tree's own setup program is started on a desktop of
// the test's own and its Uninstall button clicked. Each road ends with the success
// message and nothing installed, no tool left running, and no other program touched.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.h"
#include "ko_test.h"
#include "setup_windows.h"
#include "setup_world.h"

namespace {

namespace fs = std::filesystem;
using road::Desktop;
using road::Window;
using namespace setup_windows;

constexpr char kPidPath[] = "/usr/sbin/KelvoOrvisk/ProcessID.txt";

// The processes that run the tool, found by the name of their program (whose file the
// uninstallation may have removed by now).
std::vector<pid_t> ToolProcesses() {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    char exe[512] = {0};
    const std::string link = std::string("/proc/") + entry->d_name + "/exe";
    if (readlink(link.c_str(), exe, sizeof exe - 1) <= 0) continue;
    const std::string name = fs::path(exe).filename().string();
    if (name.rfind("KelvoOrviskMessBox", 0) == 0) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

class RoadUninstall : public ::testing::Test {
 protected:
  // What this road lacks on this machine, or "".
  std::string Lacking() {
    if (ko::CtrlSimBin().empty()) return "the controller simulator is not built";
    for (const std::string& program : road::MissingDesktopPrograms())
      return program + ": scripts/deps.sh installs scripts/packages.txt";
    if (!syslog_.ok()) return "no syslog socket of the test's own";
    return world_.error() + desktop_.error();
  }

  void SetUp() override {
    ASSERT_EQ("", Lacking());
    // The tree as `ninja dist` packs it, with the robot as its setup program for the
    // installation, and the tree's own setup program beside it for the uninstallation.
    ASSERT_TRUE(world_.MakeDistPayload(KO_DIST_TREE)) << world_.error();
    real_setup_ = world_.temp().Path("KelvoOrvisk_SETUP");
    fs::copy_file(std::string(KO_DIST_TREE) + "/KelvoOrvisk_SETUP", real_setup_);
    ASSERT_TRUE(ks::Exists(real_setup_));
  }

  // Installs with two answering controllers, in real time, and closes the tool's boxes.
  void Install() {
    ko::CtrlSim a(sims_, {"--addr", "127.0.0.2", "--days-left", "30", "--side", "A"});
    ko::CtrlSim b(sims_, {"--addr", "127.0.0.3", "--days-left", "700", "--side", "B"});
    ASSERT_TRUE(a.ok() && b.ok());
    ks::DriveResult run = world_.Drive({"click KelvoOrvisk_SETUP.InstallButton",
                                        "type InputData.IPA_Edit 127.0.0.2",
                                        "type InputData.IPB_Edit 127.0.0.3",
                                        "click InputData.TourokuButton",
                                        "click InputData.InstButton"},
                                       120, true, {desktop_.DisplayVariable(), "NO_AT_BRIDGE=1"});
    ASSERT_TRUE(run.ExitedZero()) << run.record << run.output;
    ASSERT_EQ(1u, run.boxes.size()) << run.record;
    ASSERT_EQ("KelvoOrviskデーモンをインストールしました。", run.boxes[0].text);
    ASSERT_EQ(0, world_.ServiceStatus());
    ASSERT_EQ(1u, ToolProcesses().size());
    // The tool shows each controller's result: closed as the operator closes them.
    std::vector<Window> boxes;
    ko::WaitUntil([&] { return (boxes = desktop_.Search({"--name", "^KelvoOrvisk$"})).size() >= 2; },
                  30);
    for (const Window& box : boxes) {
      EXPECT_TRUE(desktop_.Key(box, "Return"));
      EXPECT_TRUE(desktop_.WaitGone(box, 10));
    }
  }

  // Ends the running tool as the operator's logout would, and waits until it has gone.
  void CloseTool() {
    for (pid_t pid : ToolProcesses()) kill(pid, SIGTERM);
    ASSERT_TRUE(ko::WaitUntil([] { return ToolProcesses().empty(); }, 10));
  }

  // The real setup program on the desktop: Uninstall, then its one message, answered.
  void UninstallThroughTheWindow() {
    const std::string output = world_.temp().Path("setup-output.txt");
    ko::Child setup({real_setup_},
                    {desktop_.DisplayVariable(), "QT_QPA_PLATFORM=xcb", "HOME=/root",
                     "XDG_RUNTIME_DIR=" + world_.temp().Path("xdg"),
                     "PATH=" + world_.bin_dir() +
                         ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                    output);
    const std::vector<std::string> mine = {"--pid", std::to_string(setup.pid())};
    std::optional<Window> main = desktop_.WaitFor(
        mine, [](const Window& w) { return IsDialog(w, kMainDialog); },
        30);
    ASSERT_TRUE(main) << desktop_.Describe() << ko::ReadFile(output).value_or("");
    ASSERT_TRUE(desktop_.Click(*main, kUninstallButton.x, kUninstallButton.y));
    std::optional<Window> box = desktop_.WaitFor(
        mine, [](const Window& w) { return !IsDialog(w, kMainDialog); },
        60);
    ASSERT_TRUE(box) << desktop_.Describe() << ko::ReadFile(output).value_or("");
    EXPECT_EQ("アンインストールが完了しました。", desktop_.CopyText(*box, kBoxText.x, kBoxText.y));
    EXPECT_TRUE(desktop_.Key(*box, "Return"));
    const std::optional<int> status = setup.Wait(30);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << ko::DescribeStatus(status);
  }

  void ExpectNothingLeft() {
    EXPECT_FALSE(ks::Exists(ks::kInstallDir));
    EXPECT_FALSE(ks::Exists(ks::kInitScript));
    EXPECT_FALSE(ks::Exists(ks::kDesktopEntry));
    EXPECT_FALSE(world_.Registered());
    EXPECT_NE(0, world_.ServiceStatus());
    EXPECT_TRUE(ko::WaitUntil([] { return ToolProcesses().empty(); }, 5));
  }

  ks::World world_;
  ko::SyslogSink syslog_;
  Desktop desktop_;
  ko::ScopedTempDir sims_;
  std::string real_setup_;
};

TEST_F(RoadUninstall, ToolClosedByTheOperator) {
  Install();
  ASSERT_FALSE(HasFatalFailure());
  CloseTool();
  ASSERT_TRUE(ks::Exists(kPidPath));  // naming the tool that has ended
  UninstallThroughTheWindow();
  ExpectNothingLeft();
}

// Any tool that runs is still stopped, found by the name of its program.
TEST_F(RoadUninstall, ProcessIdFileMissingWhileTheToolRuns) {
  Install();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<pid_t> tool = ToolProcesses();
  ASSERT_EQ(0, unlink(kPidPath));
  UninstallThroughTheWindow();
  ExpectNothingLeft();
  EXPECT_FALSE(ks::World::Alive(tool.at(0)));
}

TEST_F(RoadUninstall, ProcessIdOfAProcessThatIsGone) {
  Install();
  ASSERT_FALSE(HasFatalFailure());
  CloseTool();
  ko::Child gone({"/bin/true"});
  ASSERT_TRUE(gone.Wait(5).has_value());
  ASSERT_TRUE(ko::WriteFile(kPidPath, std::to_string(gone.pid())));
  UninstallThroughTheWindow();
  ExpectNothingLeft();
}

// The ID now belongs to another program, which must survive.
TEST_F(RoadUninstall, ProcessIdOfAnotherProgram) {
  Install();
  ASSERT_FALSE(HasFatalFailure());
  CloseTool();
  ko::Child other({"/bin/sleep", "300"});
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(ko::WriteFile(kPidPath, std::to_string(other.pid())));
  UninstallThroughTheWindow();
  ExpectNothingLeft();
  EXPECT_TRUE(other.Running());
}

}  // namespace
