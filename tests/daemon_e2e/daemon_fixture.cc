// The frame of the daemon's end-to-end tests; see daemon_fixture.h.
#include "daemon_fixture.h"

#include <signal.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>

namespace ko {

std::string Settings::Text() const {
  // There are no blank lines between sections, and values are strings, so tests can write values
  // the daemon may reject.
  std::string text = "[POOL]\nPOOL_WAIT=" + pool_wait + "\n[NOTIFY]\nKERNEL_INFOMATION_FLG=" +
                     info_flg + "\nKERNEL_WARNING_FLG=" + war_flg + "\nLIMIT_DAYS=" +
                     limit_days + "\nPOP_FLG=ON\n[IPADDRESS]\n";
  for (const std::string& line : controllers) text += line + "\n";
  return text;
}

std::vector<std::string> ResetMessages(const std::string& addr, int64_t r_min, int64_t r_max,
                                       int64_t t_min, int64_t t_max, int64_t reset_min,
                                       int64_t reset_max) {
  std::set<std::string> out;
  // This tries every pair of remaining seconds r and evaluation second t, which costs (r_max -
  // r_min + 1) × (t_max - t_min + 1) iterations.
  for (int64_t r = r_min; r <= r_max; ++r) {
    for (int64_t t = t_min; t <= t_max; ++t) {
      if (t + r < reset_min || t + r > reset_max) continue;
      time_t reset = static_cast<time_t>(t + r);
      struct tm tm;
      // gmtime matches the daemon, which StartDaemon runs with TZ=UTC.
      gmtime_r(&reset, &tm);
      char text[256];
      snprintf(text, sizeof text,
               "%s Reset Time %ddays %02dhour %02dminute %02dsecond. "
               "%04d/%02d/%02d %02d:%02d:%02d Reset.",
               addr.c_str(), static_cast<int>(r / 86400), static_cast<int>(r % 86400 / 3600),
               static_cast<int>(r % 3600 / 60), static_cast<int>(r % 60), tm.tm_year + 1900,
               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      out.insert(text);
    }
  }
  // The set returns the messages in sorted order.
  return {out.begin(), out.end()};
}

int CountSimLines(const std::string& log, const std::string& prefix) {
  std::istringstream in(log);
  int count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) ++count;
  return count;
}

std::vector<std::string> SimReceived(const std::string& log, int conn) {
  // The trailing space keeps connection 1 from matching lines of connection 10.
  const std::string prefix = "recv " + std::to_string(conn) + " ";
  std::istringstream in(log);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

void DaemonTest::SetUp() {
  ASSERT_FALSE(DaemonBin().empty()) << "the daemon is not part of this build";
  ASSERT_FALSE(dir_.path().empty());
  ASSERT_TRUE(sink_.ok());
  // The daemon is run through this symlink, so it takes the test directory as its own home for
  // settings and log.
  ASSERT_EQ(symlink(DaemonBin().c_str(), ExePath().c_str()), 0);
}

void DaemonTest::TearDown() {
  // A failed test may leave the daemon running; the Child kills it on destruction, but
  // its output helps to tell why.
  if (HasFailure()) {
    for (const TraceRecord& rec : Log())
      fprintf(stderr, "  log[%zu] %s %-4s %s\n", rec.slot, rec.stamp.c_str(), rec.level.c_str(),
              rec.text.c_str());
    if (auto out = ReadFile(dir_.Path("daemon.out")); out && !out->empty())
      fprintf(stderr, "  daemon output: %s\n", out->c_str());
  }
}

void DaemonTest::WriteSettings(const Settings& settings) {
  ASSERT_TRUE(WriteFile(IniPath(), settings.Text()));
}

void DaemonTest::StartDaemon(const std::vector<std::string>& env_add) {
  std::vector<std::string> env = {"TZ=UTC"};
  env.insert(env.end(), env_add.begin(), env_add.end());
  // The time is taken before launch, so it never lies after the daemon's real start.
  started_at_ = Now();
  daemon_ = Child({ExePath()}, env, dir_.Path("daemon.out"));
  ASSERT_TRUE(daemon_.started());
}

void DaemonTest::StopDaemon(double seconds) {
  // If the signal cannot be sent, the current status (without waiting) is shown to tell whether
  // the daemon already exited.
  ASSERT_TRUE(daemon_.Signal(SIGTERM)) << DescribeStatus(daemon_.Wait(0));
  EXPECT_EQ(DescribeStatus(daemon_.Wait(seconds)), "exited 0");
}

std::vector<TraceRecord> DaemonTest::LogWith(const std::string& substring) const {
  std::vector<TraceRecord> out;
  // Log() returns a fresh vector, so moving records out of it is harmless.
  for (TraceRecord& rec : Log())
    if (rec.text.find(substring) != std::string::npos) out.push_back(std::move(rec));
  return out;
}

bool DaemonTest::WaitForLog(const std::string& substring, std::size_t count,
                            double seconds) const {
  // Each poll re-reads and re-parses the whole log file.
  return WaitUntil([&] { return LogWith(substring).size() >= count; }, seconds);
}

std::vector<SyslogRecord> DaemonTest::SyslogWith(const std::string& message) const {
  std::vector<SyslogRecord> out;
  for (const SyslogRecord& rec : sink_.Records())
    if (rec.message == message) out.push_back(rec);
  return out;
}

void DaemonTest::ExpectSyslogOnce(const std::string& message) const {
  std::vector<SyslogRecord> recs = SyslogWith(message);
  // ASSERT stops the test before recs[0] is read from an empty vector.
  ASSERT_EQ(recs.size(), 1u) << "in syslog: " << message;
  EXPECT_EQ(recs[0].priority, LOG_USER | LOG_INFO) << message;
  EXPECT_EQ(recs[0].ident, "KelvoOrvisk") << message;
  EXPECT_EQ(recs[0].pid, daemon_.pid()) << message;
}

}  // namespace ko
