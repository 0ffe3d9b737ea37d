/*
 * Helpers for the check's tests: they build the exact text the daemon writes (stamps, result and
 * error events, settings files) and assemble a log image from it, then run the check either in
 * this process or as a separate program. LogImage collects records in order and Bytes() turns them
 * into the fixed-size file. RunInProcess captures the check's output through an unlinked temporary
 * file, while RunProgram leaves capture to ko::Child and reads back the file it names.
 */
#include "check_world.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KelvoOrviskCheck00.h"

namespace kc {

std::string Stamp(time_t t, int ms) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  // Month is 0-based and year counts from 1900 in struct tm, hence the +1 and +1900.
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::string ResultText(bool warning, const std::string& addr, int64_t r, time_t t) {
  const time_t reset = t + r;
  struct tm tm;
  localtime_r(&reset, &tm);
  char buf[256];
  // The remaining seconds are split into days, hours, minutes and seconds. For example, r = 90061
  // gives "1days 01hour 01minute 01second", followed by the moment t + r in local time.
  snprintf(buf, sizeof buf,
           "%s Reset Time %ddays %02dhour %02dminute %02dsecond. %04d/%02d/%02d %02d:%02d:%02d "
           "Reset.",
           addr.c_str(), static_cast<int>(r / 86400), static_cast<int>(r % 86400 / 3600),
           static_cast<int>(r % 3600 / 60), static_cast<int>(r % 60), tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(warning ? kWarnTag : kInfoTag) + buf;
}

std::string ErrorText(int code, const std::string& addr) {
  char buf[256];
  // Only these two codes get their own wording. Every other code yields the "Receive Data is
  // invalid" text with Send Data=2.
  switch (code) {
    case 0xbbb:
      snprintf(buf, sizeof buf,
               "<EVENT=0xbbb:Error> Receiving disabled state(1).(IP Address=%s)(ErrorCode=11)",
               addr.c_str());
      break;
    case 0xbba:
      snprintf(buf, sizeof buf,
               "<EVENT=0xbba:Error> Socket connect error.(IP Address=%s)(ErrCode=111)",
               addr.c_str());
      break;
    default:
      snprintf(buf, sizeof buf,
               "<EVENT=0x%x:Error> Receive Data is invalid.(IP Address=%s)(Send Data=2)", code,
               addr.c_str());
      break;
  }
  return buf;
}

std::string SettingsText(const std::vector<std::string>& controllers, int pool_wait,
                         int limit_days) {
  std::string text = "[POOL]\nPOOL_WAIT=" + std::to_string(pool_wait) +
                     "\n\n[NOTIFY]\nKERNEL_INFOMATION_FLG=ON\nKERNEL_WARNING_FLG=ON\nLIMIT_DAYS=" +
                     std::to_string(limit_days) + "\nPOP_FLG=ON\n\n[IPADDRESS]\n";
  // Each entry is written verbatim as a line, so callers pass whole "KEY=address" lines.
  for (const std::string& c : controllers) text += c + "\n";
  return text;
}

LogImage& LogImage::Add(time_t t, const std::string& level, const std::string& text) {
  // The record count modulo 1000 becomes the millisecond part, so records added within the same
  // second get increasing stamps. The third record gets ".002".
  records_.push_back(ko::MakeTraceRecord(Stamp(t, static_cast<int>(records_.size() % 1000)),
                                         level, text));
  return *this;
}

std::string LogImage::Bytes() const {
  std::string out;
  // Only the newest kTraceSlots records are kept: with 4100 records and 4096 slots, the first four
  // are dropped.
  const std::size_t first = records_.size() > ko::kTraceSlots ? records_.size() - ko::kTraceSlots : 0;
  for (std::size_t i = first; i < records_.size(); ++i) out += records_[i];
  // Pads with blanks up to the full file size.
  out.resize(ko::kTraceFileSize, ' ');
  return out;
}

Ran RunInProcess(const std::vector<std::string>& args, time_t now) {
  std::vector<std::string> all = {"KelvoOrviskCheck"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into `all`, which must not grow or go away before iChkOptions has run.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Ran ran;
  CHKOPT opt;
  char msg[CHK_MSG_SIZE];
  const int parsed = iChkOptions(static_cast<int>(all.size()), argv.data(), &opt, msg, sizeof msg);
  if (parsed != 0) {
    // A parse result of 2 becomes status 3, and any other nonzero result is negated (1 becomes
    // -1). The option message is the output.
    ran.status = parsed == 2 ? 3 : -parsed;
    ran.output = msg;
    return ran;
  }
  char path[] = "/tmp/kocheck-out-XXXXXX";
  const int fd = mkstemp(path);
  // If mkstemp fails, the result keeps status -1 and empty output.
  if (fd < 0) return ran;
  // Unlinking at once leaves no file behind, while fd stays usable for writing and reading back.
  unlink(path);
  ran.status = iKelvoOrviskCheckRun(&opt, now, fd);
  // The check has written at the end of the file, so rewind before reading its output.
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) ran.output.append(buf, static_cast<size_t>(got));
  close(fd);
  return ran;
}

std::string CheckBin() {
#ifdef KO_CHECK_BIN
  return KO_CHECK_BIN;
#else
  return "";
#endif
}

Ran RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  ko::ScopedTempDir dir;
  const std::string out = dir.Path("out");
  std::vector<std::string> argv = args;
  // A first argument without a slash is taken as an argument and the check's binary is put in
  // front of it.
  if (!argv.empty() && argv[0].find('/') == std::string::npos) argv.insert(argv.begin(), CheckBin());
  ko::Child child(argv, env, out);
  Ran ran;
  const auto status = child.Wait(30);
  // The status stays -1 unless the child exited normally within 30 seconds.
  if (status && WIFEXITED(*status)) ran.status = WEXITSTATUS(*status);
  ran.output = ko::ReadFile(out).value_or("");
  return ran;
}

// Without a newline, find gives npos and the whole string is returned.
std::string FirstLine(const std::string& output) { return output.substr(0, output.find('\n')); }

}  // namespace kc
