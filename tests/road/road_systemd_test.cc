// The road of one installation on a host where systemd is PID 1 and the init scripts
// are registered with update-rc.d, as on most hosts today. This machine's own OS is
// booted in a throw-away container (systemd-nspawn) whose every write goes to a tmpfs
// overlay and whose network is its own loopback. Inside it run an X server, simulated
// controllers, and the distributable tree's real setup program (bound read-only),
// driven through its windows: the real update-rc.d, service and systemctl register and
// start the init script as a unit, the real daemon logs into the journal, and the real
// tool shows its boxes. Then the remaining days, and an uninstallation that leaves no
// unit, no rc links and no files.
//
// Where the machine cannot do this (no systemd-nspawn, no systemd, a container that does
// not boot) the test is skipped and says why.

#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "desktop.h"
#include "ko_test.h"
#include "setup_windows.h"

namespace {

using namespace setup_windows;

constexpr char kNspawn[] = "/usr/bin/systemd-nspawn";
constexpr char kSystemd[] = "/lib/systemd/systemd";
constexpr char kNsenter[] = "/usr/bin/nsenter";
constexpr char kUnshare[] = "/usr/bin/unshare";

// Where the container sees what the host lends it, read-only.
constexpr char kDistInside[] = "/srv/kotest/dist";
constexpr char kCtrlSimInside[] = "/srv/kotest/ctrlsim";
// The container's X display.
constexpr char kDisplay[] = ":7";

constexpr char kAddrA[] = "127.0.0.2";
constexpr char kAddrB[] = "127.0.0.3";
constexpr char kStartMessage[] = "KelvoOrvisk (Ver 1.0.2.0) started successfully.";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A word for the container's shell, quoted whatever it holds.
std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Tail(const std::string& text, size_t bytes = 1500) {
  return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

// ---- The container ----

struct Ran {
  int status = -1;  // exit status; -1 when it did not end in time or was killed
  std::string output;
  bool ok() const { return status == 0; }
};

// One boot of this machine's own OS under systemd-nspawn. The host's root is bound onto
// a fresh empty directory in a mount namespace of nspawn's own, and nspawn lays a tmpfs
// over it (--volatile=overlay), so nothing the container writes reaches the host. There
// is no host bus here: nspawn registers nothing, and the container is reached with
// nsenter.
class Container {
 public:
  // binds: "host-path:container-path", bound read-only.
  explicit Container(const std::vector<std::string>& binds) {
    for (const char* program : {kNspawn, kNsenter, kUnshare})
      if (access(program, X_OK) != 0) {
        unavailable_ = std::string(program) + " is missing (package systemd-container)";
        return;
      }
    if (access(kSystemd, X_OK) != 0) {
      unavailable_ = "this OS has no systemd to boot";
      return;
    }
    // The mount point of the host's root: a fresh directory of our own, removed after.
    char root[] = "/tmp/ko-nspawn-root-XXXXXX";
    if (mkdtemp(root) == nullptr) {
      unavailable_ = "no directory for the container's root";
      return;
    }
    root_ = root;
    std::string nspawn = std::string(kNspawn) + " --directory=" + root_ +
                         " --volatile=overlay --private-network --boot --machine=kotest"
                         " --register=no --keep-unit --console=pipe";
    for (const std::string& bind : binds) nspawn += " --bind-ro=" + Quote(bind);
    // A tmpfs on /run keeps nspawn's own state out of the host's /run.
    const std::string script = "mount --bind / " + root_ +
                               " && mount -t tmpfs -o mode=755 tmpfs /run && exec " + nspawn;
    log_ = temp_.Path("boot.log");
    nspawn_ = ko::Child({kUnshare, "--mount", "--propagation", "private", "/bin/sh", "-c", script},
                        {}, log_);
    if (!nspawn_.started()) {
      unavailable_ = "cannot start systemd-nspawn";
      return;
    }
    Boot();
  }

  ~Container() {
    if (pid1_ > 0) Sh("systemctl poweroff", 10);
    if (nspawn_.started() && !nspawn_.Wait(unavailable_.empty() ? 30 : 5)) {
      // A container that never came up is simply ended; one that ran must power off.
      if (unavailable_.empty())
        ADD_FAILURE() << "the container did not power off: " << Tail(BootLog());
      nspawn_.Signal(SIGKILL);
      nspawn_.Wait(10);
    }
    if (!root_.empty() && rmdir(root_.c_str()) != 0)
      ADD_FAILURE() << "cannot remove " << root_ << ": " << strerror(errno);
  }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Empty when the container runs; otherwise why this machine cannot run it.
  const std::string& unavailable() const { return unavailable_; }
  std::string BootLog() const { return ko::ReadFile(log_).value_or(""); }

  // Runs a shell command inside, as root, with a clean environment, and waits for it.
  Ran Sh(const std::string& command, double seconds = 60) {
    const std::string out = temp_.Path("sh-" + std::to_string(++serial_) + ".txt");
    const pid_t pid = ko::Spawn(Inside(command), {}, out);
    Ran ran;
    const std::optional<int> status = pid > 0 ? ko::WaitExit(pid, seconds) : std::nullopt;
    if (!status && pid > 0) {
      ko::Kill(-pid, SIGKILL);
      ko::WaitExit(pid, 5);
    }
    if (status && WIFEXITED(*status)) ran.status = WEXITSTATUS(*status);
    ran.output = ko::ReadFile(out).value_or("");
    unlink(out.c_str());
    return ran;
  }
  // The trimmed output of a command inside.
  std::string Out(const std::string& command) {
    std::string text = Sh(command).output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // The argv that runs a shell command inside: nsenter waits for it and ends with its
  // status.
  std::vector<std::string> Inside(const std::string& command) const {
    return {kNsenter, "-t", std::to_string(pid1_), "-a", "/usr/bin/env", "-i",
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "/bin/sh", "-c", command};
  }
  std::string Path(const std::string& name) const { return temp_.Path(name); }

 private:
  void Boot() {
    // The container's PID 1 is the child of nspawn named systemd; nspawn forks a
    // short-lived helper first, so wait for that name, not for the first child.
    const std::string tasks = "/proc/" + std::to_string(nspawn_.pid()) + "/task";
    ko::WaitUntil(
        [&] {
          std::error_code ec;
          for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::istringstream in(ko::ReadFile(task.path() / "children").value_or(""));
            for (pid_t child; in >> child;)
              if (ko::ReadFile("/proc/" + std::to_string(child) + "/comm").value_or("") ==
                  "systemd\n")
                pid1_ = child;
          }
          return pid1_ > 0 || !nspawn_.Running();
        },
        30);
    if (pid1_ <= 0) {
      unavailable_ = "the container did not boot: " + Tail(BootLog());
      return;
    }
    // Its bus comes up a moment after PID 1: ask until systemctl can answer.
    std::string state;
    ko::WaitUntil(
        [&] {
          state = Out("systemctl is-system-running --wait");
          return state == "running" || state == "degraded" || !nspawn_.Running();
        },
        90);
    if (state != "running" && state != "degraded")
      unavailable_ = "the container did not come up (" + state + "): " + Tail(BootLog());
  }

  ko::ScopedTempDir temp_;
  std::string root_;
  std::string log_;
  ko::Child nspawn_;
  pid_t pid1_ = -1;
  int serial_ = 0;
  std::string unavailable_;
};

// ---- The container's desktop ----

struct Window {
  std::string id;
  int width = 0, height = 0;
  pid_t pid = -1;  // inside the container
  std::string name;
};

// The tool's boxes are titled "KelvoOrvisk"; every other window of a program that is
// no dialog of the setup program is one of its message boxes.
bool IsMainDialog(const Window& w) { return IsDialog(w, kMainDialog); }
bool IsAddressDialog(const Window& w) { return IsDialog(w, kAddressDialog); }
bool IsToolBox(const Window& w) { return w.name == "KelvoOrvisk"; }
// Only windows of a program name their process: the X server's own and the toolkits'
// helper windows do not.
bool IsSetupBox(const Window& w) {
  return w.pid > 0 && !IsMainDialog(w) && !IsAddressDialog(w) && !IsToolBox(w);
}

// An X server inside the container, and the operator's hands and eyes on it (xdotool,
// xclip), all run inside: its socket lives in the container's own /tmp and network.
class Screen {
 public:
  explicit Screen(Container& box) : box_(box) {
    const Ran xvfb = box_.Sh(std::string("systemd-run --unit=ko-xvfb --quiet /usr/bin/Xvfb ") +
                             kDisplay + " -screen 0 1024x768x24 -nolisten tcp -noreset");
    if (!xvfb.ok()) {
      error_ = "cannot start Xvfb: " + xvfb.output;
      return;
    }
    if (!ko::WaitUntil([&] { return X("xdotool getdisplaygeometry").ok(); }, 30))
      error_ = "Xvfb did not come up: " + box_.Sh("journalctl -u ko-xvfb --no-pager").output;
  }
  const std::string& error() const { return error_; }

  Ran X(const std::string& command, double seconds = 20) {
    return box_.Sh(std::string("export DISPLAY=") + kDisplay + "; " + command, seconds);
  }

  std::vector<Window> Windows() {
    // One look at every visible window; a window that goes meanwhile is left out.
    const Ran ran = X(
        "for w in $(xdotool search --onlyvisible --name ''); do echo \"ID=$w\"; "
        "xdotool getwindowgeometry --shell $w getwindowname $w getwindowpid $w 2>/dev/null; "
        "done");
    std::vector<Window> windows;
    int after_screen = -1;
    for (const std::string& line : Lines(ran.output)) {
      if (line.rfind("ID=", 0) == 0) {
        windows.emplace_back();
        windows.back().id = line.substr(3);
        after_screen = -1;
        continue;
      }
      if (windows.empty()) continue;
      Window& w = windows.back();
      if (after_screen == 0) w.name = line;
      if (after_screen == 1) w.pid = atoi(line.c_str());
      if (after_screen >= 0) ++after_screen;
      if (line.rfind("WIDTH=", 0) == 0) w.width = atoi(line.c_str() + 6);
      if (line.rfind("HEIGHT=", 0) == 0) w.height = atoi(line.c_str() + 7);
      if (line.rfind("SCREEN=", 0) == 0) after_screen = 0;
    }
    windows.erase(std::remove_if(windows.begin(), windows.end(),
                                 [](const Window& w) { return w.width == 0; }),
                  windows.end());
    return windows;
  }

  std::vector<Window> Matching(bool (*condition)(const Window&)) {
    std::vector<Window> found;
    for (const Window& w : Windows())
      if (condition(w)) found.push_back(w);
    return found;
  }

  std::optional<Window> WaitFor(bool (*condition)(const Window&), double seconds) {
    std::optional<Window> found;
    ko::WaitUntil(
        [&] {
          const std::vector<Window> windows = Matching(condition);
          if (!windows.empty()) found = windows.front();
          return found.has_value();
        },
        seconds);
    return found;
  }

  bool WaitGone(const Window& window, double seconds) {
    return ko::WaitUntil(
        [&] {
          for (const Window& w : Windows())
            if (w.id == window.id) return false;
          return true;
        },
        seconds);
  }

  bool Click(const Window& w, Point at) {
    return X("xdotool mousemove --window " + w.id + " " + std::to_string(at.x) + " " +
             std::to_string(at.y) + " sleep 0.1 click 1")
        .ok();
  }
  bool Type(const Window& w, Point at, const std::string& text) {
    return Click(w, at) && X("xdotool sleep 0.1 type --delay 40 " + Quote(text)).ok();
  }
  bool Key(const Window& w, const std::string& key) {
    return X("xdotool windowfocus " + w.id + " sleep 0.2 key " + Quote(key)).ok();
  }
  // A message box's text, as its Ctrl+A, Ctrl+C puts it on the clipboard.
  std::string CopyText(const Window& w) {
    std::string text;
    for (int attempt = 0; attempt < 3 && text.empty(); ++attempt) {
      if (!Click(w, kBoxText) ||
          !X("xdotool windowfocus " + w.id + " sleep 0.2 key ctrl+a key ctrl+c").ok())
        continue;
      ko::WaitUntil(
          [&] {
            const Ran copied = X("timeout 5 xclip -o -selection clipboard");
            if (copied.ok()) text = copied.output;
            return !text.empty();
          },
          3);
    }
    return text;
  }

 private:
  Container& box_;
  std::string error_;
};

// ---- The road ----

class SystemdRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ko::CtrlSimBin().empty()) << "the controller simulator is not built";
    const std::vector<std::string> missing = road::MissingDesktopPrograms();
    ASSERT_TRUE(missing.empty()) << "missing " << missing.front()
                                 << ": scripts/deps.sh installs scripts/packages.txt";
    box_.emplace(std::vector<std::string>{std::string(KO_DIST_TREE) + ":" + kDistInside,
                                          ko::CtrlSimBin() + ":" + kCtrlSimInside});
    if (!box_->unavailable().empty()) {
      const std::string why = box_->unavailable();
      box_.reset();
      GTEST_SKIP() << "no systemd container on this machine: " << why;
    }
    screen_.emplace(*box_);
    ASSERT_EQ("", screen_->error());
    // The controllers, on the container's own loopback.
    for (const auto& [name, args] :
         {std::pair<std::string, std::string>{"a", std::string("--addr ") + kAddrA +
                                                       " --days-left 30 --side A"},
          {"b", std::string("--addr ") + kAddrB + " --days-left 700 --side B"}})
      ASSERT_TRUE(box_->Sh("systemd-run --unit=ko-sim-" + name + " --quiet " + kCtrlSimInside +
                           " " + args + " --log /run/ko-sim-" + name + ".log --ready /run/ko-sim-" +
                           name + ".ready")
                      .ok());
    ASSERT_TRUE(ko::WaitUntil(
        [&] { return box_->Sh("test -e /run/ko-sim-a.ready -a -e /run/ko-sim-b.ready").ok(); },
        30))
        << box_->Sh("systemctl status ko-sim-a ko-sim-b --no-pager").output;
  }

  void TearDown() override {
    if (HasFailure() && box_)
      std::cerr << "In the container:\n"
                << box_->Sh("systemctl status KelvoOrvisk --no-pager; "
                            "journalctl -b --no-pager | tail -40")
                       .output;
    screen_.reset();
    box_.reset();
  }

  // The setup program of the lent tree, started as root on the container's desktop. The
  // returned process is nsenter on the host, which ends with the program's status.
  ko::Child StartSetup() {
    const std::string command =
        std::string("mkdir -p -m 700 /run/ko-xdg && exec env DISPLAY=") + kDisplay +
        " HOME=/root XDG_RUNTIME_DIR=/run/ko-xdg NO_AT_BRIDGE=1 QT_QPA_PLATFORM=xcb " +
        kDistInside + "/KelvoOrvisk_SETUP";
    return ko::Child(box_->Inside(command), {},
                     box_->Path("setup-" + std::to_string(++runs_) + ".txt"));
  }
  std::string SetupOutput() {
    return ko::ReadFile(box_->Path("setup-" + std::to_string(runs_) + ".txt")).value_or("");
  }
  bool ExitedZero(ko::Child& setup, double seconds) {
    const std::optional<int> status = setup.Wait(seconds);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  // The setup program's next message box: its text, answered with Return.
  std::string AnswerBox(double seconds) {
    const std::optional<Window> box = screen_->WaitFor(IsSetupBox, seconds);
    if (!box) return "<no box>";
    const std::string text = screen_->CopyText(*box);
    EXPECT_TRUE(screen_->Key(*box, "Return"));
    EXPECT_TRUE(screen_->WaitGone(*box, 10)) << "the box stays: " << text;
    return text;
  }

  // Waits for the tool's boxes, reads each from its zenity command line and closes it.
  // Their kinds and texts ("error 127.0.0.2 Reset Time ..."), sorted by text.
  std::vector<std::string> CloseToolBoxes(size_t count) {
    std::vector<Window> boxes;
    ko::WaitUntil(
        [&] {
          boxes = screen_->Matching(IsToolBox);
          return boxes.size() >= count;
        },
        kRoadSeconds);
    std::vector<std::string> texts;
    for (const Window& w : boxes) {
      const std::string args =
          box_->Sh("tr '\\0' '\\n' < /proc/" + std::to_string(w.pid) + "/cmdline").output;
      std::string kind, text;
      for (const std::string& arg : Lines(args)) {
        if (arg == "--info" || arg == "--error") kind = arg.substr(2);
        if (arg.rfind("--text=", 0) == 0) text = arg.substr(7);
      }
      texts.push_back(kind + " " + text);
      EXPECT_TRUE(screen_->Key(w, "Return"));
      EXPECT_TRUE(screen_->WaitGone(w, 10));
    }
    std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
      return a.substr(a.find(' ')) < b.substr(b.find(' '));
    });
    return texts;
  }

  // The tool's boxes show each controller's latest result: a Warning for A (30 days) in
  // an error box, Information for B (700 days) in an information box.
  void ExpectBothResults(const std::vector<std::string>& texts) {
    ASSERT_EQ(2u, texts.size());
    const std::string rest =
        R"(days 23hour \d\dminute \d\dsecond\. \d{4}/\d\d/\d\d \d\d:\d\d:\d\d Reset\.)";
    EXPECT_TRUE(std::regex_match(
        texts[0], std::regex(std::string("error ") + kAddrA + " Reset Time 29" + rest)))
        << texts[0];
    EXPECT_TRUE(std::regex_match(
        texts[1], std::regex(std::string("info ") + kAddrB + " Reset Time 699" + rest)))
        << texts[1];
  }

  std::string MainPid() { return box_->Out("systemctl show -p MainPID --value KelvoOrvisk"); }
  std::string RcLinks() { return box_->Out("ls /etc/rc?.d | grep KelvoOrvisk"); }

  std::optional<Container> box_;
  std::optional<Screen> screen_;
  int runs_ = 0;
};

TEST_F(SystemdRoad, InstallRemainingDaysUninstallThroughTheWindow) {
  // ---- Install ----
  ko::Child setup = StartSetup();
  std::optional<Window> main = screen_->WaitFor(IsMainDialog, 60);
  ASSERT_TRUE(main) << SetupOutput();
  ASSERT_TRUE(screen_->Click(*main, kInstallButton));
  std::optional<Window> input = screen_->WaitFor(IsAddressDialog, 30);
  ASSERT_TRUE(input) << SetupOutput() << AnswerBox(1);
  ASSERT_TRUE(screen_->Type(*input, kEditA, kAddrA));
  ASSERT_TRUE(screen_->Type(*input, kEditB, kAddrB));
  ASSERT_TRUE(screen_->Click(*input, kRegisterButton));
  ASSERT_TRUE(ko::WaitUntil(
      [&] { return box_->Sh("grep -qx IPADD_B=127.0.0.3 /usr/sbin/KelvoOrvisk/KelvoOrvisk.ini").ok(); },
      10));
  ASSERT_TRUE(screen_->Click(*input, kInstallOrRestartButton));
  ASSERT_EQ("KelvoOrviskデーモンをインストールしました。", AnswerBox(kRoadSeconds))
      << SetupOutput();
  EXPECT_TRUE(ExitedZero(setup, 30)) << SetupOutput();
  ExpectBothResults(CloseToolBoxes(2));

  // This OS's uname -i says "unknown": the platform comes from uname -m.
  EXPECT_TRUE(box_->Sh(std::string("cmp /usr/sbin/KelvoOrvisk/KelvoOrvisk ") + kDistInside +
                       "/" + (box_->Out("uname -m") == "x86_64" ? "x64" : "x86") + "/KelvoOrvisk")
                  .ok());
  // A unit of systemd's, started from the init script that update-rc.d registered.
  EXPECT_EQ("active", box_->Out("systemctl is-active KelvoOrvisk"));
  EXPECT_EQ("/etc/init.d/KelvoOrvisk", box_->Out("systemctl show -p SourcePath --value KelvoOrvisk"));
  EXPECT_EQ("/usr/sbin/KelvoOrvisk/KelvoOrvisk",
            box_->Out("readlink /proc/" + MainPid() + "/exe"));
  // Started in the run levels 2 to 5, stopped in 0, 1 and 6, as its header says.
  EXPECT_EQ("/etc/rc0.d/K\n/etc/rc1.d/K\n/etc/rc2.d/S\n/etc/rc3.d/S\n/etc/rc4.d/S\n"
            "/etc/rc5.d/S\n/etc/rc6.d/K",
            box_->Out("ls -d /etc/rc?.d/[KS][0-9][0-9]KelvoOrvisk | sed 's/[0-9]*KelvoOrvisk$//'"));
  // The daemon's syslog lines are in the journal, under the unit.
  const std::string journal = box_->Sh("journalctl -u KelvoOrvisk -t KelvoOrvisk -o cat").output;
  EXPECT_NE(std::string::npos, journal.find(kStartMessage)) << journal;
  EXPECT_NE(std::string::npos, journal.find("<EVENT=0x3e9:Warning> 127.0.0.2 Reset Time 29days"))
      << journal;
  EXPECT_NE(std::string::npos,
            journal.find("<EVENT=0x3e8:Information> 127.0.0.3 Reset Time 699days"))
      << journal;

  // ---- Remaining days ----
  const std::string first_daemon = MainPid();
  ko::Child check = StartSetup();
  main = screen_->WaitFor(IsMainDialog, 60);
  ASSERT_TRUE(main) << SetupOutput();
  ASSERT_TRUE(screen_->Click(*main, kCheckDaysButton));
  EXPECT_EQ("残日数確認のためKelvoOrviskのデーモンを再起動しました。", AnswerBox(kRoadSeconds));
  EXPECT_TRUE(ExitedZero(check, 30)) << SetupOutput();
  ExpectBothResults(CloseToolBoxes(2));
  EXPECT_EQ("active", box_->Out("systemctl is-active KelvoOrvisk"));
  EXPECT_NE(first_daemon, MainPid());
  EXPECT_EQ("2", box_->Out(std::string("journalctl -u KelvoOrvisk -t KelvoOrvisk -o cat | grep -cxF ") +
                           Quote(kStartMessage)));

  // ---- Uninstall ----
  ko::Child remove = StartSetup();
  main = screen_->WaitFor(IsMainDialog, 60);
  ASSERT_TRUE(main) << SetupOutput();
  ASSERT_TRUE(screen_->Click(*main, kUninstallButton));
  EXPECT_EQ("アンインストールが完了しました。", AnswerBox(kRoadSeconds));
  EXPECT_TRUE(ExitedZero(remove, 30)) << SetupOutput();
  // No unit: systemd has forgotten the script, not merely stopped it.
  EXPECT_EQ("not-found", box_->Out("systemctl show -p LoadState --value KelvoOrvisk"));
  EXPECT_EQ("", RcLinks());
  EXPECT_EQ("", box_->Out("ls -d /usr/sbin/KelvoOrvisk /etc/init.d/KelvoOrvisk "
                          "/root/.config/autostart/KelvoOrviskMessBox.desktop 2>/dev/null"));
  EXPECT_EQ("", box_->Out("pgrep -l KelvoOrvisk"));
  EXPECT_TRUE(screen_->Matching(IsToolBox).empty());
}

}  // namespace
