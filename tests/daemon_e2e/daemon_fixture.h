// The frame of the daemon's end-to-end tests: a directory holding the daemon (as a
// symlink, so that it takes that directory as its own), its settings file and its log;
// a syslog sink; and helpers to start, watch and stop the real daemon binary.
#ifndef KO_TESTS_DAEMON_E2E_DAEMON_FIXTURE_H
#define KO_TESTS_DAEMON_E2E_DAEMON_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko_test.h"

namespace ko {

// Tick limits of the two controller sides, 60 ticks a second.
constexpr uint32_t kLimitA = 0xFD747E00u;  // 820 days 06:26:08
constexpr uint32_t kLimitB = 0xFF000000u;  // 825 days 06:26:08, also for other names
constexpr uint32_t kTicksPerSecond = 60;

constexpr char kStartMessage[] = "KelvoOrvisk (Ver 1.0.2.0) started successfully.";

// The settings file as the tests vary it; Text() writes every key the daemon needs,
// with [IPADDRESS] last.
struct Settings {
  std::string pool_wait = "1";
  std::string info_flg = "ON";
  std::string war_flg = "ON";
  std::string limit_days = "60";
  std::vector<std::string> controllers = {"IPADD_A=127.0.0.2"};
  std::string Text() const;
};

// The reset-time messages a controller's result may carry when the remaining seconds
// lie in [r_min, r_max] and the evaluation happened at a whole second in [t_min,
// t_max]; only pairs whose reset moment (t + r) lies in [reset_min, reset_max].
std::vector<std::string> ResetMessages(const std::string& addr, int64_t r_min, int64_t r_max,
                                       int64_t t_min, int64_t t_max, int64_t reset_min,
                                       int64_t reset_max);

// Counts the simulator's log lines that begin with the prefix ("conn ", ...).
int CountSimLines(const std::string& log, const std::string& prefix);
// The recv lines of one connection of the simulator's log, as logged (escaped).
std::vector<std::string> SimReceived(const std::string& log, int conn);

class DaemonTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string ExePath() const { return dir_.Path("KelvoOrvisk"); }
  std::string IniPath() const { return dir_.Path("KelvoOrvisk.ini"); }
  std::string LogPath() const { return dir_.Path("KelvoOrvisk.log"); }

  void WriteSettings(const Settings& settings);
  // Starts the daemon by the symlink's path, with TZ=UTC and the extra variables.
  void StartDaemon(const std::vector<std::string>& env_add = {});
  // SIGTERM, then expects exit status 0 within the time.
  void StopDaemon(double seconds = 3);

  std::vector<TraceRecord> Log() const { return ReadTraceLog(LogPath()); }
  // Records of the trace log whose text contains the substring.
  std::vector<TraceRecord> LogWith(const std::string& substring) const;
  // Waits until the trace log holds at least count records containing the substring.
  bool WaitForLog(const std::string& substring, std::size_t count, double seconds) const;
  // The syslog records carrying exactly this message.
  std::vector<SyslogRecord> SyslogWith(const std::string& message) const;
  // Expects the message exactly once in syslog, with LOG_USER | LOG_INFO, our
  // identifier and the daemon's pid.
  void ExpectSyslogOnce(const std::string& message) const;

  ScopedTempDir dir_;
  SyslogSink sink_;
  Child daemon_;
  double started_at_ = 0;
};

}  // namespace ko

#endif
