// The setup program's procedures without a window: each one run as its dialog runs it,
// in private system directories with the stand-in daemon and tool, once to its end and
// once failing at each step that can fail (the probe replaces that step's work with a
// failing command). Each case checks the status, the message, and what the undo left.

#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SetupSteps.h"
#include "ko_test.h"
#include "setup_world.h"

namespace {

using ks::Exists;

struct Outcome {
  int status = -1;
  std::string message;
};

// The row of the procedure whose failure shows its text number `text`.
int RowOf(const SetupProc& proc, int text) {
  for (size_t row = 0; row < proc.uiSteps; ++row)
    if (proc.pstSteps[row].iFail == text) return static_cast<int>(row);
  return -2;
}

// Runs the procedure with the step of `row` failing (-1: none), under libfaketime so
// that the 5-second settle and the 1000-second wait pass quickly.
Outcome RunProc(ks::World& world, const char* proc, int row) {
  static int serial = 0;
  const std::string out = world.temp().Path("probe-" + std::to_string(++serial) + ".txt");
  const std::string output = world.temp().Path("probe-output.txt");
  std::vector<std::string> env = {
      "PATH=" + world.bin_dir() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
      "HOME=/root"};
  if (!ko::FaketimeLib().empty()) {
    env.push_back("LD_PRELOAD=" + ko::FaketimeLib());
    env.push_back("FAKETIME=+0 x200");
    env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
  }
  const pid_t pid =
      ko::Spawn({KO_STEPS_PROBE_BIN, proc, world.payload(), std::to_string(row), out}, env, output);
  const std::optional<int> status = ko::WaitExit(pid, 90);
  Outcome outcome;
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return outcome;
  const std::string text = ko::ReadFile(out).value_or("");
  const size_t lf = text.find('\n');
  if (lf == std::string::npos) return outcome;
  outcome.status = std::stoi(text.substr(0, lf));
  outcome.message = text.substr(lf + 1);
  return outcome;
}

bool NothingInstalled() {
  return !Exists(ks::kInstallDir) && !Exists(ks::kInitScript) && !Exists(ks::kDesktopEntry);
}

bool AllInstalled() {
  return Exists(std::string(ks::kInstallDir) + "/KelvoOrvisk") && Exists(ks::kInitScript) &&
         Exists(ks::kDesktopEntry);
}

// The text of the wait for the tool's flag, in the installation and the restart. That
// step fails for real, with a tool that never raises its flag: a tool only just started
// when its wait gives up would still be starting when it is to be stopped.
constexpr int kTimeOut = 3;

std::string Flag() { return std::string(ks::kInstallDir) + "/KelvoOrvisk.dat"; }

// A world with the stand-in payload; installed through both procedures when asked.
::testing::AssertionResult Prepare(ks::World& world, bool copy, bool finish) {
  if (!world.error().empty() || !world.MakeStandinPayload())
    return ::testing::AssertionFailure() << world.error();
  if (copy) {
    const Outcome o = RunProc(world, "install-copy", -1);
    if (o.status != SETUP_DONE || !o.message.empty() || !AllInstalled())
      return ::testing::AssertionFailure() << "copy: " << o.status << " " << o.message;
  }
  if (finish) {
    const Outcome o = RunProc(world, "install-finish", -1);
    if (o.status != SETUP_DONE)
      return ::testing::AssertionFailure() << "finish: " << o.status << " " << o.message;
  }
  return ::testing::AssertionSuccess();
}

TEST(SetupSteps, InstallCopyFailureAtEachStepRemovesWhatWasCopied) {
  const char* const messages[] = {
      "実行ファイルのコピーに失敗しました。\nインストールを中止します。(errno=0)",
      "実行ファイルの実行権限付加に失敗しました。\nインストールを中止します。(errno=0)",
      "デーモン用ファイルのコピーに失敗しました。\nインストールを中止します。(errno=0)",
      "デーモン用ファイルの実行権限付加に失敗しました。\nインストールを中止します。(errno=0)",
      "自動実行用ファイルのコピーに失敗しました。\nインストールを中止します。(errno=0)",
      "自動実行用ファイルの実行権限付加に失敗しました。\nインストールを中止します。(errno=0)",
  };
  ks::World world;
  ASSERT_TRUE(Prepare(world, false, false));
  for (int text = 0; text < 6; ++text) {
    SCOPED_TRACE(messages[text]);
    const int row = RowOf(gstInstallCopy, text);
    ASSERT_GE(row, 0);
    const Outcome o = RunProc(world, "install-copy", row);
    EXPECT_EQ(SETUP_FAILED, o.status);
    EXPECT_EQ(messages[text], o.message);
    EXPECT_TRUE(NothingInstalled());
  }
  EXPECT_EQ("", world.ChkconfigCalls());
}

TEST(SetupSteps, InstallFinishFailureAtEachStepUndoesWhatWasStarted) {
  struct Case {
    int text;  // -1: no step fails
    const char* message;
    const char* chkconfig_calls;
    int daemon_starts;
    int tool_starts;
  } cases[] = {
      {0, "KelvoOrviskデーモンのインストールに失敗しました。\nインストールを中止します。(errno=0)",
       "", 0, 0},
      {1, "KelvoOrviskデーモンの開始に失敗しました。\nインストールを中止します。(errno=0)",
       "--add KelvoOrvisk\n--del KelvoOrvisk\n", 0, 0},
      {2, "KelvoOrviskMessBoxの開始に失敗しました。\nインストールを中止します。(errno=0)",
       "--add KelvoOrvisk\n--del KelvoOrvisk\n", 1, 0},
      {3, "KelvoOrviskMessBoxの疎通確認タイムアウトです。\nインストールを中止します。",
       "--add KelvoOrvisk\n--del KelvoOrvisk\n", 1, 1},
      {-1, "KelvoOrviskデーモンをインストールしました。", "--add KelvoOrvisk\n", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ks::World world;
    ASSERT_TRUE(Prepare(world, true, false));
    const int row = c.text < 0 || c.text == kTimeOut ? -1 : RowOf(gstInstallFinish, c.text);
    if (c.text == kTimeOut) {
        ASSERT_TRUE(world.SetSwitch("tool-no-flag"));
      }
    ASSERT_GE(row, -1);
    const Outcome o = RunProc(world, "install-finish", row);
    EXPECT_EQ(c.text < 0 ? SETUP_DONE : SETUP_FAILED, o.status);
    EXPECT_EQ(c.message, o.message);
    EXPECT_EQ(c.chkconfig_calls, world.ChkconfigCalls());
    EXPECT_EQ(c.daemon_starts, world.CountInLog("daemon", "start"));
    EXPECT_EQ(c.tool_starts, world.CountInLog("tool", "start"));
    if (c.text < 0) {
      EXPECT_TRUE(world.Registered());
      EXPECT_EQ(0, world.ServiceStatus());
      EXPECT_TRUE(ks::World::Alive(world.ToolPid()));
      continue;
    }
    // Whatever was started was stopped again, and nothing is left.
    EXPECT_FALSE(world.Registered());
    EXPECT_EQ(c.daemon_starts, world.CountInLog("daemon", "stop"));
    EXPECT_TRUE(ko::WaitUntil([&] { return world.CountInLog("tool", "stop") == c.tool_starts; }, 5));
    EXPECT_TRUE(NothingInstalled());
  }
}

TEST(SetupSteps, UninstallFailureLeavesTheStateItReached) {
  struct Case {
    int text;
    const char* message;
    int daemon_stops;
    bool registered;
    bool tool_runs;
  } cases[] = {
      {0, "KelvoOrviskのデーモン停止に失敗しました。\nアンインストールを中止します。(errno=0)", 0,
       true, true},
      {1, "KelvoOrviskのアンインストールに失敗しました。\nアンインストールを中止します。(errno=0)",
       1, true, true},
      {2, "KelvoOrviskMessBoxの停止に失敗しました。\nアンインストールを中止します。(errno=0)", 1,
       false, true},
      {-1, "アンインストールが完了しました。", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ks::World world;
    ASSERT_TRUE(Prepare(world, true, true));
    const pid_t tool = world.ToolPid();
    const int row = c.text < 0 ? -1 : RowOf(gstUninstall, c.text);
    ASSERT_GE(row, -1);
    const Outcome o = RunProc(world, "uninstall", row);
    EXPECT_EQ(c.text < 0 ? SETUP_DONE : SETUP_FAILED, o.status);
    EXPECT_EQ(c.message, o.message);
    EXPECT_EQ(c.daemon_stops, world.CountInLog("daemon", "stop"));
    EXPECT_EQ(c.registered, world.Registered());
    EXPECT_EQ(c.tool_runs, ks::World::Alive(tool));
    EXPECT_EQ(c.text < 0, NothingInstalled());
  }
}

// The remaining-days check and the restart after adding addresses run the same steps
// with texts of their own.
TEST(SetupSteps, RestartFailureAtEachStepForBothCallers) {
  struct Texts {
    const char* proc;
    const SetupProc* steps;
    const char* messages[5];  // by failing text; the last one the report of success
  } texts[] = {
      {"restart-view",
       &gstRestartView,
       {"KelvoOrviskデーモンの停止に失敗しました。\n残日数確認を中止します。(errno=0)",
        "KelvoOrviskデーモンの開始に失敗しました。\n残日数確認を中止します。(errno=0)",
        "KelvoOrviskMessBoxの開始に失敗しました。\n残日数確認を中止します。(errno=0)",
        "KelvoOrviskMessBoxの疎通確認タイムアウトです。\n残日数確認を中止します。",
        "残日数確認のためKelvoOrviskのデーモンを再起動しました。"}},
      {"restart-add",
       &gstRestartAdd,
       {"KelvoOrviskデーモンの停止に失敗しました。\nデーモンの再起動を中止します。(errno=0)",
        "KelvoOrviskデーモンの開始に失敗しました。\nデーモンの再起動を中止します。(errno=0)",
        "KelvoOrviskMessBoxの開始に失敗しました。\nデーモンの再起動を中止します。(errno=0)",
        "KelvoOrviskMessBoxの疎通確認タイムアウトです。\nデーモンの再起動を中止します。",
        "KelvoOrviskデーモンを再起動しました。"}},
  };
  struct Case {
    int text;  // -1: no step fails
    int daemon_starts;
    int daemon_stops;
    int service_status;  // 0 running, 3 stopped
    int tool_starts;
    bool new_tool_runs;
  } cases[] = {
      {0, 1, 0, 0, 1, false},
      {1, 1, 1, 3, 1, false},
      {2, 2, 1, 0, 1, false},
      {3, 2, 1, 0, 2, false},  // the new tool never raises its flag and is stopped again
      {-1, 2, 1, 0, 2, true},
  };
  for (const Texts& t : texts) {
    for (const Case& c : cases) {
      const char* message = t.messages[c.text < 0 ? 4 : c.text];
      SCOPED_TRACE(message);
      ks::World world;
      ASSERT_TRUE(Prepare(world, true, true));
      const int row = c.text < 0 || c.text == kTimeOut ? -1 : RowOf(*t.steps, c.text);
      if (c.text == kTimeOut) {
        ASSERT_TRUE(world.SetSwitch("tool-no-flag"));
      }
      ASSERT_GE(row, -1);
      const Outcome o = RunProc(world, t.proc, row);
      EXPECT_EQ(c.text < 0 ? SETUP_DONE : SETUP_FAILED, o.status);
      EXPECT_EQ(message, o.message);
      EXPECT_EQ(c.daemon_starts, world.CountInLog("daemon", "start"));
      EXPECT_EQ(c.daemon_stops, world.CountInLog("daemon", "stop"));
      EXPECT_EQ(c.service_status, world.ServiceStatus());
      EXPECT_EQ(c.tool_starts, world.CountInLog("tool", "start"));
      // The flag of before is gone; only a new tool that ran to its end raises one.
      EXPECT_EQ(c.new_tool_runs, Exists(Flag()));
      if (c.tool_starts == 2) {
        const pid_t tool = world.ToolPid();
        EXPECT_TRUE(ko::WaitUntil([&] { return ks::World::Alive(tool) == c.new_tool_runs; }, 5));
      }
      EXPECT_TRUE(world.Registered());
      EXPECT_TRUE(AllInstalled());
    }
  }
}

}  // namespace
