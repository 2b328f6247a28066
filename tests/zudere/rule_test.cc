/*
 * Checks Rule's location cursor and filter lists, then the nine preset rules that
 * BuildRuleCatalogue makes. The cursor test steps NextLocation over tables of location lists. The
 * fixture builds a fresh catalogue for each test and reads rules by id through At and OnlyProcess,
 * with Texts flattening owned strings for comparison.
 */
#include "zudere/rule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(RuleNextLocation, CyclesThroughTheOwnLocations) {
  struct Row {
    const char* name;
    std::vector<int32_t> locations;
    std::vector<int32_t> expected;
  };
  // An empty list yields 0 on every call, while {1, 2, 3} gives 2, 3, 1, 2, wrapping from the last
  // entry back to the first.
  const Row rows[] = {
      {"none", {}, {0, 0, 0}},
      {"one", {1020}, {1020, 1020, 1020}},
      // The cursor moves before it is read: the second entry comes first.
      {"two", {9, 11}, {11, 9, 11, 9}},
      {"three", {1, 2, 3}, {2, 3, 1, 2}},
  };
  for (const Row& row : rows) {
    // Each row gets a new Rule, so the cursor starts afresh for every table.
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
  // Each adder returns the very pointer it was given, and the lists keep the order of the calls.
  EXPECT_EQ(rule.AddProcess(first), first);
  EXPECT_EQ(rule.AddProcess(second), second);
  auto dns = std::make_shared<filter::Dns>(filter::Filter::REDIRECT);
  EXPECT_EQ(rule.AddDns(dns), dns);
  ASSERT_EQ(rule.GetProcesses().size(), 2u);
  EXPECT_EQ(rule.GetProcesses()[0], first);
  EXPECT_EQ(rule.GetProcesses()[1], second);
  ASSERT_EQ(rule.GetDns().size(), 1u);
}

// Copies out the strings the filters own, so whole lists can be compared with EXPECT_EQ.
std::vector<std::string> Texts(const std::vector<std::unique_ptr<std::string>>& entries) {
  std::vector<std::string> texts;
  for (const auto& entry : entries) texts.push_back(*entry);
  return texts;
}

class RuleCatalogueTest : public testing::Test {
 protected:
  const zudere::Rule& At(int32_t id) const { return *catalogue_.at(id); }
  const filter::Process& OnlyProcess(int32_t id) const {
    // Records a failure unless the rule holds exactly one process filter.
    EXPECT_EQ(At(id).GetProcesses().size(), 1u) << id;
    return *At(id).GetProcesses().front();
  }

  // Initialised as a member, so each test gets its own catalogue built anew.
  const zudere::RuleCatalogue catalogue_ = zudere::BuildRuleCatalogue();
};

TEST_F(RuleCatalogueTest, HoldsPresetsOneToNine) {
  std::vector<int32_t> ids;
  // Each rule's own id must equal the key it is filed under, and iteration must give 1 to 9 in
  // order.
  for (const auto& [id, rule] : catalogue_) {
    ids.push_back(id);
    EXPECT_EQ(rule->GetId(), id);
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(At(2).GetName(), "Redirect: All Computer");
  EXPECT_EQ(At(9).GetName(), "Redirect: SMTP");
}

TEST_F(RuleCatalogueTest, AllComputerIgnoresMailAndLocalRangesThenRedirectsEverything) {
  const auto& processes = At(2).GetProcesses();
  ASSERT_EQ(processes.size(), 3u);

  EXPECT_EQ(processes[0]->GetAction(), filter::Filter::IGNORE);
  ASSERT_EQ(processes[0]->Ports().size(), 1u);
  // Ports are stored in network byte order, so port 25 is compared through htons.
  EXPECT_EQ(*processes[0]->Ports()[0], htons(25));
  EXPECT_TRUE(processes[0]->Cidrs().empty());

  EXPECT_EQ(processes[1]->GetAction(), filter::Filter::IGNORE);
  EXPECT_TRUE(processes[1]->Ports().empty());
  // One sample address per range, in the order of the ranges: the i-th range must hold the i-th
  // address.
  const uint8_t inside[][4] = {
      {10, 1, 2, 3}, {172, 31, 0, 1}, {192, 168, 7, 7}, {239, 255, 255, 250}, {255, 255, 255, 255}};
  ASSERT_EQ(processes[1]->Cidrs().size(), std::size(inside));
  for (size_t i = 0; i < std::size(inside); ++i) {
    EXPECT_TRUE(processes[1]->Cidrs()[i]->Contains(inside[i])) << i;
  }
  const uint8_t public_address[] = {172, 32, 0, 1};
  for (const auto& range : processes[1]->Cidrs()) EXPECT_FALSE(range->Contains(public_address));

  // The last filter has no names, ports or ranges and redirects; it comes after the two ignore
  // filters.
  EXPECT_EQ(processes[2]->GetAction(), filter::Filter::REDIRECT);
  EXPECT_TRUE(processes[2]->Names().empty());
  EXPECT_TRUE(processes[2]->Ports().empty());
  EXPECT_TRUE(processes[2]->Cidrs().empty());

  ASSERT_EQ(At(2).GetDns().size(), 1u);
  EXPECT_EQ(At(2).GetDns()[0]->GetAction(), filter::Filter::REDIRECT);
  // The DNS filter's single domain is the empty string.
  EXPECT_EQ(Texts(At(2).GetDns()[0]->Domains()), std::vector<std::string>{""});
}

TEST_F(RuleCatalogueTest, BrowserPresetsNameTheirPrograms) {
  EXPECT_EQ(Texts(OnlyProcess(3).Names()), std::vector<std::string>{"chrome.exe"});
  EXPECT_EQ(Texts(OnlyProcess(4).Names()),
            (std::vector<std::string>{"firefox.exe", "palemoon.exe", "waterfox.exe"}));
  EXPECT_EQ(OnlyProcess(4).GetAction(), filter::Filter::REDIRECT);
}

TEST_F(RuleCatalogueTest, TorrentPresetNamesFortyPrograms) {
  const std::vector<std::string> names = Texts(OnlyProcess(7).Names());
  ASSERT_EQ(names.size(), 40u);
  EXPECT_EQ(names.front(), "abc.exe");
  EXPECT_EQ(names.back(), "webtorrent.exe");
  // The table is kept in alphabetical order, so strict order also rules out duplicates.
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) ==
              names.end());
  for (const auto& name : names) EXPECT_TRUE(name.ends_with(".exe")) << name;
  EXPECT_TRUE(OnlyProcess(7).Ports().empty());
}

TEST_F(RuleCatalogueTest, SmtpPresetStoresSubmissionPortsInNetworkOrder) {
  const filter::Process& smtp = OnlyProcess(9);
  ASSERT_EQ(smtp.Ports().size(), 2u);
  // Reading the stored bytes directly checks big-endian order on any host: 0x01 * 256 + 0xD1 = 465
  // and 0x02 * 256 + 0x4B = 587.
  const auto* first = reinterpret_cast<const uint8_t*>(smtp.Ports()[0].get());
  const auto* second = reinterpret_cast<const uint8_t*>(smtp.Ports()[1].get());
  EXPECT_EQ(first[0], 0x01);  // 465
  EXPECT_EQ(first[1], 0xD1);
  EXPECT_EQ(second[0], 0x02);  // 587
  EXPECT_EQ(second[1], 0x4B);
  EXPECT_TRUE(smtp.Names().empty());
  EXPECT_TRUE(smtp.Cidrs().empty());
}

TEST_F(RuleCatalogueTest, StreamingPresetRedirectsThreeDomains) {
  ASSERT_EQ(At(1).GetDns().size(), 1u);
  EXPECT_TRUE(At(1).GetProcesses().empty());
  const auto domains = Texts(At(1).GetDns()[0]->Domains());
  EXPECT_EQ(domains.size(), 3u);
  for (const auto& domain : domains) {
    EXPECT_FALSE(domain.empty());
    // Each domain must already be lowercase, equal to its own ToLower.
    EXPECT_EQ(domain, filter::ToLower(domain));
  }
}

}  // namespace
