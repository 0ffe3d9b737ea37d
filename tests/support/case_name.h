// Names of parameterised cases: each case table row carries a `name` in plain words.
#ifndef KO_TESTS_SUPPORT_CASE_NAME_H
#define KO_TESTS_SUPPORT_CASE_NAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// The row's name with every character that a test name cannot hold made '_'.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    std::string n;
    for (const char* p = info.param.name; *p; ++p)
      n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
  }
};

// Prints a row by its name, so that ctest lists it without a dump of its bytes.
#define KO_PRINT_CASE_BY_NAME(Case) \
  inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

#endif
