// One poll pass of the real daemon over 20 simulated controllers, in private network and
// mount namespaces. Prints the wall time per controller (goal: at most 4.05 s, the
// dialogue's own pauses being 4 s), the daemon's CPU time per successful attempt (goal:
// at most 5 ms) and its peak resident memory (goal: at most 4 MiB).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ko_test.h"

namespace {

constexpr int kControllers = 20;

int Fail(const std::string& why) {
  fprintf(stderr, "poll_pass_bench: %s\n", why.c_str());
  return 1;
}

void PrintFigure(const char* what, double value, const char* unit, double goal) {
  printf("%-34s %10.3f %-4s goal <= %-7.3g ratio %.3f\n", what, value, unit, goal, value / goal);
}

}  // namespace

int main() {
  if (!ko::EnterPrivateNamespaces()) return Fail("cannot enter private namespaces (run as root)");
  ko::ScopedTempDir dir;
  ko::SyslogSink syslog;

  std::vector<std::string> sim_args = {"--days-left", "400", "--side", "B"};
  std::string ini =
      "[POOL]\nPOOL_WAIT=1\n[NOTIFY]\nKERNEL_INFOMATION_FLG=ON\nKERNEL_WARNING_FLG=ON\n"
      "LIMIT_DAYS=60\n[IPADDRESS]\n";
  for (int i = 0; i < kControllers; ++i) {
    std::string addr = "127.0.0." + std::to_string(10 + i);
    sim_args.push_back("--addr");
    sim_args.push_back(addr);
    ini += "C" + std::to_string(i) + "=" + addr + "\n";
  }
  ko::CtrlSim sim(dir, sim_args);
  if (!sim.ok()) return Fail("the simulator did not start");
  if (!ko::WriteFile(dir.Path("KelvoOrvisk.ini"), ini)) return Fail("cannot write the settings");
  // The daemon runs through a link inside the temporary directory, beside the settings written
  // just above and the log read below.
  if (symlink(ko::DaemonBin().c_str(), dir.Path("KelvoOrvisk").c_str()) != 0)
    return Fail("cannot link the daemon");

  const std::string log = dir.Path("KelvoOrvisk.log");
  auto results = [&] {
    int n = 0;
    // The rfind(…, 0) == 0 test is a prefix test: only records whose text starts with the 0x3e8
    // event tag count as results.
    for (const auto& r : ko::ReadTraceLog(log)) n += r.text.rfind("<EVENT=0x3e8", 0) == 0;
    return n;
  };
  const double started = ko::Now();
  pid_t pid = ko::Spawn({dir.Path("KelvoOrvisk")}, {"TZ=UTC"});
  if (pid < 0) return Fail("cannot start the daemon");
  bool done = ko::WaitUntil([&] { return results() >= kControllers; }, kControllers * 6.0 + 10);
  const double finished = ko::Now();
  // The daemon is stopped and reaped before the completion check, so it is never left running;
  // wait4 also returns its rusage.
  kill(pid, SIGTERM);
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return Fail("cannot reap the daemon");
  if (!done) return Fail("the pass did not complete: " + std::to_string(results()) + " results");

  auto records = ko::ReadTraceLog(log);
  auto first = ko::TraceStampSeconds(records.front().stamp);
  auto last = ko::TraceStampSeconds(records.back().stamp);
  // The pass is measured from the first to the last trace stamp; if either stamp cannot be read,
  // it falls back to the wall clock around the spawn, which also includes start-up.
  double pass = first && last ? *last - *first : finished - started;
  // User plus system CPU, in seconds, taken from the rusage of the reaped daemon.
  double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;

  printf("one poll pass over %d controllers: %.2f s; daemon exit status %d\n", kControllers, pass,
         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  PrintFigure("wall time per controller", pass / kControllers, "s", 4.05);
  // The CPU time is divided by the controller count, so each controller counts as one successful
  // attempt.
  PrintFigure("CPU time per successful attempt", cpu * 1000 / kControllers, "ms", 5);
  // ru_maxrss is in KiB on Linux; dividing by 1024 gives MiB.
  PrintFigure("peak resident memory", usage.ru_maxrss / 1024.0, "MiB", 4);
  return 0;
}
