// The surroundings of the message box tool in one test: a tool directory of its own
// with a copy of the tool, a recording zenity first on PATH, and the daemon's log
// directory /usr/sbin/KelvoOrvisk on a tmpfs that exists only in this test's mount
// namespace.
#ifndef KO_TESTS_MESSBOX_MESSBOX_WORLD_H
#define KO_TESTS_MESSBOX_MESSBOX_WORLD_H

#include <string>
#include <vector>

#include "ko_test.h"

namespace mb {

constexpr char kLogDir[] = "/usr/sbin/KelvoOrvisk";
constexpr char kLogPath[] = "/usr/sbin/KelvoOrvisk/KelvoOrvisk.log";
constexpr char kStartText[] = "KelvoOrvisk (Ver 1.0.2.0) started successfully.";

// The built tool.
std::string ToolBin();

// Records of a daemon log, each with a time stamp of its own so that no two are equal.
class LogBuilder {
 public:
  // Appends one record and returns it (256 bytes, CR LF at the end).
  const std::string& Add(const std::string& level, const std::string& text);
  const std::string& Start() { return Add("Info", kStartText); }
  const std::string& Warning(const std::string& message) {
    return Add("War", "<EVENT=0x3e9:Warning> " + message);
  }
  const std::string& Information(const std::string& message) {
    return Add("Info", "<EVENT=0x3e8:Information> " + message);
  }
  const std::string& Error(const std::string& text) { return Add("Err", text); }

  const std::vector<std::string>& records() const { return records_; }
  // The whole 1 MiB file: the records, then blanks. When there are more records than
  // slots, only the newest fit, as in a full log.
  std::string Image() const;

 private:
  std::vector<std::string> records_;
  long serial_ = 0;
};

// A reset-time message as the daemon forms it, for the address.
std::string ResetMessage(const std::string& addr, int days);

// One call of the recording zenity.
struct BoxCall {
  std::vector<std::string> args;
  bool closed = false;  // the stand-in's wait was over when the calls were read

  // "error" or "info" (from --error / --info), the --text and --title values.
  std::string kind() const;
  std::string text() const;
  std::string title() const;
};

class World {
 public:
  // mount_log_dir: put a private tmpfs over /usr/sbin with an empty KelvoOrvisk in it.
  explicit World(bool mount_log_dir = true);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Empty when everything was set up; otherwise what failed.
  const std::string& error() const { return error_; }

  // The tool's directory, and a file in it.
  const std::string& tool_dir() const { return tool_dir_; }
  std::string File(const std::string& name) const { return tool_dir_ + "/" + name; }
  // The copy of the tool in the tool directory.
  std::string Tool() const { return File("KelvoOrviskMessBox"); }
  // A directory for files of the test, outside the tool directory.
  std::string Scratch(const std::string& name) const { return temp_.Path(name); }
  const ko::ScopedTempDir& temp() const { return temp_; }

  // Writes KelvoOrvisk.ini with [NOTIFY] POP_FLG and one IPADD_x line per address.
  bool WriteIni(const std::string& pop_flg, const std::vector<std::string>& addresses) const;
  bool WriteLog(const LogBuilder& log) const;
  bool SetFlag() const { return ko::WriteFile(File("KelvoOrvisk.dat"), ""); }

  // Seconds the recording zenity waits before it returns, as a user reading the box.
  bool SetBoxDelay(double seconds) const;
  // A program put first on PATH beside the recording zenity.
  bool AddProgram(const std::string& name, const std::string& script) const;

  // Variables for a child: PATH with the stand-ins first.
  std::vector<std::string> Env() const { return {"PATH=" + path_}; }
  const std::string& path_value() const { return path_; }

  // The recorded calls, oldest first by the time they were recorded.
  std::vector<BoxCall> Calls() const;
  bool WaitCalls(std::size_t count, double seconds) const;
  // Starts the copy of the tool (or another path of it) with the given arguments and
  // Env() plus env_add; its standard output and error go to Output().
  ko::Child StartTool(const std::vector<std::string>& args = {},
                      const std::vector<std::string>& env_add = {}) const;
  ko::Child StartToolAt(const std::string& path, const std::vector<std::string>& args = {},
                        const std::vector<std::string>& env_add = {}) const;
  std::string Output() const;

 private:
  ko::ScopedTempDir temp_;
  std::string tool_dir_;
  std::string bin_dir_;
  std::string calls_dir_;
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace mb

#endif
