#ifndef TESTS_SUPPORT_CASE_NAME_H_
#define TESTS_SUPPORT_CASE_NAME_H_

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

// Names each row of a parameterised test after the `name` field of its case.
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& row) const {
    return row.param.name;
  }
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CASE_NAME_H_
