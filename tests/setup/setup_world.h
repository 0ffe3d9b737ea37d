// The surroundings of the setup program in one test: /usr/sbin and /etc as private
// overlays of the host's, /root and /run as empty private tmpfs, a chkconfig stand-in
// first on PATH, and a payload directory laid out as the distributable tree with the
// driver (the setup program with its robot) as KelvoOrvisk_SETUP in it. The mounts
// exist only in the test's own mount namespace.
#ifndef KO_TESTS_SETUP_SETUP_WORLD_H
#define KO_TESTS_SETUP_SETUP_WORLD_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "ko_test.h"

namespace ks {

constexpr char kInstallDir[] = "/usr/sbin/KelvoOrvisk";
constexpr char kInitScript[] = "/etc/init.d/KelvoOrvisk";
constexpr char kAutostartDir[] = "/root/.config/autostart";
constexpr char kDesktopEntry[] = "/root/.config/autostart/KelvoOrviskMessBox.desktop";
constexpr char kPidFile[] = "/var/run/KelvoOrvisk.pid";
constexpr char kStandinDir[] = "/run/ko-standins";

// The source tree's payload directory (init script, autostart entry, settings file).
std::string SourcePayload();
// The setup program with its robot, and the stand-in daemon and tool.
std::string DriverBin();
std::string FakeProgramBin();

// One message box the setup program showed.
struct Box {
  std::string icon;  // "Information", "Warning", "Critical"
  std::string text;  // with real line feeds
};

struct DriveResult {
  std::optional<int> status;  // wait status; nothing when it had to be killed
  std::vector<Box> boxes;
  std::string record;  // the robot's whole record
  std::string output;  // the program's standard output and error
  // Exit status 0, the only one an ended action gives.
  bool ExitedZero() const;
};

// Stat of a path: its mode bits, or -1 when it does not exist.
int Mode(const std::string& path);
bool Exists(const std::string& path);

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Empty when everything was set up; otherwise what failed.
  const std::string& error() const { return error_; }

  // ---- The payload ----
  // Lays out the payload with the stand-in daemon and tool in x86/ and x64/, each with
  // the shipped settings file and a PLATFORM.txt naming its directory.
  bool MakeStandinPayload();
  // Lays out the payload from the distributable tree built by the project.
  bool MakeDistPayload(const std::string& dist_dir);
  // The same with the tree's own setup program in place of the driver: the payload as
  // the operator unpacks it.
  bool CopyDistTree(const std::string& dist_dir);
  const std::string& payload() const { return payload_; }
  std::string PayloadPath(const std::string& name) const { return payload_ + "/" + name; }

  // ---- Stand-ins ----
  // Puts a uname first on PATH that prints the platform for -i and the machine for -m
  // (the same answer for both when no machine is given).
  bool UseUname(const std::string& platform, const std::string& machine = "");
  // Creates a switch file of the stand-ins (see fake_programs.cc) or of chkconfig
  // ("fail-add", "fail-del").
  bool SetSwitch(const std::string& name);
  bool SetChkconfigSwitch(const std::string& name);
  // Lines of a stand-in's log ("start 123", "stop 123", "failed 124").
  std::vector<std::string> StandinLog(const std::string& role) const;
  int CountInLog(const std::string& role, const std::string& verb) const;
  // A host without chkconfig: the stand-in is taken off PATH.
  bool RemoveChkconfig();
  // A host where systemd is PID 1: /run/systemd/system exists and the systemctl
  // stand-in is first on PATH.
  bool UseSystemd();
  // The calls of the systemctl stand-in, and whether it knows the daemon's unit.
  std::string SystemctlCalls() const;
  bool SystemdKnowsUnit() const;
  // The services the chkconfig stand-in holds registered, and its calls.
  bool Registered() const;
  std::string ChkconfigCalls() const;
  const std::string& bin_dir() const { return bin_; }

  // ---- The program ----
  // Runs the setup program from the payload with the robot's steps, under libfaketime
  // (200 times faster, so that the 5-second settle and the 1000-second wait pass
  // quickly) unless real_time.
  DriveResult Drive(const std::vector<std::string>& steps, double seconds = 90,
                    bool real_time = false, const std::vector<std::string>& env_add = {},
                    const std::vector<std::string>& args = {});
  // The same with the program at another path (which need not be in the payload).
  DriveResult DriveAt(const std::string& program, const std::vector<std::string>& steps,
                      const std::vector<std::string>& args = {});
  // The whole install road with the given addresses; true when it reported success.
  bool Install(const std::string& addr_a, const std::string& addr_b);

  // ---- The system's state ----
  // Exit status of "service KelvoOrvisk status" (0 running, 3 stopped).
  int ServiceStatus() const;
  int RunService(const std::string& action) const;
  // The process named in ProcessID.txt, or -1.
  pid_t ToolPid() const;
  static bool Alive(pid_t pid);

  ko::ScopedTempDir& temp() { return temp_; }

 private:
  DriveResult Run(const std::string& program, const std::vector<std::string>& steps,
                  double seconds, bool real_time, const std::vector<std::string>& env_add,
                  const std::vector<std::string>& args);
  bool MountPrivate();
  void StopEverything();
  bool Fail(const std::string& what);

  ko::ScopedTempDir temp_;
  std::string bin_;
  std::string payload_;
  std::vector<std::string> mounts_;  // in mount order
  std::string error_;
};

}  // namespace ks

#endif
