// The check over logs written by the real daemon against simulated controllers, read
// by the real consumers: the program itself, a plugin-based monitoring core (nagios4),
// promtool and the node exporter's textfile collector.
//
// One daemon pass over five controllers gives the log: A (127.0.0.2) with 700 days
// left, B (127.0.0.3) with 30 days left (a Warning under LIMIT_DAYS 60), C (127.0.0.4),
// which accepts connections and never says a word, D (127.0.0.5), where nothing
// listens, and E (127.0.0.6), which answers the tick command with garbage. Each
// scenario is a directory with its own settings beside a copy of that log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check_world.h"
#include "daemon_fixture.h"
#include "ko_test.h"

namespace ko {
namespace {

struct Scenario {
  const char* name;
  std::vector<std::string> controllers;
  bool log;     // a copy of the daemon's log beside the settings
  bool later;   // the check runs two days after the daemon stopped (libfaketime)
  int status;
  std::string first_line_prefix;
};

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> all = {
      {"ok", {"IPADD_A=127.0.0.2"}, true, false, 0,
       "KELVOORVISK OK - 1 controller, fewest days left 699 (IPADD_A 127.0.0.2) | "},
      {"warning", {"IPADD_A=127.0.0.2", "IPADD_B=127.0.0.3"}, true, false, 1,
       "KELVOORVISK WARNING - IPADD_B 127.0.0.3: 29 days left, reset "},
      {"silent", {"IPADD_A=127.0.0.2", "IPADD_C=127.0.0.4"}, true, false, 2,
       "KELVOORVISK CRITICAL - IPADD_C 127.0.0.4: no reply since "},
      {"stale", {"IPADD_A=127.0.0.2"}, true, true, 2,
       "KELVOORVISK CRITICAL - log stale: newest record "},
      {"nolog", {"IPADD_A=127.0.0.2"}, false, false, 3,
       "KELVOORVISK UNKNOWN - log "},
      {"errors", {"CTRL_D=127.0.0.5", "CTRL_E=127.0.0.6"}, true, false, 2,
       "KELVOORVISK CRITICAL - CTRL_D 127.0.0.5: connection failed since "},
  };
  return all;
}

class CheckOverDaemonLog : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_FALSE(kc::CheckBin().empty());
  }

  // One pass of the real daemon over the three controllers, then it is stopped.
  void MakeLog() {
    sim_ok_ = std::make_unique<CtrlSim>(
        dir_, std::vector<std::string>{"--addr", "127.0.0.2", "--days-left", "700", "--side", "A"});
    sim_warn_ = std::make_unique<CtrlSim>(
        dir_, std::vector<std::string>{"--addr", "127.0.0.3", "--days-left", "30", "--side", "B"});
    sim_silent_ = std::make_unique<CtrlSim>(
        dir_, std::vector<std::string>{"--addr", "127.0.0.4", "--ticks", "0", "--fault", "hang"});
    sim_garbage_ = std::make_unique<CtrlSim>(
        dir_, std::vector<std::string>{"--addr", "127.0.0.6", "--ticks", "0", "--fault", "garbage"});
    ASSERT_TRUE(sim_ok_->ok() && sim_warn_->ok() && sim_silent_->ok() && sim_garbage_->ok());
    Settings settings;
    settings.controllers = {"IPADD_A=127.0.0.2", "IPADD_B=127.0.0.3", "IPADD_C=127.0.0.4",
                            "CTRL_D=127.0.0.5", "CTRL_E=127.0.0.6"};
    WriteSettings(settings);
    StartDaemon();
    // The silent controller is reported after three attempts of about 11 seconds.
    ASSERT_TRUE(WaitForLog("IP Address=127.0.0.6", 1, 90));
    StopDaemon();
    ASSERT_EQ(6u, Log().size());
    ASSERT_EQ(1u, LogWith("<EVENT=0xbbb:Error>").size());
    ASSERT_EQ(1u, LogWith("<EVENT=0xbba:Error>").size());
    ASSERT_EQ(1u, LogWith("<EVENT=0xbbf:Error>").size());
  }

  std::string ScenarioDir(const Scenario& s) const { return dir_.Path(std::string("s-") + s.name); }

  void MakeScenarios() {
    const std::string image = ReadFile(LogPath()).value_or("");
    ASSERT_EQ(kTraceFileSize, image.size());
    for (const Scenario& s : Scenarios()) {
      ASSERT_EQ(0, mkdir(ScenarioDir(s).c_str(), 0755));
      ASSERT_TRUE(WriteFile(ScenarioDir(s) + "/KelvoOrvisk.ini", kc::SettingsText(s.controllers)));
      if (s.log) {
        ASSERT_TRUE(WriteFile(ScenarioDir(s) + "/KelvoOrvisk.log", image));
      }
    }
  }

  // The environment of a check run: the daemon's zone, and two days later for a stale
  // scenario.
  std::vector<std::string> CheckEnv(const Scenario& s) const {
    std::vector<std::string> env = {"TZ=UTC"};
    if (s.later) {
      env.push_back("LD_PRELOAD=" + FaketimeLib());
      env.push_back("FAKETIME=+2d");
    }
    return env;
  }

  std::unique_ptr<CtrlSim> sim_ok_, sim_warn_, sim_silent_, sim_garbage_;
};

TEST_F(CheckOverDaemonLog, PluginStates) {
  if (FaketimeLib().empty()) GTEST_SKIP() << "libfaketime absent";
  MakeLog();
  MakeScenarios();
  for (const Scenario& s : Scenarios()) {
    kc::Ran ran = kc::RunProgram({"-d", ScenarioDir(s)}, CheckEnv(s));
    EXPECT_EQ(s.status, ran.status) << s.name << ": " << ran.output;
    EXPECT_EQ(s.first_line_prefix, ran.output.substr(0, s.first_line_prefix.size()))
        << s.name << ": " << ran.output;
    if (std::string(s.name) == "errors") {
      EXPECT_NE(std::string::npos,
                ran.output.find("\nCTRL_E 127.0.0.6: CRITICAL unexpected reply since "))
          << ran.output;
    }
  }
}

// ---- A plugin-based monitoring core ----

const char kNagios[] = "/usr/sbin/nagios4";

struct ServiceStatus {
  int state = -1;
  bool checked = false;
  std::string output, long_output, perfdata;
};

// The servicestatus blocks of a status.dat, by service description.
std::map<std::string, ServiceStatus> ReadStatus(const std::string& path) {
  std::map<std::string, ServiceStatus> out;
  std::istringstream in(ReadFile(path).value_or(""));
  std::string line, name;
  bool in_service = false;
  ServiceStatus cur;
  while (std::getline(in, line)) {
    if (line.rfind("servicestatus {", 0) == 0) {
      in_service = true;
      cur = ServiceStatus();
      name.clear();
      continue;
    }
    if (!in_service) continue;
    if (line.find('}') != std::string::npos && line.find('=') == std::string::npos) {
      out[name] = cur;
      in_service = false;
      continue;
    }
    const std::size_t tab = line.find_first_not_of('\t');
    const std::size_t eq = line.find('=');
    if (tab == std::string::npos || eq == std::string::npos) continue;
    const std::string key = line.substr(tab, eq - tab), value = line.substr(eq + 1);
    if (key == "service_description") name = value;
    if (key == "current_state") cur.state = std::stoi(value);
    if (key == "has_been_checked") cur.checked = value == "1";
    if (key == "plugin_output") cur.output = value;
    if (key == "long_plugin_output") cur.long_output = value;
    if (key == "performance_data") cur.perfdata = value;
  }
  return out;
}

TEST_F(CheckOverDaemonLog, MonitoringCoreRecordsEveryState) {
  if (access(kNagios, X_OK) != 0) GTEST_SKIP() << "nagios4 (package nagios4-core) absent";
  if (FaketimeLib().empty()) GTEST_SKIP() << "libfaketime absent";
  MakeLog();
  MakeScenarios();

  // A minimal core: one host, a service per scenario, nothing notified, state kept in
  // this directory only.
  const std::string core = dir_.Path("core");
  ASSERT_EQ(0, mkdir(core.c_str(), 0755));
  ASSERT_EQ(0, mkdir((core + "/checkresults").c_str(), 0755));
  std::string main_cfg;
  for (const char* kv :
       {"log_file=%/nagios.log", "cfg_file=%/objects.cfg", "object_cache_file=%/objects.cache",
        "precached_object_file=%/objects.precache", "status_file=%/status.dat",
        "status_update_interval=1", "nagios_user=root", "nagios_group=root",
        "check_external_commands=1", "command_file=%/nagios.cmd", "lock_file=%/nagios.lock",
        "temp_file=%/nagios.tmp", "temp_path=%", "check_result_path=%/checkresults",
        "retain_state_information=0", "state_retention_file=%/retention.dat",
        "interval_length=60", "enable_notifications=0", "execute_host_checks=0",
        "use_syslog=0", "query_socket=%/nagios.qh", "illegal_macro_output_chars=`~$&|\"<>"}) {
    std::string line = kv;
    for (std::size_t at; (at = line.find('%')) != std::string::npos;) line.replace(at, 1, core);
    main_cfg += line + "\n";
  }
  ASSERT_TRUE(WriteFile(core + "/nagios.cfg", main_cfg));

  std::string objects =
      "define timeperiod {\n timeperiod_name 24x7\n alias always\n"
      " sunday 00:00-24:00\n monday 00:00-24:00\n tuesday 00:00-24:00\n"
      " wednesday 00:00-24:00\n thursday 00:00-24:00\n friday 00:00-24:00\n"
      " saturday 00:00-24:00\n}\n"
      "define command {\n command_name check_kelvoorvisk\n"
      " command_line /usr/bin/env TZ=UTC " + kc::CheckBin() + " -d $ARG1$\n}\n"
      "define command {\n command_name check_kelvoorvisk_later\n"
      // A sanitized check must accept libfaketime loaded before its run time.
      " command_line /usr/bin/env TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" +
      FaketimeLib() +
      " FAKETIME=+2d " + kc::CheckBin() + " -d $ARG1$\n}\n"
      "define contact {\n contact_name nobody\n host_notifications_enabled 0\n"
      " service_notifications_enabled 0\n host_notification_period 24x7\n"
      " service_notification_period 24x7\n host_notification_options n\n"
      " service_notification_options n\n host_notification_commands check_kelvoorvisk\n"
      " service_notification_commands check_kelvoorvisk\n}\n"
      "define host {\n host_name tickserver\n address 127.0.0.1\n max_check_attempts 1\n"
      " check_period 24x7\n notification_interval 0\n notification_period 24x7\n"
      " contacts nobody\n active_checks_enabled 0\n}\n";
  for (const Scenario& s : Scenarios())
    objects += std::string("define service {\n host_name tickserver\n service_description ") +
               s.name + "\n check_command " +
               (s.later ? "check_kelvoorvisk_later!" : "check_kelvoorvisk!") + ScenarioDir(s) +
               "\n max_check_attempts 1\n check_interval 60\n retry_interval 60\n"
               " check_period 24x7\n notification_interval 0\n notification_period 24x7\n"
               " contacts nobody\n}\n";
  ASSERT_TRUE(WriteFile(core + "/objects.cfg", objects));

  Child verify({kNagios, "-v", core + "/nagios.cfg"}, {}, core + "/verify.out");
  ASSERT_EQ("exited 0", DescribeStatus(verify.Wait(30))) << ReadFile(core + "/verify.out").value_or("");

  Child nagios({kNagios, core + "/nagios.cfg"}, {}, core + "/nagios.out");
  ASSERT_TRUE(WaitUntil([&] { return access((core + "/nagios.cmd").c_str(), F_OK) == 0; }, 30))
      << ReadFile(core + "/nagios.out").value_or("");
  // Every service checked now, through the core's external command file.
  {
    const long now = static_cast<long>(time(nullptr));
    std::ofstream cmd(core + "/nagios.cmd");
    cmd << "[" << now << "] SCHEDULE_FORCED_HOST_SVC_CHECKS;tickserver;" << now << "\n";
  }
  std::map<std::string, ServiceStatus> status;
  ASSERT_TRUE(WaitUntil(
      [&] {
        status = ReadStatus(core + "/status.dat");
        if (status.size() != Scenarios().size()) return false;
        for (const auto& [name, st] : status)
          if (!st.checked) return false;
        return true;
      },
      60))
      << ReadFile(core + "/nagios.log").value_or("");

  for (const Scenario& s : Scenarios()) {
    const ServiceStatus& st = status[s.name];
    EXPECT_EQ(s.status, st.state) << s.name << ": " << st.output;
    // The core keeps the status line without its performance data.
    const std::string prefix = s.first_line_prefix.substr(0, s.first_line_prefix.find(" | "));
    EXPECT_EQ(prefix, st.output.substr(0, prefix.size())) << s.name;
  }
  EXPECT_NE(std::string::npos,
            status["warning"].long_output.find("IPADD_B 127.0.0.3: WARNING 29 days left, reset "))
      << status["warning"].long_output;
  EXPECT_NE(std::string::npos,
            status["silent"].long_output.find("IPADD_C 127.0.0.4: CRITICAL no reply since "))
      << status["silent"].long_output;
  // Performance data of the first line and of the long output, in seconds.
  EXPECT_NE(std::string::npos, status["warning"].perfdata.find("'newest_record_age'="))
      << status["warning"].perfdata;
  EXPECT_NE(std::string::npos, status["warning"].perfdata.find("'IPADD_B_remaining'=25"))
      << status["warning"].perfdata;
  EXPECT_NE(std::string::npos, status["warning"].perfdata.find("s;5184000:;604800:;;"))
      << status["warning"].perfdata;
  EXPECT_EQ("", status["nolog"].perfdata);
}

// ---- Metrics: promtool and the node exporter's textfile collector ----

const char kPromtool[] = "/usr/bin/promtool";
const char kNodeExporter[] = "/usr/bin/prometheus-node-exporter";

// GET of a path on 127.0.0.1:port, the body; empty when nothing answers.
std::string HttpGet(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string body;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      ssize_t got;
      while ((got = read(fd, buf, sizeof buf)) > 0) body.append(buf, static_cast<size_t>(got));
    }
  }
  close(fd);
  const std::size_t at = body.find("\r\n\r\n");
  return at == std::string::npos ? "" : body.substr(at + 4);
}

TEST_F(CheckOverDaemonLog, NodeExporterServesTheMetrics) {
  if (access(kNodeExporter, X_OK) != 0)
    GTEST_SKIP() << "prometheus-node-exporter absent";
  MakeLog();
  MakeScenarios();
  const Scenario& silent = Scenarios()[2];
  const std::string textdir = dir_.Path("textfile");
  ASSERT_EQ(0, mkdir(textdir.c_str(), 0755));
  const std::string prom = textdir + "/kelvoorvisk.prom";
  kc::Ran ran = kc::RunProgram({"--prometheus", "-d", ScenarioDir(silent), "-o", prom}, {"TZ=UTC"});
  ASSERT_EQ(0, ran.status) << ran.output;

  if (access(kPromtool, X_OK) == 0) {
    kc::Ran lint = kc::RunProgram({"/bin/sh", "-c", std::string(kPromtool) + " check metrics < \"$0\"", prom});
    EXPECT_EQ(0, lint.status) << lint.output;
  }

  constexpr int kPort = 9100;
  Child exporter({kNodeExporter, "--web.listen-address=127.0.0.1:" + std::to_string(kPort),
                  "--collector.disable-defaults", "--collector.textfile",
                  "--collector.textfile.directory=" + textdir},
                 {}, dir_.Path("exporter.out"));
  std::string metrics;
  ASSERT_TRUE(WaitUntil(
      [&] {
        metrics = HttpGet(kPort, "/metrics");
        return !metrics.empty();
      },
      30))
      << ReadFile(dir_.Path("exporter.out")).value_or("");
  // The exporter orders the labels by name.
  const std::string a = "{address=\"127.0.0.2\",name=\"IPADD_A\"}";
  const std::string c = "{address=\"127.0.0.4\",name=\"IPADD_C\"}";
  EXPECT_NE(std::string::npos, metrics.find("\nnode_textfile_scrape_error 0\n")) << metrics;
  EXPECT_NE(std::string::npos, metrics.find("\nkelvoorvisk_up 1\n")) << metrics;
  EXPECT_NE(std::string::npos, metrics.find("\nkelvoorvisk_controller_reset_timestamp_seconds" + a + " "))
      << metrics;
  EXPECT_NE(std::string::npos, metrics.find("\nkelvoorvisk_controller_latest_record_is_result" + a + " 1\n"))
      << metrics;
  EXPECT_NE(std::string::npos, metrics.find("\nkelvoorvisk_controller_latest_record_is_result" + c + " 0\n"))
      << metrics;
  EXPECT_NE(std::string::npos, metrics.find("\nkelvoorvisk_controller_last_error_code" + c + " 3003\n"))
      << metrics;
  // The reset moment of A: 700 days after the simulator started, to a few seconds.
  const std::size_t at = metrics.find("\nkelvoorvisk_controller_reset_timestamp_seconds" + a + " ");
  ASSERT_NE(std::string::npos, at);
  const double reset = std::stod(metrics.substr(metrics.find(' ', at + 1) + 1));
  EXPECT_NEAR(sim_ok_->ready_at() + 700.0 * 86400, reset, 5);
}

// A full log that the daemon rotates while the check reads it again and again: the
// daemon polls without pause (POOL_WAIT 0), every write moving all 4096 records up.
TEST_F(CheckOverDaemonLog, FullLogRotatedWhileRead) {
  // An earlier life of the log: 4096 results of another controller, the newest an hour
  // old with 500 days left then.
  setenv("TZ", "UTC", 1);  // the daemon's zone, for the records made here
  tzset();
  const time_t now = time(nullptr);
  std::string image;
  for (int i = 0; i < 4096; ++i) {
    const time_t t = now - 3600 - (4095 - i) * 60;
    image += MakeTraceRecord(kc::Stamp(t), "Info",
                             kc::ResultText(false, "127.0.0.9", 500 * 86400 + 3600, t));
  }
  ASSERT_TRUE(WriteFile(LogPath(), image));
  CtrlSim sim(dir_, {"--addr", "127.0.0.2", "--days-left", "700", "--side", "A"});
  ASSERT_TRUE(sim.ok());
  Settings settings;
  settings.pool_wait = "0";
  WriteSettings(settings);
  StartDaemon();
  ASSERT_TRUE(WaitForLog("127.0.0.2 Reset", 1, 30));
  // The same log, seen in a second directory with the old controller configured too.
  // A bind mount in the test's private mount namespace, not a second link: the daemon
  // refuses to write a log with more than one name.
  const std::string both = dir_.Path("both");
  const std::string both_log = both + "/KelvoOrvisk.log";
  ASSERT_EQ(0, mkdir(both.c_str(), 0755));
  ASSERT_TRUE(WriteFile(both_log, ""));
  ASSERT_EQ(0, mount(LogPath().c_str(), both_log.c_str(), nullptr, MS_BIND, nullptr));
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{both_log};
  ASSERT_TRUE(WriteFile(both + "/KelvoOrvisk.ini",
                        kc::SettingsText({"IPADD_A=127.0.0.2", "OTHER=127.0.0.9"}, 0)));
  int runs = 0;
  const double until = Now() + 8;
  while (Now() < until) {
    kc::Ran ran = kc::RunProgram({"-d", dir_.path()}, {"TZ=UTC"});
    ASSERT_EQ(0, ran.status) << ran.output;
    ASSERT_EQ("KELVOORVISK OK - 1 controller, fewest days left 699 (IPADD_A 127.0.0.2) | ",
              ran.output.substr(0, 74))
        << ran.output;
    ran = kc::RunProgram({"-d", both}, {"TZ=UTC"});
    ASSERT_EQ(0, ran.status) << ran.output;
    ASSERT_EQ("KELVOORVISK OK - 2 controllers, fewest days left 499 (OTHER 127.0.0.9) | ",
              ran.output.substr(0, 73))
        << ran.output;
    ++runs;
  }
  // The daemon polls without pause: it ends once its dialogue of the moment is over.
  StopDaemon(15);
  EXPECT_GE(LogWith("127.0.0.2 Reset").size(), 2u);
  EXPECT_EQ(4096u, Log().size());
  EXPECT_GT(runs, 10);
}

}  // namespace
}  // namespace ko
