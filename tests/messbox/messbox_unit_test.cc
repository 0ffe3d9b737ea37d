// The tool's routines called in the test process: settings, the box command line as
// the shell and the recording zenity receive it, and both checks of the log watcher.
// The daemon's log lives at its fixed path on this test's private /usr/sbin.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KelvoOrviskMessBox00.h"
#include "ko_test.h"
#include "in_process_tool.h"
#include "messbox_world.h"

namespace mb {
namespace {

// Tests the tool's settings read, box command building, line routing and both log checks in this
// process, against a zenity that records each call. ToolTest's helpers write settings through
// world_ and wait for recorded boxes. Each test writes a settings file, a log or LastLine.txt,
// calls one routine, then compares the new recorded calls and the remembered line. Configure must
// run before line routing and the log checks, since iIniFileRead loads giPopFlg, giIpCnt and
// stIpInfo, which those routines use. Call counts are taken before each call so only new boxes are
// compared, and background boxes are compared sorted after SettledCalls gives them time to arrive.
class ToolTest : public InProcessTool {
 protected:
  // Reads the settings the way start-up does.
  void Configure(const std::string& pop, const std::vector<std::string>& addrs) {
    // The settings file is written first; iIniFileRead then reads it, and 1 means it was accepted.
    ASSERT_TRUE(world_.WriteIni(pop, addrs));
    // A successful read must show no box, so the count of recorded calls is taken before the read
    // and compared after it; on failure the last box's text is printed to explain why.
    const size_t before = world_.Calls().size();
    ASSERT_EQ(1, iIniFileRead());
    ASSERT_EQ(before, world_.Calls().size()) << world_.Calls().back().text();
  }

  // The calls once count have arrived and a moment has passed in which more could
  // have: background boxes are recorded a little after the check returns.
  std::vector<BoxCall> SettledCalls(std::size_t count) {
    // The result of the wait is ignored, so a shortfall surfaces later as a mismatch in the
    // caller's comparison rather than here.
    world_.WaitCalls(count, 5);
    // The 300 ms pause lets any surplus box arrive, so a test expecting fewer boxes sees the extra
    // one instead of passing early.
    usleep(300 * 1000);
    return world_.Calls();
  }

};

// "error: text" for each call, sorted: boxes started in the background may be
// recorded in any order.
std::vector<std::string> Boxes(const std::vector<BoxCall>& calls) {
  std::vector<std::string> out;
  for (const BoxCall& c : calls) {
    // Every box in these tests carries the tool's title, so it is checked once here for each call.
    EXPECT_EQ("KelvoOrvisk", c.title());
    out.push_back(c.kind() + ": " + c.text());
  }
  // Sorting makes the result independent of recording order; callers sort their expected lists the
  // same way before comparing.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Settings ----

struct IniCase {
  const char* what;
  const char* ini;  // nullptr: no settings file
  const char* box;  // the error box, "@INI@" standing for the file's path; "" when read
  int pop;
  // Expected addresses in file order; an empty list in a case that is read marks the 200-line
  // file, which the test checks by count and last entry instead.
  std::vector<std::string> addrs;
  // Expected iCtrlSide per address: in these cases 1 for keys beginning IPADD_A, 2 for IPADD_B and
  // 0 for any other key.
  std::vector<int> sides;
};

std::string Lines(const std::string& prefix, int count, int width) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = prefix + std::to_string(i) + "=10.0." + std::to_string(i / 250) + "." +
                       std::to_string(i % 250);
    // Inserting at prefix.size() lengthens the key, not the address, so the address stays valid;
    // width 0 never pads.
    if ((int)line.size() < width) line.insert(prefix.size(), width - line.size(), 'X');
    out += line + "\n";
  }
  return out;
}

const std::string kMany200 = "[NOTIFY]\nPOP_FLG=ON\n[IPADDRESS]\n" + Lines("IPADD_A", 200, 0);
// One line more than the 200 that fit, so this file must be refused.
const std::string kMany201 = "[NOTIFY]\nPOP_FLG=ON\n[IPADDRESS]\n" + Lines("IPADD_A", 201, 0);
// 170 items of 30 characters are more than the 4816 bytes a section text may hold.
const std::string kLongSection = "[NOTIFY]\nPOP_FLG=ON\n[IPADDRESS]\n" + Lines("K", 170, 30);

// Each case reads its own file; an empty box text means the read must succeed, while any other
// text means exactly one error box with that text and a return of 0.
const IniCase kIniCases[] = {
    {"three lines, two with the same key, in file order",
     "[NOTIFY]\nPOP_FLG=ON\n[IPADDRESS]\nIPADD_A=10.0.0.1\nIPADD_A=10.0.0.2\nIPADD_B=10.0.0.3\n",
     "", 1, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {1, 1, 2}},
    {"ONCE begins with ON", "[NOTIFY]\nPOP_FLG=ONCE\n[IPADDRESS]\nX=1.2.3.4\n", "", 1,
     {"1.2.3.4"}, {0}},
    {"lower-case on is off", "[NOTIFY]\nPOP_FLG=on\n[IPADDRESS]\nIPADD_B=1.2.3.4\n", "", 0,
     {"1.2.3.4"}, {2}},
    {"OFF is off", "[NOTIFY]\nPOP_FLG=OFF\n[IPADDRESS]\nIPADD_A=1.2.3.4\n", "", 0, {"1.2.3.4"},
     {1}},
    {"an address of 15 characters fits",
     "[NOTIFY]\nPOP_FLG=ON\n[IPADDRESS]\nIPADD_A=192.168.128.101\n", "", 1, {"192.168.128.101"},
     {1}},
    {"lines after a later section are not controllers",
     "[IPADDRESS]\nIPADD_A=1.2.3.4\n[NOTIFY]\nPOP_FLG=ON\nIPADD_B=5.6.7.8\n", "", 1,
     {"1.2.3.4"}, {1}},
    {"no settings file", nullptr, "@INI@ File Open Error!!", 0, {}, {}},
    {"no [NOTIFY]", "[IPADDRESS]\nIPADD_A=1.2.3.4\n",
     "@INI@ File Format Error!!([NOTIFY],POP_FLG)", 0, {}, {}},
    {"no POP_FLG", "[NOTIFY]\nLIMIT_DAYS=3\n[IPADDRESS]\nIPADD_A=1.2.3.4\n",
     "@INI@ File Format Error!!([NOTIFY],POP_FLG)", 0, {}, {}},
    {"no [IPADDRESS]", "[NOTIFY]\nPOP_FLG=ON\n", "@INI@ File Format Error!!([IPADDRESS])", 0,
     {}, {}},
    {"[IPADDRESS] without a key line", "[NOTIFY]\nPOP_FLG=ON\n[IPADDRESS]\n# none yet\n",
     "@INI@ File Format Error!!([IPADDRESS])", 0, {}, {}},
    {"an address of 16 characters",
     "[NOTIFY]\nPOP_FLG=ON\n[IPADDRESS]\nIPADD_A=192.168.128.1011\n",
     "@INI@ File Format Error!!([IPADDRESS])", 0, {}, {}},
    {"an item of 31 characters fits",
     "[NOTIFY]\nPOP_FLG=ON\n[IPADDRESS]\nIPADD_BXXXXXXXXXXXXXXXX=1.2.3.4\n", "", 1,
     {"1.2.3.4"}, {2}},
    {"an item of 32 characters",
     "[NOTIFY]\nPOP_FLG=ON\n[IPADDRESS]\nIPADD_AXXXXXXXXXXXXXXXXX=1.2.3.4\n",
     "@INI@ File Format Error!!([IPADDRESS])", 0, {}, {}},
    {"blanks around '=' leave items without '='",
     "[NOTIFY]\nPOP_FLG=ON\n[IPADDRESS]\nIPADD_A = 1.2.3.4\n",
     "@INI@ File Format Error!!([IPADDRESS])", 0, {}, {}},
    {"200 controllers fit", kMany200.c_str(), "", 1, {}, {}},
    {"201 controllers", kMany201.c_str(), "@INI@ File Format Error!!([IPADDRESS])", 0, {}, {}},
    {"a section longer than its buffer", kLongSection.c_str(),
     "@INI@ File Format Error!!([IPADDRESS])", 0, {}, {}},
};

TEST_F(ToolTest, SettingsAreReadOrRefusedWithTheirBox) {
  for (const IniCase& c : kIniCases) {
    SCOPED_TRACE(c.what);
    const std::string ini_path = world_.File("KelvoOrvisk.ini");
    // Removing the file first makes the no-file case really have none and keeps each case from
    // seeing the previous case's contents.
    unlink(ini_path.c_str());
    if (c.ini != nullptr) {
      ASSERT_TRUE(ko::WriteFile(ini_path, c.ini));
    }
    const size_t calls_before = world_.Calls().size();
    giPopFlg = 0;
    // -1 is no valid count, so an accepted read that fails to set giIpCnt fails the count check.
    giIpCnt = -1;

    const int ret = iIniFileRead();
    const std::vector<BoxCall> calls = world_.Calls();
    ASSERT_GE(calls.size(), calls_before);
    if (std::string(c.box).empty()) {
      EXPECT_EQ(1, ret);
      EXPECT_EQ(calls_before, calls.size()) << "unexpected box: " << calls.back().text();
      EXPECT_EQ(c.pop, giPopFlg);
      if (!c.addrs.empty()) {
        ASSERT_EQ((int)c.addrs.size(), giIpCnt);
        for (int i = 0; i < giIpCnt; ++i) {
          EXPECT_EQ(c.addrs[i], stIpInfo[i].cIpAddr);
          EXPECT_EQ(c.sides[i], stIpInfo[i].iCtrlSide);
        }
      } else {
        // Only the 200-line file reaches this branch; the count and the last address show that
        // every line was stored.
        EXPECT_EQ(200, giIpCnt);
        EXPECT_STREQ("10.0.0.199", stIpInfo[199].cIpAddr);
      }
    } else {
      EXPECT_EQ(0, ret);
      ASSERT_EQ(calls_before + 1, calls.size());
      const BoxCall& box = calls.back();
      std::string want = c.box;
      // The placeholder is replaced by the real path, so the message must name the file exactly
      // where it was looked for.
      want.replace(want.find("@INI@"), 5, ini_path);
      EXPECT_EQ("error", box.kind());
      EXPECT_EQ(want, box.text());
      EXPECT_EQ("KelvoOrvisk", box.title());
      EXPECT_TRUE(box.closed) << "an error box must block until it is closed";
    }
  }
}

// ---- Box command lines ----

struct BoxCase {
  const char* what;
  const char* text;  // "@S@" stands for the path of a file that no command may create
  const char* shown; // what zenity receives as --text
};

// Shell characters must reach zenity unchanged, backslashes are doubled, and <, > and & become
// entities, so "&amp;" in the text arrives as "&amp;amp;".
const BoxCase kBoxCases[] = {
    {"plain text", "192.168.128.101 Reset Time 5days.", "192.168.128.101 Reset Time 5days."},
    {"single quotes", "it's 'quoted'", "it's 'quoted'"},
    {"double quotes", "say \"hi\" \"", "say \"hi\" \""},
    {"dollar and braces", "$HOME ${HOME} $1 $$", "$HOME ${HOME} $1 $$"},
    {"command substitution", "$(touch @S@)", "$(touch @S@)"},
    {"backquotes", "`touch @S@`", "`touch @S@`"},
    {"quote breaking out", "'; touch @S@; '", "'; touch @S@; '"},
    {"semicolon and pipe", "a; touch @S@ | cat", "a; touch @S@ | cat"},
    {"newline", "first\ntouch @S@", "first\ntouch @S@"},
    {"backslashes zenity would expand", "C:\\new\\t \\", "C:\\\\new\\\\t \\\\"},
    {"markup characters", "<b>bold</b> & a<b", "&lt;b&gt;bold&lt;/b&gt; &amp; a&lt;b"},
    {"an entity stays literal", "&amp;", "&amp;amp;"},
    {"background and redirection", "& touch @S@ > @S@", "&amp; touch @S@ &gt; @S@"},
    // zenity refuses an argument that is not UTF-8 and shows nothing: what is not
    // becomes U+FFFD, as a character reference of the markup; UTF-8 stays as it is.
    {"UTF-8 of every length", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
    {"bytes that begin no character", "a\xff b\x80 c\xc1\xbf", "a&#xFFFD; b&#xFFFD; c&#xFFFD;&#xFFFD;"},
    {"a character cut short is one replacement", "\xe2\x82x \xf0\x9f\x98. \xc3",
     "&#xFFFD;x &#xFFFD;. &#xFFFD;"},
    {"overlong forms", "\xe0\x80\xaf \xf0\x8f\xbf\xbf", "&#xFFFD;&#xFFFD;&#xFFFD; &#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;"},
    {"surrogates and beyond U+10FFFF", "\xed\xa0\x80 \xf4\x90\x80\x80",
     "&#xFFFD;&#xFFFD;&#xFFFD; &#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;"},
    {"a replacement beside markup and quotes", "<\xff&'\xfe>", "&lt;&#xFFFD;&amp;'&#xFFFD;&gt;"},
};

TEST_F(ToolTest, BoxTextReachesZenityLiterallyAndRunsNothing) {
  // This is the path that the injected touch commands would create; its absence after each box
  // shows the text was passed as data and not run.
  const std::string sentinel = world_.Scratch("SENTINEL");
  for (const BoxCase& c : kBoxCases) {
    SCOPED_TRACE(c.what);
    auto fill = [&](std::string s) {
      // Every "@S@" is replaced, both in the text passed and in the expected argument, so both
      // name the same path.
      for (size_t at = s.find("@S@"); at != std::string::npos; at = s.find("@S@"))
        s.replace(at, 3, sentinel);
      return s;
    };
    const size_t before = world_.Calls().size();
    // Wait 1 makes the call return only once the box is closed, so the call is recorded, and any
    // injected command would have run, before the checks.
    const int status = vMessageBox(fill(c.text).c_str(), "KelvoOrvisk", MB_BOX_ERROR, 1);
    EXPECT_EQ(0, status);
    const std::vector<BoxCall> calls = world_.Calls();
    ASSERT_EQ(before + 1, calls.size());
    // The whole argument vector is compared, so neither an extra argument nor another order
    // passes.
    EXPECT_EQ((std::vector<std::string>{"--error", "--text=" + fill(c.shown),
                                        "--title=KelvoOrvisk"}),
              calls.back().args);
    EXPECT_FALSE(ko::ReadFile(sentinel).has_value()) << "a command in the text was run";
  }
}

TEST_F(ToolTest, TitleIsQuotedButNotEscapedAsMarkup) {
  // Title characters reach zenity as they are: unlike the text, no entity replaces <, > or &.
  ASSERT_EQ(0, vMessageBox("x", "it's <$HOME> & `id`", MB_BOX_INFO, 1));
  const std::vector<BoxCall> calls = world_.Calls();
  // This test starts with no recorded calls, so exactly one call means this box alone.
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("info", calls[0].kind());
  EXPECT_EQ("it's <$HOME> & `id`", calls[0].title());
}

TEST_F(ToolTest, LongestMessageIsNeverCut) {
  // Every byte of a full message grows to eight in the command line.
  const std::string text(MB_MESSAGE_SIZE - 1, '\xff');
  std::string shown;
  for (size_t i = 0; i < text.size(); ++i) shown += "&#xFFFD;";
  // A title of as many single quotes checks that the title's shell quoting is not cut either.
  ASSERT_EQ(0, vMessageBox(text.c_str(), std::string(MB_MESSAGE_SIZE - 1, '\'').c_str(),
                           MB_BOX_ERROR, 1));
  const std::vector<BoxCall> calls = world_.Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(shown, calls[0].text());
  EXPECT_EQ(std::string(MB_MESSAGE_SIZE - 1, '\''), calls[0].title());

  // A command line that cannot hold its text is refused, never run cut.
  char small[64];
  // A return of 0 means the command was refused, and the buffer must then hold an empty string, so
  // no cut command can be run from it.
  EXPECT_EQ(0, iBuildBoxCommand("a text far too long for this small buffer of sixty-four",
                                "KelvoOrvisk", MB_BOX_ERROR, 1, small, sizeof small));
  EXPECT_STREQ("", small);
}

TEST_F(ToolTest, WaitZeroReturnsAtOnceOtherwiseWhenClosed) {
  // Each recorded box now stays open for one second, which tells a background call apart from one
  // that waits.
  ASSERT_TRUE(world_.SetBoxDelay(1.0));
  double start = ko::Now();
  ASSERT_EQ(0, vMessageBox("in the background", "KelvoOrvisk", MB_BOX_INFO, 0));
  // Wait 0 must return well within the one-second delay.
  EXPECT_LT(ko::Now() - start, 0.5);

  start = ko::Now();
  ASSERT_EQ(0, vMessageBox("blocking", "KelvoOrvisk", MB_BOX_ERROR, 1));
  // Wait 1 must return only after the box has closed.
  EXPECT_GE(ko::Now() - start, 1.0);
  // Both boxes must still be recorded, including the one started in the background.
  ASSERT_TRUE(world_.WaitCalls(2, 5));
}

// ---- Giving lines to controllers ----

struct EventTextCase {
  const char* what;
  std::string line;
  const char* message;
  // The expected box kind: MB_BOX_ERROR for a Warning tag, MB_BOX_INFO for an Information tag.
  int kind;
};

// Forty blanks and a CRLF end the full log lines; the expected messages show that both are cut
// off.
const std::string kTail = std::string(40, ' ') + "\r\n";

// The controller is named "ctrl-a" here, so that a text can be without any period.
const EventTextCase kEventTextCases[] = {
    {"a Warning ends at its last period",
     "2027/01/11 16:40:03.000 War        <EVENT=0x3e9:Warning> ctrl-a Reset Time 5days. "
     "2013/01/20 13:20:10 Reset." + kTail,
     "ctrl-a Reset Time 5days. 2013/01/20 13:20:10 Reset.", MB_BOX_ERROR},
    {"an Information likewise",
     "2027/01/11 16:40:03.000 Info       <EVENT=0x3e8:Information> ctrl-a Reset Time 800days."
     + kTail,
     "ctrl-a Reset Time 800days.", MB_BOX_INFO},
    {"no period: the text without trailing blanks and line end",
     "2027/01/11 16:40:03.000 War        <EVENT=0x3e9:Warning> ctrl-a lost contact" + kTail,
     "ctrl-a lost contact", MB_BOX_ERROR},
    {"a line that ends with the tag", "ctrl-a <EVENT=0x3e9:Warning>", "", MB_BOX_ERROR},
    {"a line that ends with the tag's blank", "ctrl-a <EVENT=0x3e8:Information> ", "",
     MB_BOX_INFO},
    {"the tag's blank is skipped whatever it is", "ctrl-a <EVENT=0x3e9:Warning>Xa.b", "a.",
     MB_BOX_ERROR},
    {"a Warning tag wins over an Information tag",
     "ctrl-a <EVENT=0x3e8:Information> <EVENT=0x3e9:Warning> w. ", "w.", MB_BOX_ERROR},
};

TEST_F(ToolTest, EventTextRunsFromAfterTheTagToTheLastPeriod) {
  Configure("ON", {"ctrl-a"});
  for (const EventTextCase& c : kEventTextCases) {
    SCOPED_TRACE(c.what);
    // The table is cleared and only entry 0 is named, so entry 0 must take every line in these
    // cases.
    memset(stMsgInfo, 0, sizeof stMsgInfo);
    snprintf(stMsgInfo[0].cIpAddr, sizeof stMsgInfo[0].cIpAddr, "%s", "ctrl-a");
    char last[MB_LINE_SIZE] = "";
    vGiveLine(c.line.c_str(), last, 1);
    EXPECT_EQ(1, stMsgInfo[0].iHitFlg);
    EXPECT_EQ(1, stMsgInfo[0].iDispFlg);
    EXPECT_EQ(c.kind, stMsgInfo[0].iBoxKind);
    EXPECT_STREQ(c.message, stMsgInfo[0].cMessage);
    // last receives the whole line as given, line end included, whatever message is taken from it.
    EXPECT_EQ(c.line, last);
  }
}

TEST_F(ToolTest, FirstControllerInTableOrderTakesTheLine) {
  // 10.0.0.1 is a substring of 10.0.0.12: whichever stands first takes the lines of both.
  LogBuilder log;
  const std::string line_12 = log.Warning(ResetMessage("10.0.0.12", 3));
  struct {
    const char* first;
    const char* second;
  } const orders[] = {{"10.0.0.1", "10.0.0.12"}, {"10.0.0.12", "10.0.0.1"}};
  for (const auto& o : orders) {
    SCOPED_TRACE(o.first);
    // Configure loads the same order into stIpInfo, while stMsgInfo is filled by hand in that
    // order below.
    Configure("ON", {o.first, o.second});
    memset(stMsgInfo, 0, sizeof stMsgInfo);
    snprintf(stMsgInfo[0].cIpAddr, sizeof stMsgInfo[0].cIpAddr, "%s", o.first);
    snprintf(stMsgInfo[1].cIpAddr, sizeof stMsgInfo[1].cIpAddr, "%s", o.second);
    char last[MB_LINE_SIZE] = "";
    // In either order entry 0 takes the line and entry 1 gets nothing, so matching stops at the
    // first entry that hits.
    vGiveLine(line_12.c_str(), last, 0);
    EXPECT_EQ(1, stMsgInfo[0].iHitFlg);
    EXPECT_EQ(0, stMsgInfo[1].iHitFlg);
    EXPECT_STREQ(ResetMessage("10.0.0.12", 3).c_str(), stMsgInfo[0].cMessage);
  }
}

TEST_F(ToolTest, EmptyAddressOwnsOnlyTheDaemonsRecordOfIt) {
  struct {
    const char* line;
    const char* addr;
    int names;
  } const cases[] = {
      {"<EVENT=0xbb8:Error> IP Address change error.(IP Address=)(ErrCode=0)", "", 1},
      {"<EVENT=0xbba:Error> Socket connect error.(IP Address=10.0.0.2)(ErrCode=111)", "", 0},
      {"<EVENT=0xfa0:Error> Signal handler (SIGINT) set failed.", "", 0},
      {"KelvoOrvisk (Ver 1.0.2.0) started successfully.", "", 0},
      {"", "", 0},
      {"<EVENT=0xbb8:Error> IP Address change error.(IP Address=1.2.3)(ErrCode=0)", "1.2.3", 1},
      {"<EVENT=0xbb8:Error> IP Address change error.(IP Address=)(ErrCode=0)", "1.2.3", 0},
      {"<EVENT=0x3e8:Information> 10.0.0.12 Reset Time 5days.", "10.0.0.1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " / " + c.addr);
    // An empty address names only an IP Address change error whose IP Address field is empty; a
    // filled address names any line containing it, even inside a longer address, as the last case
    // shows.
    EXPECT_EQ(c.names, iLineNamesAddress(c.line, c.addr));
  }
}

TEST_F(ToolTest, LineOfNoControllerOnlyMovesThePosition) {
  Configure("ON", {"10.0.0.1"});
  memset(stMsgInfo, 0, sizeof stMsgInfo);
  snprintf(stMsgInfo[0].cIpAddr, sizeof stMsgInfo[0].cIpAddr, "%s", "10.0.0.1");
  LogBuilder log;
  const std::string other = log.Warning(ResetMessage("10.0.0.2", 3));
  char last[MB_LINE_SIZE] = "";
  vGiveLine(other.c_str(), last, 1);
  EXPECT_EQ(0, stMsgInfo[0].iHitFlg);
  EXPECT_EQ(0, stMsgInfo[0].iDispFlg);
  EXPECT_EQ(other, last);
}

// ---- The hourly check ----

// A log written as words: "S" the start message, "W1"/"I1" a Warning or Information
// about controller 1 (10.0.0.1) or 2 (10.0.0.2), "E1" an error record naming it, "X" a
// record naming no controller. A result's day count is the record's index, so every
// text differs.
LogBuilder BuildLog(const std::string& words) {
  LogBuilder log;
  std::istringstream in(words);
  std::string w;
  for (int i = 0; in >> w; ++i) {
    const std::string addr = w.size() > 1 ? "10.0.0." + w.substr(1) : "";
    switch (w[0]) {
      case 'S': log.Start(); break;
      // The day count is the word's index i, so BoxOf can rebuild the same text from the index
      // alone.
      case 'W': log.Warning(ResetMessage(addr, i)); break;
      case 'I': log.Information(ResetMessage(addr, i)); break;
      case 'E':
        log.Error("<EVENT=0xbba:Error> Socket connect error.(IP Address=" + addr +
                  ")(ErrCode=111)");
        break;
      // Any other first letter, "X" included, writes a record that names no controller.
      default: log.Error("<EVENT=0xfa0:Error> Signal handler (SIGINT) set failed."); break;
    }
  }
  return log;
}

// The box that record i of the words gives.
std::string BoxOf(const std::string& words, int i) {
  std::istringstream in(words);
  std::string w;
  for (int k = 0; in >> w; ++k) {
    if (k == i) return (w[0] == 'W' ? "error: " : "info: ") + ResetMessage("10.0.0." + w.substr(1), i);
  }
  // An index past the words yields a text that no box has, so a case listing a wrong index fails
  // visibly.
  return "<no record " + std::to_string(i) + ">";
}

struct CheckCase {
  const char* what;
  const char* pop;
  const char* log;
  int remembered;          // record in LastLine.txt; -1 none, -2 a record not in the log
  std::vector<int> boxes;  // records whose box is shown
  int last;                // record in LastLine.txt afterwards
};

// As these cases show, only records after the remembered one are read, each controller's latest
// Warning or Information decides, and only a Warning still standing gives a box; in "W1 I2 W2"
// with a remembered record not in the log, the whole log is read, giving boxes 0 and 2.
const CheckCase kHourlyCases[] = {
    {"no remembered line: the whole log is new", "ON", "S W1 I2", -1, {1}, 2},
    {"the remembered line is the last record: nothing new", "ON", "S W1 I2", 2, {}, 2},
    {"only the records after the remembered one", "ON", "W1 W2 X", 0, {1}, 2},
    {"two Warnings for one controller give the later text", "ON", "W1 W1 X", -1, {1}, 2},
    {"a later Information cancels the Warning", "ON", "W1 I1 W2", -1, {2}, 2},
    {"Information alone shows nothing", "ON", "I1 I2", -1, {}, 1},
    {"an error record leaves a Warning due", "ON", "W1 E1", -1, {0}, 1},
    {"POP_FLG not ON: nothing shown, the position moves", "OFF", "W1 W2", 0, {}, 1},
    {"POP_FLG ONCE counts as ON", "ONCE", "W1", -1, {0}, 0},
    {"a remembered record gone from the log: the whole log is new", "ON", "W1 I2 W2", -2, {0, 2},
     2},
};

TEST_F(ToolTest, HourlyCheckShowsNewWarnings) {
  for (const CheckCase& c : kHourlyCases) {
    SCOPED_TRACE(c.what);
    World& w = world_;
    // The settings are rewritten for each case because POP_FLG differs between cases.
    Configure(c.pop, {"10.0.0.1", "10.0.0.2"});
    const LogBuilder log = BuildLog(c.log);
    ASSERT_TRUE(w.WriteLog(log));
    const std::string last_path = w.File("LastLine.txt");
    // LastLine.txt is removed first so the -1 case finds none; other cases write their remembered
    // record below.
    unlink(last_path.c_str());
    if (c.remembered >= 0) {
      ASSERT_TRUE(ko::WriteFile(last_path, log.records()[c.remembered]));
    }
    if (c.remembered == -2) {
      LogBuilder gone;
      // This record is built on its own and never written to the log, so the check cannot find it
      // there.
      ASSERT_TRUE(ko::WriteFile(last_path, gone.Add("Info", "an older record")));
    }
    const size_t before = w.Calls().size();

    EXPECT_EQ(1, iLogCheck());

    std::vector<std::string> want;
    for (int i : c.boxes) want.push_back(BoxOf(c.log, i));
    std::sort(want.begin(), want.end());
    std::vector<BoxCall> calls = SettledCalls(before + want.size());
    // Calls recorded before this case are dropped, so only this check's boxes are compared.
    calls.erase(calls.begin(), calls.begin() + before);
    EXPECT_EQ(want, Boxes(calls));
    // LastLine.txt must hold the case's last record afterwards, even when no box is shown.
    EXPECT_EQ(log.records()[c.last], LastLine());
  }
}

TEST_F(ToolTest, HourlyCheckAfterTheRememberedRecordScrolledOutOfAFullLog) {
  Configure("ON", {"10.0.0.1", "10.0.0.2"});
  LogBuilder log;
  const std::string remembered = log.Warning(ResetMessage("10.0.0.1", 1));
  const std::string first_kept = log.Warning(ResetMessage("10.0.0.2", 2));
  // Enough records that the first one has left the top of the full log.
  for (size_t i = 0; i + 2 < ko::kTraceSlots; ++i) log.Error("<EVENT=0xfa0:Error> filler");
  const std::string newest = log.Information(ResetMessage("10.0.0.1", 4));
  ASSERT_TRUE(world_.WriteLog(log));
  // The image must fill the log exactly and begin at first_kept, which shows the remembered record
  // has been pushed out.
  ASSERT_EQ(ko::kTraceFileSize, (size_t)ko::FileSize(kLogPath));
  ASSERT_EQ(0, log.Image().compare(0, first_kept.size(), first_kept));
  ASSERT_TRUE(ko::WriteFile(world_.File("LastLine.txt"), remembered));

  EXPECT_EQ(1, iLogCheck());

  EXPECT_EQ(std::vector<std::string>{"error: " + ResetMessage("10.0.0.2", 2)},
            Boxes(SettledCalls(1)));
  EXPECT_EQ(newest, LastLine());
}

TEST_F(ToolTest, ChecksWithoutALogShowNothing) {
  Configure("ON", {"10.0.0.1"});
  ASSERT_TRUE(ko::WriteFile(world_.File("LastLine.txt"), "kept"));
  // Without a log the hourly check returns 0 and leaves LastLine.txt as it was.
  EXPECT_EQ(0, iLogCheck());
  EXPECT_EQ("kept", LastLine());
  unlink(world_.File("LastLine.txt").c_str());
  EXPECT_EQ(0, iLogCheck_simple());
  EXPECT_EQ("<none>", LastLine());
  // SettledCalls(0) still waits out the pause, so a late background box from either check would
  // show here.
  EXPECT_TRUE(SettledCalls(0).empty());
}

// ---- The start-up check ----

struct StartupCase {
  const char* what;
  const char* log;
  int stop;                // the stop flag is already set
  std::vector<int> boxes;  // records whose box is shown
  int last;                // record in LastLine.txt afterwards
};

// As these cases show, the start-up check reads from the latest start message, or from the top
// when there is none, and shows each controller's latest Warning or Information; in "W1 S W1 I2
// I2" record 0 comes before the start, so records 2 and 4 give the boxes.
const StartupCase kStartupCases[] = {
    {"the latest result of each controller after the start", "W1 S W1 I2 I2", 0, {2, 4}, 4},
    {"the latest of two starts", "S I1 I2 S W1 E2", 0, {4}, 5},
    {"no start message: the log from the top", "I1 W2", 0, {0, 1}, 1},
    {"error records name a controller without a box", "S E1 E2", 0, {}, 2},
    {"a later Information replaces a Warning", "S W1 I1 I2", 0, {2, 3}, 3},
    {"a stop while one controller is missing shows what there is", "S W1 X", 1, {1}, 2},
};

TEST_F(ToolTest, StartupCheckShowsEachControllersLatestResult) {
  for (const StartupCase& c : kStartupCases) {
    SCOPED_TRACE(c.what);
    World& w = world_;
    // POP_FLG does not matter to the start-up check.
    Configure("OFF", {"10.0.0.1", "10.0.0.2"});
    const LogBuilder log = BuildLog(c.log);
    ASSERT_TRUE(w.WriteLog(log));
    // The flag is set for every case, so a stop set in one case never carries into the next.
    g_iSignalRecv = c.stop;
    const size_t before = w.Calls().size();

    EXPECT_EQ(1, iLogCheck_simple());

    std::vector<std::string> want;
    for (int i : c.boxes) want.push_back(BoxOf(c.log, i));
    std::sort(want.begin(), want.end());
    std::vector<BoxCall> calls = SettledCalls(before + want.size());
    calls.erase(calls.begin(), calls.begin() + before);
    EXPECT_EQ(want, Boxes(calls));
    // LastLine.txt must end at the case's last record, also when records such as errors follow the
    // last box.
    EXPECT_EQ(log.records()[c.last], LastLine());
  }
}

}  // namespace
}  // namespace mb
