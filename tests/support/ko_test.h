// Helpers shared by the test binaries: temporary directories, files, child processes,
// a syslog sink at the private /dev/log, the controller simulator and the trace-log
// reader. Every test binary runs in its own network and mount namespaces (ns_main.cc).
#ifndef KO_TESTS_SUPPORT_KO_TEST_H
#define KO_TESTS_SUPPORT_KO_TEST_H

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ko {

// Moves the caller into new network, mount and PID namespaces: only loopback (up), a
// private mount table with a fresh /dev (null, zero, full, random, urandom, tty, shm and
// an empty place for /dev/log) and a /proc of its own. The calling process stays behind,
// waits, and exits with the status of its child, which returns here as the first
// process of the new PID namespace; when it ends, everything it started ends too.
// Returns false (in the caller, nothing isolated) when a step fails.
bool EnterPrivateNamespaces();
// True once EnterPrivateNamespaces has succeeded in this process: the condition for
// mounting over any system directory.
bool InPrivateNamespaces();

// Paths of the programs under test, fixed at configure time; empty when the program
// is not part of the build.
std::string DaemonBin();
std::string CtrlSimBin();
std::string FaketimeLib();

// A fresh directory under /tmp, removed with everything in it by the destructor.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Path(const std::string& name) const;

 private:
  std::string path_;
};

std::optional<std::string> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content);
// Size of the file in bytes, or -1 when it cannot be examined.
long long FileSize(const std::string& path);

// Polls the condition every 20 ms until it holds or the time is up; returns whether
// it held.
bool WaitUntil(const std::function<bool()>& condition, double seconds);

// Seconds since the epoch, with the fraction.
double Now();

// ---- Processes ----

// Starts argv[0] (a path, not searched) with argv, the caller's environment plus
// env_add ("NAME=value", replacing a variable of the same name), stdin from /dev/null
// and, when output is not empty, stdout and stderr appended to that file. The child
// leads a process group of its own and is killed when the calling thread ends (so
// only call it from the test's main thread). Returns the pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_add = {},
            const std::string& output = "");

// Waits for the child to end and returns its wait status, or nothing when it is still
// running after the given time.
std::optional<int> WaitExit(pid_t pid, double seconds);

// kill(2) of one process.
bool Kill(pid_t pid, int sig);

// Owns a started child: the destructor kills its whole process group with SIGKILL and
// reaps it, so that nothing a failed test started is left running.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env_add = {},
        const std::string& output = "")
      : pid_(Spawn(argv, env_add, output)) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // True until the child has been seen to end.
  bool Running();
  bool Signal(int sig) { return Running() && Kill(pid_, sig); }
  // The wait status, or nothing when it is still running after the given time.
  std::optional<int> Wait(double seconds);

 private:
  void Reap();

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "exited 1", "killed by signal 9", ... for messages of failed checks.
std::string DescribeStatus(std::optional<int> status);

// ---- syslog ----

// One syslog datagram as glibc writes it: "<14>Mar  5 10:00:00 Ident[pid]: text".
struct SyslogRecord {
  int priority = -1;  // facility | severity; LOG_USER | LOG_INFO is 14
  std::string ident;
  int pid = -1;  // -1 when the record carries no pid
  std::string message;
};
std::optional<SyslogRecord> ParseSyslog(const std::string& datagram);

// Receives what programs send to syslog: binds a datagram socket at the path (the
// private /dev/log by default) and collects every datagram on a thread of its own.
// Every query first waits until all that was sent before it has been taken in, so a
// check made after a program has ended sees everything the program sent.
class SyslogSink {
 public:
  explicit SyslogSink(const std::string& path = "/dev/log");
  ~SyslogSink();
  SyslogSink(const SyslogSink&) = delete;
  SyslogSink& operator=(const SyslogSink&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The raw datagrams received so far, in order.
  std::vector<std::string> Lines() const;
  // The datagrams that parse as syslog records.
  std::vector<SyslogRecord> Records() const;
  // Messages (the text after "ident[pid]: ") of all records.
  std::vector<std::string> Messages() const;
  bool WaitFor(const std::string& substring, double seconds) const;
  // Waits until at least count datagrams have arrived.
  bool WaitForCount(std::size_t count, double seconds) const;

 private:
  void Run();
  // Sends a marker through the socket and waits until the thread has read it.
  void Sync() const;

  std::string path_;
  int fd_ = -1;
  int sync_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable synced_cv_;
  mutable unsigned long sync_sent_ = 0;
  unsigned long sync_seen_ = 0;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// ---- The controller simulator ----

// Starts the simulator with the given arguments plus --log and --ready files in dir,
// and waits until it reports that it listens. The destructor stops it with SIGTERM
// (SIGKILL if it does not end).
class CtrlSim {
 public:
  CtrlSim(const ScopedTempDir& dir, const std::vector<std::string>& args,
          double ready_seconds = 10);
  ~CtrlSim();
  CtrlSim(const CtrlSim&) = delete;
  CtrlSim& operator=(const CtrlSim&) = delete;

  // True when the simulator is running and listening.
  bool ok() const { return ready_; }
  pid_t pid() const { return child_.pid(); }
  // The moment the simulator reported that it listens (Now() scale).
  double ready_at() const { return ready_at_; }
  std::string Log() const;
  const std::string& log_path() const { return log_path_; }
  // Stops the simulator now (SIGTERM) and returns its wait status.
  std::optional<int> Stop(double seconds = 5);

 private:
  std::string log_path_;
  std::string ready_path_;
  std::string output_path_;
  Child child_;
  bool ready_ = false;
  double ready_at_ = 0;
};

// ---- The daemon's trace log ----

constexpr std::size_t kTraceFileSize = 1048576;
constexpr std::size_t kTraceRecordSize = 256;
constexpr std::size_t kTraceSlots = kTraceFileSize / kTraceRecordSize;

struct TraceRecord {
  std::size_t slot = 0;
  std::string stamp;  // "YYYY/MM/DD hh:mm:ss.mmm"
  std::string level;  // "Info", "War", "Err"
  std::string text;   // the event text, without the padding
  std::string raw;    // all 256 bytes
};

// True when the 256 bytes of a slot hold no record: blanks up to the first NUL (or
// throughout), or a NUL first.
bool TraceSlotFree(const std::string& slot);
// The records of a trace-log image, in slot order, free slots left out.
std::vector<TraceRecord> ParseTraceLog(const std::string& image);
// The records of the trace-log file; empty when it cannot be read.
std::vector<TraceRecord> ReadTraceLog(const std::string& path);
// One record as the daemon writes it, for tests that prepare a log.
std::string MakeTraceRecord(const std::string& stamp, const std::string& level,
                            const std::string& text);
// The time stamp of a record as seconds since the epoch, read as UTC (run the daemon
// with TZ=UTC); nothing when it is malformed.
std::optional<double> TraceStampSeconds(const std::string& stamp);

}  // namespace ko

#endif
