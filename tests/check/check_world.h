// What the check's tests share: a directory with a settings file and a log made record
// by record in the daemon's format (the tests' own copy of it), and runs of the check,
// in process or as the real program.
#ifndef KO_TESTS_CHECK_CHECK_WORLD_H
#define KO_TESTS_CHECK_CHECK_WORLD_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "ko_test.h"

namespace kc {

constexpr char kInfoTag[] = "<EVENT=0x3e8:Information> ";
constexpr char kWarnTag[] = "<EVENT=0x3e9:Warning> ";
constexpr char kStartText[] = "KelvoOrvisk (Ver 1.0.2.0) started successfully.";

// "YYYY/MM/DD hh:mm:ss.mmm" of a moment in the process's time zone.
std::string Stamp(time_t t, int ms = 0);
// The daemon's result message for an address with r seconds left, evaluated at t.
std::string ResultText(bool warning, const std::string& addr, int64_t r, time_t t);
// An error event naming an address.
std::string ErrorText(int code, const std::string& addr);

// The settings file with every key, [IPADDRESS] last.
std::string SettingsText(const std::vector<std::string>& controllers, int pool_wait = 1,
                         int limit_days = 60);

// A log under construction: records appended in order, padded to the full 1 MiB.
class LogImage {
 public:
  LogImage& Add(time_t t, const std::string& level, const std::string& text);
  LogImage& Start(time_t t) { return Add(t, "Info", kStartText); }
  LogImage& Result(time_t t, const std::string& addr, int64_t r, bool warning = false) {
    return Add(t, warning ? "War" : "Info", ResultText(warning, addr, r, t));
  }
  LogImage& Error(time_t t, int code, const std::string& addr) {
    return Add(t, "Err", ErrorText(code, addr));
  }
  LogImage& Raw(const std::string& record) {
    records_.push_back(record);
    return *this;
  }
  std::size_t size() const { return records_.size(); }
  // The file's bytes: the last 4096 records, then blanks.
  std::string Bytes() const;

 private:
  std::vector<std::string> records_;
};

struct Ran {
  int status = -1;
  std::string output;
};

// The check in this process, as its entry runs it, at the given moment.
Ran RunInProcess(const std::vector<std::string>& args, time_t now);
// The real program, with extra environment variables.
Ran RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
std::string CheckBin();

// The first line of a plugin's output.
std::string FirstLine(const std::string& output);

}  // namespace kc

#endif
