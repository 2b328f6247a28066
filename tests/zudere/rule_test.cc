#include "zudere/rule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RuleNextLocation, CyclesThroughTheOwnLocations) {
  struct Row {
    const char* name;
    std::vector<int32_t> locations;
    std::vector<int32_t> expected;
  };
  const Row rows[] = {
      {"none", {}, {0, 0, 0}},
      {"one", {1020}, {1020, 1020, 1020}},
      // The cursor moves before it is read: the second entry comes first.
      {"two", {9, 11}, {11, 9, 11, 9}},
      {"three", {1, 2, 3}, {2, 3, 1, 2}},
  };
  for (const Row& row : rows) {
    zudere::Rule rule(1, "r", row.locations);
    std::vector<int32_t> got;
    for (size_t i = 0; i < row.expected.size(); ++i) got.push_back(rule.NextLocation());
    EXPECT_EQ(got, row.expected) << row.name;
  }
}

TEST(Rule, AddersKeepOrderAndHandBackTheFilter) {
  zudere::Rule rule(2, "r", {});
  auto first = std::make_shared<filter::Process>(filter::Filter::IGNORE);
  auto second = std::make_shared<filter::Process>(filter::Filter::REDIRECT);
  EXPECT_EQ(rule.AddProcess(first), first);
  EXPECT_EQ(rule.AddProcess(second), second);
  auto dns = std::make_shared<filter::Dns>(filter::Filter::REDIRECT);
  EXPECT_EQ(rule.AddDns(dns), dns);
  ASSERT_EQ(rule.GetProcesses().size(), 2u);
  EXPECT_EQ(rule.GetProcesses()[0], first);
  EXPECT_EQ(rule.GetProcesses()[1], second);
  ASSERT_EQ(rule.GetDns().size(), 1u);
}

}  // namespace
