// The installation payload: the init script under the real service command and
// systemd's generator, the autostart entry, and the distributable tree that the build
// lays out; and, once, the whole system installed from that tree with the real daemon
// and tool polling simulated controllers.

#include <elf.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ko_test.h"
#include "setup_world.h"

namespace {

namespace fs = std::filesystem;
using ks::World;

const std::string kDaemon = std::string(ks::kInstallDir) + "/KelvoOrvisk";

// Runs a program and returns its exit status and what it printed.
struct Ran {
  int status = -1;
  std::string output;
};

Ran RunProgram(const ko::ScopedTempDir& dir, const std::vector<std::string>& argv) {
  static int serial = 0;
  const std::string out = dir.Path("run-" + std::to_string(++serial) + ".txt");
  const pid_t pid = ko::Spawn(argv, {}, out);
  std::optional<int> status = ko::WaitExit(pid, 90);
  Ran ran;
  if (status && WIFEXITED(*status)) ran.status = WEXITSTATUS(*status);
  ran.output = ko::ReadFile(out).value_or("");
  return ran;
}

pid_t PidFromFile() {
  const std::string text = ko::ReadFile(ks::kPidFile).value_or("");
  return static_cast<pid_t>(atol(text.c_str()));
}

class InitScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("", world_.error());
    fs::create_directories(ks::kInstallDir);
    fs::copy_file(ks::FakeProgramBin(), kDaemon);
    fs::copy_file(ks::SourcePayload() + "/srv/KelvoOrvisk", ks::kInitScript);
    ASSERT_EQ(0755, ks::Mode(ks::kInitScript)) << "the script must be executable as shipped";
  }
  int Service(const std::string& action) { return world_.RunService(action); }

  World world_;
};

TEST_F(InitScript, StartStatusStopWithLsbExitCodes) {
  EXPECT_EQ(3, Service("status"));
  EXPECT_EQ(0, Service("stop"));  // stopping a stopped service succeeds

  const double start = ko::Now();
  ASSERT_EQ(0, Service("start"));
  EXPECT_LT(ko::Now() - start, 10);
  const pid_t pid = PidFromFile();
  ASSERT_TRUE(World::Alive(pid));
  // Detached: a session of its own, no terminal, output away.
  EXPECT_EQ(pid, getsid(pid));
  for (int fd = 0; fd <= 2; ++fd) {
    char link[64] = {0};
    readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), link,
             sizeof link - 1);
    EXPECT_STREQ("/dev/null", link) << "fd " << fd;
  }
  EXPECT_EQ(0, Service("status"));
  EXPECT_EQ(0, Service("start"));  // starting a running service succeeds, and starts none
  EXPECT_EQ(pid, PidFromFile());
  EXPECT_EQ(1, world_.CountInLog("daemon", "start"));

  ASSERT_EQ(0, Service("restart"));
  const pid_t second = PidFromFile();
  EXPECT_NE(pid, second);
  EXPECT_FALSE(World::Alive(pid));

  ASSERT_EQ(0, Service("stop"));
  // Stop returns only once the daemon has ended, after SIGTERM.
  EXPECT_FALSE(World::Alive(second));
  EXPECT_EQ(2, world_.CountInLog("daemon", "stop"));
  EXPECT_FALSE(ks::Exists(ks::kPidFile));
  EXPECT_EQ(3, Service("status"));
  EXPECT_EQ(2, Service("frobnicate"));
}

TEST_F(InitScript, StartFailsWhenTheDaemonEndsAtOnceOrIsMissing) {
  ASSERT_TRUE(world_.SetSwitch("daemon-exits"));
  EXPECT_EQ(1, Service("start"));
  EXPECT_FALSE(ks::Exists(ks::kPidFile));
  EXPECT_EQ(3, Service("status"));

  fs::remove(kDaemon);
  EXPECT_EQ(5, Service("start"));
}

// A pid file whose process has ended, or whose ID now belongs to another program, does
// not make the daemon count as running, and stop never signals that other program.
TEST_F(InitScript, StalePidFileIsNotTakenForTheDaemon) {
  ko::Child other({"/bin/sleep", "60"});
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(ko::WriteFile(ks::kPidFile, std::to_string(other.pid()) + "\n"));
  EXPECT_EQ(1, Service("status"));
  EXPECT_EQ(0, Service("stop"));
  EXPECT_TRUE(other.Running());

  ASSERT_TRUE(ko::WriteFile(ks::kPidFile, "4194304\n"));
  EXPECT_EQ(1, Service("status"));
  ASSERT_EQ(0, Service("start"));
  EXPECT_TRUE(World::Alive(PidFromFile()));
  EXPECT_EQ(0, Service("stop"));
}

// The daemon may end at the very moment the script looks at it: after its SIGTERM
// during a stop, or on its own. Its /proc files then vanish or fail to read. That is
// "not running", said quietly: stop succeeds and nothing reaches standard error. The
// process here lives a few milliseconds and is reaped the moment it ends; many rounds
// put its end inside the script's look now and then.
TEST_F(InitScript, DaemonEndingWhileTheScriptLooksIsNotRunningWithoutErrors) {
  fs::remove(kDaemon);
  fs::copy_file("/bin/sleep", kDaemon);
  const std::string errors = world_.temp().Path("stderr.txt");
  const std::string command =
      "/etc/init.d/KelvoOrvisk stop > /dev/null 2>> " + errors + "; echo $? >> " +
      world_.temp().Path("status.txt");
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    const std::string life = "0.00" + std::to_string(round % 10);
    const pid_t daemon = ko::Spawn({kDaemon, life});
    ASSERT_GT(daemon, 0);
    // Blocking waits: the process is reaped as soon as it ends.
    std::thread reaper([daemon] { waitpid(daemon, nullptr, 0); });
    ASSERT_TRUE(ko::WriteFile(ks::kPidFile, std::to_string(daemon) + "\n"));
    const pid_t script = ko::Spawn({"/bin/sh", "-c", command});
    if (script > 0) waitpid(script, nullptr, 0);
    reaper.join();
  }
  const std::string said = ko::ReadFile(errors).value_or("");
  EXPECT_TRUE(said.empty()) << std::count(said.begin(), said.end(), '\n') << " lines in "
                            << kRounds << " stops, the first: " << said.substr(0, said.find('\n'));
  const std::string statuses = ko::ReadFile(world_.temp().Path("status.txt")).value_or("");
  EXPECT_EQ(kRounds, std::count(statuses.begin(), statuses.end(), '\n'));
  EXPECT_EQ(std::string::npos, statuses.find_first_not_of("0\n")) << statuses;
}

TEST_F(InitScript, HeadersForChkconfigAndSystemd) {
  const std::string script = ko::ReadFile(ks::kInitScript).value_or("");
  for (const char* line : {"\n# chkconfig: 2345 90 10\n", "\n# description: ",
                           "\n# pidfile: /var/run/KelvoOrvisk.pid\n",
                           "\n### BEGIN INIT INFO\n# Provides:          KelvoOrvisk\n",
                           "\n### END INIT INFO\n"})
    EXPECT_NE(std::string::npos, script.find(line)) << line;

  // Our chkconfig stand-in applies the Red Hat tool's header check.
  Ran add = RunProgram(world_.temp(), {world_.bin_dir() + "/chkconfig", "--add", "KelvoOrvisk"});
  EXPECT_EQ(0, add.status) << add.output;
  EXPECT_TRUE(world_.Registered());

  const std::string generator = "/lib/systemd/system-generators/systemd-sysv-generator";
  if (!ks::Exists(generator)) GTEST_SKIP() << "systemd's generator for init scripts is absent";
  const std::string out = world_.temp().Path("units");
  for (const char* sub : {"/normal", "/early", "/late"}) fs::create_directories(out + sub);
  Ran gen = RunProgram(world_.temp(), {generator, out + "/normal", out + "/early", out + "/late"});
  ASSERT_EQ(0, gen.status) << gen.output;
  const std::string unit = ko::ReadFile(out + "/late/KelvoOrvisk.service").value_or("");
  for (const char* line : {"\nType=forking\n", "\nPIDFile=/var/run/KelvoOrvisk.pid\n",
                           "\nExecStart=/etc/init.d/KelvoOrvisk start\n",
                           "\nExecStop=/etc/init.d/KelvoOrvisk stop\n",
                           "\nDescription=LSB: Controller reset-time monitor\n"})
    EXPECT_NE(std::string::npos, unit.find(line)) << line << "\nin:\n" << unit;
}

TEST(AutostartEntry, ValidStartingTheInstalledTool) {
  const std::string entry = ks::SourcePayload() + "/KelvoOrviskMessBox.desktop";
  ko::ScopedTempDir dir;
  if (!ks::Exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-utils absent";
  Ran check = RunProgram(dir, {"/usr/bin/desktop-file-validate", entry});
  EXPECT_EQ(0, check.status) << check.output;
  EXPECT_EQ("", check.output);
  const std::string text = ko::ReadFile(entry).value_or("");
  EXPECT_NE(std::string::npos, text.find("\nExec=/usr/sbin/KelvoOrvisk/KelvoOrviskMessBox\n"));
  EXPECT_NE(std::string::npos, text.find("\nType=Application\n"));
}

// ---- The distributable tree ----

const std::string kTree = KO_DIST_TREE;

std::set<std::string> TreeEntries(const std::string& root) {
  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root))
    entries.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  return entries;
}

// ELF class (ELFCLASS32 or ELFCLASS64) and machine of a program, or {0, 0}.
std::pair<int, int> ElfKind(const std::string& path) {
  const std::string head = ko::ReadFile(path).value_or("").substr(0, sizeof(Elf64_Ehdr));
  if (head.size() < sizeof(Elf32_Ehdr) || head.compare(0, 4, ELFMAG) != 0) return {0, 0};
  Elf32_Half machine;
  memcpy(&machine, head.data() + offsetof(Elf32_Ehdr, e_machine), sizeof machine);
  return {static_cast<unsigned char>(head[EI_CLASS]), machine};
}

TEST(DistTree, LayoutTheSetupProgramExpects) {
  ASSERT_TRUE(ks::Exists(kTree)) << "build the default target first";
  const std::set<std::string> expected = {
      "KelvoOrvisk_SETUP", "README.md", "KelvoOrviskMessBox.desktop", "srv/", "srv/KelvoOrvisk",
      "x64/", "x64/KelvoOrvisk", "x64/KelvoOrviskMessBox", "x64/KelvoOrviskCheck",
      "x64/KelvoOrvisk.ini",
      "x86/", "x86/KelvoOrvisk", "x86/KelvoOrviskMessBox", "x86/KelvoOrviskCheck",
      "x86/KelvoOrvisk.ini",
      "man/", "man/KelvoOrvisk.8", "man/KelvoOrviskMessBox.1", "man/KelvoOrvisk_SETUP.8",
      "man/KelvoOrviskCheck.8",
  };
  EXPECT_EQ(expected, TreeEntries(kTree));

  for (const char* program : {"KelvoOrvisk_SETUP", "srv/KelvoOrvisk", "x64/KelvoOrvisk",
                              "x64/KelvoOrviskMessBox", "x64/KelvoOrviskCheck", "x86/KelvoOrvisk",
                              "x86/KelvoOrviskMessBox", "x86/KelvoOrviskCheck"})
    EXPECT_EQ(0755, ks::Mode(kTree + "/" + program)) << program;

  const std::pair<int, int> x64 = {ELFCLASS64, EM_X86_64};
  const std::pair<int, int> x86 = {ELFCLASS32, EM_386};
  EXPECT_EQ(x64, ElfKind(kTree + "/KelvoOrvisk_SETUP"));
  for (const char* name : {"KelvoOrvisk", "KelvoOrviskMessBox", "KelvoOrviskCheck"}) {
    EXPECT_EQ(x64, ElfKind(kTree + "/x64/" + name)) << name;
    EXPECT_EQ(x86, ElfKind(kTree + "/x86/" + name)) << name;
  }

  const std::string ini = ko::ReadFile(ks::SourcePayload() + "/KelvoOrvisk.ini").value_or("?");
  EXPECT_EQ(ini, ko::ReadFile(kTree + "/x64/KelvoOrvisk.ini").value_or(""));
  EXPECT_EQ(ini, ko::ReadFile(kTree + "/x86/KelvoOrvisk.ini").value_or(""));
  // Register appends its keys at the end, so the address section must be the last.
  EXPECT_EQ(ini.rfind("\n["), ini.rfind("\n[IPADDRESS]"));
  EXPECT_EQ('\n', ini.back());
}

TEST(DistTree, ProgramsNeedTheCLibraryAlone) {
#ifdef KO_SANITIZED
  GTEST_SKIP() << "a sanitized build links the sanitizers' run-time libraries";
#endif
  if (!ks::Exists("/usr/bin/readelf")) GTEST_SKIP() << "binutils absent";
  ko::ScopedTempDir dir;
  for (const char* program : {"x64/KelvoOrvisk", "x64/KelvoOrviskMessBox", "x64/KelvoOrviskCheck",
                              "x86/KelvoOrvisk", "x86/KelvoOrviskMessBox", "x86/KelvoOrviskCheck"}) {
    Ran ran = RunProgram(dir, {"/usr/bin/readelf", "-d", kTree + "/" + program});
    ASSERT_EQ(0, ran.status) << ran.output;
    std::istringstream in(ran.output);
    std::string line;
    std::vector<std::string> needed;
    while (std::getline(in, line)) {
      const size_t at = line.find("Shared library: [");
      if (at != std::string::npos) needed.push_back(line.substr(at + 17, line.find(']') - at - 17));
    }
    EXPECT_EQ(std::vector<std::string>{"libc.so.6"}, needed) << program;
  }
}

}  // namespace
