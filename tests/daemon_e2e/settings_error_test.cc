// Settings files the daemon cannot use: it names the file and the missing piece in one
// error event, writes no start message, contacts no controller and exits with 1.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "ko_test.h"

namespace ko {
namespace {

struct SettingsErrorCase {
  const char* name;
  const char* ini;    // the file's text; nullptr: there is no file
  const char* event;  // "%s" stands for the file's full path
};

class SettingsErrorTest : public DaemonTest,
                          public testing::WithParamInterface<SettingsErrorCase> {};

TEST_P(SettingsErrorTest, ExitsWithOneEvent) {
  const SettingsErrorCase& c = GetParam();
  if (c.ini != nullptr) {
    ASSERT_TRUE(WriteFile(IniPath(), c.ini));
  }
  // A controller that would show any attempt to dial it.
  CtrlSim sim(dir_, {"--addr", "127.0.0.2", "--ticks", "0"});
  ASSERT_TRUE(sim.ok());
  StartDaemon();
  EXPECT_EQ(DescribeStatus(daemon_.Wait(5)), "exited 1");

  std::string event = c.event;
  event.replace(event.find("%s"), 2, IniPath());
  std::vector<TraceRecord> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, "Err");
  EXPECT_EQ(log[0].text, event);
  ExpectSyslogOnce(event);
  EXPECT_EQ(sink_.Records().size(), 1u);
  EXPECT_EQ(CountSimLines(sim.Log(), "conn "), 0);
}

#define KO_POOL "[POOL]\nPOOL_WAIT=1\n"
#define KO_NOTIFY \
  "[NOTIFY]\nKERNEL_INFOMATION_FLG=ON\nKERNEL_WARNING_FLG=ON\nLIMIT_DAYS=60\nPOP_FLG=ON\n"
#define KO_FORMAT_ERROR "<EVENT=0x7d1:Error> %s File Format Error. "

// 201 controller lines: the table holds 200.
const std::string kTooManyControllers = [] {
  std::string ini = KO_POOL KO_NOTIFY "[IPADDRESS]\n";
  for (int i = 1; i <= 201; ++i) ini += "C" + std::to_string(i) + "=127.0.0.2\n";
  return ini;
}();

const std::vector<SettingsErrorCase> kSettingsErrorCases = {
    {"NoFile", nullptr, "<EVENT=0x7d0:Error> %s File Open Error."},
    {"MissingKey",
     KO_POOL "[NOTIFY]\nKERNEL_INFOMATION_FLG=ON\nKERNEL_WARNING_FLG=ON\nPOP_FLG=ON\n"
             "[IPADDRESS]\nIPADD_A=127.0.0.2\n",
     KO_FORMAT_ERROR "([NOTIFY],LIMIT_DAYS)"},
    // Blanks around '=' make it no key line.
    {"BlanksAroundEquals",
     KO_POOL "[NOTIFY]\nKERNEL_INFOMATION_FLG=ON\nKERNEL_WARNING_FLG=ON\nLIMIT_DAYS = 30\n"
             "[IPADDRESS]\nIPADD_A=127.0.0.2\n",
     KO_FORMAT_ERROR "([NOTIFY],LIMIT_DAYS)"},
    // Reading stops at the first missing key, in the order the keys are read.
    {"FirstMissingKeyIsNamed",
     "[NOTIFY]\nKERNEL_INFOMATION_FLG=ON\nKERNEL_WARNING_FLG=ON\n[IPADDRESS]\nIPADD_A=127.0.0.2\n",
     KO_FORMAT_ERROR "([POOL],POOL_WAIT)"},
    {"NoAddressSection", KO_POOL KO_NOTIFY, KO_FORMAT_ERROR "([IPADDRESS],NONE)"},
    {"AddressSectionOfComments", KO_POOL KO_NOTIFY "[IPADDRESS]\n# IPADD_A=127.0.0.2\n\n",
     KO_FORMAT_ERROR "([IPADDRESS],NONE)"},
    // 16 characters do not fit the 15 of an address.
    {"AddressTooLong", KO_POOL KO_NOTIFY "[IPADDRESS]\nIPADD_A=127.0.0.2\nIPADD_B=127.000.000.0003\n",
     KO_FORMAT_ERROR "([IPADDRESS],IPADD_B)"},
    // Split at blanks, the line gives the item "IPADD_A" with no '='.
    {"BlanksInAddressLine", KO_POOL KO_NOTIFY "[IPADDRESS]\nIPADD_A = 127.0.0.2\n",
     KO_FORMAT_ERROR "([IPADDRESS],IPADD_A)"},
    // A 32-character item does not fit the 31 an item may have.
    {"AddressLineTooLong", KO_POOL KO_NOTIFY "[IPADDRESS]\nIPADD_A_CONTROLLER_NO0=127.0.0.2\n",
     KO_FORMAT_ERROR "([IPADDRESS],IPADD_A_CONTROLLER_NO0)"},
    {"TooManyControllers", kTooManyControllers.c_str(), KO_FORMAT_ERROR "([IPADDRESS],C201)"},
};

INSTANTIATE_TEST_SUITE_P(Daemon, SettingsErrorTest, testing::ValuesIn(kSettingsErrorCases),
                         [](const testing::TestParamInfo<SettingsErrorCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ko
