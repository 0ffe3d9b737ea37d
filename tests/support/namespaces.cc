// Private namespaces for a test process: its own network (loopback only), mount table
// (a /dev of its own) and process IDs (its children are all it sees and all that `ps`
// shows, and they all end with it).

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "ko_test.h"

namespace {

// Device nodes the tests and the programs under test may use; everything else of the
// host's /dev (the console, disks, /dev/log) stays out of reach.
const char* const kHostDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};

bool Fail(const char* what, const std::string& arg = "") {
  fprintf(stderr, "test namespace: %s%s%s: %s\n", what, arg.empty() ? "" : " ",
          arg.c_str(), strerror(errno));
  return false;
}

bool BringUpLoopback() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket for lo");
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) Fail("bring up lo");
  close(fd);
  return ok;
}

// Covers /dev with a fresh tmpfs holding only kHostDevices (bound from the host's
// nodes) and an empty /dev/shm. The old /dev is kept reachable through an open
// descriptor while it is covered, so no mount point has to be made on the host.
bool MakePrivateDev() {
  int old_dev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old_dev < 0) return Fail("open", "/dev");
  const std::string old_root = "/proc/self/fd/" + std::to_string(old_dev);
  bool ok = mount("ko-dev", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755,size=16m") == 0 ||
            Fail("mount tmpfs on", "/dev");
  for (const char* name : kHostDevices) {
    if (!ok) break;
    const std::string target = std::string("/dev/") + name;
    const std::string source = old_root + "/" + name;
    int fd = open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
      ok = Fail("create", target);
      break;
    }
    close(fd);
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ok = Fail("bind", target);
  }
  if (ok && mkdir("/dev/shm", 01777) != 0) ok = Fail("mkdir", "/dev/shm");
  if (ok && mount("ko-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    ok = Fail("mount tmpfs on", "/dev/shm");
  const char* const links[][2] = {{"/proc/self/fd", "/dev/fd"},
                                  {"/proc/self/fd/0", "/dev/stdin"},
                                  {"/proc/self/fd/1", "/dev/stdout"},
                                  {"/proc/self/fd/2", "/dev/stderr"}};
  for (const auto& link : links) {
    if (ok && symlink(link[0], link[1]) != 0) ok = Fail("symlink", link[1]);
  }
  close(old_dev);
  return ok;
}

// The first process of the new PID namespace: when it ends, the kernel ends every
// process left in it, so no daemon or tool a test started can outlive the test.
pid_t g_child = -1;
bool g_private = false;

void ForwardSignal(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

int ExitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for g_child, passing stop signals on, and exits as it did. With reap_all (in
// the first process of the PID namespace) it also reaps every orphan that the tests
// leave behind, as an init does, so that a finished process never lingers as a zombie.
[[noreturn]] void WaitAndExitLikeChild(bool reap_all) {
  signal(SIGINT, ForwardSignal);
  signal(SIGTERM, ForwardSignal);
  signal(SIGHUP, ForwardSignal);
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(reap_all ? -1 : g_child, &status, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid == g_child || pid < 0) {
      fflush(nullptr);
      _exit(pid < 0 ? 1 : ExitCodeOf(status));
    }
  }
}

}  // namespace

namespace ko {

bool EnterPrivateNamespaces() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) return Fail("unshare");
  // Without this our mounts would propagate back to the host's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Fail("make / private");
  fflush(nullptr);
  // The original process waits outside; its child is the PID namespace's init, which
  // reaps orphans and whose end ends every process in the namespace; the init's child
  // runs the tests. Each of the two dies with its parent (a ctest time-out).
  for (int level = 0; level < 2; ++level) {
    g_child = fork();
    if (g_child < 0) return Fail("fork");
    if (g_child > 0) WaitAndExitLikeChild(level == 1);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return Fail("watch parent");
    if (level == 0 &&
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      return Fail("mount", "/proc");
  }
  g_private = BringUpLoopback() && MakePrivateDev();
  return g_private;
}

bool InPrivateNamespaces() { return g_private; }

}  // namespace ko
