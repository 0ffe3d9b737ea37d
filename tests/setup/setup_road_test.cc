// The setup program's actions from end to end: the robot clicks through the real
// dialogs, the real init script runs under the real service command, and stand-ins
// play the daemon and the tool. Each case checks the messages shown, the exit status
// and the state the system is left in.

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko_test.h"
#include "setup_world.h"

namespace {

using ks::Box;
using ks::DriveResult;
using ks::Exists;
using ks::Mode;

// Two different loopback addresses used as controller A and B. Later cases check that the ini file
// ends with exactly these values, and that kAddrA is refused when typed again as B.
constexpr char kAddrA[] = "127.0.0.2";
constexpr char kAddrB[] = "127.0.0.3";

// The full installation road in order. The addresses are registered with TourokuButton before
// InstButton is pressed, because pressing InstButton with no registered address only brings up a
// request for one.
const std::vector<std::string> kInstallSteps = {
    "click KelvoOrvisk_SETUP.InstallButton",
    std::string("type InputData.IPA_Edit ") + kAddrA,
    std::string("type InputData.IPB_Edit ") + kAddrB,
    "click InputData.TourokuButton",
    "click InputData.InstButton",
};

// Returns "<missing>" rather than an empty string when the file is absent. An EndsWith check
// against it then fails, and the streamed text shows that the file was never written.
std::string Ini() {
  return ko::ReadFile(std::string(ks::kInstallDir) + "/KelvoOrvisk.ini").value_or("<missing>");
}

// The size test comes first so that text.size() - tail.size() cannot wrap around. An empty tail
// always matches; for example, "ab" with tail "b" compares from offset 1.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A failure message of a command that failed: the given text followed by "(errno=0)",
// since the command's exit status is no errno and none left over from before may show.
::testing::AssertionResult IsErrnoMessage(const Box& box, const std::string& text) {
  // The icon is checked before the text, so a box of the wrong kind is reported as such instead of
  // as a text mismatch.
  if (box.icon != "Critical") return ::testing::AssertionFailure() << "icon " << box.icon;
  if (box.text != text + "(errno=0)") return ::testing::AssertionFailure() << "text: " << box.text;
  return ::testing::AssertionSuccess();
}

// Builds the text streamed after a failed ASSERT: the decoded exit status, the driver's record of
// the steps it ran, and the program's captured output, so a failure shows where the run stopped.
std::string Describe(const DriveResult& run) {
  return "status: " + ko::DescribeStatus(run.status) + "\nrecord:\n" + run.record +
         "output:\n" + run.output;
}

// Each TEST_F gets a fresh World. Cases that need a World per loop iteration use plain TEST and
// repeat the same two checks themselves.
class SetupRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // World reports construction problems through error(). Checking it first keeps a broken World
    // from being blamed on the payload step.
    ASSERT_EQ("", world_.error());
    ASSERT_TRUE(world_.MakeStandinPayload()) << world_.error();
  }

  // Checks the three places an installation writes. The autostart directory is left out on
  // purpose, because cancelling and uninstalling keep it.
  void ExpectNothingInstalled() {
    EXPECT_FALSE(Exists(ks::kInstallDir));
    EXPECT_FALSE(Exists(ks::kInitScript));
    EXPECT_FALSE(Exists(ks::kDesktopEntry));
  }

  // Checks the program file inside the install directory, not just the directory itself, because a
  // directory alone does not show that the copy ran.
  void ExpectAllInstalled() {
    EXPECT_TRUE(Exists(std::string(ks::kInstallDir) + "/KelvoOrvisk"));
    EXPECT_TRUE(Exists(ks::kInitScript));
    EXPECT_TRUE(Exists(ks::kDesktopEntry));
  }

  // Installs through the setup program, as every later action needs.
  void InstallOrFail() {
    // ServiceStatus returns the init script's status result. 0 is the LSB code for a running
    // service; the start-failure case below expects 3, the code for not running.
    ASSERT_TRUE(world_.Install(kAddrA, kAddrB));
    ASSERT_EQ(0, world_.ServiceStatus());
  }

  ks::World world_;
};

TEST_F(SetupRoad, ActionsOfAnInstalledSystemRefuseWhenNothingIsInstalled) {
  // The three refusing actions are clicked in one run, and CancelButton then closes the main
  // dialog so the program exits normally. Each refusal must leave the main dialog open for the
  // next click.
  DriveResult run = world_.Drive({"click KelvoOrvisk_SETUP.UnInstallButton",
                                  "click KelvoOrvisk_SETUP.ViewButton",
                                  "click KelvoOrvisk_SETUP.IPAddButton",
                                  "click KelvoOrvisk_SETUP.CancelButton"});
  ASSERT_TRUE(run.ExitedZero()) << Describe(run);
  // One Critical box per click, in the order of the clicks.
  const std::vector<std::string> expected = {
      "KelvoOrviskデーモンがインストールされていません。\nアンインストールを中止します。",
      "KelvoOrviskデーモンがインストールされていません。\n残日数確認を中止します。",
      "KelvoOrviskデーモンがインストールされていません。\nデーモンの再起動を中止します。",
  };
  ASSERT_EQ(expected.size(), run.boxes.size()) << Describe(run);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ("Critical", run.boxes[i].icon);
    EXPECT_EQ(expected[i], run.boxes[i].text);
  }
  ExpectNothingInstalled();
  EXPECT_EQ("", world_.ChkconfigCalls());
}

TEST_F(SetupRoad, InstallCopiesRegistersStartsAndWaitsForTheTool) {
  // Debian's uname -i says "unknown": the machine's x86_64 chooses the x64 payload.
  ASSERT_TRUE(world_.UseUname("unknown", "x86_64"));
  // Drives the whole installation: copying, registering, starting the daemon, and waiting for the
  // tool.
  DriveResult run = world_.Drive(kInstallSteps);
  ASSERT_TRUE(run.ExitedZero()) << Describe(run);
  ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
  EXPECT_EQ("Information", run.boxes[0].icon);
  EXPECT_EQ("KelvoOrviskデーモンをインストールしました。", run.boxes[0].text);

  EXPECT_EQ("x64\n", ko::ReadFile(std::string(ks::kInstallDir) + "/PLATFORM.txt").value_or(""));
  // Nothing that root runs may be writable by anyone else.
  const std::string dir = ks::kInstallDir;
  // Each path must have exactly mode 0755, which covers the directories it creates under
  // /root/.config as well as the copied files.
  for (const std::string& path : {dir, dir + "/KelvoOrvisk", dir + "/KelvoOrviskMessBox",
                                   dir + "/KelvoOrvisk.ini", std::string(ks::kInitScript),
                                   std::string(ks::kDesktopEntry), std::string("/root/.config"),
                                   std::string(ks::kAutostartDir)})
    EXPECT_EQ(0755, Mode(path)) << path;

  // Only the tail is compared, so whatever precedes the [IPADDRESS] section is left unconstrained.
  EXPECT_TRUE(EndsWith(Ini(), "[IPADDRESS]\nIPADD_A=127.0.0.2\nIPADD_B=127.0.0.3\n")) << Ini();
  // Exactly one registration call and no removal.
  EXPECT_EQ("--add KelvoOrvisk\n", world_.ChkconfigCalls());
  EXPECT_TRUE(world_.Registered());
  EXPECT_EQ(0, world_.ServiceStatus());
  EXPECT_EQ(1, world_.CountInLog("daemon", "start"));
  EXPECT_TRUE(ks::World::Alive(world_.ToolPid()));
  // KelvoOrvisk.dat is the flag the tool raises. Its presence shows that the wait ended on the
  // flag, not on a timeout.
  EXPECT_TRUE(Exists(dir + "/KelvoOrvisk.dat"));

  // On an installed system the install button is refused at once with a Critical box, so no
  // address dialog opens and CancelButton is the next control reached.
  DriveResult again = world_.Drive({"click KelvoOrvisk_SETUP.InstallButton",
                                    "click KelvoOrvisk_SETUP.CancelButton"});
  ASSERT_TRUE(again.ExitedZero()) << Describe(again);
  ASSERT_EQ(1u, again.boxes.size()) << Describe(again);
  EXPECT_EQ("Critical", again.boxes[0].icon);
  EXPECT_EQ("KelvoOrviskデーモンはインストールされています。\nインストールを中止します。",
            again.boxes[0].text);
}

TEST_F(SetupRoad, PayloadFollowsTheHardwarePlatform) {
  // platform is the uname -i value and machine the uname -m value. A platform of "unknown" falls
  // back to the machine: for example, "unknown" with "i686" gives the x86 payload.
  struct Case {
    const char* platform;  // uname -i
    const char* machine;   // uname -m
    const char* payload;
  } cases[] = {
      {"x86_64", "x86_64", "x64\n"},
      {"i686", "i686", "x86\n"},
      {"i386", "i386", "x86\n"},
      {"unknown", "x86_64", "x64\n"},
      {"unknown", "i686", "x86\n"},
  };
  for (const Case& c : cases) {
    // Every case shares one World, so the trace is the only way to tell which case failed.
    SCOPED_TRACE(testing::Message() << c.platform << " " << c.machine);
    ASSERT_TRUE(world_.UseUname(c.platform, c.machine));
    // Closing the address dialog through its frame leaves the copied files in place.
    DriveResult run = world_.Drive({"click KelvoOrvisk_SETUP.InstallButton", "close InputData"});
    ASSERT_TRUE(run.ExitedZero()) << Describe(run);
    EXPECT_EQ(c.payload, ko::ReadFile(std::string(ks::kInstallDir) + "/PLATFORM.txt").value_or(""));
    // Removing the directory and init script between cases is needed: either one left in place
    // makes the next installation refuse, as the test below shows.
    std::filesystem::remove_all(ks::kInstallDir);
    std::filesystem::remove(ks::kInitScript);
  }
}

TEST_F(SetupRoad, AddressDialogCancelRemovesTheCopiedFiles) {
  // Only address A is registered before the cancel. The cancel must still undo the copy that the
  // install button already made.
  DriveResult run = world_.Drive({"click KelvoOrvisk_SETUP.InstallButton",
                                  std::string("type InputData.IPA_Edit ") + kAddrA,
                                  "click InputData.TourokuButton",
                                  "click InputData.CancelButton"});
  ASSERT_TRUE(run.ExitedZero()) << Describe(run);
  // No box at all: a cancel is not reported.
  EXPECT_TRUE(run.boxes.empty()) << Describe(run);
  ExpectNothingInstalled();
  // The autostart directories stay: they may hold other programs' entries.
  EXPECT_TRUE(Exists(ks::kAutostartDir));
  EXPECT_EQ("", world_.ChkconfigCalls());
  // The daemon is started only after InstButton, so a cancel before it starts nothing.
  EXPECT_EQ(0, world_.CountInLog("daemon", "start"));
}

TEST_F(SetupRoad, InstallWithoutARegisteredAddressAsksForOne) {
  // InstButton is pressed with nothing registered. The close through the frame then ends the
  // dialog, which by the earlier case leaves the copied files in place, as ExpectAllInstalled
  // confirms.
  DriveResult run = world_.Drive({"click KelvoOrvisk_SETUP.InstallButton",
                                  "click InputData.InstButton",
                                  "close InputData"});
  ASSERT_TRUE(run.ExitedZero()) << Describe(run);
  ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
  EXPECT_EQ("Critical", run.boxes[0].icon);
  EXPECT_EQ("IPアドレスを設定していません。\nIPアドレスを登録してからインストールしてください。",
            run.boxes[0].text);
  EXPECT_EQ("", world_.ChkconfigCalls());
  ExpectAllInstalled();
}

TEST_F(SetupRoad, EitherInstalledFileMakesTheDaemonCountAsInstalled) {
  const std::string program = std::string(ks::kInstallDir) + "/KelvoOrvisk";
  // Two cases: only the init script exists, or only the program file. Either one alone is enough
  // to make the installation refuse.
  for (const std::string& left : {std::string(ks::kInitScript), program}) {
    SCOPED_TRACE(left);
    // The program's parent, the install directory, does not exist yet, so it is created first.
    std::filesystem::create_directories(std::filesystem::path(left).parent_path());
    ASSERT_TRUE(ko::WriteFile(left, "left over\n"));
    DriveResult run = world_.Drive({"click KelvoOrvisk_SETUP.InstallButton",
                                    "click KelvoOrvisk_SETUP.CancelButton"});
    ASSERT_TRUE(run.ExitedZero()) << Describe(run);
    ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
    EXPECT_EQ("KelvoOrviskデーモンはインストールされています。\nインストールを中止します。",
              run.boxes[0].text);
    // The refusal must leave the leftover file untouched and must not create the desktop entry.
    EXPECT_EQ("left over\n", ko::ReadFile(left).value_or(""));
    EXPECT_FALSE(Exists(ks::kDesktopEntry));
    // Removed so that the next case starts with only its own leftover file.
    std::filesystem::remove(left);
  }
}

// Each copy step of Install fails in turn; the payload is broken the way that makes
// that step's command fail. Whatever was copied is removed again.
TEST(SetupRoadCopy, AFailedCopyStepUndoesTheInstallation) {
  struct Case {
    const char* what;
    // Gets the payload root and breaks it before the run. Each case needs its own World because
    // the breakage cannot be undone.
    void (*breakPayload)(const std::string& payload);
    const char* message;
  } cases[] = {
      {"payload directory missing",
       [](const std::string& p) { std::filesystem::remove_all(p + "/x86"); },
       "実行ファイルのコピーに失敗しました。\nインストールを中止します。"},
      {"dangling link among the programs",
       [](const std::string& p) { symlink("/nonexistent", (p + "/x86/broken").c_str()); },
       "実行ファイルの実行権限付加に失敗しました。\nインストールを中止します。"},
      {"init script missing",
       [](const std::string& p) { std::filesystem::remove(p + "/srv/KelvoOrvisk"); },
       "デーモン用ファイルのコピーに失敗しました。\nインストールを中止します。"},
      {"init script a dangling link",
       [](const std::string& p) {
         std::filesystem::remove(p + "/srv/KelvoOrvisk");
         symlink("/nonexistent", (p + "/srv/KelvoOrvisk").c_str());
       },
       "デーモン用ファイルの実行権限付加に失敗しました。\nインストールを中止します。"},
      {"autostart entry missing",
       [](const std::string& p) { std::filesystem::remove(p + "/KelvoOrviskMessBox.desktop"); },
       "自動実行用ファイルのコピーに失敗しました。\nインストールを中止します。"},
      {"autostart entry a dangling link",
       [](const std::string& p) {
         std::filesystem::remove(p + "/KelvoOrviskMessBox.desktop");
         symlink("/nonexistent", (p + "/KelvoOrviskMessBox.desktop").c_str());
       },
       "自動実行用ファイルの実行権限付加に失敗しました。\nインストールを中止します。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ks::World world;
    ASSERT_EQ("", world.error());
    ASSERT_TRUE(world.MakeStandinPayload()) << world.error();
    c.breakPayload(world.payload());
    // The one-argument form sets only the platform. "i686" selects the x86 directory, which is the
    // one the first two cases break.
    ASSERT_TRUE(world.UseUname("i686"));  // the x86 payload
    // Even a directory that was there before goes: the undo removes it whole.
    ASSERT_EQ(0, mkdir(ks::kInstallDir, 0755));

    DriveResult run = world.Drive({"click KelvoOrvisk_SETUP.InstallButton"});
    ASSERT_TRUE(run.ExitedZero()) << Describe(run);
    ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
    EXPECT_TRUE(IsErrnoMessage(run.boxes[0], c.message));
    EXPECT_FALSE(Exists(ks::kInstallDir));
    EXPECT_FALSE(Exists(ks::kInitScript));
    EXPECT_FALSE(Exists(ks::kDesktopEntry));
    // The copy steps all come before registration, so a failed copy never reaches chkconfig.
    EXPECT_EQ("", world.ChkconfigCalls());
  }
}

TEST(SetupRoadInstall, AFailedInstallUndoesRegistrationServiceAndFiles) {
  struct Case {
    const char* what;
    // Prepares the World before the run. It returns false when the preparation could not be made,
    // which ends the case through the ASSERT.
    bool (*arrange)(ks::World& world);
    const char* message;
    // False for the timeout, which is not a failed command: its text carries no "(errno=0)" tail.
    bool errno_text;
    // The registration calls expected for this case. A failed --add is not followed by --del,
    // while a later failure removes the registration again.
    const char* chkconfig_calls;
    int daemon_starts;
    int tool_starts;
  } cases[] = {
      {"init script without chkconfig header",
       [](ks::World& w) {
         // A bare script without the header that chkconfig reads, so --add is tried and fails.
         return ko::WriteFile(w.PayloadPath("srv/KelvoOrvisk"), "#!/bin/sh\nexit 0\n");
       },
       "KelvoOrviskデーモンのインストールに失敗しました。\nインストールを中止します。", true,
       "--add KelvoOrvisk\n", 0, 0},
      {"daemon ends at once",
       [](ks::World& w) { return w.SetSwitch("daemon-exits"); },
       "KelvoOrviskデーモンの開始に失敗しました。\nインストールを中止します。", true,
       "--add KelvoOrvisk\n--del KelvoOrvisk\n", 0, 0},
      {"tool never raises its flag",
       [](ks::World& w) { return w.SetSwitch("tool-no-flag"); },
       "KelvoOrviskMessBoxの疎通確認タイムアウトです。\nインストールを中止します。", false,
       "--add KelvoOrvisk\n--del KelvoOrvisk\n", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ks::World world;
    ASSERT_EQ("", world.error());
    ASSERT_TRUE(world.MakeStandinPayload()) << world.error();
    ASSERT_TRUE(c.arrange(world));

    // Runs the full installation road, which fails at the step the case broke.
    DriveResult run = world.Drive(kInstallSteps);
    ASSERT_TRUE(run.ExitedZero()) << Describe(run);
    ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
    if (c.errno_text) {
      EXPECT_TRUE(IsErrnoMessage(run.boxes[0], c.message));
    } else {
      EXPECT_EQ("Critical", run.boxes[0].icon);
      EXPECT_EQ(c.message, run.boxes[0].text);
    }
    EXPECT_EQ(c.chkconfig_calls, world.ChkconfigCalls());
    EXPECT_FALSE(world.Registered());
    // Each failure removes every installed file, whichever step it came from.
    EXPECT_FALSE(Exists(ks::kInstallDir));
    EXPECT_FALSE(Exists(ks::kInitScript));
    EXPECT_FALSE(Exists(ks::kDesktopEntry));
    // Whatever was started was stopped again.
    EXPECT_EQ(c.daemon_starts, world.CountInLog("daemon", "start"));
    EXPECT_EQ(c.daemon_starts, world.CountInLog("daemon", "stop"));
    EXPECT_EQ(c.tool_starts, world.CountInLog("tool", "start"));
    // The tool's stop is logged asynchronously, so the count is polled with a limit instead of
    // read once.
    EXPECT_TRUE(ko::WaitUntil([&] { return world.CountInLog("tool", "stop") == c.tool_starts; }, 5));
  }
}

TEST_F(SetupRoad, UninstallStopsUnregistersAndRemoves) {
  InstallOrFail();
  // The tool's pid is taken while it is installed and running, so its end can be checked after the
  // uninstall.
  const pid_t tool = world_.ToolPid();

  DriveResult run = world_.Drive({"click KelvoOrvisk_SETUP.UnInstallButton"});
  ASSERT_TRUE(run.ExitedZero()) << Describe(run);
  ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
  EXPECT_EQ("Information", run.boxes[0].icon);
  EXPECT_EQ("アンインストールが完了しました。", run.boxes[0].text);

  EXPECT_EQ(1, world_.CountInLog("daemon", "stop"));
  EXPECT_FALSE(world_.Registered());
  // The tool ends after the uninstall returns, so its end is polled for.
  EXPECT_TRUE(ko::WaitUntil([&] { return !ks::World::Alive(tool); }, 5));
  ExpectNothingInstalled();
  EXPECT_TRUE(Exists(ks::kAutostartDir));
  // With the init script removed, a status query can no longer succeed.
  EXPECT_NE(0, world_.RunService("status"));
}

// A tool told to stop may still write beside itself: the real one, stopped during its
// start-up check, raises its flag file. Its directory must go only once it has ended,
// or a removal running meanwhile leaves the directory behind.
TEST_F(SetupRoad, UninstallRemovesTheToolsDirectoryOnlyOnceTheToolHasEnded) {
  InstallOrFail();
  ASSERT_TRUE(world_.SetSwitch("tool-slow-stop"));

  DriveResult run = world_.Drive({"click KelvoOrvisk_SETUP.UnInstallButton"}, 90, true);
  ASSERT_TRUE(run.ExitedZero()) << Describe(run);
  ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
  EXPECT_EQ("アンインストールが完了しました。", run.boxes[0].text);
  // Exactly one late flag was written, and none was lost for want of its directory: the removal
  // waited for the tool to end.
  EXPECT_EQ(1, world_.CountInLog("tool", "late-flag"));
  EXPECT_EQ(0, world_.CountInLog("tool", "late-flag-lost"));
  ExpectNothingInstalled();
}

TEST(SetupRoadUninstall, FailuresLeaveTheStateTheyReached) {
  struct Case {
    const char* what;
    void (*arrange)(ks::World& world);
    // daemon_stops, registered and files_left describe the state the uninstallation reached.
    const char* message;  // empty: the uninstallation succeeds
    int daemon_stops;
    bool registered;
    bool files_left;
  } cases[] = {
      {"init script gone, program left",
       [](ks::World&) { std::filesystem::remove(ks::kInitScript); },
       "KelvoOrviskのデーモン停止に失敗しました。\nアンインストールを中止します。", 0, true, true},
      {"unregistering fails", [](ks::World& w) { w.SetChkconfigSwitch("fail-del"); },
       "KelvoOrviskのアンインストールに失敗しました。\nアンインストールを中止します。", 1, true,
       true},
      // A tool that does not run is stopped already; one that runs is found by its name.
      {"ProcessID.txt names an ended process",
       [](ks::World&) {
         // The return value is not checked: the install directory exists here from the
         // installation just above.
         ko::WriteFile(std::string(ks::kInstallDir) + "/ProcessID.txt", "4194304");
       },
       "", 1, false, false},
      {"no ProcessID.txt: the running tool is still stopped",
       [](ks::World&) { std::filesystem::remove(std::string(ks::kInstallDir) + "/ProcessID.txt"); },
       "", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ks::World world;
    ASSERT_EQ("", world.error());
    ASSERT_TRUE(world.MakeStandinPayload()) << world.error();
    ASSERT_TRUE(world.Install(kAddrA, kAddrB));
    c.arrange(world);

    DriveResult run = world.Drive({"click KelvoOrvisk_SETUP.UnInstallButton"});
    ASSERT_TRUE(run.ExitedZero()) << Describe(run);
    ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
    // An empty message selects the success branch.
    if (c.message[0] != '\0') {
      EXPECT_TRUE(IsErrnoMessage(run.boxes[0], c.message));
    } else {
      EXPECT_EQ("アンインストールが完了しました。", run.boxes[0].text);
      // The tool is stopped in both success cases and stops asynchronously, so the single stop
      // entry is polled for.
      EXPECT_TRUE(ko::WaitUntil([&] { return world.CountInLog("tool", "stop") == 1; }, 5));
    }
    EXPECT_EQ(c.daemon_stops, world.CountInLog("daemon", "stop"));
    EXPECT_EQ(c.registered, world.Registered());
    EXPECT_EQ(c.files_left, Exists(std::string(ks::kInstallDir) + "/KelvoOrvisk"));
  }
}

TEST_F(SetupRoad, RemainingDaysCheckRestartsTheDaemonAndStartsAFreshTool) {
  InstallOrFail();
  const pid_t old_tool = world_.ToolPid();

  DriveResult run = world_.Drive({"click KelvoOrvisk_SETUP.ViewButton"});
  ASSERT_TRUE(run.ExitedZero()) << Describe(run);
  ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
  EXPECT_EQ("Information", run.boxes[0].icon);
  EXPECT_EQ("残日数確認のためKelvoOrviskのデーモンを再起動しました。", run.boxes[0].text);

  // Two starts, one from the installation and one from the restart, with the one stop between
  // them.
  EXPECT_EQ(2, world_.CountInLog("daemon", "start"));
  EXPECT_EQ(1, world_.CountInLog("daemon", "stop"));
  EXPECT_EQ(0, world_.ServiceStatus());
  const pid_t new_tool = world_.ToolPid();
  // A tool is started afresh rather than reused, so the pid must change.
  EXPECT_NE(old_tool, new_tool);
  EXPECT_TRUE(ks::World::Alive(new_tool));
  EXPECT_TRUE(Exists(std::string(ks::kInstallDir) + "/KelvoOrvisk.dat"));
}

// The remaining-days check and the restart of the address addition dialog share their
// failure roads; only the texts differ.
struct RestartRoad {
  // A road is the sequence of clicks that reaches a restart, plus its three failure texts. The
  // three tests below each run every road with a fresh World.
  const char* name;
  std::vector<std::string> steps;
  const char* stop_failed;
  const char* start_failed;
  const char* timed_out;
};

const RestartRoad kRestartRoads[] = {
    {"remaining-days check",
     {"click KelvoOrvisk_SETUP.ViewButton"},
     "KelvoOrviskデーモンの停止に失敗しました。\n残日数確認を中止します。",
     "KelvoOrviskデーモンの開始に失敗しました。\n残日数確認を中止します。",
     "KelvoOrviskMessBoxの疎通確認タイムアウトです。\n残日数確認を中止します。"},
    {"restart after adding addresses",
     {"click KelvoOrvisk_SETUP.IPAddButton", "click InputDataAdd.RestartButton"},
     "KelvoOrviskデーモンの停止に失敗しました。\nデーモンの再起動を中止します。",
     "KelvoOrviskデーモンの開始に失敗しました。\nデーモンの再起動を中止します。",
     "KelvoOrviskMessBoxの疎通確認タイムアウトです。\nデーモンの再起動を中止します。"},
};

TEST(SetupRoadRestart, StopFailureEndsWithoutStartingTheDaemon) {
  for (const RestartRoad& road : kRestartRoads) {
    SCOPED_TRACE(road.name);
    ks::World world;
    ASSERT_EQ("", world.error());
    ASSERT_TRUE(world.MakeStandinPayload()) << world.error();
    ASSERT_TRUE(world.Install(kAddrA, kAddrB));
    // With the init script gone, the service stop fails before anything else happens.
    std::filesystem::remove(ks::kInitScript);

    DriveResult run = world.Drive(road.steps);
    ASSERT_TRUE(run.ExitedZero()) << Describe(run);
    ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
    EXPECT_TRUE(IsErrnoMessage(run.boxes[0], road.stop_failed));
    // The flag was removed first; the daemon was neither stopped nor started again.
    EXPECT_FALSE(Exists(std::string(ks::kInstallDir) + "/KelvoOrvisk.dat"));
    // The single start is the one from the installation.
    EXPECT_EQ(1, world.CountInLog("daemon", "start"));
    EXPECT_EQ(0, world.CountInLog("daemon", "stop"));
    EXPECT_TRUE(world.Registered());
  }
}

TEST(SetupRoadRestart, StartFailureLeavesTheDaemonStopped) {
  for (const RestartRoad& road : kRestartRoads) {
    SCOPED_TRACE(road.name);
    ks::World world;
    ASSERT_EQ("", world.error());
    ASSERT_TRUE(world.MakeStandinPayload()) << world.error();
    ASSERT_TRUE(world.Install(kAddrA, kAddrB));
    // Set after the installation so that only the restart's start fails.
    ASSERT_TRUE(world.SetSwitch("daemon-exits"));

    DriveResult run = world.Drive(road.steps);
    ASSERT_TRUE(run.ExitedZero()) << Describe(run);
    ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
    EXPECT_TRUE(IsErrnoMessage(run.boxes[0], road.start_failed));
    EXPECT_EQ(1, world.CountInLog("daemon", "stop"));
    EXPECT_EQ(1, world.CountInLog("daemon", "failed"));
    // 3 is the LSB status code for a stopped service: the daemon was stopped and not brought back.
    EXPECT_EQ(3, world.ServiceStatus());
    EXPECT_TRUE(Exists(std::string(ks::kInstallDir) + "/KelvoOrvisk"));
  }
}

// A flag file left from before must not end the wait: the tool started now never
// raises one, so the wait runs out its 1000 seconds (sped up) and the new tool is
// told to stop. The daemon keeps running and nothing is removed.
TEST(SetupRoadRestart, TimeOutStopsTheNewToolAndKeepsTheDaemon) {
  // Without libfaketime the wait would really last 1000 seconds, so the case is skipped.
  if (ko::FaketimeLib().empty()) GTEST_SKIP() << "libfaketime is needed to pass 1000 seconds";
  for (const RestartRoad& road : kRestartRoads) {
    SCOPED_TRACE(road.name);
    ks::World world;
    ASSERT_EQ("", world.error());
    ASSERT_TRUE(world.MakeStandinPayload()) << world.error();
    ASSERT_TRUE(world.Install(kAddrA, kAddrB));
    // A stale flag written before the run. The wait must ignore it because it was not raised by
    // the new tool.
    ASSERT_TRUE(ko::WriteFile(std::string(ks::kInstallDir) + "/KelvoOrvisk.dat", ""));
    ASSERT_TRUE(world.SetSwitch("tool-no-flag"));

    DriveResult run = world.Drive(road.steps);
    ASSERT_TRUE(run.ExitedZero()) << Describe(run);
    ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
    EXPECT_EQ("Critical", run.boxes[0].icon);
    EXPECT_EQ(road.timed_out, run.boxes[0].text);
    // ToolPid now names the tool started by the restart.
    const pid_t new_tool = world.ToolPid();
    // Two starts: the tool from the installation and the one from the restart.
    EXPECT_EQ(2, world.CountInLog("tool", "start"));
    EXPECT_TRUE(ko::WaitUntil([&] { return !ks::World::Alive(new_tool); }, 5));
    EXPECT_EQ(0, world.ServiceStatus());
    // The daemon's restart succeeded. Only the wait for the tool timed out, so the daemon stays
    // running and registered.
    EXPECT_EQ(2, world.CountInLog("daemon", "start"));
    EXPECT_TRUE(world.Registered());
    EXPECT_TRUE(Exists(std::string(ks::kInstallDir) + "/KelvoOrvisk"));
  }
}

TEST_F(SetupRoad, AddedAddressesReachTheDaemonThroughTheRestart) {
  InstallOrFail();
  DriveResult run = world_.Drive({"click KelvoOrvisk_SETUP.IPAddButton",
                                  "type InputDataAdd.IPA_Edit 127.0.0.4",
                                  "click InputDataAdd.TourokuButton",
                                  // Stored under IPADD_A at installation: refused as B too.
                                  std::string("type InputDataAdd.IPB_Edit ") + kAddrA,
                                  "click InputDataAdd.TourokuButton",
                                  "type InputDataAdd.IPB_Edit 127.0.0.5",
                                  "click InputDataAdd.TourokuButton",
                                  "click InputDataAdd.RestartButton"});
  ASSERT_TRUE(run.ExitedZero()) << Describe(run);
  // Exactly two boxes: the duplicate refusal and the report of the restart.
  ASSERT_EQ(2u, run.boxes.size()) << Describe(run);
  EXPECT_EQ("コントローラBのIPアドレスが重複しています。\n入力値を確認してください。",
            run.boxes[0].text);
  EXPECT_EQ("Information", run.boxes[1].icon);
  EXPECT_EQ("KelvoOrviskデーモンを再起動しました。", run.boxes[1].text);
  // The new pair is appended after the pair from the installation, not written over it.
  EXPECT_TRUE(EndsWith(Ini(),
                       "IPADD_A=127.0.0.2\nIPADD_B=127.0.0.3\nIPADD_A=127.0.0.4\n"
                       "IPADD_B=127.0.0.5\n"))
      << Ini();
  EXPECT_EQ(2, world_.CountInLog("daemon", "start"));
  EXPECT_EQ(0, world_.ServiceStatus());
}

TEST_F(SetupRoad, AddressesRegisteredThenCancelledStayWithoutARestart) {
  InstallOrFail();
  DriveResult run = world_.Drive({"click KelvoOrvisk_SETUP.IPAddButton",
                                  "type InputDataAdd.IPA_Edit 127.0.0.4",
                                  "click InputDataAdd.TourokuButton",
                                  "click InputDataAdd.CancelButton"});
  ASSERT_TRUE(run.ExitedZero()) << Describe(run);
  EXPECT_TRUE(run.boxes.empty()) << Describe(run);
  // The addresses were written at registration, so the cancel does not take them back.
  EXPECT_TRUE(EndsWith(Ini(), "IPADD_B=127.0.0.3\nIPADD_A=127.0.0.4\n")) << Ini();
  // One start and no stop: the cancel did not restart the daemon.
  EXPECT_EQ(1, world_.CountInLog("daemon", "start"));
  EXPECT_EQ(0, world_.CountInLog("daemon", "stop"));
}

// ---- Hosts without chkconfig, and hosts where systemd is PID 1 ----

// The run-level links of the daemon's init script, as update-rc.d makes them.
std::vector<std::string> RcLinks() {
  // Directories that cannot be read yield no entries through ec instead of throwing. An empty
  // result therefore means no links were found.
  std::vector<std::string> links;
  std::error_code ec;
  for (const auto& level : std::filesystem::directory_iterator("/etc", ec)) {
    const std::string dir = level.path().filename().string();
    // Keeps only names of the form rcN.d: five characters, starting with "rc", with ".d" from
    // index 3, for example "rc2.d".
    if (dir.size() != 5 || dir.rfind("rc", 0) != 0 || dir.substr(3) != ".d") continue;
    for (const auto& entry : std::filesystem::directory_iterator(level.path(), ec)) {
      const std::string name = entry.path().filename().string();
      // Matches names that carry three leading characters before the script name, for example
      // "S01KelvoOrvisk". The entry is stored as "rc2.d/S01KelvoOrvisk".
      if (name.size() > 3 && name.substr(3) == "KelvoOrvisk") links.push_back(dir + "/" + name);
    }
  }
  // Sorted so that the printed list is the same from run to run.
  std::sort(links.begin(), links.end());
  return links;
}

TEST(SetupRoadHosts, WithoutChkconfigTheRealUpdateRcdRegistersAndRemoves) {
  // Cases that need the real update-rc.d are skipped on hosts that lack it.
  if (access("/usr/sbin/update-rc.d", X_OK) != 0) GTEST_SKIP() << "no update-rc.d on this host";
  ks::World world;
  ASSERT_EQ("", world.error());
  ASSERT_TRUE(world.MakeStandinPayload()) << world.error();
  // Removing chkconfig makes the setup program fall back to update-rc.d.
  ASSERT_TRUE(world.RemoveChkconfig());
  // Any links left from before would spoil the count below.
  ASSERT_TRUE(RcLinks().empty());

  DriveResult install = world.Drive(kInstallSteps);
  ASSERT_TRUE(install.ExitedZero()) << Describe(install);
  ASSERT_EQ(1u, install.boxes.size()) << Describe(install);
  EXPECT_EQ("KelvoOrviskデーモンをインストールしました。", install.boxes[0].text);
  EXPECT_EQ(0, world.ServiceStatus());
  // Started in the run levels 2 to 5 and stopped in 0, 1 and 6, by the script's header.
  const std::vector<std::string> links = RcLinks();
  // Seven links, one for each run level from 0 to 6.
  EXPECT_EQ(7u, links.size()) << ::testing::PrintToString(links) << Describe(install);
  for (const std::string& link : links)
    EXPECT_EQ(link[2] >= '2' && link[2] <= '5' ? 'S' : 'K', link[6]) << link;

  DriveResult run = world.Drive({"click KelvoOrvisk_SETUP.UnInstallButton"});
  ASSERT_TRUE(run.ExitedZero()) << Describe(run);
  ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
  EXPECT_EQ("アンインストールが完了しました。", run.boxes[0].text);
  // The removal must delete every link, not just the init script.
  EXPECT_TRUE(RcLinks().empty()) << ::testing::PrintToString(RcLinks());
  EXPECT_FALSE(Exists(ks::kInstallDir));
  EXPECT_FALSE(Exists(ks::kInitScript));
}

// Under systemd, service hands over to systemctl, which knows the script only once
// systemd has reloaded: chkconfig is not counted on for that, update-rc.d reloads
// itself. After the files are removed, systemd must forget the unit.
TEST(SetupRoadHosts, UnderSystemdTheUnitIsKnownBeforeTheStartAndForgottenAfterRemoval) {
  struct Case {
    const char* what;
    bool chkconfig;
  } cases[] = {{"chkconfig", true}, {"update-rc.d", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The update-rc.d case is skipped on hosts without it, while the chkconfig case always runs.
    if (!c.chkconfig && access("/usr/sbin/update-rc.d", X_OK) != 0) continue;
    ks::World world;
    ASSERT_EQ("", world.error());
    ASSERT_TRUE(world.MakeStandinPayload()) << world.error();
    ASSERT_TRUE(world.UseSystemd()) << world.error();
    if (!c.chkconfig) {
      ASSERT_TRUE(world.RemoveChkconfig());
    }

    // On failure the systemctl calls are shown, since the case depends on their order.
    ASSERT_TRUE(world.Install(kAddrA, kAddrB)) << world.SystemctlCalls();
    const std::string calls = world.SystemctlCalls();
    // The reload must come before the start. Otherwise systemctl would not yet know the unit when
    // service starts it.
    const size_t reload = calls.find("daemon-reload\n");
    EXPECT_NE(std::string::npos, reload) << calls;
    EXPECT_LT(reload, calls.find("start KelvoOrvisk.service\n")) << calls;
    EXPECT_TRUE(world.SystemdKnowsUnit());
    EXPECT_EQ(1, world.CountInLog("daemon", "start"));

    DriveResult run = world.Drive({"click KelvoOrvisk_SETUP.UnInstallButton"});
    ASSERT_TRUE(run.ExitedZero()) << Describe(run);
    ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
    EXPECT_EQ("アンインストールが完了しました。", run.boxes[0].text);
    EXPECT_EQ(1, world.CountInLog("daemon", "stop"));
    // After uninstalling, systemd must no longer list the unit.
    EXPECT_FALSE(world.SystemdKnowsUnit()) << world.SystemctlCalls();
    EXPECT_FALSE(Exists(ks::kInitScript));
  }
}

// A failed installation under systemd leaves no unit behind either.
TEST(SetupRoadHosts, UnderSystemdAFailedStartLeavesNoUnit) {
  ks::World world;
  ASSERT_EQ("", world.error());
  ASSERT_TRUE(world.MakeStandinPayload()) << world.error();
  ASSERT_TRUE(world.UseSystemd()) << world.error();
  // The daemon exits at once, so the start in the full installation road fails.
  ASSERT_TRUE(world.SetSwitch("daemon-exits"));
  DriveResult run = world.Drive(kInstallSteps);
  ASSERT_TRUE(run.ExitedZero()) << Describe(run);
  ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
  EXPECT_TRUE(IsErrnoMessage(
      run.boxes[0], "KelvoOrviskデーモンの開始に失敗しました。\nインストールを中止します。"));
  // One logged failure: the start was tried once and not repeated.
  EXPECT_EQ(1, world.CountInLog("daemon", "failed"));
  // Even the failed installation must leave systemd without the unit.
  EXPECT_FALSE(world.SystemdKnowsUnit()) << world.SystemctlCalls();
  EXPECT_FALSE(world.Registered());
  EXPECT_FALSE(Exists(ks::kInitScript));
}

// ---- Start-up: options and the program's own place ----

constexpr char kHelp[] =
    "Kelvo Orvisk Installer Ver 1.0.1.0\n"
    "Date  : 2012/12/20\n"
    "Usage : KelvoOrvisk_SETUP [-h] \n"
    "\n"
    " Option:\n"
    "   -h      : This help message\n"
    " Example:\n"
    "   KelvoOrvisk_SETUP\n";

TEST_F(SetupRoad, HelpIsPrintedBeforeAnythingElse) {
  // Both the dash form and the slash form must print the help.
  for (const char* option : {"-h", "/h"}) {
    SCOPED_TRACE(option);
    // No step: the help must end the program before any window opens.
    DriveResult run = world_.Drive({}, 30, true, {}, {option});
    ASSERT_TRUE(run.ExitedZero()) << Describe(run);
    EXPECT_EQ(kHelp, run.output);
    EXPECT_EQ("", run.record);
  }
}

TEST_F(SetupRoad, OtherArgumentsAreLeftToGetopt) {
  struct Case {
    const char* arg;
    const char* diagnostic;  // getopt's, on standard error
    bool help;
  } cases[] = {
      {"-x", "invalid option -- 'x'", false},
      {"/hx", nullptr, false},  // only "/h" as a whole argument is rewritten
      {"extra", nullptr, false},
      {"-/h", "invalid option -- '/'", true},  // not rewritten, but it holds -h
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    DriveResult run = world_.Drive({"click KelvoOrvisk_SETUP.CancelButton"}, 30, true, {}, {c.arg});
    ASSERT_TRUE(run.ExitedZero()) << Describe(run);
    // The dialog opened and was cancelled, or the help ended the program first.
    EXPECT_EQ(!c.help, run.record.find("step\tclick KelvoOrvisk_SETUP.CancelButton") == 0);
    // The help must appear exactly when the case expects it.
    EXPECT_EQ(c.help, run.output.find(kHelp) != std::string::npos) << run.output;
    if (c.diagnostic != nullptr) {
      EXPECT_NE(std::string::npos, run.output.find(c.diagnostic)) << run.output;
    }
  }
}

// The program's own path is read into 256 bytes: a longer one is refused with the
// message for a path that cannot be found, never cut.
TEST_F(SetupRoad, OwnPathTooLongForItsBuffer) {
  // A directory name of 240 characters inside the temporary directory pushes the full program path
  // past 256.
  const std::string dir = world_.temp().Path(std::string(240, 'd'));
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  const std::string program = dir + "/KelvoOrvisk_SETUP";
  ASSERT_GE(program.size(), 256u);
  // A copy of the driver binary is placed at the long path, so the program sees that path as its
  // own.
  std::filesystem::copy_file(ks::DriverBin(), program);
  ASSERT_EQ(0, chmod(program.c_str(), 0755));

  DriveResult run = world_.DriveAt(program, {"click KelvoOrvisk_SETUP.InstallButton"});
  ASSERT_TRUE(run.status && WIFEXITED(*run.status)) << Describe(run);
  // This refusal is the only case here that exits with status 1 instead of 0.
  EXPECT_EQ(1, WEXITSTATUS(*run.status));
  ASSERT_EQ(1u, run.boxes.size()) << Describe(run);
  EXPECT_EQ("Critical", run.boxes[0].icon);
  EXPECT_EQ("実行モジュールのパス取得に失敗しました。", run.boxes[0].text);
  // The refusal happens before the install button can act, so nothing is created.
  EXPECT_FALSE(Exists(ks::kInstallDir));
}

}  // namespace
