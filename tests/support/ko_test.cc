// Helpers shared by the test binaries; see ko_test.h.
#include "ko_test.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>

// Implements the helpers the test binaries share: temporary directories removed on destruction,
// whole-file reads and writes, polling waits, child processes started in their own process group,
// a Unix datagram syslog receiver, a controller simulator launcher, and a reader and writer for
// the daemon's fixed-width trace log. Spawn hands back a pid that Child then owns, reaps and kills
// together with its process group. SyslogSink shares its received lines and sync counters between
// a background reading thread and its callers under one mutex. CtrlSim is built from Spawn, Child,
// WaitUntil and FileSize.
extern char** environ;

namespace ko {

// The path comes from a build-time macro and is empty when the macro is not defined; CtrlSim
// checks for the empty string and then starts nothing.
std::string DaemonBin() {
#ifdef KO_DAEMON_BIN
  return KO_DAEMON_BIN;
#else
  return "";
#endif
}

std::string CtrlSimBin() {
#ifdef KO_CTRLSIM_BIN
  return KO_CTRLSIM_BIN;
#else
  return "";
#endif
}

std::string FaketimeLib() {
#ifdef KO_FAKETIME_LIB
  return KO_FAKETIME_LIB;
#else
  return "";
#endif
}

// ---- Files ----

ScopedTempDir::ScopedTempDir() {
  // mkdtemp fills in the XXXXXX in place; when it fails, path_ stays empty and the destructor's
  // prefix check skips removal.
  char name[] = "/tmp/ko_test.XXXXXX";
  if (mkdtemp(name) != nullptr) path_ = name;
}

namespace {
// Failures of remove are ignored and 0 is returned, so nftw keeps walking; with FTW_DEPTH the
// contents are visited before their directory, so each directory is already empty when it is
// removed.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}
}  // namespace

// FTW_PHYS keeps nftw from following symbolic links, so a link inside the directory is removed
// itself and its target is never walked; 16 is the limit on descriptors nftw holds open.
ScopedTempDir::~ScopedTempDir() {
  // Only ever what mkdtemp made: never walk a path that might be empty or "/".
  if (path_.rfind("/tmp/ko_test.", 0) == 0)
    nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ScopedTempDir::Path(const std::string& name) const { return path_ + "/" + name; }

// Binary mode returns the bytes unchanged, CR and NUL included; nullopt comes only when the file
// cannot be opened.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The result is the stream state after close, so a failure to open, write or flush all give false;
// trunc replaces any earlier content.
bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return static_cast<bool>(out);
}

// -1 for a path that cannot be stat'ed, so an empty file (0) still counts as existing, which
// CtrlSim relies on for its ready file.
long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Wall-clock seconds with a fraction; TraceStampSeconds also yields UTC epoch seconds, so the two
// can be compared.
double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The steady clock keeps the deadline unaffected by wall-clock changes. The condition is always
// evaluated at least once, even for 0 seconds, and then about every 20 ms, so 0.5 seconds gives
// roughly 25 checks.
bool WaitUntil(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- Processes ----

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_add,
            const std::string& output) {
  if (argv.empty()) return -1;
  // Everything the child needs is built before fork: after it, in a process that may
  // have threads, only async-signal-safe calls are allowed.
  std::vector<std::string> env;
  // An inherited entry is dropped when any env_add entry has the same name, and env_add is then
  // appended, so passing "PATH=/x" replaces PATH instead of adding a second one.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& add : env_add)
      if (add.substr(0, add.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), env_add.begin(), env_add.end());
  std::vector<char*> c_argv, c_env;
  for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const std::string& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);

  // Taken before fork so the child can compare: if the parent died before prctl took effect,
  // getppid differs and the child exits 127 instead of running on unowned.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Its own process group lets Reap's kill(-pid) reach the child's descendants too.
    setpgid(0, 0);
    // A test killed by ctest's time-out runs no destructor: take the child with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives fork and exec, so it is cleared to let the child receive signals
    // such as SIGTERM that the test may have blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    // stdout and stderr share one O_APPEND descriptor; with no output path given, both stay
    // inherited.
    if (!output.empty()) {
      int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
    }
    execve(c_argv[0], c_argv.data(), c_env.data());
    // Reached only when execve fails.
    _exit(127);
  }
  // Also set here, so that a group kill right after Spawn cannot miss the child.
  setpgid(pid, pid);
  return pid;
}

// Gives nullopt both when the deadline passes and when waitpid fails (r is -1, for instance for a
// pid that is not our child), since only r == pid stores a status.
std::optional<int> WaitExit(pid_t pid, double seconds) {
  std::optional<int> result;
  WaitUntil(
      [&] {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) result = status;
        return r != 0;  // ended, or not our child (nothing to wait for)
      },
      seconds);
  return result;
}

bool Kill(pid_t pid, int sig) { return pid > 0 && kill(pid, sig) == 0; }

// Once reaped, the status is kept and later calls return false without calling waitpid on a pid
// that may have been reused.
bool Child::Running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = status;
  return r == 0;
}

std::optional<int> Child::Wait(double seconds) {
  if (pid_ <= 0) return std::nullopt;
  if (!status_) status_ = WaitExit(pid_, seconds);
  return status_;
}

// The group is killed first, then the pid itself; the blocking waitpid collects the child so it
// leaves no zombie. A child that has already exited only has its state cleared.
void Child::Reap() {
  if (pid_ > 0 && Running()) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  status_.reset();
}

Child::~Child() { Reap(); }

// Reap first, so the child this object held is not left running; other's pid becomes -1, so its
// destructor does not kill the child now held here.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Reap();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

// For example, a wait status of 256 gives "exited 1".
std::string DescribeStatus(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exited " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// ---- syslog ----

std::optional<SyslogRecord> ParseSyslog(const std::string& datagram) {
  SyslogRecord rec;
  // The priority is 1 to 3 digits in angle brackets, so '>' must be at index 2, 3 or 4, as in
  // "<13>".
  if (datagram.size() < 3 || datagram[0] != '<') return std::nullopt;
  std::size_t close = datagram.find('>');
  if (close == std::string::npos || close == 1 || close > 4) return std::nullopt;
  for (std::size_t i = 1; i < close; ++i)
    if (!isdigit(static_cast<unsigned char>(datagram[i]))) return std::nullopt;
  rec.priority = atoi(datagram.substr(1, close - 1).c_str());
  std::size_t pos = close + 1;
  // The time stamp "Mmm dd hh:mm:ss " of glibc's syslog.
  if (datagram.size() >= pos + 16 && datagram[pos + 3] == ' ' && datagram[pos + 9] == ':' &&
      datagram[pos + 12] == ':' && datagram[pos + 15] == ' ')
    pos += 16;
  // The tag runs to the first ": " after the stamp: "<13>Jan  5 10:00:00 ko[42]: hi" gives
  // priority 13, ident "ko", pid 42 and message "hi"; without brackets pid keeps its default.
  std::size_t colon = datagram.find(": ", pos);
  if (colon == std::string::npos) return std::nullopt;
  std::string tag = datagram.substr(pos, colon - pos);
  rec.message = datagram.substr(colon + 2);
  std::size_t bracket = tag.find('[');
  if (bracket != std::string::npos && tag.back() == ']') {
    rec.pid = atoi(tag.substr(bracket + 1, tag.size() - bracket - 2).c_str());
    tag.resize(bracket);
  }
  rec.ident = tag;
  return rec;
}

// The path must fit sun_path with a trailing NUL from the memset. unlink clears a leftover socket
// file so bind does not fail, and chmod 0666 lets processes of other users send. fd_ is assigned
// only after every step succeeds.
SyslogSink::SyslogSink(const std::string& path) : path_(path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, path.c_str(), path.size());
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0666) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    close(fd);
    return;
  }
  // Connected to the same address, so sync markers join the very queue the logging processes write
  // into.
  sync_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sync_fd_ < 0 ||
      connect(sync_fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    return;
  }
  fd_ = fd;
  // Started last because Run reads fd_ and stop_pipe_.
  thread_ = std::thread([this] { Run(); });
}

namespace {
// Marks our own datagrams; no syslog datagram begins with a NUL.
const char kSyncMarker[] = "\0ko-sync ";
// sizeof counts the implicit terminating NUL, so subtracting 1 gives the length including the
// leading NUL; lengths are passed explicitly because that leading NUL would end a C string.
constexpr std::size_t kSyncMarkerLen = sizeof kSyncMarker - 1;
}  // namespace

void SyslogSink::Sync() const {
  if (fd_ < 0) return;
  unsigned long n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = ++sync_sent_;
  }
  // The socket queues datagrams in the order they are sent, whoever sends them: once
  // the marker is read, so is all that was sent before it. Sent without the lock,
  // which the reading thread needs to make room in the queue.
  const std::string marker = std::string(kSyncMarker, kSyncMarkerLen) + std::to_string(n);
  if (send(sync_fd_, marker.data(), marker.size(), 0) < 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits at most 5 seconds and then returns anyway, so a later Lines may lack some datagrams.
  synced_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sync_seen_ >= n; });
}

// The byte on the stop pipe wakes poll; Run drains any queued datagrams before returning, and join
// comes before the closes so the thread never polls a closed descriptor.
SyslogSink::~SyslogSink() {
  if (fd_ < 0) return;
  (void)!write(stop_pipe_[1], "x", 1);
  thread_.join();
  close(fd_);
  close(sync_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  unlink(path_.c_str());
}

// Reads continuously: a sender blocks once a few unread datagrams are queued.
void SyslogSink::Run() {
  std::vector<char> buf(65536);
  for (;;) {
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // EINTR is retried; any other poll error ends the thread, after which each Sync waits out its
    // 5 seconds.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) {
        std::string line(buf.data(), static_cast<std::size_t>(n));
        std::lock_guard<std::mutex> lock(mutex_);
        if (line.compare(0, kSyncMarkerLen, kSyncMarker, kSyncMarkerLen) == 0) {
          // max keeps sync_seen_ from moving backwards.
          sync_seen_ = std::max(sync_seen_, std::stoul(line.substr(kSyncMarkerLen)));
          synced_cv_.notify_all();
        } else {
          lines_.push_back(std::move(line));
        }
      }
      continue;  // drain what came before the stop request
    }
    if (fds[1].revents) return;
  }
}

// Sync first, so every datagram sent before this call is in the copy.
std::vector<std::string> SyslogSink::Lines() const {
  Sync();
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<SyslogRecord> SyslogSink::Records() const {
  std::vector<SyslogRecord> out;
  for (const std::string& line : Lines())
    if (auto rec = ParseSyslog(line)) out.push_back(*rec);
  return out;
}

std::vector<std::string> SyslogSink::Messages() const {
  std::vector<std::string> out;
  for (const SyslogRecord& rec : Records()) out.push_back(rec.message);
  return out;
}

bool SyslogSink::WaitFor(const std::string& substring, double seconds) const {
  return WaitUntil(
      [&] {
        for (const std::string& line : Lines())
          if (line.find(substring) != std::string::npos) return true;
        return false;
      },
      seconds);
}

// Counts every received line, including ones ParseSyslog would reject.
bool SyslogSink::WaitForCount(std::size_t count, double seconds) const {
  return WaitUntil([&] { return Lines().size() >= count; }, seconds);
}

// ---- The controller simulator ----

namespace {
int sim_counter = 0;
}

CtrlSim::CtrlSim(const ScopedTempDir& dir, const std::vector<std::string>& args,
                 double ready_seconds) {
  // The counter gives each simulator in a process its own files in the same directory:
  // ctrlsim1.log, ctrlsim2.log and so on.
  const std::string base = dir.Path("ctrlsim" + std::to_string(++sim_counter));
  log_path_ = base + ".log";
  ready_path_ = base + ".ready";
  output_path_ = base + ".out";
  if (CtrlSimBin().empty()) return;
  std::vector<std::string> argv = {CtrlSimBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--log", log_path_, "--ready", ready_path_});
  child_ = Child(Spawn(argv, {}, output_path_));
  // Ready means the ready file exists (even empty) while the child still runs; the wait ends early
  // if the child exits, and both conditions are checked again afterwards.
  ready_ = WaitUntil(
      [&] { return FileSize(ready_path_) >= 0 || !child_.Running(); }, ready_seconds) &&
           child_.Running() && FileSize(ready_path_) >= 0;
  ready_at_ = Now();
  if (!ready_) {
    auto out = ReadFile(output_path_);
    fprintf(stderr, "ctrlsim did not get ready (%s): %s\n",
            DescribeStatus(child_.Wait(0)).c_str(), out ? out->c_str() : "");
  }
}

CtrlSim::~CtrlSim() { Stop(); }

// SIGTERM first and SIGKILL only if no exit follows within seconds, so the whole call may take up
// to about twice seconds.
std::optional<int> CtrlSim::Stop(double seconds) {
  if (child_.Signal(SIGTERM)) {
    if (!child_.Wait(seconds)) child_.Signal(SIGKILL);
  }
  return child_.Wait(seconds);
}

std::string CtrlSim::Log() const { return ReadFile(log_path_).value_or(""); }

// ---- The daemon's trace log ----

bool TraceSlotFree(const std::string& slot) {
  for (char c : slot) {
    if (c == '\0') return true;
    if (c != ' ') return false;
  }
  return true;
}

namespace {
std::string RightTrimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
}  // namespace

std::vector<TraceRecord> ParseTraceLog(const std::string& image) {
  std::vector<TraceRecord> out;
  // Only whole slots are read and a trailing partial slot is ignored; each record keeps its slot
  // index, so free slots show up as gaps.
  for (std::size_t slot = 0; (slot + 1) * kTraceRecordSize <= image.size(); ++slot) {
    std::string raw = image.substr(slot * kTraceRecordSize, kTraceRecordSize);
    if (TraceSlotFree(raw)) continue;
    TraceRecord rec;
    rec.slot = slot;
    // Fixed columns: stamp 0 to 22, level 24 to 34, text 35 to 253, then CR LF at 254 and 255, as
    // MakeTraceRecord writes them.
    rec.stamp = raw.substr(0, 23);
    rec.level = RightTrimmed(raw.substr(24, 11));
    rec.text = RightTrimmed(raw.substr(35, 219));
    rec.raw = std::move(raw);
    out.push_back(std::move(rec));
  }
  return out;
}

std::vector<TraceRecord> ReadTraceLog(const std::string& path) {
  auto image = ReadFile(path);
  return image ? ParseTraceLog(*image) : std::vector<TraceRecord>{};
}

std::string MakeTraceRecord(const std::string& stamp, const std::string& level,
                            const std::string& text) {
  // Fields longer than their column are cut, shorter ones padded with spaces.
  std::string rec(kTraceRecordSize, ' ');
  rec.replace(0, std::min<std::size_t>(stamp.size(), 23), stamp.substr(0, 23));
  rec.replace(24, std::min<std::size_t>(level.size(), 11), level.substr(0, 11));
  rec.replace(35, std::min<std::size_t>(text.size(), 219), text.substr(0, 219));
  rec[254] = '\r';
  rec[255] = '\n';
  return rec;
}

std::optional<double> TraceStampSeconds(const std::string& stamp) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  int ms = 0;
  int n = 0;
  // %n counts the characters consumed and is not included in the 7; requiring 23 accepts only a
  // stamp of exactly the "YYYY/MM/DD hh:mm:ss.mmm" length.
  if (sscanf(stamp.c_str(), "%4d/%2d/%2d %2d:%2d:%2d.%3d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
             &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &n) != 7 ||
      n != 23)
    return std::nullopt;
  // tm counts years from 1900 and months from 0; timegm then reads the fields as UTC.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) + ms / 1000.0;
}

}  // namespace ko
