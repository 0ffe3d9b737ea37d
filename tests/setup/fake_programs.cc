// Stand-ins for the daemon and the message box tool in the setup program's tests, one
// program that acts by the name it is started under. Each writes what it does to
// /run/ko-standins/<name>.log, which the tests' private /run holds, since the init
// script gives the daemon an empty environment and uninstalling removes the
// installation directory. A switch file in that directory changes the behaviour:
//   daemon-exits   the daemon ends at once with status 1, as one that cannot read
//                  its settings does;
//   tool-no-flag   the tool never raises its start-up flag;
//   tool-slow-stop the tool, told to stop, works on for 300 ms and then raises its
//                  flag file, as the real one does when stopped during its start-up
//                  check; it logs "late-flag" when the file could be written and
//                  "late-flag-lost" when its directory was gone by then.
// Otherwise both run until SIGTERM or SIGINT. The tool writes ProcessID.txt as the
// real one does and raises KelvoOrvisk.dat beside itself.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

constexpr char kStateDir[] = "/run/ko-standins";

volatile sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void Log(const std::string& name, const std::string& what) {
  mkdir(kStateDir, 0755);
  FILE* f = fopen((std::string(kStateDir) + "/" + name + ".log").c_str(), "a");
  if (f == nullptr) return;
  fprintf(f, "%s %d\n", what.c_str(), (int)getpid());
  fclose(f);
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  fputs(text.c_str(), f);
  return fclose(f) == 0;
}

// Seconds on the monotonic clock, which the tests leave at real time when they speed
// up the wall clock.
double Monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  const std::string self = argv[0];
  const std::string dir = self.substr(0, self.rfind('/'));
  const std::string name = self.substr(self.rfind('/') + 1);
  const bool tool = name.find("MessBox") != std::string::npos;
  const std::string role = tool ? "tool" : "daemon";

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  if (!tool && Exists(std::string(kStateDir) + "/daemon-exits")) {
    Log(role, "failed");
    return 1;
  }
  Log(role, "start");
  if (tool) {
    WriteFile(dir + "/ProcessID.txt", std::to_string(getpid()));
    if (!Exists(std::string(kStateDir) + "/tool-no-flag")) WriteFile(dir + "/KelvoOrvisk.dat", "");
  }
  while (!g_stop) pause();
  if (tool && Exists(std::string(kStateDir) + "/tool-slow-stop")) {
    const double until = Monotonic() + 0.3;
    while (Monotonic() < until) usleep(10 * 1000);
    Log(role, WriteFile(dir + "/KelvoOrvisk.dat", "") ? "late-flag" : "late-flag-lost");
  }
  Log(role, "stop");
  return 0;
}
