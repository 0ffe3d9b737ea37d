#include "setup_world.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace ks {

std::string SourcePayload() { return KO_SOURCE_DIR "/payload"; }
std::string DriverBin() { return KO_SETUP_DRIVER_BIN; }
std::string FakeProgramBin() { return KO_FAKE_PROGRAM_BIN; }

// True only when a status was collected before the deadline and the process exited normally with
// code 0; a kill by signal or a timeout gives false.
bool DriveResult::ExitedZero() const {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Uses lstat, so a symlink reports its own bits rather than its target's; keeps the setuid, setgid
// and sticky bits, e.g. 0755 for a copied executable, and -1 when the path is absent.
int Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

namespace {

// Sets 0755 whatever the source's mode was, so the copy can always be executed; false if either
// the copy or the chmod fails.
bool CopyExecutable(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  fs::permissions(to, fs::perms(0755), ec);
  return !ec;
}

// The zeroed buffer keeps one byte spare, so links up to 255 bytes are read; any error gives an
// empty string, which callers treat as unknown.
std::string Readlink(const std::string& path) {
  char buf[256] = {0};
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, n) : std::string();
}

// Only backslash followed by n becomes a newline; other backslashes, including a trailing lone
// one, are kept as they are.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A line "box\tInformation\tDone\\n" gives icon "Information" and text "Done" plus a newline;
// lines that do not start with "box\t", or have no second tab, are ignored.
std::vector<Box> ParseBoxes(const std::string& record) {
  std::vector<Box> boxes;
  std::istringstream in(record);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("box\t", 0) != 0) continue;
    const size_t tab = line.find('\t', 4);
    if (tab == std::string::npos) continue;
    boxes.push_back({line.substr(4, tab - 4), Unescape(line.substr(tab + 1))});
  }
  return boxes;
}

}  // namespace

// The constructor stops at the first failure with error_ set, so callers must check error() before
// using the World.
World::World() {
  if (temp_.path().empty()) {
    Fail("no temporary directory");
    return;
  }
  bin_ = temp_.Path("bin");
  payload_ = temp_.Path("payload");
  std::error_code ec;
  fs::create_directories(bin_, ec);
  fs::create_directories(temp_.Path("xdg"), ec);
  fs::permissions(temp_.Path("xdg"), fs::perms(0700), ec);
  if (!CopyExecutable(KO_SOURCE_DIR "/tests/setup/chkconfig", bin_ + "/chkconfig")) {
    Fail("cannot copy the chkconfig stand-in");
    return;
  }
  MountPrivate();
}

World::~World() {
  // Processes are killed first so that none of them keeps the mounts busy; the mounts are then
  // detached in the reverse of the order they were made in.
  StopEverything();
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

// Keeps only the first message, and appends strerror only when errno is nonzero. Callers therefore
// clear errno for failures that have no system error. Returns false so that "return ok ||
// Fail(...)" yields false.
bool World::Fail(const std::string& what) {
  if (error_.empty()) error_ = what + (errno != 0 ? std::string(": ") + strerror(errno) : "");
  return false;
}

// /usr/sbin and /etc keep the host's content (service, the shell's tools, passwd) with
// every change going to an upper layer in our temporary directory; /root and /run
// start empty. Only existing directories are mounted over.
bool World::MountPrivate() {
  // The mounts below are harmless only where the test has a mount namespace of its own.
  if (!ko::InPrivateNamespaces()) {
    errno = 0;
    return Fail("not in private namespaces: refusing to mount over system directories");
  }
  for (const char* dir : {"/usr/sbin", "/etc"}) {
    // "/etc" gives etc-upper and etc-work; "/usr/sbin" gives sbin-upper and sbin-work.
    const std::string tag = std::string(dir) == "/etc" ? "etc" : "sbin";
    const std::string upper = temp_.Path(tag + "-upper");
    const std::string work = temp_.Path(tag + "-work");
    // The results are ignored; a real problem shows up when the mount fails.
    mkdir(upper.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    const std::string options =
        std::string("lowerdir=") + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("ko-setup", dir, "overlay", 0, options.c_str()) != 0)
      return Fail(std::string("mount overlay on ") + dir);
    // Only successful mounts are recorded, so the destructor undoes exactly these.
    mounts_.push_back(dir);
  }
  for (const char* dir : {"/root", "/run"}) {
    if (mount("ko-setup", dir, "tmpfs", 0, "mode=755") != 0)
      return Fail(std::string("mount tmpfs on ") + dir);
    mounts_.push_back(dir);
  }
  if (mkdir(kStandinDir, 0755) != 0) return Fail("mkdir /run/ko-standins");
  return true;
}

// Every process in this test's mount namespace but the test itself and the namespace's
// init was started by the test: the daemon that the init script detached, the tools,
// the stand-ins.
void World::StopEverything() {
  // Two processes share a mount namespace when their ns/mnt links read the same.
  const std::string own_ns = Readlink("/proc/self/ns/mnt");
  if (own_ns.empty()) return;
  // Processes can start while /proc is being scanned, so the scan repeats until a round kills
  // nothing, at most three rounds spaced 50 ms apart.
  for (int round = 0; round < 3; ++round) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    bool any = false;
    while (dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long pid = strtol(entry->d_name, &end, 10);
      // Skips entries that are not numbers, the namespace's init (pid 1) and this process.
      if (*end != '\0' || pid <= 1 || pid == getpid()) continue;
      if (Readlink("/proc/" + std::string(entry->d_name) + "/ns/mnt") != own_ns) continue;
      if (kill(static_cast<pid_t>(pid), SIGKILL) == 0) any = true;
    }
    closedir(proc);
    // Reaps, without blocking, any of our own children that have already died.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!any) break;
    usleep(50 * 1000);
  }
}

// Result is false if any step failed; once ok is false, the copies joined to it by && are skipped.
bool World::MakeStandinPayload() {
  std::error_code ec;
  fs::create_directories(payload_ + "/srv", ec);
  if (ec) return Fail("mkdir payload");
  bool ok = CopyExecutable(DriverBin(), PayloadPath("KelvoOrvisk_SETUP")) &&
            CopyExecutable(SourcePayload() + "/srv/KelvoOrvisk", PayloadPath("srv/KelvoOrvisk"));
  fs::copy_file(SourcePayload() + "/KelvoOrviskMessBox.desktop",
                PayloadPath("KelvoOrviskMessBox.desktop"), ec);
  ok = ok && !ec;
  for (const char* platform : {"x86", "x64"}) {
    const std::string dir = PayloadPath(platform);
    fs::create_directories(dir, ec);
    ok = ok && CopyExecutable(FakeProgramBin(), dir + "/KelvoOrvisk") &&
         CopyExecutable(FakeProgramBin(), dir + "/KelvoOrviskMessBox");
    fs::copy_file(SourcePayload() + "/KelvoOrvisk.ini", dir + "/KelvoOrvisk.ini", ec);
    ok = ok && !ec && ko::WriteFile(dir + "/PLATFORM.txt", std::string(platform) + "\n");
  }
  return ok || Fail("cannot lay out the payload");
}

bool World::CopyDistTree(const std::string& dist_dir) {
  std::error_code ec;
  // copy_symlinks keeps the tree's links as links instead of copying their targets.
  fs::copy(dist_dir, payload_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  return !ec || Fail("cannot copy " + dist_dir);
}

bool World::MakeDistPayload(const std::string& dist_dir) {
  if (!CopyDistTree(dist_dir)) return false;
  // Overwrites whatever the dist tree holds under the driver's name.
  return CopyExecutable(DriverBin(), PayloadPath("KelvoOrvisk_SETUP")) ||
         Fail("cannot put the driver in the payload");
}

bool World::UseUname(const std::string& platform, const std::string& machine) {
  const std::string script =
      "#!/bin/sh\n"
      "# Answers as the platform under test does.\n"
      "case \"$1\" in\n"
      "-m) echo '" + (machine.empty() ? platform : machine) + "' ;;\n"
      "*) echo '" + platform + "' ;;\n"
      "esac\n";
  // bin_ comes first on PATH in Run, so this shadows the host's uname: UseUname("Linux", "")
  // prints Linux both for -m and for any other argument.
  return ko::WriteFile(bin_ + "/uname", script) && chmod((bin_ + "/uname").c_str(), 0755) == 0;
}

bool World::SetSwitch(const std::string& name) {
  return ko::WriteFile(std::string(kStandinDir) + "/" + name, "");
}

bool World::SetChkconfigSwitch(const std::string& name) {
  return ko::WriteFile(bin_ + "/chkconfig." + name, "");
}

bool World::RemoveChkconfig() {
  // Once it is gone, lookups of chkconfig fall through to the rest of PATH.
  return unlink((bin_ + "/chkconfig").c_str()) == 0 || Fail("cannot remove chkconfig");
}

bool World::UseSystemd() {
  // Only ever inside the private /run.
  if (std::find(mounts_.begin(), mounts_.end(), "/run") == mounts_.end()) {
    errno = 0;
    return Fail("no private /run");
  }
  std::error_code ec;
  // This directory is the usual sign that systemd is the running init.
  fs::create_directories("/run/systemd/system", ec);
  if (ec) return Fail("mkdir /run/systemd/system");
  return CopyExecutable(KO_SOURCE_DIR "/tests/setup/systemctl", bin_ + "/systemctl") ||
         Fail("cannot copy the systemctl stand-in");
}

std::string World::SystemctlCalls() const {
  return ko::ReadFile(bin_ + "/systemctl.log").value_or("");
}

bool World::SystemdKnowsUnit() const {
  const std::string known = ko::ReadFile(bin_ + "/systemctl.known").value_or("");
  // The leading newline lets the first line match; only a whole line "KelvoOrvisk" counts.
  return ("\n" + known).find("\nKelvoOrvisk\n") != std::string::npos;
}

std::vector<std::string> World::StandinLog(const std::string& role) const {
  std::vector<std::string> lines;
  std::istringstream in(ko::ReadFile(std::string(kStandinDir) + "/" + role + ".log").value_or(""));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

int World::CountInLog(const std::string& role, const std::string& verb) const {
  int count = 0;
  // Verb "start" matches "start x" but not "started".
  for (const std::string& line : StandinLog(role)) count += line.rfind(verb + " ", 0) == 0;
  return count;
}

bool World::Registered() const {
  const std::string state = ko::ReadFile(bin_ + "/chkconfig.state").value_or("");
  return state.find("KelvoOrvisk\n") != std::string::npos;
}

std::string World::ChkconfigCalls() const {
  return ko::ReadFile(bin_ + "/chkconfig.log").value_or("");
}

DriveResult World::DriveAt(const std::string& program, const std::vector<std::string>& steps,
                           const std::vector<std::string>& args) {
  return Run(program, steps, 90, false, {}, args);
}

DriveResult World::Drive(const std::vector<std::string>& steps, double seconds, bool real_time,
                         const std::vector<std::string>& env_add,
                         const std::vector<std::string>& args) {
  return Run(PayloadPath("KelvoOrvisk_SETUP"), steps, seconds, real_time, env_add, args);
}

DriveResult World::Run(const std::string& program, const std::vector<std::string>& steps,
                       double seconds, bool real_time, const std::vector<std::string>& env_add,
                       const std::vector<std::string>& args) {
  // Shared by all Worlds in the process, so each run gets its own record and output files.
  static int serial = 0;
  ++serial;
  const std::string record = temp_.Path("record-" + std::to_string(serial) + ".txt");
  const std::string output = temp_.Path("output-" + std::to_string(serial) + ".txt");
  std::string joined;
  for (const std::string& step : steps) joined += step + "\n";

  std::vector<std::string> env = {
      "QT_QPA_PLATFORM=offscreen",
      "PATH=" + bin_ + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin"),
      "XDG_RUNTIME_DIR=" + temp_.Path("xdg"),
      "HOME=/root",
      "KO_DRIVE_STEPS=" + joined,
      "KO_DRIVE_RECORD=" + record,
  };
  // Without a faketime library, the run falls back to real time.
  if (!real_time && !ko::FaketimeLib().empty()) {
    env.push_back("LD_PRELOAD=" + ko::FaketimeLib());
    env.push_back("FAKETIME=+0 x200");
    // Qt's timers keep real time; sleep() and the wall clock run 200 times faster:
    // the 1000-second wait lasts 5 real seconds, ample for a stand-in tool on a
    // loaded machine.
    env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
  }
  // The caller's variables replace ours of the same name.
  for (const std::string& add : env_add) {
    // The name keeps its '=', so "DISPLAY=:1" replaces DISPLAY but not a variable such as
    // DISPLAYX.
    const std::string name = add.substr(0, add.find('=') + 1);
    for (std::string& have : env) {
      if (have.compare(0, name.size(), name) == 0) have.clear();
    }
    env.push_back(add);
  }
  // Drops the entries cleared above.
  env.erase(std::remove(env.begin(), env.end(), std::string()), env.end());

  DriveResult result;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = ko::Spawn(argv, env, output);
  // When the spawn fails, status stays empty and ExitedZero is false; the files are still read.
  if (pid > 0) {
    result.status = ko::WaitExit(pid, seconds);
    if (!result.status) {
      // On timeout the process is killed and reaped, waiting up to 5 more seconds.
      kill(pid, SIGKILL);
      ko::WaitExit(pid, 5);
    }
  }
  result.record = ko::ReadFile(record).value_or("");
  result.output = ko::ReadFile(output).value_or("");
  result.boxes = ParseBoxes(result.record);
  return result;
}

bool World::Install(const std::string& addr_a, const std::string& addr_b) {
  DriveResult run = Drive({"click KelvoOrvisk_SETUP.InstallButton",
                           "type InputData.IPA_Edit " + addr_a,
                           "type InputData.IPB_Edit " + addr_b,
                           "click InputData.TourokuButton",
                           "click InputData.InstButton"});
  // Success means exit 0 and exactly one message box, with the Information icon.
  return run.ExitedZero() && run.boxes.size() == 1 && run.boxes[0].icon == "Information";
}

int World::RunService(const std::string& action) const {
  const pid_t pid = ko::Spawn({"/usr/sbin/service", "KelvoOrvisk", action}, {},
                              temp_.Path("service-output.txt"));
  std::optional<int> status = ko::WaitExit(pid, 90);
  // A timeout or a death by signal both give -1; otherwise the service script's exit code.
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

int World::ServiceStatus() const { return RunService("status"); }

pid_t World::ToolPid() const {
  const std::string text =
      ko::ReadFile(std::string(kInstallDir) + "/ProcessID.txt").value_or("");
  char* end = nullptr;
  const long pid = strtol(text.c_str(), &end, 10);
  // The file must hold only digits: "123\n" gives -1 because end stops at the newline.
  return text.empty() || *end != '\0' || pid <= 0 ? -1 : static_cast<pid_t>(pid);
}

bool World::Alive(pid_t pid) {
  // A pid with no /proc entry reads as empty and so also counts as not alive.
  if (pid <= 0) return false;
  // A zombie counts as ended: it has no command line any more.
  return !ko::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("").empty();
}

}  // namespace ks
