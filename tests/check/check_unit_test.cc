// The check in process: one record of the log, the result and error texts, local time
// stamps around the autumn change, and the state table over logs made record by record.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KelvoOrviskCheck00.h"
#include "KoLogRecord.h"
#include "check_world.h"
#include "ko_test.h"

namespace {

using kc::LogImage;

// Every case runs in UTC unless it says otherwise.
class UtcEnvironment : public testing::Environment {
 public:
  // Runs once before all tests, not before each, so a test that changes TZ, such as StampTime, has
  // to set it back to UTC itself.
  void SetUp() override {
    // Overrides any TZ from the calling shell, so expected stamps such as 14:38:30 for kNow - 90
    // do not depend on the machine's zone.
    setenv("TZ", "UTC", 1);
    // tzset makes the C library reread TZ; without it, local time conversions could keep the zone
    // loaded earlier.
    tzset();
  }
};
// Registered during static initialisation so it is in place before the tests run. gtest takes
// ownership of the environment, and the pointer is kept only so the call has somewhere to run.
const testing::Environment* const kUtc = testing::AddGlobalTestEnvironment(new UtcEnvironment);

// Builds one 256-byte log slot: the body padded with blanks, or cut, to 254 bytes, then CR LF. For
// example, "abc" gives "abc", 251 blanks and "\r\n".
std::string Slot(const std::string& body) {
  std::string s = body;
  s.resize(254, ' ');
  return s + "\r\n";
}

// One slot and what reading it should give. Level and text are checked only when kind is
// KO_LREC_OK.
struct RecordCase {
  const char* name;
  std::string slot;
  int kind;
  int level;
  std::string text;  // the text read, for a record
};

class RecordCaseTest : public testing::TestWithParam<RecordCase> {};

// Each case feeds a slot to iLogRecordRead and checks its verdict; for good records it also checks
// the level, the text and the stamp fields.
TEST_P(RecordCaseTest, ReadsOrRefuses) {
  const RecordCase& c = GetParam();
  // Guards the cases themselves: iLogRecordRead gets only a pointer, so each slot must be exactly
  // 256 bytes.
  ASSERT_EQ(256u, c.slot.size());
  KOLOGREC rec;
  ASSERT_EQ(c.kind, iLogRecordRead(c.slot.data(), &rec));
  // For free and bad slots only the kind is checked, not the record's fields.
  if (c.kind != KO_LREC_OK) return;
  EXPECT_EQ(c.level, rec.iLevel);
  // Built from pointer and length rather than as a C string, so the NulInText case can see the
  // bytes after an embedded NUL.
  EXPECT_EQ(c.text, std::string(rec.pcText, rec.uiTextLen));
  // Every good case shares kStamp, so year, second and millisecond are checked once here.
  EXPECT_EQ(2026, rec.iYear);
  EXPECT_EQ(59, rec.iSec);
  EXPECT_EQ(7, rec.iMsec);
}

// 24 bytes: the date, the time to the millisecond and one blank. The level word follows, padded to
// 11 bytes, so text starts at offset 35. 219 text bytes then end exactly at offset 254, just
// before CR LF, as TextFillsItsField checks.
const std::string kStamp = "2026/02/28 23:10:59.007 ";

// The cases run from good records of each level word, through free slots (all blanks, a NUL first,
// or blanks then NULs), to bad ones. NoLineEnd has 24 + 11 + 4 = 39 body bytes plus 217 blanks,
// making 256 with no CR LF. NoSuchDay is 29 February of a year that is not a leap year.
// LevelWordRunsOn leaves no blank after an 11-letter word. TextOffItsColumn starts its text one
// byte late. LineEndAtTheWrongPlace has CR LF right after its text and ends in "x\n".
INSTANTIATE_TEST_SUITE_P(
    Slots, RecordCaseTest,
    testing::Values(
        RecordCase{"Info", Slot(kStamp + "Info       hello world"), KO_LREC_OK, KO_LREC_INFO,
                   "hello world"},
        RecordCase{"War", Slot(kStamp + "War        w"), KO_LREC_OK, KO_LREC_WARNING, "w"},
        RecordCase{"Err", Slot(kStamp + "Err        e  x"), KO_LREC_OK, KO_LREC_ERROR, "e  x"},
        RecordCase{"TextFillsItsField",
                   Slot(kStamp + "Info       " + std::string(219, 'z')), KO_LREC_OK, KO_LREC_INFO,
                   "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
                   "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
                   "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"},
        RecordCase{"Blanks", std::string(256, ' '), KO_LREC_FREE, 0, ""},
        RecordCase{"NulFirst", std::string(1, '\0') + std::string(255, 'x'), KO_LREC_FREE, 0, ""},
        RecordCase{"BlanksThenNul", std::string(10, ' ') + std::string(246, '\0'), KO_LREC_FREE,
                   0, ""},
        // Caught half written: the head is there, the line end is not yet.
        RecordCase{"NoLineEnd", (kStamp + "Info       half").append(256 - 39, ' '), KO_LREC_BAD,
                   0, ""},
        RecordCase{"LetterInStamp", Slot("2026/02/28 23:1x:59.007 Info       t"), KO_LREC_BAD, 0, ""},
        RecordCase{"NoSuchDay", Slot("2026/02/29 23:10:59.007 Info       t"), KO_LREC_BAD, 0, ""},
        RecordCase{"Hour24", Slot("2026/02/28 24:10:59.007 Info       t"), KO_LREC_BAD, 0, ""},
        RecordCase{"OtherLevelWord", Slot(kStamp + "Debug      t"), KO_LREC_BAD, 0, ""},
        RecordCase{"LevelWordRunsOn", Slot(kStamp + "Information t"), KO_LREC_BAD, 0, ""},
        RecordCase{"NoText", Slot(kStamp + "Info"), KO_LREC_BAD, 0, ""},
        RecordCase{"TextOffItsColumn", Slot(kStamp + "Info        t"), KO_LREC_BAD, 0, ""},
        // The text is the daemon's: any byte in it is taken as it is.
        RecordCase{"NulInText", Slot(kStamp + "Info       a" + std::string(1, '\0') + "b"),
                   KO_LREC_OK, KO_LREC_INFO, std::string("a\0b", 3)},
        RecordCase{"LineEndAtTheWrongPlace", Slot(kStamp + "Info       a\r\n").substr(0, 254) + "x\n",
                   KO_LREC_BAD, 0, ""}),
    [](const testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

// lLogRecordCode takes a text and its length and returns the hex number between "<EVENT=0x" and
// the colon. It returns -1 when the tag is absent, has no digits, is in upper case or is cut
// short.
TEST(RecordCode, ReadsTheHexCodeOfTheTag) {
  const struct {
    const char* text;
    long code;
  } cases[] = {
      {"<EVENT=0x3e8:Information> x", 0x3e8},
      {"<EVENT=0xbbf:Error> x", 0xbbf},
      {"<EVENT=0xfa0:Error> Signal handler (SIGINT) set failed.", 0xfa0},
      {"KelvoOrvisk (Ver 1.0.2.0) started successfully.", -1},
      {"<EVENT=0x:Error>", -1},     // no digits
      {"<EVENT=0xBBF:Error>", -1},  // the daemon writes lower case only
      {"<EVENT=0x3e8", -1},         // cut before the colon
  };
  // The text is streamed on failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(c.code, lLogRecordCode(c.text, strlen(c.text))) << c.text;
}

TEST(ResultText, ReadsTheDaemonsMessageExactly) {
  const struct {
    const char* text;
    bool ok;
    // Seconds left as the parser sums them. For 820 days, 6 hours, 26 minutes and 8 seconds:
    // 70848000 + 21600 + 1560 + 8 = 70871168.
    long long remain;
  } cases[] = {
      {"<EVENT=0x3e8:Information> 127.0.0.2 Reset Time 820days 06hour 26minute 08second. "
       "2029/03/22 06:26:08 Reset.",
       true, 70871168},
      {"<EVENT=0x3e9:Warning> 10.1.2.3 Reset Time 0days 00hour 00minute 00second. "
       "2026/12/12 10:00:00 Reset.",
       true, 0},
      // Cut texts and other shapes are not results.
      {"<EVENT=0x3e8:Information> 127.0.0.2 Reset Time 820days 06hour 26minute 08second.", false, 0},
      {"<EVENT=0x3e8:Information> 127.0.0.2 Reset Time 8days 6hour 26minute 08second. "
       "2029/03/22 06:26:08 Reset.",
       false, 0},
      {"<EVENT=0x3e8:Information> 127.0.0.2 Reset Time 8days 06hour 61minute 08second. "
       "2029/03/22 06:26:08 Reset.",
       false, 0},
      {"<EVENT=0x3e8:Information>  Reset Time 8days 06hour 01minute 08second. "
       "2029/03/22 06:26:08 Reset.",
       false, 0},
  };
  // The shapes that fail are a text cut before its reset stamp, a one-digit hour, 61 minutes, and
  // an empty address between two blanks. Each must give status 1.
  for (const auto& c : cases) {
    char addr[IPADDR_SIZE];
    // Set to -1 first, so a success that never wrote the value would not match; it is compared
    // only for result cases.
    long long remain = -1;
    // 0 means a reset result was read and 1 means the text has another shape. addr receives the
    // address but is not checked here.
    ASSERT_EQ(c.ok ? 0 : 1, iChkParseResult(c.text, strlen(c.text), addr, &remain)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.remain, remain) << c.text;
    }
  }
  char addr[IPADDR_SIZE];
  // iChkErrorAddr takes the address from "(IP Address=...)". The length given, 90, is short of the
  // text's 95 bytes. The cut falls inside the error code, after the address's closing parenthesis,
  // so the address is still found.
  ASSERT_EQ(0, iChkErrorAddr("<EVENT=0xbbb:Error> Receiving disabled state(2).(IP Address="
                             "1.2.3.4)(Send Data=1)(ErrorCode=11)",
                             90, addr));
  EXPECT_STREQ("1.2.3.4", addr);
  const char* none = "<EVENT=0x7d1:Error> /x/KelvoOrvisk.ini File Format Error. ([POOL],POOL_WAIT)";
  // The settings format error carries no address, so the result is 1.
  EXPECT_EQ(1, iChkErrorAddr(none, strlen(none), addr));
}

// In Berlin the clock goes from 03:00 CEST back to 02:00 CET on 25 October 2026, so
// 02:00-02:59 is shown twice: 00:xx UTC, then 01:xx UTC.
TEST(StampTime, TheRepeatedHourByOrder) {
  // Set here rather than in the environment, because only this test needs a zone with a repeated
  // hour.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  time_t t = 0;
  // The second argument picks the reading of a repeated hour. 0 takes the first reading, summer
  // time, which is 00:30 UTC. 1 takes the second, winter time, one hour later.
  ASSERT_EQ(0, iChkStampTime("2026/10/25 02:30:00.000", 0, &t));
  EXPECT_EQ(1792888200, t);  // 00:30 UTC
  ASSERT_EQ(0, iChkStampTime("2026/10/25 02:30:00.000", 1, &t));
  EXPECT_EQ(1792891800, t);  // 01:30 UTC
  // 03:30 occurs only once, after the change. It is 02:30 UTC, 7200 s after the first 02:30.
  ASSERT_EQ(0, iChkStampTime("2026/10/25 03:30:00.000", 0, &t));
  EXPECT_EQ(1792895400, t);  // 02:30 UTC
  ASSERT_EQ(0, iChkStampTime("2026/07/01 12:00:00.000", 1, &t));
  EXPECT_EQ(1782900000, t);  // summer: one reading, whatever the order says

  // A log across the change: the newest record, at the second 02:10, is the latest
  // moment of all, though its stamp is not the latest text.
  ko::ScopedTempDir dir;
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.ini"), kc::SettingsText({"IPADD_A=127.0.0.2"})));
  LogImage log;
  // 1792888200 is 00:30 UTC, so 600 s later is 00:40 UTC, shown as 02:40 CEST.
  const time_t first_0240 = 1792888200 + 600;  // 02:40 CEST
  // A start at 02:30 CEST, then a result at 02:40 CEST with 100 days left.
  log.Start(first_0240 - 600).Result(first_0240, "127.0.0.2", 86400 * 100);
  // 3000 s later is 01:30 UTC, shown as 02:30 CET. Its stamp text is smaller than 02:40 although
  // it is a later moment. Only its place in the log tells which 02:30 it is.
  log.Result(first_0240 + 3000, "127.0.0.2", 86400 * 100 - 3000);  // 02:30 CET
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.log"), log.Bytes()));
  // The clock is 600 s after the newest record, well inside the stale limit.
  kc::Ran ran = kc::RunInProcess({"-d", dir.path(), "--prometheus"}, first_0240 + 3600);
  EXPECT_EQ(0, ran.status) << ran.output;
  // The newest record's time must be the second reading of 02:30. Taking the first reading would
  // give a value 3600 s smaller.
  EXPECT_NE(std::string::npos,
            ran.output.find("kelvoorvisk_log_newest_record_timestamp_seconds " +
                            std::to_string(first_0240 + 3000)))
      << ran.output;
  // Back to UTC for the tests that follow, since the environment sets it only once.
  setenv("TZ", "UTC", 1);
  tzset();
}

// ---- The state table over logs made record by record ----

constexpr time_t kNow = 1797000000;  // 2026/12/11 14:40:00 UTC
// Seconds in a day, used for all days-left arithmetic below.
constexpr int64_t kDay = 86400;

// One full check run: the settings lines, a lambda that builds the log, the extra options, and the
// expected exit status and status line.
struct StateCase {
  const char* name;
  std::vector<std::string> controllers;
  std::function<void(LogImage&)> log;
  std::vector<std::string> args;
  int status;
  std::string first_line;  // expected first line, up to the performance data
};

class StateCaseTest : public testing::TestWithParam<StateCase> {};

// Each case writes settings and log into a fresh directory, runs the check in process with the
// clock at kNow, and compares the status and the status line.
TEST_P(StateCaseTest, StatusLine) {
  const StateCase& c = GetParam();
  ko::ScopedTempDir dir;
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.ini"), kc::SettingsText(c.controllers)));
  LogImage log;
  // The lambda appends records to the image. The empty lambda of NoRecordAtAll leaves a log with
  // no record.
  c.log(log);
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.log"), log.Bytes()));
  std::vector<std::string> args = {"-d", dir.path()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // RunInProcess takes the clock as an argument, so ages and days left are counted from kNow, not
  // from the real time.
  kc::Ran ran = kc::RunInProcess(args, kNow);
  EXPECT_EQ(c.status, ran.status) << ran.output;
  std::string expected = c.first_line;
  // Only the first "DIR" is replaced, which is enough since each expected line names the directory
  // at most once.
  const std::size_t at = expected.find("DIR");
  if (at != std::string::npos) expected.replace(at, 3, dir.path());
  const std::string first = kc::FirstLine(ran.output);
  // The text from " | " on is performance data, which these cases leave out. A line with no " | "
  // is compared whole.
  EXPECT_EQ(expected, first.substr(0, first.find(" | "))) << ran.output;
}

// Two controllers shared by several cases.
const std::vector<std::string> kAB = {"IPADD_A=127.0.0.2", "IPADD_B=127.0.0.3"};

INSTANTIATE_TEST_SUITE_P(
    Logs, StateCaseTest,
    testing::Values(
        StateCase{"BothFarOff", kAB,
                  [](LogImage& l) {
                    // 500 days given at kNow - 80 leave 500 days less 80 s now, which is 499 whole
                    // days. IPADD_A's 700 days give 699, so B has the fewest.
                    l.Start(kNow - 100).Result(kNow - 90, "127.0.0.2", 700 * kDay);
                    l.Result(kNow - 80, "127.0.0.3", 500 * kDay);
                  },
                  {}, CHK_OK,
                  "KELVOORVISK OK - 2 controllers, fewest days left 499 (IPADD_B 127.0.0.3)"},
        // Days are counted now, not at the poll: 60 days at the poll an hour ago is 59
        // whole days now, below LIMIT_DAYS 60.
        StateCase{"FewerDaysThanLimitNow", kAB,
                  [](LogImage& l) {
                    // 60 days less 3600 s is 59 days and 23 hours, so 59 whole days. The reset is
                    // kNow - 3600 + 60 days, 2027/02/09 13:40:00.
                    l.Start(kNow - 3700).Result(kNow - 3600, "127.0.0.2", 60 * kDay);
                    l.Result(kNow - 3590, "127.0.0.3", 500 * kDay);
                  },
                  {}, CHK_WARNING,
                  "KELVOORVISK WARNING - IPADD_A 127.0.0.2: 59 days left, reset 2027/02/09 13:40:00"},
        StateCase{"WarnOption", kAB,
                  [](LogImage& l) {
                    // With -w 600, B's 499 days fall under the warning limit while A's 699 do not,
                    // so only B is named.
                    l.Start(kNow - 100).Result(kNow - 90, "127.0.0.2", 700 * kDay);
                    l.Result(kNow - 80, "127.0.0.3", 500 * kDay);
                  },
                  {"-w", "600"}, CHK_WARNING,
                  "KELVOORVISK WARNING - IPADD_B 127.0.0.3: 499 days left, reset 2028/04/24 14:38:40"},
        StateCase{"CriticalDays", {"IPADD_A=127.0.0.2"},
                  [](LogImage& l) { l.Start(kNow - 100).Result(kNow - 90, "127.0.0.2", 3 * kDay, true); },
                  {}, CHK_CRITICAL,
                  "KELVOORVISK CRITICAL - IPADD_A 127.0.0.2: 2 days left, reset 2026/12/14 14:38:30"},
        StateCase{"ResetPassed", {"IPADD_A=127.0.0.2"},
                  [](LogImage& l) { l.Start(kNow - 3700).Result(kNow - 3600, "127.0.0.2", 60, true); },
                  {"-c", "0"}, CHK_CRITICAL,
                  "KELVOORVISK CRITICAL - IPADD_A 127.0.0.2: -1 days left, reset 2026/12/11 13:41:00"},
        StateCase{"ErrorAfterResult", kAB,
                  [](LogImage& l) {
                    // Both controllers have results two hours back, and A has a newer one. B's
                    // newest record is the error below, and the newest record decides, so B is
                    // CRITICAL despite 699 days left.
                    l.Start(kNow - 7300).Result(kNow - 7200, "127.0.0.2", 700 * kDay);
                    l.Result(kNow - 7190, "127.0.0.3", 700 * kDay);
                    l.Result(kNow - 100, "127.0.0.2", 700 * kDay);
                    // 0xbbb is reported as "no reply", with the error's time: kNow - 70 is
                    // 14:38:50.
                    l.Error(kNow - 70, 0xbbb, "127.0.0.3");
                  },
                  {}, CHK_CRITICAL,
                  "KELVOORVISK CRITICAL - IPADD_B 127.0.0.3: no reply since 2026/12/11 14:38:50 "
                  "(0xbbb)"},
        StateCase{"ResultAfterError", {"IPADD_A=127.0.0.2"},
                  [](LogImage& l) {
                    // The error is older than the result after it, so it no longer counts and the
                    // state is OK.
                    l.Start(kNow - 7300).Error(kNow - 7200, 0xbba, "127.0.0.2");
                    l.Result(kNow - 100, "127.0.0.2", 700 * kDay);
                  },
                  {}, CHK_OK,
                  "KELVOORVISK OK - 1 controller, fewest days left 699 (IPADD_A 127.0.0.2)"},
        StateCase{"OnlyErrors", {"IPADD_A=127.0.0.2"},
                  [](LogImage& l) { l.Start(kNow - 100).Error(kNow - 60, 0xbbf, "127.0.0.2"); },
                  {}, CHK_CRITICAL,
                  "KELVOORVISK CRITICAL - IPADD_A 127.0.0.2: unexpected reply since 2026/12/11 "
                  "14:39:00 (0xbbf), no result ever"},
        StateCase{"NotPolledYet", kAB,
                  [](LogImage& l) { l.Start(kNow - 100).Result(kNow - 90, "127.0.0.2", 700 * kDay); },
                  {}, CHK_WARNING,
                  "KELVOORVISK WARNING - IPADD_B 127.0.0.3: no result in the log yet"},
        // Lines of controllers that are not configured do not count.
        StateCase{"OtherControllersLines", {"IPADD_A=127.0.0.2"},
                  [](LogImage& l) {
                    // The result sets IPADD_A at 699 days.
                    l.Start(kNow - 100).Result(kNow - 90, "127.0.0.2", 700 * kDay);
                    l.Error(kNow - 80, 0xbbb, "127.0.0.20");
                    l.Result(kNow - 70, "127.0.0.22", 1 * kDay, true);
                  },
                  {}, CHK_OK,
                  "KELVOORVISK OK - 1 controller, fewest days left 699 (IPADD_A 127.0.0.2)"},
        // Three passes of one controller; the log rotated past its first records.
        StateCase{"FullRotatedLog", {"IPADD_A=127.0.0.2"},
                  [](LogImage& l) {
                    // 5000 records, one a minute, the last a minute before now. That is more than
                    // the log's 4096 slots of 256 bytes (the 1048576 bytes ShortLog names), so the
                    // oldest records are gone. The newest, i = 4999, has 600 - 49 = 551 days at
                    // kNow - 60, which is 550 whole days.
                    for (int i = 0; i < 5000; ++i)
                      l.Result(kNow - 5000 * 60 + i * 60, "127.0.0.2", (600 - i / 100) * kDay);
                  },
                  {}, CHK_OK,
                  "KELVOORVISK OK - 1 controller, fewest days left 550 (IPADD_A 127.0.0.2)"},
        StateCase{"Stale", {"IPADD_A=127.0.0.2"},
                  // POOL_WAIT 1: 3600 + 180 + 900 seconds.
                  [](LogImage& l) { l.Start(kNow - 4900).Result(kNow - 4681, "127.0.0.2", 700 * kDay); },
                  {}, CHK_CRITICAL,
                  "KELVOORVISK CRITICAL - log stale: newest record 2026/12/11 13:21:59, 4681 s ago "
                  "(limit 4680 s); is the daemon running?"},
        StateCase{"JustNotStale", {"IPADD_A=127.0.0.2"},
                  [](LogImage& l) { l.Start(kNow - 4900).Result(kNow - 4680, "127.0.0.2", 700 * kDay); },
                  {}, CHK_OK,
                  "KELVOORVISK OK - 1 controller, fewest days left 699 (IPADD_A 127.0.0.2)"},
        StateCase{"DaemonStoppedOnSettings", {"IPADD_A=127.0.0.2"},
                  [](LogImage& l) {
                    // The 0x7d1 settings error comes after the daemon's start record, so it is
                    // reported as the daemon's state even though the controller's result is good.
                    l.Start(kNow - 300).Result(kNow - 290, "127.0.0.2", 700 * kDay);
                    l.Add(kNow - 100, "Err",
                          "<EVENT=0x7d1:Error> /usr/sbin/KelvoOrvisk/KelvoOrvisk.ini File Format "
                          "Error. ([POOL],POOL_WAIT)");
                  },
                  {}, CHK_CRITICAL,
                  "KELVOORVISK CRITICAL - daemon: settings file format error at 2026/12/11 "
                  "14:38:20 (0x7d1)"},
        StateCase{"SettingsErrorBeforeRestart", {"IPADD_A=127.0.0.2"},
                  [](LogImage& l) {
                    // This settings error is followed by a start record, so it belongs to an
                    // earlier run and is ignored.
                    l.Add(kNow - 300, "Err",
                          "<EVENT=0x7d0:Error> /usr/sbin/KelvoOrvisk/KelvoOrvisk.ini File Open Error.");
                    l.Start(kNow - 200).Result(kNow - 190, "127.0.0.2", 700 * kDay);
                  },
                  {}, CHK_OK,
                  "KELVOORVISK OK - 1 controller, fewest days left 699 (IPADD_A 127.0.0.2)"},
        // Every error code of the controller dialogue counts as the controller's error.
        StateCase{"EveryDialogueCode", {"IPADD_A=127.0.0.2"},
                  [](LogImage& l) {
                    // The result is older than all eight errors, so the controller's state comes
                    // from the errors alone.
                    l.Start(kNow - 300).Result(kNow - 290, "127.0.0.2", 700 * kDay);
                    // Codes 0xbb8 to 0xbbf, one a second from kNow - 200. The reported time,
                    // 14:36:47, is kNow - 193, which is the last error's (0xbbf), not the first's.
                    for (int code = 0xbb8; code <= 0xbbf; ++code)
                      l.Error(kNow - 200 + code - 0xbb8, code, "127.0.0.2");
                  },
                  {}, CHK_CRITICAL,
                  "KELVOORVISK CRITICAL - IPADD_A 127.0.0.2: unexpected reply since 2026/12/11 "
                  "14:36:47 (0xbbf)"},
        StateCase{"SameAddressTwice", {"IPADD_A=127.0.0.2", "SPARE=127.0.0.2"},
                  [](LogImage& l) { l.Start(kNow - 100).Result(kNow - 90, "127.0.0.2", 10 * kDay); },
                  {"-w", "20"}, CHK_WARNING,
                  "KELVOORVISK WARNING - IPADD_A 127.0.0.2: 9 days left, reset 2026/12/21 14:38:30 / "
                  "SPARE 127.0.0.2: 9 days left, reset 2026/12/21 14:38:30"},
        // The record the daemon is writing right now, caught half way, is left out.
        StateCase{"HalfWrittenLastRecord", {"IPADD_A=127.0.0.2"},
                  [](LogImage& l) {
                    // A healthy log, to which a half-written newest record is then added.
                    l.Start(kNow - 100).Result(kNow - 90, "127.0.0.2", 700 * kDay);
                    // A complete warning-level record with one day left, which would warn if it
                    // were read.
                    std::string half = ko::MakeTraceRecord(kc::Stamp(kNow - 10), "War",
                                                           kc::ResultText(true, "127.0.0.2", kDay, kNow));
                    // Blanks over its second half remove its CR LF, so the slot reads as bad.
                    // Because it is the newest, it is skipped instead of making the log UNKNOWN.
                    half.replace(128, 128, std::string(128, ' '));
                    l.Raw(half);
                  },
                  {}, CHK_OK,
                  "KELVOORVISK OK - 1 controller, fewest days left 699 (IPADD_A 127.0.0.2)"},
        // A record out of format among those the check needs; older ones it never reads.
        StateCase{"RecordOutOfFormatInside", kAB,
                  [](LogImage& l) {
                    // IPADD_A's result is record 2, after the start record.
                    l.Start(kNow - 100).Result(kNow - 95, "127.0.0.2", 700 * kDay);
                    // A 254-byte line of x with CR LF: the right length and line end, but no
                    // stamp.
                    l.Raw(std::string(254, 'x') + "\r\n");
                    // IPADD_B's result is the newest. Reading back to find IPADD_A must pass
                    // record 3, so the check cannot finish and names that record.
                    l.Result(kNow - 90, "127.0.0.3", 700 * kDay);
                  },
                  {}, CHK_UNKNOWN,
                  "KELVOORVISK UNKNOWN - log DIR/KelvoOrvisk.log is not in the daemon's format "
                  "(record 3)"},
        StateCase{"RecordOutOfFormatOlderThanNeeded", {"IPADD_A=127.0.0.2"},
                  [](LogImage& l) {
                    // The bad record lies before the only result the check needs. Reading from the
                    // newest back reaches that result first and never gets to the bad record.
                    l.Start(kNow - 100).Raw(std::string(254, 'x') + "\r\n");
                    l.Result(kNow - 90, "127.0.0.2", 700 * kDay);
                  },
                  {}, CHK_OK,
                  "KELVOORVISK OK - 1 controller, fewest days left 699 (IPADD_A 127.0.0.2)"},
        StateCase{"NoRecordAtAll", {"IPADD_A=127.0.0.2"}, [](LogImage&) {}, {}, CHK_UNKNOWN,
                  "KELVOORVISK UNKNOWN - log DIR/KelvoOrvisk.log holds no record of the daemon"},
        StateCase{"BadWarnDays", {"IPADD_A=127.0.0.2"}, [](LogImage&) {}, {"-w", "-3"}, CHK_UNKNOWN,
                  "-w needs whole days, not '-3'"}),
    [](const testing::TestParamInfo<StateCase>& info) { return info.param.name; });

}  // namespace

namespace {

// ---- Settings and log that cannot be used: UNKNOWN, and the reason ----

struct InputCase {
  const char* name;
  // Writes whatever files the case needs into the fresh directory, or none.
  std::function<void(const ko::ScopedTempDir&)> make;
  std::string status_line;  // DIR stands for the directory
};

class InputCaseTest : public testing::TestWithParam<InputCase> {};

// Settings with one controller, IPADD_A at 127.0.0.2.
void GoodSettings(const ko::ScopedTempDir& d) {
  // ASSERT_TRUE in a void helper returns only from the helper; gtest still records the failure.
  ASSERT_TRUE(ko::WriteFile(d.Path("KelvoOrvisk.ini"), kc::SettingsText({"IPADD_A=127.0.0.2"})));
}
void GoodLog(const ko::ScopedTempDir& d) {
  LogImage log;
  log.Start(kNow - 100).Result(kNow - 90, "127.0.0.2", 700 * kDay);
  ASSERT_TRUE(ko::WriteFile(d.Path("KelvoOrvisk.log"), log.Bytes()));
}

// Each case builds a directory that cannot be used and expects status UNKNOWN with exactly one
// line giving the reason.
TEST_P(InputCaseTest, UnknownWithTheReason) {
  const InputCase& c = GetParam();
  ko::ScopedTempDir dir;
  c.make(dir);
  // The real program: a crash would not be a status.
  kc::Ran ran = kc::RunProgram({"-d", dir.path()});
  std::string expected = c.status_line;
  // Every "DIR" is replaced, for lines that could name the directory more than once.
  for (std::size_t at; (at = expected.find("DIR")) != std::string::npos;)
    expected.replace(at, 3, dir.path());
  EXPECT_EQ(CHK_UNKNOWN, ran.status) << ran.output;
  // The whole output must be the status line and its newline, so no performance data or extra
  // lines appear when the input fails.
  EXPECT_EQ(expected + "\n", ran.output);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, InputCaseTest,
    testing::Values(
        InputCase{"NoLog", [](const ko::ScopedTempDir& d) { GoodSettings(d); },
                  "KELVOORVISK UNKNOWN - log DIR/KelvoOrvisk.log cannot be opened (No such file or "
                  "directory)"},
        InputCase{"NoSettings", [](const ko::ScopedTempDir& d) { GoodLog(d); },
                  "KELVOORVISK UNKNOWN - settings DIR/KelvoOrvisk.ini cannot be read"},
        InputCase{"KeyMissing",
                  [](const ko::ScopedTempDir& d) {
                    GoodLog(d);
                    // Settings with [POOL] and [IPADDRESS] but no [NOTIFY] section.
                    ASSERT_TRUE(ko::WriteFile(d.Path("KelvoOrvisk.ini"),
                                              "[POOL]\nPOOL_WAIT=1\n[IPADDRESS]\nIPADD_A=1.2.3.4\n"));
                  },
                  "KELVOORVISK UNKNOWN - settings DIR/KelvoOrvisk.ini: [NOTIFY] LIMIT_DAYS is missing"},
        InputCase{"NoController",
                  [](const ko::ScopedTempDir& d) {
                    GoodLog(d);
                    // Settings with no controller lines at all.
                    ASSERT_TRUE(ko::WriteFile(d.Path("KelvoOrvisk.ini"), kc::SettingsText({})));
                  },
                  "KELVOORVISK UNKNOWN - settings DIR/KelvoOrvisk.ini: [IPADDRESS] is missing"},
        InputCase{"AddressTooLong",
                  [](const ko::ScopedTempDir& d) {
                    GoodLog(d);
                    // An address of 25 characters, more than the check can hold.
                    ASSERT_TRUE(ko::WriteFile(d.Path("KelvoOrvisk.ini"),
                                              kc::SettingsText({"IPADD_A=1234.1234.1234.12"})));
                  },
                  "KELVOORVISK UNKNOWN - settings DIR/KelvoOrvisk.ini: [IPADDRESS] cannot be held "
                  "(IPADD_A)"},
        InputCase{"ShortLog",
                  [](const ko::ScopedTempDir& d) {
                    GoodSettings(d);
                    // A single 256-byte record instead of a full-sized log.
                    ASSERT_TRUE(ko::WriteFile(d.Path("KelvoOrvisk.log"),
                                              ko::MakeTraceRecord(kc::Stamp(kNow), "Info", "x")));
                  },
                  "KELVOORVISK UNKNOWN - log DIR/KelvoOrvisk.log is not in the daemon's format (256 "
                  "bytes, not 1048576)"},
        // Never followed: another file could be put in its place.
        InputCase{"LogIsSymlink",
                  [](const ko::ScopedTempDir& d) {
                    // The link points to a well-formed log, so only following the link is refused.
                    // The message is the C library's text for ELOOP.
                    GoodSettings(d);
                    LogImage log;
                    log.Start(kNow);
                    ASSERT_TRUE(ko::WriteFile(d.Path("real.log"), log.Bytes()));
                    ASSERT_EQ(0, symlink(d.Path("real.log").c_str(), d.Path("KelvoOrvisk.log").c_str()));
                  },
                  "KELVOORVISK UNKNOWN - log DIR/KelvoOrvisk.log cannot be opened (Too many levels "
                  "of symbolic links)"},
        // A pipe in its place must not block the check.
        InputCase{"LogIsFifo",
                  [](const ko::ScopedTempDir& d) {
                    GoodSettings(d);
                    // The FIFO has no writer; the expected line shows the check reports the file
                    // type and returns.
                    ASSERT_EQ(0, mkfifo(d.Path("KelvoOrvisk.log").c_str(), 0600));
                  },
                  "KELVOORVISK UNKNOWN - log DIR/KelvoOrvisk.log is not a regular file"},
        InputCase{"LogIsDirectory",
                  [](const ko::ScopedTempDir& d) {
                    GoodSettings(d);
                    // A directory under the log's name.
                    ASSERT_EQ(0, mkdir(d.Path("KelvoOrvisk.log").c_str(), 0700));
                  },
                  "KELVOORVISK UNKNOWN - log DIR/KelvoOrvisk.log is not a regular file"},
        InputCase{"NotALogAtAll",
                  [](const ko::ScopedTempDir& d) {
                    GoodSettings(d);
                    // 26-byte lines repeated past the log size and cut to exactly kTraceFileSize,
                    // so the size is right and only the content is wrong.
                    std::string text;
                    while (text.size() < ko::kTraceFileSize) text += "some other program's line\n";
                    text.resize(ko::kTraceFileSize);
                    ASSERT_TRUE(ko::WriteFile(d.Path("KelvoOrvisk.log"), text));
                  },
                  // Read from the newest back: the newest may be half written, the one
                  // before it may not.
                  "KELVOORVISK UNKNOWN - log DIR/KelvoOrvisk.log is not in the daemon's format "
                  "(record 4095)"}),
    [](const testing::TestParamInfo<InputCase>& info) { return info.param.name; });

// -h and --version both exit with UNKNOWN; the cases after them cover option mistakes.
TEST(Options, HelpVersionAndMistakes) {
  kc::Ran help = kc::RunProgram({"-h"});
  EXPECT_EQ(CHK_UNKNOWN, help.status);
  EXPECT_NE(std::string::npos, help.output.find("Usage: KelvoOrviskCheck [-d DIR]")) << help.output;
  kc::Ran version = kc::RunProgram({"--version"});
  EXPECT_EQ(CHK_UNKNOWN, version.status);
  // The version line must be the whole output.
  EXPECT_EQ("KelvoOrviskCheck Ver 1.0.2.0\n", version.output);
  // With --prometheus, a mistake exits with CHK_PROM_FAILED instead of CHK_UNKNOWN, though the
  // text is the same.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* output;
  } cases[] = {
      {{"-x"}, CHK_UNKNOWN, "KELVOORVISK UNKNOWN - unknown option -x (see -h)\n"},
      {{"-c"}, CHK_UNKNOWN, "KELVOORVISK UNKNOWN - option -c needs a value\n"},
      {{"-c", "1.5"}, CHK_UNKNOWN, "KELVOORVISK UNKNOWN - -c needs whole days, not '1.5'\n"},
      {{"-o", "/tmp/x.prom"}, CHK_UNKNOWN, "KELVOORVISK UNKNOWN - -o goes with --prometheus\n"},
      {{"--prometheus", "extra"}, CHK_PROM_FAILED,
       "KELVOORVISK UNKNOWN - unexpected argument 'extra' (see -h)\n"},
  };
  for (const auto& c : cases) {
    kc::Ran ran = kc::RunProgram(c.args);
    // The first argument names the case in a failure message.
    EXPECT_EQ(c.status, ran.status) << c.args[0];
    EXPECT_EQ(c.output, ran.output);
  }
}

// Without -d the installed check reads the files beside itself.
TEST(Options, ReadsItsOwnDirectory) {
  // Run by its own path, the check looks for its files in that path's directory.
  ko::ScopedTempDir dir;
  GoodSettings(dir);
  LogImage log;
  // Real time, because RunProgram runs the binary and takes no clock.
  const time_t now = time(nullptr);
  log.Start(now - 100).Result(now - 90, "127.0.0.2", 700 * kDay);
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.log"), log.Bytes()));
  // A hard link puts the built binary in the temporary directory under its installed name. link
  // needs both paths on one file system.
  ASSERT_EQ(0, link(kc::CheckBin().c_str(), dir.Path("KelvoOrviskCheck").c_str()));
  kc::Ran ran = kc::RunProgram({dir.Path("KelvoOrviskCheck")});
  EXPECT_EQ(CHK_OK, ran.status) << ran.output;
  // The performance data give the newest record's age, 90 s, with the stale limit of 4680 s as the
  // critical threshold and 0 as the minimum.
  EXPECT_EQ("KELVOORVISK OK - 1 controller, fewest days left 699 (IPADD_A 127.0.0.2) | "
            "'newest_record_age'=90s;;4680;0;",
            kc::FirstLine(ran.output));
}

// The whole plugin output: a line per controller, then one performance label a line.
TEST(PluginOutput, LongOutputAndPerformanceData) {
  ko::ScopedTempDir dir;
  // The name "it's" needs care in performance labels. C will have only an error.
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.ini"),
                            kc::SettingsText({"IPADD_A=127.0.0.2", "it's=127.0.0.3", "C=127.0.0.4"})));
  LogImage log;
  log.Start(kNow - 100).Result(kNow - 90, "127.0.0.2", 700 * kDay);
  // it's gets a result with 30 days and the warning-level flag; C gets a 0xbbb error at kNow - 70.
  log.Result(kNow - 80, "127.0.0.3", 30 * kDay, true).Error(kNow - 70, 0xbbb, "127.0.0.4");
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.log"), log.Bytes()));
  // -c 10 sets the critical limit at 10 days (864000 s); LIMIT_DAYS 60 gives the warning limit of
  // 5184000 s.
  kc::Ran ran = kc::RunInProcess({"-d", dir.path(), "-c", "10"}, kNow);
  EXPECT_EQ(CHK_CRITICAL, ran.status);
  // The status line names only controllers that are not OK, and the long output has one line for
  // every controller. The age is given with the stale limit for three controllers, 5040 s. Each
  // controller with a result gets a label: 700 days less 90 s is 60479910, and 30 days less 80 s
  // is 2591920. The quote in "it's" becomes an underscore.
  EXPECT_EQ(
      "KELVOORVISK CRITICAL - it's 127.0.0.3: 29 days left, reset 2027/01/10 14:38:40 / C "
      "127.0.0.4: no reply since 2026/12/11 14:38:50 (0xbbb), no result ever | "
      "'newest_record_age'=70s;;5040;0;\n"
      "IPADD_A 127.0.0.2: OK 699 days left, reset 2028/11/10 14:38:30\n"
      "it's 127.0.0.3: WARNING 29 days left, reset 2027/01/10 14:38:40\n"
      "C 127.0.0.4: CRITICAL no reply since 2026/12/11 14:38:50 (0xbbb), no result ever\n"
      "| 'IPADD_A_remaining'=60479910s;5184000:;864000:;;\n"
      "'it_s_remaining'=2591920s;5184000:;864000:;;\n",
      ran.output);
}

}  // namespace

// ---- Metrics ----

extern "C++" {
// The daemon's log writer and its globals, so the concurrent test can append to the log the way
// the daemon does.
extern char gcTraceName[];
extern int giFileSize;
int iTrcWriteLog(const char* pcLevel, const char* pcText);
}

namespace {

// promtool is optional; without it, the metrics test skips only its last check.
bool HavePromtool() { return access("/usr/bin/promtool", X_OK) == 0; }

// promtool's verdict on a metrics file: empty when it passes.
std::string PromtoolComplaints(const std::string& path) {
  ko::ScopedTempDir dir;
  // The path is passed as $0 to sh -c, so it is never parsed as shell text; promtool reads the
  // metrics on standard input.
  kc::Ran ran = kc::RunProgram({"/bin/sh", "-c", "/usr/bin/promtool check metrics < \"$0\"", path});
  // A nonzero status returns the status and promtool's output.
  return ran.status == 0 ? "" : "status " + std::to_string(ran.status) + ": " + ran.output;
}

// The value of one sample line, by its name and labels as written.
long long Sample(const std::string& text, const std::string& series) {
  // The leading newline and trailing blank make the match exact: a series whose name extends this
  // one, or that has labels after it, is not found. Callers prefix the output with a newline so
  // the first line can match too.
  const std::size_t at = text.find("\n" + series + " ");
  // -1 marks a missing series.
  if (at == std::string::npos) return -1;
  // stoll reads the number after the blank and stops at the line's end.
  return std::stoll(text.substr(at + series.size() + 2));
}

TEST(Metrics, EveryFamilyOnceWithItsSamples) {
  ko::ScopedTempDir dir;
  // The third name holds a quote and a backslash, to check how label values are escaped.
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.ini"),
                            kc::SettingsText({"IPADD_A=127.0.0.2", "IPADD_B=127.0.0.3", "X\"\\=127.0.0.4"})));
  LogImage log;
  log.Start(kNow - 100).Result(kNow - 90, "127.0.0.2", 700 * kDay);
  // B's error is followed by a result with the warning-level flag, so B's latest record is a
  // result.
  log.Error(kNow - 85, 0xbbb, "127.0.0.3").Result(kNow - 80, "127.0.0.3", 30 * kDay, true);
  // A's error comes after its result, so A's latest record is an error.
  log.Error(kNow - 70, 0xbba, "127.0.0.2");
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.log"), log.Bytes()));
  kc::Ran ran = kc::RunInProcess({"-d", dir.path(), "--prometheus"}, kNow);
  // CHK_PROM_WRITTEN, not a plugin status, is the exit code when --prometheus prints metrics.
  EXPECT_EQ(CHK_PROM_WRITTEN, ran.status);
  const std::string a = "{name=\"IPADD_A\",address=\"127.0.0.2\"}";
  const std::string b = "{name=\"IPADD_B\",address=\"127.0.0.3\"}";
  // In the label value, each quote and backslash is preceded by a backslash.
  const std::string x = "{name=\"X\\\"\\\\\",address=\"127.0.0.4\"}";
  // A leading newline so Sample can match the first line.
  const std::string text = "\n" + ran.output;
  EXPECT_EQ(1, Sample(text, "kelvoorvisk_up"));
  // The newest record of all is A's error at kNow - 70.
  EXPECT_EQ(kNow - 70, Sample(text, "kelvoorvisk_log_newest_record_timestamp_seconds"));
  // 3600 + 180 for each controller + 900, which is 5040 with three controllers.
  EXPECT_EQ(3600 + 3 * 180 + 900, Sample(text, "kelvoorvisk_log_stale_limit_seconds"));
  EXPECT_EQ(60 * kDay, Sample(text, "kelvoorvisk_warning_limit_seconds"));
  // The reset time is the result's time plus its seconds left: kNow - 90 + 700 days.
  EXPECT_EQ(kNow - 90 + 700 * kDay, Sample(text, "kelvoorvisk_controller_reset_timestamp_seconds" + a));
  EXPECT_EQ(kNow - 80 + 30 * kDay, Sample(text, "kelvoorvisk_controller_reset_timestamp_seconds" + b));
  EXPECT_EQ(kNow - 80, Sample(text, "kelvoorvisk_controller_last_result_timestamp_seconds" + b));
  EXPECT_EQ(0, Sample(text, "kelvoorvisk_controller_last_result_warning" + a));
  EXPECT_EQ(1, Sample(text, "kelvoorvisk_controller_last_result_warning" + b));
  // The last error code is still reported even when, as for B, a result followed it.
  EXPECT_EQ(0xbba, Sample(text, "kelvoorvisk_controller_last_error_code" + a));
  EXPECT_EQ(0xbbb, Sample(text, "kelvoorvisk_controller_last_error_code" + b));
  EXPECT_EQ(kNow - 85, Sample(text, "kelvoorvisk_controller_last_error_timestamp_seconds" + b));
  // A's newest record is its error, so 0; B's is its result, so 1.
  EXPECT_EQ(0, Sample(text, "kelvoorvisk_controller_latest_record_is_result" + a));
  EXPECT_EQ(1, Sample(text, "kelvoorvisk_controller_latest_record_is_result" + b));
  // A controller with no record has no times, and is not a result.
  EXPECT_EQ(0, Sample(text, "kelvoorvisk_controller_latest_record_is_result" + x));
  EXPECT_EQ(std::string::npos, text.find("kelvoorvisk_controller_reset_timestamp_seconds" + x));
  // Each family is described once, before its samples.
  EXPECT_EQ(text.find("# TYPE kelvoorvisk_controller_last_error_code gauge"),
            text.rfind("# TYPE kelvoorvisk_controller_last_error_code gauge"));
  // The checks above run without promtool; only the format check is skipped.
  if (!HavePromtool()) GTEST_SKIP() << "promtool (package prometheus) absent";
  ASSERT_TRUE(ko::WriteFile(dir.Path("m.prom"), ran.output));
  EXPECT_EQ("", PromtoolComplaints(dir.Path("m.prom")));
}

// The textfile collector runs as its own user and reads whenever it likes: the file is
// replaced in one step, readable by all, and nothing half written is ever in its place.
TEST(Metrics, FileReplacedAtomicallyReadableByAll) {
  ko::ScopedTempDir dir;
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.ini"), kc::SettingsText({"IPADD_A=127.0.0.2"})));
  LogImage log;
  log.Start(kNow - 100).Result(kNow - 90, "127.0.0.2", 700 * kDay);
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.log"), log.Bytes()));
  // A separate directory for the output, so the listing below shows any file left beside it.
  ASSERT_EQ(0, mkdir(dir.Path("text").c_str(), 0755));
  const std::string out = dir.Path("text/kelvoorvisk.prom");
  // An existing file, whose inode is compared after the run.
  ASSERT_TRUE(ko::WriteFile(out, "old\n"));
  struct stat before;
  ASSERT_EQ(0, stat(out.c_str(), &before));

  // With umask 077 in force, a mode of 0644 afterwards shows the check sets the mode itself rather
  // than taking it from the umask.
  kc::Ran ran = kc::RunProgram({"/bin/sh", "-c", "umask 077; exec \"$0\" --prometheus -d \"$1\" -o \"$2\"",
                                kc::CheckBin(), dir.path(), out});
  EXPECT_EQ(CHK_PROM_WRITTEN, ran.status) << ran.output;
  // Nothing is printed when the file is written.
  EXPECT_EQ("", ran.output);
  struct stat after;
  ASSERT_EQ(0, stat(out.c_str(), &after));
  EXPECT_EQ(0644u, after.st_mode & 07777);
  // A new inode means a new file was renamed over the old one; rewriting in place would keep the
  // inode.
  EXPECT_NE(before.st_ino, after.st_ino);  // renamed into place, not rewritten
  // The first 40 bytes of the file match those of an in-process run.
  EXPECT_EQ(kc::RunInProcess({"-d", dir.path(), "--prometheus"}, time(nullptr)).output.substr(0, 40),
            ko::ReadFile(out).value_or("").substr(0, 40));
  kc::Ran list = kc::RunProgram({"/bin/ls", "-A", dir.Path("text")});
  // Only the metrics file is there, so no temporary file was left behind.
  EXPECT_EQ("kelvoorvisk.prom\n", list.output);

  // No log: the file says so, for an alert on kelvoorvisk_up.
  ASSERT_EQ(0, unlink(dir.Path("KelvoOrvisk.log").c_str()));
  // With the log removed, the file is still replaced, now holding only kelvoorvisk_up 0, and the
  // reason goes to the output.
  ran = kc::RunProgram({"--prometheus", "-d", dir.path(), "-o", out});
  EXPECT_EQ(CHK_PROM_NO_INPUT, ran.status);
  EXPECT_EQ("KelvoOrviskCheck: log " + dir.path() +
                "/KelvoOrvisk.log cannot be opened (No such file or directory)\n",
            ran.output);
  EXPECT_EQ(
      "# HELP kelvoorvisk_up 1 when the check could read the daemon's settings and log, else 0.\n"
      "# TYPE kelvoorvisk_up gauge\nkelvoorvisk_up 0\n",
      ko::ReadFile(out).value_or(""));

  // A directory that cannot be written: nothing changes, status 2.
  ran = kc::RunProgram({"--prometheus", "-d", dir.path(), "-o", dir.Path("none/x.prom")});
  // Both messages are printed, the log's and then the failure to create the file, and the status
  // is CHK_PROM_FAILED.
  EXPECT_EQ(CHK_PROM_FAILED, ran.status);
  EXPECT_EQ("KelvoOrviskCheck: log " + dir.path() +
                "/KelvoOrvisk.log cannot be opened (No such file or directory)\n"
                "KelvoOrviskCheck: cannot create a file in " +
                dir.path() + "/none (No such file or directory)\n",
            ran.output);
}

// The real writer of the daemon appends to a full log, moving all records up each time,
// 200 times a second (the daemon writes at most about one record a second), while the
// check reads. The writer goes round 200 controllers, and
// the seconds left of each result carry its sequence number: in a whole read the 200
// newest results are 200 numbers in a row; a record lost in a move or caught half
// written leaves a controller far behind.
TEST(ConcurrentWriter, EveryReadIsWhole) {
  // 200 controllers, so in a whole read the newest 200 results carry 200 consecutive sequence
  // numbers.
  constexpr int kCtrls = 200;
  ko::ScopedTempDir dir;
  std::vector<std::string> lines, addr;
  for (int i = 0; i < kCtrls; ++i) {
    addr.push_back("127.0.1." + std::to_string(i));
    lines.push_back("C" + std::to_string(i) + "=" + addr.back());
  }
  // Each controller is named C plus its index, with the address 127.0.1.index.
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.ini"), kc::SettingsText(lines, 0)));
  // Seconds left start at 100 days and add the sequence number.
  constexpr int64_t kBase = 100 * kDay;
  const time_t now = time(nullptr);
  LogImage log;
  // 4096 records fill the log. Record n is for controller n % 200, with kBase + n seconds left,
  // all stamped now.
  for (int n = 0; n < 4096; ++n) log.Result(now, addr[n % kCtrls], kBase + n);
  ASSERT_TRUE(ko::WriteFile(dir.Path("KelvoOrvisk.log"), log.Bytes()));
  // Points the daemon's writer at the test log; snprintf bounds the copy at 4096 bytes.
  snprintf(gcTraceName, 4096, "%s", dir.Path("KelvoOrvisk.log").c_str());
  giFileSize = 1;

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // The writer continues the numbering from 4096, so each record it appends has the next sequence
  // number.
  std::thread writer([&] {
    for (int n = 4096; !stop; ++n) {
      // Each result text is stamped with the current time.
      iTrcWriteLog("Info", kc::ResultText(false, addr[n % kCtrls], kBase + n, time(nullptr)).c_str());
      ++written;
      // 5 ms between records, about 200 a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Enough reads to overlap many writes; the time limit only guards against a hang.
  int reads = 0;
  const double limit = ko::Now() + 40;
  // Runs until there have been at least 100 reads and 100 writes, unless 40 s pass first.
  while ((reads < 100 || written < 100) && ko::Now() < limit) {
    // Each read is a full in-process run with metrics output.
    kc::Ran ran = kc::RunInProcess({"-d", dir.path(), "--prometheus"}, time(nullptr));
    ASSERT_EQ(CHK_PROM_WRITTEN, ran.status) << ran.output;
    const std::string text = "\n" + ran.output;
    long long lo = -1, hi = -1;
    for (int i = 0; i < kCtrls; ++i) {
      const std::string labels = "{name=\"C" + std::to_string(i) + "\",address=\"" + addr[i] + "\"}";
      // Reset time minus result time is the seconds left, so subtracting kBase gives back the
      // sequence number n of the controller's newest result.
      const long long seq =
          Sample(text, "kelvoorvisk_controller_reset_timestamp_seconds" + labels) -
          Sample(text, "kelvoorvisk_controller_last_result_timestamp_seconds" + labels) - kBase;
      // lo starts at -1, meaning no value yet, and the first seq replaces it.
      lo = lo < 0 || seq < lo ? seq : lo;
      hi = seq > hi ? seq : hi;
    }
    // A whole read has the 200 newest results, numbers n - 199 to n, one per controller, so the
    // span is exactly 199. A lost or torn record leaves a controller with an older number and a
    // larger span.
    ASSERT_EQ(kCtrls - 1, hi - lo) << "read " << reads;
    ++reads;
  }
  // The writer tests stop once per loop, so it finishes its current record before join returns.
  stop = true;
  writer.join();
  EXPECT_GE(written.load(), 100);
  EXPECT_GE(reads, 100);
}

}  // namespace

namespace {

// Like the daemon and the tool, the check runs with the C library alone.
TEST(Program, NeedsTheCLibraryAlone) {
#ifdef KO_SANITIZED
  // Sanitized builds link extra run-time libraries, so the list below would differ.
  GTEST_SKIP() << "a sanitized build links the sanitizers' run-time libraries";
#endif
  if (access("/usr/bin/readelf", X_OK) != 0) GTEST_SKIP() << "binutils absent";
  // LC_ALL=C keeps readelf's text in English, which the parsing below relies on.
  kc::Ran ran = kc::RunProgram({"/usr/bin/readelf", "-d", kc::CheckBin()}, {"LC_ALL=C"});
  ASSERT_EQ(0, ran.status) << ran.output;
  std::vector<std::string> needed;
  // Each "Shared library: [" line gives one needed library. 17 is the length of that prefix, and
  // the name runs to the next "]".
  for (std::size_t at = 0; (at = ran.output.find("Shared library: [", at)) != std::string::npos;) {
    at += 17;
    needed.push_back(ran.output.substr(at, ran.output.find(']', at) - at));
  }
  // The list must be libc.so.6 and nothing else.
  EXPECT_EQ(std::vector<std::string>{"libc.so.6"}, needed);
}

}  // namespace
