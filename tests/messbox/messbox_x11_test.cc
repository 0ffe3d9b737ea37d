// The tool with the real zenity on a virtual X display: a Warning in the log becomes a
// window titled KelvoOrvisk, of which a screenshot is kept under the build directory.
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

TEST(RealZenity, WarningBecomesAnErrorWindowTitledKelvoOrvisk) {
  for (const char* program : {"Xvfb", "zenity", "xdotool", "import"})
    ASSERT_TRUE(Installed(program)) << program << " is missing: run scripts/deps.sh";
  World world;
  ASSERT_EQ("", world.error());

  // Xvfb picks a free display itself and names it on its standard output.
  const std::string xvfb_out = world.Scratch("xvfb.out");
  ko::Child xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                  "800x600x24"},
                 {}, xvfb_out);
  std::string number;
  ASSERT_TRUE(ko::WaitUntil(
      [&] { return !(number = DisplayNumber(ko::ReadFile(xvfb_out).value_or(""))).empty(); },
      20))
      << ko::ReadFile(xvfb_out).value_or("");
  const std::string display = ":" + number;

  // Characters the shell or zenity's markup would take for their own are in the text
  // too, so that the screenshot shows them as they are.
  const std::string message =
      "192.168.128.101 Reset Time 5days 03hour 20minute 10second. 2013/01/20 13:20:10 Reset. "
      "<b>&</b> it's $HOME \\n.";
  ASSERT_TRUE(world.WriteIni("ON", {"192.168.128.101"}));
  LogBuilder log;
  log.Start();
  log.Warning(message);
  ASSERT_TRUE(world.WriteLog(log));

  ko::Child tool({world.Tool()},
                 {kSystemPath, "DISPLAY=" + display, "HOME=" + world.Scratch("")},
                 world.Scratch("tool.out"));
  std::string windows;
  ASSERT_TRUE(ko::WaitUntil(
      [&] {
        windows = RunOnDisplay(world, display,
                               {"/usr/bin/xdotool", "search", "--name", "^KelvoOrvisk$"})
                      .value_or("");
        return !windows.empty();
      },
      30))
      << ko::ReadFile(world.Scratch("tool.out")).value_or("");
  // Let the window draw its text before the picture is taken.
  usleep(1500 * 1000);

  const std::string screens = KO_MB_SCREEN_DIR;
  mkdir(screens.c_str(), 0755);
  const std::string shot = screens + "/warning-box.png";
  unlink(shot.c_str());
  ASSERT_TRUE(RunOnDisplay(world, display, {"/usr/bin/import", "-window", "root", shot}));
  EXPECT_GT(ko::FileSize(shot), 2000) << shot;
  EXPECT_TRUE(ko::ReadFile(world.File("KelvoOrvisk.dat")).has_value());

  const pid_t group = tool.pid();
  ASSERT_TRUE(tool.Signal(SIGINT));
  EXPECT_TRUE(tool.Wait(5).has_value());
  // The box outlives the tool, in the tool's process group.
  kill(-group, SIGTERM);
  // Asked rather than killed, so that Xvfb removes its socket and lock file.
  ASSERT_TRUE(xvfb.Signal(SIGTERM));
  EXPECT_TRUE(xvfb.Wait(10).has_value());
}

}  // namespace
}  // namespace mb
