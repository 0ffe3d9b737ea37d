// The whole system installed from the distributable tree through the setup program:
// the real daemon (the x86 build, as Debian's uname -i takes this for a platform other
// than x86_64) polls simulated controllers, the real tool follows its log and shows
// the results through a recording zenity, and the setup program installs, checks the
// remaining days, adds a controller with a restart, and uninstalls.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko_test.h"
#include "setup_world.h"

namespace {

using ks::DriveResult;
using ks::World;

constexpr char kZenity[] =
    "#!/bin/sh\n"
    "# Records each box it is asked for, one line of arguments each, and closes it.\n"
    "printf '%s|' \"$@\" >> \"$(dirname \"$0\")/zenity.calls\"\n"
    "echo >> \"$(dirname \"$0\")/zenity.calls\"\n";

std::string Describe(const DriveResult& run) {
  return "status: " + ko::DescribeStatus(run.status) + "\nrecord:\n" + run.record +
         "output:\n" + run.output;
}

std::string ExePath(pid_t pid) {
  char buf[256] = {0};
  readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return buf;
}

pid_t DaemonPid() {
  return static_cast<pid_t>(atol(ko::ReadFile(ks::kPidFile).value_or("0").c_str()));
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RealSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ko::CtrlSimBin().empty()) GTEST_SKIP() << "the controller simulator is not built";
    ASSERT_EQ("", world_.error());
    ASSERT_TRUE(world_.MakeDistPayload(KO_DIST_TREE)) << world_.error();
    ASSERT_TRUE(ko::WriteFile(world_.bin_dir() + "/zenity", kZenity));
    ASSERT_EQ(0, chmod((world_.bin_dir() + "/zenity").c_str(), 0755));
  }
  std::string Boxes() const { return ko::ReadFile(world_.bin_dir() + "/zenity.calls").value_or(""); }

  World world_;
  ko::ScopedTempDir sims_;
};

TEST_F(RealSystem, InstallCheckAddRestartUninstall) {
  ko::CtrlSim controllers(sims_, {"--addr", "127.0.0.2", "--addr", "127.0.0.3", "--ticks", "0"});
  ASSERT_TRUE(controllers.ok());

  // Install: the daemon reports on both controllers, the tool shows both results.
  DriveResult install = world_.Drive({"click KelvoOrvisk_SETUP.InstallButton",
                                      "type InputData.IPA_Edit 127.0.0.2",
                                      "type InputData.IPB_Edit 127.0.0.3",
                                      "click InputData.TourokuButton",
                                      "click InputData.InstButton"},
                                     180, true);
  ASSERT_TRUE(install.ExitedZero()) << Describe(install);
  ASSERT_EQ(1u, install.boxes.size()) << Describe(install);
  EXPECT_EQ("KelvoOrviskデーモンをインストールしました。", install.boxes[0].text);
  EXPECT_EQ(0, world_.ServiceStatus());
  const pid_t daemon = DaemonPid();
  EXPECT_EQ("/usr/sbin/KelvoOrvisk/KelvoOrvisk", ExePath(daemon));
  const pid_t tool = world_.ToolPid();
  EXPECT_EQ("/usr/sbin/KelvoOrvisk/KelvoOrviskMessBox", ExePath(tool));
  EXPECT_EQ(1, CountOf(Boxes(), "127.0.0.2")) << Boxes();
  EXPECT_EQ(1, CountOf(Boxes(), "127.0.0.3")) << Boxes();

  // Remaining days: a restarted daemon, a new tool that made the old one end, and
  // both results shown again.
  DriveResult view = world_.Drive({"click KelvoOrvisk_SETUP.ViewButton"}, 180, true);
  ASSERT_TRUE(view.ExitedZero()) << Describe(view);
  ASSERT_EQ(1u, view.boxes.size()) << Describe(view);
  EXPECT_EQ("残日数確認のためKelvoOrviskのデーモンを再起動しました。", view.boxes[0].text);
  EXPECT_NE(daemon, DaemonPid());
  EXPECT_FALSE(World::Alive(daemon));
  EXPECT_NE(tool, world_.ToolPid());
  EXPECT_TRUE(ko::WaitUntil([&] { return !World::Alive(tool); }, 5));
  EXPECT_EQ(2, CountOf(Boxes(), "127.0.0.2")) << Boxes();

  // A third controller, added and taken up by the restart.
  ko::CtrlSim third(sims_, {"--addr", "127.0.0.4", "--ticks", "0"});
  ASSERT_TRUE(third.ok());
  DriveResult add = world_.Drive({"click KelvoOrvisk_SETUP.IPAddButton",
                                  "type InputDataAdd.IPA_Edit 127.0.0.4",
                                  "click InputDataAdd.TourokuButton",
                                  "click InputDataAdd.RestartButton"},
                                 180, true);
  ASSERT_TRUE(add.ExitedZero()) << Describe(add);
  ASSERT_EQ(1u, add.boxes.size()) << Describe(add);
  EXPECT_EQ("KelvoOrviskデーモンを再起動しました。", add.boxes[0].text);
  EXPECT_EQ(1, CountOf(Boxes(), "127.0.0.4")) << Boxes();
  EXPECT_EQ(3, CountOf(Boxes(), "127.0.0.2")) << Boxes();

  // Uninstall: nothing of the system is left running or installed.
  const pid_t last_daemon = DaemonPid();
  const pid_t last_tool = world_.ToolPid();
  DriveResult uninstall = world_.Drive({"click KelvoOrvisk_SETUP.UnInstallButton"});
  ASSERT_TRUE(uninstall.ExitedZero()) << Describe(uninstall);
  ASSERT_EQ(1u, uninstall.boxes.size()) << Describe(uninstall);
  EXPECT_EQ("アンインストールが完了しました。", uninstall.boxes[0].text);
  EXPECT_FALSE(World::Alive(last_daemon));
  EXPECT_TRUE(ko::WaitUntil([&] { return !World::Alive(last_tool); }, 5));
  EXPECT_FALSE(world_.Registered());
  EXPECT_FALSE(ks::Exists(ks::kInstallDir));
  EXPECT_FALSE(ks::Exists(ks::kInitScript));
  EXPECT_FALSE(ks::Exists(ks::kDesktopEntry));
}

}  // namespace
