// The daemon's own syslog sender: the datagram of the C library's syslog() byte for
// byte, and no long wait for a system log that does not read.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "SyslogSend.h"
#include "ko_test.h"

namespace {

// Both send the same line through /dev/log; only a second that ticks between the two
// may set them apart, so a differing pair is tried again.
TEST(SyslogSend, SameDatagramAsTheCLibrary) {
  ASSERT_TRUE(ko::InPrivateNamespaces());
  ko::SyslogSink sink;
  ASSERT_TRUE(sink.ok());
  const char* text = "<EVENT=0x3e8:Information> 100% of 127.0.0.2 %s %n";
  std::string ours, theirs;
  for (int i = 0; i < 5 && (ours.empty() || ours != theirs); ++i) {
    const std::size_t before = sink.Lines().size();
    openlog("KelvoOrvisk", LOG_PID | LOG_CONS, LOG_USER);
    syslog(LOG_INFO, "%s", text);
    closelog();
    ASSERT_EQ(0, iSyslogSend(LOG_INFO, "KelvoOrvisk", text));
    std::vector<std::string> lines = sink.Lines();
    ASSERT_EQ(lines.size(), before + 2);
    theirs = lines[before];
    ours = lines[before + 1];
  }
  EXPECT_EQ(theirs, ours);
  EXPECT_EQ(ours.rfind("<14>", 0), 0u) << ours;
}

TEST(SyslogSend, NoSystemLogIsAFailureAtOnce) {
  ASSERT_TRUE(ko::InPrivateNamespaces());
  unlink("/dev/log");
  const double start = ko::Now();
  EXPECT_EQ(1, iSyslogSend(LOG_INFO, "KelvoOrvisk", "nobody listens"));
  EXPECT_LT(ko::Now() - start, 0.8);
}

// A reader that never reads: once its queue is full, a line waits a second at most,
// and the lines after it do not wait at all until one gets through again.
TEST(SyslogSend, AStalledReaderCostsASecondOnce) {
  ASSERT_TRUE(ko::InPrivateNamespaces());
  unlink("/dev/log");
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

  int sent = 0;
  while (sent < 1000 && iSyslogSend(LOG_INFO, "KelvoOrvisk", "filling") == 0) ++sent;
  EXPECT_LT(sent, 1000) << "the queue never filled";
  double start = ko::Now();
  EXPECT_EQ(1, iSyslogSend(LOG_INFO, "KelvoOrvisk", "no room"));
  EXPECT_LT(ko::Now() - start, 0.8) << "a line waited although the reader had stalled";

  // The reader reads again: lines go through, and the next stall costs its second.
  char buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(0, iSyslogSend(LOG_INFO, "KelvoOrvisk", "through again"));
  while (iSyslogSend(LOG_INFO, "KelvoOrvisk", "filling") == 0) {
  }
  start = ko::Now();
  EXPECT_EQ(1, iSyslogSend(LOG_INFO, "KelvoOrvisk", "no room"));
  EXPECT_LT(ko::Now() - start, 0.8);
  close(fd);
  unlink("/dev/log");
}

}  // namespace
