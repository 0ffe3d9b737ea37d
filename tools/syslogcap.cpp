// syslogcap: receives syslog datagrams on a local socket (such as a private /dev/log)
// and appends each to a file as one line, so that a demo or a script can show what a
// program logged. Runs until SIGTERM or SIGINT.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static volatile sig_atomic_t g_stop = 0;

static void on_signal(int) { g_stop = 1; }

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SOCKET-PATH OUTPUT-FILE\n", argv[0]);
    return 2;
  }
  struct sigaction act;
  memset(&act, 0, sizeof(act));
  act.sa_handler = on_signal;  // no SA_RESTART: recv must return so the loop can end
  sigaction(SIGTERM, &act, nullptr);
  sigaction(SIGINT, &act, nullptr);

  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof(addr.sun_path)) {
    fprintf(stderr, "syslogcap: socket path too long: %s\n", argv[1]);
    return 1;
  }
  memcpy(addr.sun_path, argv[1], strlen(argv[1]) + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  unlink(argv[1]);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    fprintf(stderr, "syslogcap: cannot listen at %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  FILE* out = fopen(argv[2], "a");
  if (out == nullptr) {
    fprintf(stderr, "syslogcap: cannot open %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  char buf[8192];
  while (!g_stop) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("syslogcap: recv");
      break;
    }
    // glibc ends a datagram without a line end; some senders add one.
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0')) n--;
    fwrite(buf, 1, static_cast<size_t>(n), out);
    fputc('\n', out);
    fflush(out);
  }
  unlink(argv[1]);
  return fclose(out) == 0 ? 0 : 1;
}
