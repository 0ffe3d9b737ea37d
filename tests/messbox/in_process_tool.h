// A fixture for tests that call the tool's routines in the test process: the tool's
// globals as start-up leaves them, its directory in the world, and the recording zenity
// first on PATH for as long as the test runs.
#ifndef KO_TESTS_MESSBOX_IN_PROCESS_TOOL_H
#define KO_TESTS_MESSBOX_IN_PROCESS_TOOL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "KelvoOrviskMessBox00.h"
#include "ko_test.h"
#include "messbox_world.h"

namespace mb {

class InProcessTool : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("", world_.error());
    const char* path = getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    setenv("PATH", world_.path_value().c_str(), 1);
    ASSERT_LT(world_.tool_dir().size(), sizeof(gcModulePath));
    snprintf(gcModulePath, sizeof gcModulePath, "%s", world_.tool_dir().c_str());
    giPopFlg = 0;
    giIpCnt = 0;
    memset(stIpInfo, 0, sizeof stIpInfo);
    g_iSignalRecv = 0;
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  std::string LastLine() const {
    return ko::ReadFile(world_.File("LastLine.txt")).value_or("<none>");
  }

  World world_;
  std::string old_path_;
};

}  // namespace mb

#endif
