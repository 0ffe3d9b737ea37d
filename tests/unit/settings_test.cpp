// The settings readers, the controller table and the daemon's settings reader with the
// event it writes for each kind of bad file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "IniFile.h"
#include "KelvoOrvisk00.h"
#include "case_name.h"
#include "ko_test.h"

namespace {

// One row for iGetIniKey. The section is passed with its brackets, as the file writes it. ret is 0
// when a value was found and 1 when none was. kind is a bare number: 0 on success, and 2 in every
// row where no key line matched. The rows pin down how the value is taken. "K=a=b" and "K==a=b"
// both give "a", and "K===" gives "". So the value is the first non-empty piece between '=' signs
// after the key, and trailing blanks are kept.
struct KeyCase {
  const char* name;
  const char* file;
  const char* section;
  const char* key;
  int ret;
  int kind;
  const char* value;
};
KO_PRINT_CASE_BY_NAME(KeyCase)

const KeyCase kKeyCases[] = {
    {"plain", "[POOL]\nPOOL_WAIT=24\n", "[POOL]", "POOL_WAIT", 0, 0, "24"},
    {"crlf", "[POOL]\r\nPOOL_WAIT=24\r\n", "[POOL]", "POOL_WAIT", 0, 0, "24"},
    {"no final line end", "[POOL]\nPOOL_WAIT=7", "[POOL]", "POOL_WAIT", 0, 0, "7"},
    {"trailing blanks stay", "[N]\nLIMIT_DAYS=30  \n", "[N]", "LIMIT_DAYS", 0, 0, "30  "},
    {"empty value", "[N]\nK=\n", "[N]", "K", 0, 0, ""},
    {"second piece after '='", "[N]\nK=a=b\n", "[N]", "K", 0, 0, "a"},
    {"'=' right after the key's '='", "[N]\nK==a=b\n", "[N]", "K", 0, 0, "a"},
    {"only '=' signs", "[N]\nK===\n", "[N]", "K", 0, 0, ""},
    {"blank before '=' is no key line", "[N]\nLIMIT_DAYS = 30\n", "[N]", "LIMIT_DAYS", 1, 2,
     ""},
    {"key is case-sensitive", "[N]\nlimit_days=30\n", "[N]", "LIMIT_DAYS", 1, 2, ""},
    {"longer name is another key", "[N]\nLIMIT_DAYS2=5\nLIMIT_DAYS=6\n", "[N]", "LIMIT_DAYS",
     0, 0, "6"},
    {"first matching line counts", "[N]\nK=1\nK=2\n", "[N]", "K", 0, 0, "1"},
    {"comment inside the section", "[N]\n# c\n/ c\nK=1\n", "[N]", "K", 0, 0, "1"},
    {"indented key is never seen", "[N]\n  K=1\n", "[N]", "K", 1, 2, ""},
    {"indented header is never seen", " [N]\nK=1\n", "[N]", "K", 1, 2, ""},
    {"key of another section", "[A]\nK=1\n[N]\nX=2\n", "[N]", "K", 1, 2, ""},
    {"next header ends the section", "[N]\n[A]\nK=1\n", "[N]", "K", 1, 2, ""},
    {"'[' without ']' does not end it", "[N]\n[oops\nK=1\n", "[N]", "K", 0, 0, "1"},
    {"section after others", "[A]\nK=0\n[N]\nK=9\n", "[N]", "K", 0, 0, "9"},
    {"header with text behind it", "[N] comment\nK=3\n", "[N]", "K", 0, 0, "3"},
    {"later header of the same name unseen", "[N]\nX=1\n[A]\n[N]\nK=1\n", "[N]", "K", 1, 2,
     ""},
    {"no section at all", "K=1\n", "[N]", "K", 1, 2, ""},
    {"header itself is no key line", "[N]K=1\n", "[N]", "[N]K", 1, 2, ""},
};

class KeyReader : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyReader, FindsTheValueOrTheFailureKind) {
  // The value buffer starts zeroed, so a row expecting "" also shows that a failed lookup wrote
  // nothing. kind starts at -1, so it shows that every path sets the kind.
  const KeyCase& c = GetParam();
  ko::ScopedTempDir dir;
  ASSERT_TRUE(ko::WriteFile(dir.Path("a.ini"), c.file));
  char value[INI_VALUE_MAX] = {};
  int kind = -1;
  EXPECT_EQ(c.ret, iGetIniKey(dir.Path("a.ini").c_str(), c.section, c.key, value,
                              sizeof(value), &kind));
  EXPECT_EQ(c.kind, kind);
  EXPECT_STREQ(c.value, value);
}

// Each row of kKeyCases runs as its own test.
INSTANTIATE_TEST_SUITE_P(Cases, KeyReader, ::testing::ValuesIn(kKeyCases), CaseName());

// An unreadable path returns 1 and reports INI_KIND_OPEN, not the "no such key" kind.
TEST(KeyReaderFile, MissingFileIsKindOne) {
  char value[16] = {};
  int kind = -1;
  EXPECT_EQ(1, iGetIniKey("/nonexistent/KelvoOrvisk.ini", "[POOL]", "POOL_WAIT", value,
                          sizeof(value), &kind));
  EXPECT_EQ(INI_KIND_OPEN, kind);
}

// Only a regular file is read, and opening never waits: a FIFO without a writer would
// hold the reader in open() for good. A link to a regular file is read as the file.
TEST(KeyReaderFile, OnlyARegularFileIsRead) {
  // The plain file and the link to it give INI_KIND_OK. The FIFO, the directory and /dev/null, a
  // character device, all give INI_KIND_OPEN.
  ko::ScopedTempDir dir;
  const std::string text = "[POOL]\nPOOL_WAIT=2\n[IPADDRESS]\nIPADD_A=127.0.0.2\n";
  ASSERT_TRUE(ko::WriteFile(dir.Path("kept.ini"), text));
  ASSERT_EQ(0, symlink(dir.Path("kept.ini").c_str(), dir.Path("link.ini").c_str()));
  ASSERT_EQ(0, mkfifo(dir.Path("fifo.ini").c_str(), 0600));
  ASSERT_EQ(0, mkdir(dir.Path("dir.ini").c_str(), 0700));
  const struct {
    const char* name;
    int kind;
  } cases[] = {{"kept.ini", INI_KIND_OK}, {"link.ini", INI_KIND_OK}, {"fifo.ini", INI_KIND_OPEN},
               {"dir.ini", INI_KIND_OPEN}, {"/dev/null", INI_KIND_OPEN}};
  for (const auto& c : cases) {
    // Names starting with '/' are used as they are; the others lie in the scratch directory.
    const std::string path = c.name[0] == '/' ? c.name : dir.Path(c.name);
    char value[16] = {};
    int kind = -1;
    // Only the kind matters here, so the return value is not checked.
    iGetIniKey(path.c_str(), "[POOL]", "POOL_WAIT", value, sizeof(value), &kind);
    EXPECT_EQ(c.kind, kind) << c.name;
    char data[64] = {};
    kind = -1;
    // Both readers must judge the file type the same way. nullptr and 0 show that the section
    // reader accepts having no buffer for the name of a line that did not fit.
    iGetIniSecAllData(path.c_str(), "[IPADDRESS]", data, sizeof(data), &kind, nullptr, 0);
    EXPECT_EQ(c.kind, kind) << c.name;
  }
}

TEST(KeyReaderFile, ALineLongerThanTheReadIsSeenInPieces) {
  // The first 511 bytes are one line; the rest of the long line is a line of its own.
  ko::ScopedTempDir dir;
  // "X=" plus 509 'y' is 511 bytes, so "K=5" starts the next piece of the same physical line and
  // is read as a key line.
  std::string file = "[N]\nX=" + std::string(509, 'y') + "K=5\n";
  ASSERT_TRUE(ko::WriteFile(dir.Path("a.ini"), file));
  char value[INI_VALUE_MAX] = {};
  int kind = -1;
  EXPECT_EQ(0, iGetIniKey(dir.Path("a.ini").c_str(), "[N]", "K", value, sizeof(value), &kind));
  EXPECT_STREQ("5", value);
}

// "123456789" needs 10 bytes with its terminator, but the buffer holds 8. The reader returns 1
// with INI_KIND_TOO_LONG and leaves the buffer empty rather than keeping "1234567".
TEST(KeyReaderFile, AValueThatDoesNotFitIsRefusedNotCut) {
  ko::ScopedTempDir dir;
  ASSERT_TRUE(ko::WriteFile(dir.Path("a.ini"), "[N]\nK=123456789\n"));
  char value[8] = {};
  int kind = -1;
  EXPECT_EQ(1, iGetIniKey(dir.Path("a.ini").c_str(), "[N]", "K", value, sizeof(value), &kind));
  EXPECT_EQ(INI_KIND_TOO_LONG, kind);
  EXPECT_STREQ("", value);
}

// One row for iGetIniSecAllData on the [IPADDRESS] section. The reader appends every line that
// starts with a letter or digit and holds '=', joining the lines with one blank. A section with no
// such line, or no section at all, returns 1 with kind 2.
struct SectionCase {
  const char* name;
  const char* file;
  const char* before;  // what the buffer already holds
  int ret;
  int kind;
  const char* text;
};
KO_PRINT_CASE_BY_NAME(SectionCase)

const SectionCase kSectionCases[] = {
    {"two lines", "[IPADDRESS]\nIPADD_A=1.1.1.1\nIPADD_B=2.2.2.2\n", "", 0, 0,
     "IPADD_A=1.1.1.1 IPADD_B=2.2.2.2"},
    {"crlf cut", "[IPADDRESS]\r\nIPADD_A=1.1.1.1\r\n", "", 0, 0, "IPADD_A=1.1.1.1"},
    {"appends to what is there", "[IPADDRESS]\nX=1\n", "Y=2", 0, 0, "Y=2 X=1"},
    {"lines without '=' or not starting alnum skipped",
     "[IPADDRESS]\nnoequals\n_X=1\n-Y=2\nZ=3\n", "", 0, 0, "Z=3"},
    {"ends at the next header", "[IPADDRESS]\nA=1\n[X]\nB=2\n", "", 0, 0, "A=1"},
    {"comment and indented lines skipped", "[IPADDRESS]\n#A=1\n\tB=2\n C=3\nD=4\n", "", 0, 0,
     "D=4"},
    {"blanks inside a line are kept", "[IPADDRESS]\nIPADD_A = 1.1.1.1\n", "", 0, 0,
     "IPADD_A = 1.1.1.1"},
    {"no line in the section", "[IPADDRESS]\n# none\n", "", 1, 2, ""},
    {"no section", "[NOTIFY]\nA=1\n", "", 1, 2, ""},
};

class SectionReader : public ::testing::TestWithParam<SectionCase> {};

TEST_P(SectionReader, CollectsTheKeyLines) {
  const SectionCase& c = GetParam();
  ko::ScopedTempDir dir;
  ASSERT_TRUE(ko::WriteFile(dir.Path("a.ini"), c.file));
  char text[INI_VALUE_MAX] = {};
  // Seeding the buffer with before checks that the reader appends: "Y=2" plus the line "X=1" gives
  // "Y=2 X=1".
  snprintf(text, sizeof(text), "%s", c.before);
  int kind = -1;
  EXPECT_EQ(c.ret, iGetIniSecAllData(dir.Path("a.ini").c_str(), "[IPADDRESS]", text,
                                     sizeof(text), &kind, nullptr, 0));
  EXPECT_EQ(c.kind, kind);
  // On failure only the status and the kind are checked, not the buffer.
  if (c.ret == 0) {
    EXPECT_STREQ(c.text, text);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SectionReader, ::testing::ValuesIn(kSectionCases), CaseName());

TEST(SectionReaderLimits, TextLongerThanTheBufferNamesTheLineThatDidNotFit) {
  // Lines of 19 characters take 20 bytes each with their blank: 240 fit in 4816 bytes
  // (4799 and the terminator), the 241st does not.
  ko::ScopedTempDir dir;
  std::string file = "[IPADDRESS]\n";
  for (int i = 0; i < 300; ++i) {
    char line[32];
    snprintf(line, sizeof(line), "K%03d=10.100.100.100\n", i);
    file += line;
  }
  ASSERT_TRUE(ko::WriteFile(dir.Path("a.ini"), file));
  char text[INI_VALUE_MAX] = {};
  char bad[64] = {};
  int kind = -1;
  EXPECT_EQ(1, iGetIniSecAllData(dir.Path("a.ini").c_str(), "[IPADDRESS]", text, sizeof(text),
                                 &kind, bad, sizeof(bad)));
  EXPECT_EQ(INI_KIND_TOO_LONG, kind);
  // The refused line is named by its key alone, the text before '='. Lines are numbered from K000,
  // so the 241st is K240.
  EXPECT_STREQ("K240", bad);
  // The 240 lines that fit stay in the buffer: 19 + 239 × 20 = 4799.
  EXPECT_EQ(4799u, strlen(text));
}

// One row for iBuildIpTable. The text is blank-separated name=address items, as the section reader
// produces them. The side is 1 for a name starting "IPADD_A", 2 for one starting "IPADD_B", and 0
// otherwise; the prefix test is case-sensitive. An address may have at most 15 characters and a
// whole item at most 31.
struct TableCase {
  const char* name;
  const char* text;
  int ret;
  const char* expect;  // "addr/side addr/side ..." or the refused key name
};
KO_PRINT_CASE_BY_NAME(TableCase)

const TableCase kTableCases[] = {
    {"two sides", "IPADD_A=192.168.128.101 IPADD_B=192.168.128.102", 0,
     "192.168.128.101/1 192.168.128.102/2"},
    {"other name is side 0", "IPADD_A=1.1.1.1 IPADD_B=2.2.2.2 IPADD_C=10.0.0.1", 0,
     "1.1.1.1/1 2.2.2.2/2 10.0.0.1/0"},
    {"prefix decides the side", "IPADD_AX=1.1.1.1 IPADD_b=2.2.2.2", 0, "1.1.1.1/1 2.2.2.2/0"},
    {"empty address kept", "IPADD_A=", 0, "/1"},
    {"text after the first '=' as it is", "IPADD_A=1.2=3", 0, "1.2=3/1"},
    {"15 characters fit", "IPADD_A=255.255.255.255", 0, "255.255.255.255/1"},
    {"16 characters refused", "IPADD_A=255.255.255.2550", 1, "IPADD_A"},
    {"blanks around '=' leave items without '='", "IPADD_A = 1.2.3.4", 1, "IPADD_A"},
    {"a lone '=' has no name", "= 1.2.3.4", 1, "NONE"},
    {"no name before '='", "=1.2.3.4", 1, "NONE"},
    {"item of 32 characters refused", "IPADD_ABCDEFGHIJKLMNOPQR=1.2.3.4", 1,
     "IPADD_ABCDEFGHIJKLMNOPQR"},
    {"item of 31 characters fits", "IPADD_ABCDEFGHIJKLMNOPQ=1.2.3.4", 0, "1.2.3.4/1"},
    {"multiple blanks between items", "A=1.1.1.1   B=2.2.2.2 ", 0, "1.1.1.1/0 2.2.2.2/0"},
    {"empty text", "", 0, ""},
};

// Renders count entries as "address/side" joined by single blanks, so a count of 0 gives "".
std::string DescribeTable(const IPINFO* table, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += std::string(table[i].cIpAddr) + "/" + std::to_string(table[i].iCtrlSide);
  }
  return out;
}

class TableBuilder : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableBuilder, BuildsOrRefuses) {
  const TableCase& c = GetParam();
  IPINFO table[IPINFO_MAX];
  // Filling the table with 0x55 means a cleared first entry after a refusal proves the builder
  // wrote it. It also means any address left unterminated would show up.
  memset(table, 0x55, sizeof(table));
  int count = -1;
  char bad[64] = {};
  EXPECT_EQ(c.ret, iBuildIpTable(c.text, table, IPINFO_MAX, &count, bad, sizeof(bad)));
  if (c.ret == 0) {
    EXPECT_EQ(c.expect, DescribeTable(table, count));
  } else {
    // A refusal names the first bad item: its text before '=', or "NONE" when nothing stands
    // before '='. It also resets count to 0 and clears the table.
    EXPECT_EQ(0, count);
    EXPECT_STREQ(c.expect, bad);
    EXPECT_EQ(0, table[0].cIpAddr[0]) << "a refused table must be left cleared";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TableBuilder, ::testing::ValuesIn(kTableCases), CaseName());

TEST(TableBuilderLimits, TwoHundredFitTheTwoHundredAndFirstIsRefused) {
  std::string text;
  // This builds 201 items, C0 to C200, each followed by a blank. The addresses use i % 250, so
  // item 199 has 127.0.1.199.
  for (int i = 0; i < 201; ++i) text += "C" + std::to_string(i) + "=127.0.1." + std::to_string(i % 250) + " ";
  IPINFO table[IPINFO_MAX];
  int count = -1;
  char bad[64] = {};
  // Cutting the text just before "C200=" keeps exactly 200 items with their trailing blank.
  std::string first200 = text.substr(0, text.find("C200="));
  EXPECT_EQ(0, iBuildIpTable(first200.c_str(), table, IPINFO_MAX, &count, bad, sizeof(bad)));
  EXPECT_EQ(200, count);
  EXPECT_STREQ("127.0.1.199", table[199].cIpAddr);
  // The 201st item is refused by name and count drops back to 0, even though the first 200 were
  // valid.
  EXPECT_EQ(1, iBuildIpTable(text.c_str(), table, IPINFO_MAX, &count, bad, sizeof(bad)));
  EXPECT_STREQ("C200", bad);
  EXPECT_EQ(0, count);
}

// The daemon's reader: each bad file ends in exactly one event, in syslog and the trace
// log, and a failure status.
class DaemonSettings : public ::testing::Test {
 protected:
  // A failed sink is caught here, before any test counts its lines. The module path points at the
  // scratch directory, so iIniFileRead reads IniPath(), and the trace log is written there too.
  void SetUp() override {
    ASSERT_TRUE(sink_.ok());
    snprintf(gcModulePath, sizeof(gcModulePath), "%s", dir_.path().c_str());
    snprintf(gcTraceName, sizeof(gcTraceName), "%s/KelvoOrvisk.log", dir_.path().c_str());
    giFileSize = 1;
  }
  std::string IniPath() const { return dir_.Path("KelvoOrvisk.ini"); }

  ko::ScopedTempDir dir_;
  ko::SyslogSink sink_;
};

// These are valid [POOL] and [NOTIFY] sections. Each test adds its own [IPADDRESS] section.
const char kGoodHead[] =
    "[POOL]\nPOOL_WAIT=2\n[NOTIFY]\nKERNEL_INFOMATION_FLG=ONLINE\nKERNEL_WARNING_FLG=on\n"
    "LIMIT_DAYS=-1\nPOP_FLG=ON\n";

TEST_F(DaemonSettings, ReadsEveryKeyAndTheTable) {
  ASSERT_TRUE(ko::WriteFile(IniPath(), std::string(kGoodHead) +
                                           "[IPADDRESS]\nIPADD_A=192.168.128.101\n"
                                           "IPADD_B=192.168.128.102\nIPADD_C=10.0.0.1\n"));
  ASSERT_EQ(0, iIniFileRead());
  // POOL_WAIT is in hours and is stored as seconds: 2 × 3600 = 7200.
  EXPECT_EQ(7200, giPollWait);
  // A flag value starting with "ON" gives 0 and anything else gives 1, so "on" gives 1.
  EXPECT_EQ(0, giKernelInfoFlg) << "ONLINE begins with ON";
  EXPECT_EQ(1, giKernelWarFlg) << "the test is case-sensitive";
  // LIMIT_DAYS=-1 is stored unsigned and wraps to 4294967295.
  EXPECT_EQ(4294967295u, guiLTimeDay);
  ASSERT_EQ(3, giIpCnt);
  EXPECT_EQ("192.168.128.101/1 192.168.128.102/2 10.0.0.1/0", DescribeTable(stIpInfo, giIpCnt));
  // A file that reads cleanly writes no event.
  EXPECT_TRUE(sink_.Lines().empty());
}

struct PollWaitCase {
  const char* value;
  int seconds;
};

// Each case rewrites the same file and reads it again.
TEST_F(DaemonSettings, PollWaitConversion) {
  const PollWaitCase cases[] = {
      {"1", 3600}, {"0", 0}, {"", 0}, {"abc", 0}, {" 3x", 10800}, {"-2", -7200},
      {"99999999999", 2147483647},  // waits as long as it can, never wraps negative
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ko::WriteFile(IniPath(), std::string("[POOL]\nPOOL_WAIT=") + c.value +
                                             "\n[NOTIFY]\nKERNEL_INFOMATION_FLG=ON\n"
                                             "KERNEL_WARNING_FLG=ON\nLIMIT_DAYS=30  \n"
                                             "[IPADDRESS]\nIPADD_A=1.1.1.1\n"));
    ASSERT_EQ(0, iIniFileRead()) << c.value;
    EXPECT_EQ(c.seconds, giPollWait) << c.value;
    // "30  " with trailing blanks still gives 30 days.
    EXPECT_EQ(30u, guiLTimeDay);
  }
}

// event_tail is the text after "<EVENT=code:Error> " and the settings file's path.
struct BadFileCase {
  const char* name;
  const char* file;  // nullptr: no file at all
  const char* event_tail;
};
KO_PRINT_CASE_BY_NAME(BadFileCase)

const BadFileCase kBadFiles[] = {
    {"missing file", nullptr, " File Open Error."},
    {"no POOL_WAIT", "[POOL]\n[NOTIFY]\n", " File Format Error. ([POOL],POOL_WAIT)"},
    {"blanks around '='",
     "[POOL]\nPOOL_WAIT=1\n[NOTIFY]\nKERNEL_INFOMATION_FLG=ON\nKERNEL_WARNING_FLG=ON\n"
     "LIMIT_DAYS = 30\n[IPADDRESS]\nIPADD_A=1.1.1.1\n",
     " File Format Error. ([NOTIFY],LIMIT_DAYS)"},
    {"no IPADDRESS section",
     "[POOL]\nPOOL_WAIT=1\n[NOTIFY]\nKERNEL_INFOMATION_FLG=ON\nKERNEL_WARNING_FLG=ON\n"
     "LIMIT_DAYS=30\n",
     " File Format Error. ([IPADDRESS],NONE)"},
    {"empty IPADDRESS section",
     "[POOL]\nPOOL_WAIT=1\n[NOTIFY]\nKERNEL_INFOMATION_FLG=ON\nKERNEL_WARNING_FLG=ON\n"
     "LIMIT_DAYS=30\n[IPADDRESS]\n# none yet\n",
     " File Format Error. ([IPADDRESS],NONE)"},
    {"address too long",
     "[POOL]\nPOOL_WAIT=1\n[NOTIFY]\nKERNEL_INFOMATION_FLG=ON\nKERNEL_WARNING_FLG=ON\n"
     "LIMIT_DAYS=30\n[IPADDRESS]\nIPADD_A=1.1.1.1\nIPADD_B=192.168.001.0001\n",
     " File Format Error. ([IPADDRESS],IPADD_B)"},
    {"item without '='",
     "[POOL]\nPOOL_WAIT=1\n[NOTIFY]\nKERNEL_INFOMATION_FLG=ON\nKERNEL_WARNING_FLG=ON\n"
     "LIMIT_DAYS=30\n[IPADDRESS]\nIPADD_A = 1.1.1.1\n",
     " File Format Error. ([IPADDRESS],IPADD_A)"},
};

class DaemonBadSettings : public DaemonSettings,
                          public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(DaemonBadSettings, WritesOneEventAndFails) {
  const BadFileCase& c = GetParam();
  if (c.file) {
    ASSERT_TRUE(ko::WriteFile(IniPath(), c.file));
  }
  EXPECT_EQ(1, iIniFileRead());
  // A missing file is event 0x7d0; every format error, which comes only from a file that exists,
  // is 0x7d1.
  std::string code = c.file ? "0x7d1" : "0x7d0";
  std::string expected = "<EVENT=" + code + ":Error> " + IniPath() + c.event_tail;
  // The test waits for the first record before counting, so a record that arrives late is not
  // mistaken for none.
  ASSERT_TRUE(sink_.WaitForCount(1, 5));
  auto records = sink_.Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(expected, records[0].message);
  // Priority 14 is the user facility (8) plus the info severity (6).
  EXPECT_EQ(14, records[0].priority);
  EXPECT_EQ("KelvoOrvisk", records[0].ident);
  // The trace log must hold the same text exactly once, at level Err.
  auto trace = ko::ReadTraceLog(gcTraceName);
  ASSERT_EQ(1u, trace.size());
  EXPECT_EQ("Err", trace[0].level);
  EXPECT_EQ(expected, trace[0].text);
}

INSTANTIATE_TEST_SUITE_P(Cases, DaemonBadSettings, ::testing::ValuesIn(kBadFiles), CaseName());

}  // namespace
