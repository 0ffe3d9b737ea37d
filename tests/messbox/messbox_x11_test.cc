// The tool with the real zenity on a virtual X display: a Warning in the log becomes a
// window titled KelvoOrvisk, of which a screenshot is kept under the build directory,
// also when its text is not valid UTF-8.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ko_test.h"
#include "messbox_world.h"

namespace mb {
namespace {

const char kSystemPath[] = "PATH=/usr/local/bin:/usr/bin:/bin";

bool Installed(const std::string& program) {
  for (const char* dir : {"/usr/local/bin/", "/usr/bin/", "/bin/"})
    if (access((dir + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a program to its end with the display set; returns its output, or nothing when
// it failed.
std::optional<std::string> RunOnDisplay(const World& world, const std::string& display,
                                        const std::vector<std::string>& argv) {
  const std::string out = world.Scratch("run.out");
  unlink(out.c_str());
  ko::Child child(ko::Spawn(argv, {kSystemPath, "DISPLAY=" + display}, out));
  const std::optional<int> status = child.Wait(20);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return ko::ReadFile(out).value_or("");
}

// A line of digits alone in the text: what Xvfb writes to -displayfd.
std::string DisplayNumber(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
  }
  return "";
}

// A virtual X display of the test's own, and the tool started on it with the real
// zenity.
class RealZenity : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "zenity", "xdotool", "import"})
      ASSERT_TRUE(Installed(program)) << program << " is missing: run scripts/deps.sh";
    ASSERT_EQ("", world_.error());
    // Xvfb picks a free display itself and names it on its standard output.
    const std::string xvfb_out = world_.Scratch("xvfb.out");
    xvfb_ = ko::Child({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                       "800x600x24"},
                      {}, xvfb_out);
    std::string number;
    ASSERT_TRUE(ko::WaitUntil(
        [&] { return !(number = DisplayNumber(ko::ReadFile(xvfb_out).value_or(""))).empty(); },
        20))
        << ko::ReadFile(xvfb_out).value_or("");
    display_ = ":" + number;
  }

  void TearDown() override {
    if (tool_.started()) {
      const pid_t group = tool_.pid();
      EXPECT_TRUE(tool_.Signal(SIGINT));
      EXPECT_TRUE(tool_.Wait(5).has_value());
      // The box outlives the tool, in the tool's process group.
      kill(-group, SIGTERM);
    }
    // Asked rather than killed, so that Xvfb removes its socket and lock file.
    if (xvfb_.started()) {
      EXPECT_TRUE(xvfb_.Signal(SIGTERM));
      EXPECT_TRUE(xvfb_.Wait(10).has_value());
    }
  }

  // Starts the tool over a log whose latest start is followed by a Warning with this
  // text, and waits for a window titled KelvoOrvisk; then keeps a screenshot of it.
  void ShowWarning(const std::string& address, const std::string& message,
                   const std::string& shot_name) {
    ASSERT_TRUE(world_.WriteIni("ON", {address}));
    LogBuilder log;
    log.Start();
    log.Warning(message);
    ASSERT_TRUE(world_.WriteLog(log));

    // No locale is set: the C locale, in which zenity takes nothing but ASCII.
    tool_ = ko::Child({world_.Tool()},
                      {kSystemPath, "DISPLAY=" + display_, "HOME=" + world_.Scratch("")},
                      world_.Scratch("tool.out"));
    std::string windows;
    ASSERT_TRUE(ko::WaitUntil(
        [&] {
          windows = RunOnDisplay(world_, display_,
                                 {"/usr/bin/xdotool", "search", "--name", "^KelvoOrvisk$"})
                        .value_or("");
          return !windows.empty();
        },
        30))
        << ko::ReadFile(world_.Scratch("tool.out")).value_or("");
    // Let the window draw its text before the picture is taken.
    usleep(1500 * 1000);

    const std::string screens = KO_MB_SCREEN_DIR;
    mkdir(screens.c_str(), 0755);
    const std::string shot = screens + "/" + shot_name;
    unlink(shot.c_str());
    ASSERT_TRUE(RunOnDisplay(world_, display_, {"/usr/bin/import", "-window", "root", shot}));
    EXPECT_GT(ko::FileSize(shot), 2000) << shot;
    EXPECT_TRUE(ko::ReadFile(world_.File("KelvoOrvisk.dat")).has_value());
  }

  World world_;
  ko::Child xvfb_;
  ko::Child tool_;
  std::string display_;
};

TEST_F(RealZenity, WarningBecomesAnErrorWindowTitledKelvoOrvisk) {
  // Characters the shell or zenity's markup would take for their own are in the text
  // too, so that the screenshot shows them as they are.
  ShowWarning("192.168.128.101",
              "192.168.128.101 Reset Time 5days 03hour 20minute 10second. 2013/01/20 13:20:10 "
              "Reset. <b>&</b> it's $HOME \\n.",
              "warning-box.png");
}

TEST_F(RealZenity, TextThatIsNotUtf8StillMakesAWindow) {
  // Bytes of no character, a character cut short, an overlong form and a surrogate.
  ShowWarning("192.168.128.102",
              "192.168.128.102 Reset Time \xff\xfe 5days \xe2\x82 03hour \xc0\xaf "
              "20minute \xed\xa0\x80 10second. 2013/01/20 13:20:10 Reset.",
              "not-utf8-box.png");
}

}  // namespace
}  // namespace mb
