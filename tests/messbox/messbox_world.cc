// The surroundings of the message box tool in one test; see messbox_world.h.
#include "messbox_world.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace mb {

// The path is fixed when the test is built, by the KO_MESSBOX_BIN macro.
std::string ToolBin() { return KO_MESSBOX_BIN; }

namespace {

// Records the arguments of each call, NUL-separated, in a file of its own (written
// aside and renamed, so that a reader never sees half of it), then waits as long as the
// delay file says, as a user reading the box would, and marks the call closed.
const char kZenityScript[] = R"(#!/bin/sh
rec='@CALLS@'
name="$rec/$(date +%s%N).$$"
printf '%s\0' "$@" > "$name.tmp" && mv "$name.tmp" "$name.call"
delay=$(cat '@DELAY@' 2>/dev/null)
[ -n "$delay" ] && sleep "$delay"
: > "$name.closed" 2>/dev/null
exit 0
)";

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that itself contains `from` is
  // not replaced again and the loop ends.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Worked example: serial 1234 gives ms 234 and sec 60003 + 1 = 60004, so the stamp reads
// 16:40:04.234.
std::string Stamp(long serial) {
  // 2027/01/11 16:40:03.000 onwards, one millisecond apart.
  long ms = serial % 1000;
  long sec = 16 * 3600 + 40 * 60 + 3 + serial / 1000;
  char buf[32];
  snprintf(buf, sizeof buf, "2027/01/11 %02ld:%02ld:%02ld.%03ld", sec / 3600 % 24,
           sec / 60 % 60, sec % 60, ms);
  return buf;
}

std::string ArgValue(const std::vector<std::string>& args, const std::string& prefix) {
  for (const std::string& a : args)
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  return "<none>";
}

}  // namespace

const std::string& LogBuilder::Add(const std::string& level, const std::string& text) {
  // serial_ grows with every record, so no two records of one builder share a stamp.
  records_.push_back(ko::MakeTraceRecord(Stamp(serial_++), level, text));
  return records_.back();
}

std::string LogBuilder::Image() const {
  std::string image;
  // Only the newest kTraceSlots records are kept: with three records more than there are slots,
  // copying starts at index 3.
  size_t first = records_.size() > ko::kTraceSlots ? records_.size() - ko::kTraceSlots : 0;
  for (size_t i = first; i < records_.size(); ++i) image += records_[i];
  // Pads with spaces up to kTraceFileSize; a longer image would be cut to that size.
  image.resize(ko::kTraceFileSize, ' ');
  return image;
}

std::string ResetMessage(const std::string& addr, int days) {
  return addr + " Reset Time " + std::to_string(days) +
         "days 03hour 20minute 10second. 2013/01/20 13:20:10 Reset.";
}

std::string BoxCall::kind() const {
  // Whichever of --error and --info comes first in the arguments decides.
  for (const std::string& a : args) {
    if (a == "--error") return "error";
    if (a == "--info") return "info";
  }
  return "<none>";
}

std::string BoxCall::text() const { return ArgValue(args, "--text="); }
std::string BoxCall::title() const { return ArgValue(args, "--title="); }

// Every failed step sets error_ and returns at once, so the steps after it are not done and
// error() tells which step failed.
World::World(bool mount_log_dir) {
  namespace fs = std::filesystem;
  if (temp_.path().empty()) {
    error_ = "no temporary directory";
    return;
  }
  tool_dir_ = temp_.Path("KelvoOrvisk");
  bin_dir_ = temp_.Path("bin");
  calls_dir_ = bin_dir_ + "/calls";
  std::error_code ec;
  fs::create_directories(tool_dir_, ec);
  fs::create_directories(calls_dir_, ec);
  // ec is reused: copy_file sets it again, so a directory that could not be made shows up as a
  // failed copy.
  fs::copy_file(ToolBin(), Tool(), ec);
  if (ec) {
    error_ = "cannot copy the tool: " + ec.message();
    return;
  }
  // The paths go inside the script's single quotes, so a path with a quote in it would break the
  // script.
  std::string script = Replace(kZenityScript, "@CALLS@", calls_dir_);
  script = Replace(script, "@DELAY@", bin_dir_ + "/box_delay");
  if (!AddProgram("zenity", script)) {
    error_ = "cannot write the zenity stand-in";
    return;
  }
  const char* path = getenv("PATH");
  path_ = bin_dir_ + ":" + (path != nullptr ? path : "/usr/bin:/bin");

  if (!mount_log_dir) return;
  if (!ko::InPrivateNamespaces()) {
    error_ = "not in a private mount namespace: refusing to mount over /usr/sbin";
    return;
  }
  // mounted_ is set only after a mount that succeeded, so the destructor unmounts only what this
  // object mounted.
  if (mount("ko-usr-sbin", "/usr/sbin", "tmpfs", MS_NOSUID, "mode=755,size=16m") != 0) {
    error_ = "cannot mount a tmpfs over /usr/sbin";
    return;
  }
  mounted_ = true;
  // A failed mkdir leaves mounted_ set, so the tmpfs is still removed.
  if (mkdir(kLogDir, 0755) != 0) error_ = "cannot make the log directory";
}

World::~World() {
  // MNT_DETACH lets the unmount succeed even while a tool still has files open there.
  if (mounted_) umount2("/usr/sbin", MNT_DETACH);
}

bool World::WriteIni(const std::string& pop_flg,
                     const std::vector<std::string>& addresses) const {
  std::string ini = "# settings of the test\n[POOL]\nPOOL_WAIT=1\n[NOTIFY]\nPOP_FLG=" + pop_flg +
                    "\nLIMIT_DAYS=30\n[IPADDRESS]\n";
  for (size_t i = 0; i < addresses.size(); ++i) {
    // Beyond the third address every line is named IPADD_C.
    const char* name = i == 0 ? "IPADD_A" : i == 1 ? "IPADD_B" : "IPADD_C";
    ini += std::string(name) + "=" + addresses[i] + "\n";
  }
  return ko::WriteFile(File("KelvoOrvisk.ini"), ini);
}

bool World::WriteLog(const LogBuilder& log) const {
  // Written aside and renamed, so that a running tool never reads half a file.
  const std::string aside = std::string(kLogPath) + ".new";
  // The rename only happens when the whole image was written.
  return ko::WriteFile(aside, log.Image()) && rename(aside.c_str(), kLogPath) == 0;
}

bool World::SetBoxDelay(double seconds) const {
  // std::to_string writes six decimals, such as "1.500000" for 1.5, which the script hands to
  // sleep as it stands.
  return ko::WriteFile(bin_dir_ + "/box_delay", std::to_string(seconds));
}

bool World::AddProgram(const std::string& name, const std::string& script) const {
  const std::string path = bin_dir_ + "/" + name;
  return ko::WriteFile(path, script) && chmod(path.c_str(), 0755) == 0;
}

std::vector<BoxCall> World::Calls() const {
  std::vector<std::string> names;
  if (DIR* dir = opendir(calls_dir_.c_str())) {
    while (struct dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      // Only finished calls count: the .tmp and .closed files and a bare ".call" are skipped.
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".call") == 0)
        names.push_back(name.substr(0, name.size() - 5));
    }
    closedir(dir);
  }
  // Each name starts with the script's nanosecond time, so sorting the names orders the calls by
  // when they were recorded.
  std::sort(names.begin(), names.end());
  std::vector<BoxCall> calls;
  for (const std::string& name : names) {
    BoxCall call;
    const std::string raw = ko::ReadFile(calls_dir_ + "/" + name + ".call").value_or("");
    size_t start = 0;
    // Each argument ends in a NUL from printf, so any bytes after the last NUL are dropped; an
    // unreadable file yields no arguments.
    for (size_t end = raw.find('\0'); end != std::string::npos; end = raw.find('\0', start)) {
      call.args.push_back(raw.substr(start, end - start));
      start = end + 1;
    }
    // Whether the call is closed is read now; a call still waiting may close right after.
    call.closed = access((calls_dir_ + "/" + name + ".closed").c_str(), F_OK) == 0;
    calls.push_back(call);
  }
  return calls;
}

bool World::WaitCalls(std::size_t count, double seconds) const {
  // Calls() reads the directory again on every poll.
  return ko::WaitUntil([&] { return Calls().size() >= count; }, seconds);
}

ko::Child World::StartTool(const std::vector<std::string>& args,
                           const std::vector<std::string>& env_add) const {
  return StartToolAt(Tool(), args, env_add);
}

ko::Child World::StartToolAt(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env_add) const {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = Env();
  env.insert(env.end(), env_add.begin(), env_add.end());
  // Both start functions write to the same tool.out, which Output() reads.
  return ko::Child(ko::Spawn(argv, env, temp_.Path("tool.out")));
}

std::string World::Output() const { return ko::ReadFile(temp_.Path("tool.out")).value_or(""); }

}  // namespace mb
