// Names each row of a case table after its `name` member in test output.
#ifndef TESTS_TUNNEL_CASE_NAME_H_
#define TESTS_TUNNEL_CASE_NAME_H_

#include <gtest/gtest.h>

#include <string>

struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& row) const {
    return row.param.name;
  }
};

#endif  // TESTS_TUNNEL_CASE_NAME_H_
