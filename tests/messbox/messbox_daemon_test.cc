// The tool beside the real daemon: the daemon polls two simulated controllers, and the
// tool's start-up check shows both results and raises the flag file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko_test.h"
#include "messbox_world.h"

namespace mb {
namespace {

// The event text of a record after its tag and blank, up to its last period: what the
// tool is to show for it.
std::string ShownText(const ko::TraceRecord& rec, const std::string& tag) {
  std::string text = rec.text.substr(rec.text.find(tag) + tag.size() + 1);
  return text.substr(0, text.rfind('.') + 1);
}

TEST(WithDaemon, StartupCheckShowsBothControllersAndRaisesTheFlag) {
  World world;
  ASSERT_EQ("", world.error());
  ko::ScopedTempDir sim_dir;
  // Controller A is 30 days from its reset, below LIMIT_DAYS: a Warning. B has 400 days
  // left: an Information.
  ko::CtrlSim a(sim_dir, {"--addr", "127.0.0.2", "--days-left", "30", "--side", "A"});
  ko::CtrlSim b(sim_dir, {"--addr", "127.0.0.3", "--days-left", "400", "--side", "B"});
  ASSERT_TRUE(a.ok() && b.ok());

  // The daemon installed where the tool looks for its log; the tool in a directory of
  // its own, as a second installation would not be.
  const std::string settings =
      "[POOL]\nPOOL_WAIT=1\n[NOTIFY]\nKERNEL_INFOMATION_FLG=OFF\nKERNEL_WARNING_FLG=OFF\n"
      "LIMIT_DAYS=60\nPOP_FLG=OFF\n[IPADDRESS]\nIPADD_A=127.0.0.2\nIPADD_B=127.0.0.3\n";
  const std::string daemon_path = std::string(kLogDir) + "/KelvoOrvisk";
  ASSERT_EQ(0, symlink(ko::DaemonBin().c_str(), daemon_path.c_str()));
  ASSERT_TRUE(ko::WriteFile(std::string(kLogDir) + "/KelvoOrvisk.ini", settings));
  ASSERT_TRUE(ko::WriteFile(world.File("KelvoOrvisk.ini"), settings));
  ko::SyslogSink sink;

  ko::Child daemon({daemon_path}, {"TZ=UTC"}, world.Scratch("daemon.out"));
  // As the setup program does, the tool starts once the daemon is up.
  ASSERT_TRUE(ko::WaitUntil(
      [&] { return !ko::ReadTraceLog(kLogPath).empty(); }, 10));
  ko::Child tool = world.StartTool();

  ASSERT_TRUE(ko::WaitUntil(
      [&] { return ko::ReadFile(world.File("KelvoOrvisk.dat")).has_value(); }, 30))
      << ko::ReadFile(world.Scratch("daemon.out")).value_or("");
  ASSERT_TRUE(world.WaitCalls(2, 5));
  usleep(300 * 1000);

  const std::vector<ko::TraceRecord> records = ko::ReadTraceLog(kLogPath);
  std::string warning, information;
  for (const ko::TraceRecord& rec : records) {
    if (rec.text.find("<EVENT=0x3e9:Warning> 127.0.0.2 ") != std::string::npos)
      warning = ShownText(rec, "<EVENT=0x3e9:Warning>");
    if (rec.text.find("<EVENT=0x3e8:Information> 127.0.0.3 ") != std::string::npos)
      information = ShownText(rec, "<EVENT=0x3e8:Information>");
  }
  ASSERT_EQ(0u, warning.rfind("127.0.0.2 Reset Time 29days", 0)) << warning;
  ASSERT_EQ(0u, information.rfind("127.0.0.3 Reset Time 399days", 0)) << information;

  std::vector<std::string> boxes;
  for (const BoxCall& c : world.Calls()) boxes.push_back(c.kind() + ": " + c.text());
  std::sort(boxes.begin(), boxes.end());
  EXPECT_EQ((std::vector<std::string>{"error: " + warning, "info: " + information}), boxes);
  EXPECT_EQ(records.back().raw, ko::ReadFile(world.File("LastLine.txt")));

  ASSERT_TRUE(tool.Signal(SIGINT));
  EXPECT_EQ("exited 0", ko::DescribeStatus(tool.Wait(3)));
  ASSERT_TRUE(daemon.Signal(SIGTERM));
  EXPECT_EQ("exited 0", ko::DescribeStatus(daemon.Wait(5)));
}

}  // namespace
}  // namespace mb
