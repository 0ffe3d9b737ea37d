// The main() of every test binary: it moves the process into private network, mount
// and PID namespaces before any test runs, so that the programs under test reach
// loopback only, write to a /dev of their own and end with the test.

#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include "ko_test.h"

namespace {

bool OnlyListing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Listing runs at build time (test discovery) and starts no program, so it needs no
  // namespace and may run without the privileges to make one. Checked before
  // InitGoogleTest, which takes its flags out of argv.
  const bool only_listing = OnlyListing(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (!only_listing && !ko::EnterPrivateNamespaces()) {
    fprintf(stderr, "test namespace: not running any test without isolation\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
