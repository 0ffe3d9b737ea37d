// Cost of one run of the check over a full log (4096 records, 200 controllers), beside
// the floor measured in the same run: one pass of line reads over the same file, as a
// reader of the log that looks at every line once. Goal: a run costs at most twice the
// floor. Also the peak resident memory of the check program over that log, beside the
// message box tool's own peak while it runs its start-up check over the same log.
// Goal: no more than the tool.
//
// The tool reads its log at a fixed path under /usr/sbin; the benchmark puts a tmpfs
// there in a mount namespace of its own, so nothing of the host is touched, and gives
// the tool a zenity that only exits. Run as root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "KelvoOrviskCheck00.h"

namespace {

constexpr int kControllers = 200;
constexpr int kRecords = 4096;
std::string g_dir;
time_t g_now;
int g_null = -1;

std::string Record(time_t t, int i, const char* level, const std::string& text) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%03d %-11s", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, i % 1000, level);
  std::string rec = std::string(stamp) + text;
  rec.resize(254, ' ');
  return rec + "\r\n";
}

bool WriteAll(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

// Twenty passes over 200 controllers; in each pass one in ten of them fails with an
// error, a different one each pass.
bool Prepare() {
  char dir[] = "/tmp/ko-check-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  g_dir = dir;
  setenv("TZ", "UTC", 1);
  tzset();
  g_now = time(nullptr);
  std::string ini =
      "[POOL]\nPOOL_WAIT=1\n[NOTIFY]\nKERNEL_INFOMATION_FLG=ON\nKERNEL_WARNING_FLG=ON\n"
      "LIMIT_DAYS=60\nPOP_FLG=ON\n[IPADDRESS]\n";
  for (int c = 0; c < kControllers; ++c)
    ini += "CTRL_" + std::to_string(c) + "=10.0." + std::to_string(c / 100) + "." +
           std::to_string(c % 100 + 1) + "\n";
  std::string log;
  for (int i = 0; i < kRecords; ++i) {
    const int c = i % kControllers;
    const std::string addr = "10.0." + std::to_string(c / 100) + "." + std::to_string(c % 100 + 1);
    const time_t t = g_now - (kRecords - i) * 18;
    char text[256];
    const bool failed = (i / kControllers + i) % 10 == 3;
    if (failed)
      snprintf(text, sizeof text,
               "<EVENT=0xbbb:Error> Receiving disabled state(1).(IP Address=%s)(ErrorCode=11)",
               addr.c_str());
    else
      snprintf(text, sizeof text,
               "<EVENT=0x3e8:Information> %s Reset Time 400days 03hour 20minute 10second. "
               "2028/02/15 19:00:13 Reset.",
               addr.c_str());
    log += Record(t, i, failed ? "Err" : "Info", text);
  }
  g_null = open("/dev/null", O_WRONLY);
  return g_null >= 0 && WriteAll(g_dir + "/KelvoOrvisk.ini", ini) &&
         WriteAll(g_dir + "/KelvoOrvisk.log", log);
}

void RunCheck(benchmark::State& state, bool prometheus) {
  CHKOPT opt;
  memset(&opt, 0, sizeof opt);
  snprintf(opt.cDir, sizeof opt.cDir, "%s", g_dir.c_str());
  opt.llCritDays = CHK_DEFAULT_CRIT_DAYS;
  opt.iPrometheus = prometheus;
  for (auto _ : state) {
    const int status = iKelvoOrviskCheckRun(&opt, g_now, g_null);
    if (status == CHK_UNKNOWN || (prometheus && status != CHK_PROM_WRITTEN))
      state.SkipWithError("the check could not read its input");
  }
}
void BM_CheckPlugin(benchmark::State& state) { RunCheck(state, false); }
BENCHMARK(BM_CheckPlugin);
void BM_CheckPrometheus(benchmark::State& state) { RunCheck(state, true); }
BENCHMARK(BM_CheckPrometheus);

void BM_FloorOneLinePass(benchmark::State& state) {
  const std::string path = g_dir + "/KelvoOrvisk.log";
  for (auto _ : state) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
      state.SkipWithError("open");
      break;
    }
    char line[512];
    size_t n = 0;
    while (fgets(line, sizeof line, f) != nullptr && line[0] != ' ') n++;
    fclose(f);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FloorOneLinePass);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> times_;
};

// Peak resident memory of a program run, in KiB; -1 when it cannot be run.
long PeakKiB(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 127)
    return -1;
  return usage.ru_maxrss;
}

// The tool's own peak (VmHWM; its children, such as ps, do not count) a few seconds
// after it started over the log, in KiB; -1 when it cannot be had.
long ToolPeakKiB() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("bench-usr-sbin", "/usr/sbin", "tmpfs", MS_NOSUID, "size=16m") != 0 ||
      mkdir("/usr/sbin/KelvoOrvisk", 0755) != 0 || mkdir("/usr/sbin/fakebin", 0755) != 0) {
    perror("private /usr/sbin (run as root)");
    return -1;
  }
  const std::string dir = "/usr/sbin/KelvoOrvisk";
  if (system(("cp " + g_dir + "/KelvoOrvisk.ini " + g_dir + "/KelvoOrvisk.log " KO_MESSBOX_BIN " " +
              dir + "/").c_str()) != 0 ||
      !WriteAll("/usr/sbin/fakebin/zenity", "#!/bin/sh\nexit 0\n") ||
      chmod("/usr/sbin/fakebin/zenity", 0755) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    dup2(fd, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("PATH", ("/usr/sbin/fakebin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);
    unsetenv("DISPLAY");
    execl((dir + "/KelvoOrviskMessBox").c_str(), "KelvoOrviskMessBox", static_cast<char*>(nullptr));
    _exit(127);
  }
  sleep(4);
  long peak = -1;
  FILE* status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status != nullptr) {
    char line[256];
    while (fgets(line, sizeof line, status) != nullptr)
      if (strncmp(line, "VmHWM:", 6) == 0) peak = atol(line + 6);
    fclose(status);
  }
  kill(pid, SIGINT);
  sleep(1);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  if (!Prepare()) {
    perror("preparing the log");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double floor = reporter.times_["BM_FloorOneLinePass"];
  for (const char* name : {"BM_CheckPlugin", "BM_CheckPrometheus"}) {
    const double run = reporter.times_[name];
    if (floor > 0 && run > 0)
      printf("\n%s / floor = %.2f (goal: at most 2.00)", name + 3, run / floor);
  }
  long check = -1;
  for (const bool prometheus : {false, true}) {
    std::vector<std::string> args = {KO_CHECK_BIN, "-d", g_dir};
    if (prometheus) args.push_back("--prometheus");
    const long c = PeakKiB(args);
    if (c > check) check = c;
  }
  const long tool = ToolPeakKiB();
  printf("\npeak memory: check over the full log %ld KiB, tool over the same log %ld KiB "
         "(goal: the check at most the tool)\n",
         check, tool);
  unlink((g_dir + "/KelvoOrvisk.ini").c_str());
  unlink((g_dir + "/KelvoOrvisk.log").c_str());
  rmdir(g_dir.c_str());
  return 0;
}
