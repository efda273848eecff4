#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support {

// Names each instance of a parameterised test after its case's `name`, so
// that the run and a failure say which case it was:
//   INSTANTIATE_TEST_SUITE_P(Table, Suite, testing::ValuesIn(kCases), CaseName());
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace test_support
