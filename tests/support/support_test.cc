// Checks of the test support itself: that a test really runs isolated, and that the
// helpers the other test binaries rely on do what they promise.
#include "ko_test.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <linux/magic.h>

#include <set>

#include <gtest/gtest.h>

namespace ko {
namespace {

TEST(Namespace, OnlyLoopbackExistsAndIsUp) {
  std::set<std::string> names;
  struct if_nameindex* list = if_nameindex();
  ASSERT_NE(list, nullptr);
  for (struct if_nameindex* i = list; i->if_index != 0; ++i) names.insert(i->if_name);
  if_freenameindex(list);
  EXPECT_EQ(names, std::set<std::string>{"lo"});

  // Nothing listens on port 23 in a fresh namespace, and loopback answers at once.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(23);
  inet_pton(AF_INET, "127.0.0.5", &addr.sin_addr);
  errno = 0;
  EXPECT_NE(connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  close(fd);
}

TEST(Namespace, DevIsPrivateAndHoldsOnlyTheHarmlessNodes) {
  struct statfs fs;
  ASSERT_EQ(statfs("/dev", &fs), 0);
  EXPECT_EQ(fs.f_type, static_cast<decltype(fs.f_type)>(TMPFS_MAGIC));

  struct stat st;
  for (const char* node : {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom"}) {
    ASSERT_EQ(stat(node, &st), 0) << node;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << node;
  }
  EXPECT_TRUE(WriteFile("/dev/null", "discarded"));
  // No console for LOG_CONS to fall back to, and no syslog socket until a test binds one.
  for (const char* absent : {"/dev/console", "/dev/log", "/dev/sda", "/dev/kmsg"})
    EXPECT_NE(lstat(absent, &st), 0) << absent;
  ASSERT_EQ(statfs("/dev/shm", &fs), 0);
  EXPECT_EQ(fs.f_type, static_cast<decltype(fs.f_type)>(TMPFS_MAGIC));
}

TEST(SyslogSink, ReceivesWhatSyslogSends) {
  SyslogSink sink;
  ASSERT_TRUE(sink.ok());
  openlog("KelvoOrvisk", LOG_PID | LOG_CONS, LOG_USER);
  syslog(LOG_INFO, "%s", "100% plain <text>");
  closelog();
  ASSERT_TRUE(sink.WaitForCount(1, 5));
  std::vector<SyslogRecord> recs = sink.Records();
  ASSERT_EQ(recs.size(), 1u) << sink.Lines()[0];
  EXPECT_EQ(recs[0].priority, LOG_USER | LOG_INFO);
  EXPECT_EQ(recs[0].ident, "KelvoOrvisk");
  EXPECT_EQ(recs[0].pid, getpid());
  EXPECT_EQ(recs[0].message, "100% plain <text>");
}

TEST(SyslogSink, ParsesDatagramShapes) {
  struct {
    const char* datagram;
    int priority;
    const char* ident;
    int pid;
    const char* message;
  } const cases[] = {
      {"<14>Mar  5 10:00:00 KelvoOrvisk[42]: started", 14, "KelvoOrvisk", 42, "started"},
      {"<11>Dec 31 23:59:59 tool: no pid: here", 11, "tool", -1, "no pid: here"},
      {"<6>Jan 10 01:02:03 x[7]: ", 6, "x", 7, ""},
  };
  for (const auto& c : cases) {
    auto rec = ParseSyslog(c.datagram);
    ASSERT_TRUE(rec) << c.datagram;
    EXPECT_EQ(rec->priority, c.priority) << c.datagram;
    EXPECT_EQ(rec->ident, c.ident) << c.datagram;
    EXPECT_EQ(rec->pid, c.pid) << c.datagram;
    EXPECT_EQ(rec->message, c.message) << c.datagram;
  }
  for (const char* bad : {"", "no priority: x", "<abc>Mar  5 10:00:00 x: y", "<14>no colon"})
    EXPECT_FALSE(ParseSyslog(bad)) << bad;
}

TEST(Process, SpawnPassesEnvironmentAndCollectsOutputAndStatus) {
  ScopedTempDir dir;
  const std::string out = dir.Path("out.txt");
  Child child({"/bin/sh", "-c", "echo \"$KO_PROBE\"; echo to-stderr >&2; exit 3"},
              {"KO_PROBE=probe value"}, out);
  ASSERT_TRUE(child.started());
  auto status = child.Wait(10);
  ASSERT_TRUE(status);
  EXPECT_EQ(DescribeStatus(status), "exited 3");
  EXPECT_EQ(ReadFile(out).value_or(""), "probe value\nto-stderr\n");
}

TEST(Process, ChildLeftRunningIsKilledWithItsGroup) {
  pid_t leader = -1;
  {
    Child child({"/bin/sh", "-c", "sleep 60 & wait"});
    ASSERT_TRUE(child.started());
    leader = child.pid();
    EXPECT_FALSE(child.Wait(0.2));  // the wait times out while it runs
    EXPECT_TRUE(child.Running());
  }
  // Reaped and gone, and so is the sleep of its group (once its new parent reaps it).
  EXPECT_NE(kill(leader, 0), 0);
  EXPECT_TRUE(WaitUntil([&] { return kill(-leader, 0) != 0; }, 5));
}

TEST(Files, TempDirIsRemovedWithItsContents) {
  std::string path;
  {
    ScopedTempDir dir;
    path = dir.path();
    ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(dir.Path("sub/file"), "x"));
    ASSERT_EQ(symlink("/dev/null", dir.Path("link").c_str()), 0);
  }
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
  EXPECT_EQ(stat("/dev/null", &st), 0);  // a symlink's target is left alone
}

TEST(TraceLog, ReadsRecordsAndSkipsFreeSlots) {
  std::string image(kTraceFileSize, ' ');
  image.replace(0, 256, MakeTraceRecord("2024/02/29 23:59:58.007", "Info", "first text"));
  image[256] = '\0';  // a slot that begins with NUL is free
  image.replace(512, 3, "  \0", 3);  // blanks up to a NUL: free as well
  image.replace(768, 256, MakeTraceRecord("2024/03/01 00:00:00.000", "War", "second"));

  std::vector<TraceRecord> recs = ParseTraceLog(image);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].slot, 0u);
  EXPECT_EQ(recs[0].stamp, "2024/02/29 23:59:58.007");
  EXPECT_EQ(recs[0].level, "Info");
  EXPECT_EQ(recs[0].text, "first text");
  EXPECT_EQ(recs[0].raw.substr(254), "\r\n");
  EXPECT_EQ(recs[1].slot, 3u);
  EXPECT_EQ(recs[1].level, "War");

  EXPECT_DOUBLE_EQ(TraceStampSeconds(recs[0].stamp).value_or(0), 1709251198.007);
  EXPECT_FALSE(TraceStampSeconds("2024-02-29 23:59:58.007"));
}

}  // namespace
}  // namespace ko
