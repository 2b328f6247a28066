/*
 * Checks that a DNS answer for a domain that a domain wrapper selects makes the store learn one
 * process wrapper for the answered address, but not when an existing range without names or ports
 * already selects it. Each table case fills a fresh store with process and domain wrappers built
 * from rows, feeds the same answer twice through OnDnsRecord, and compares the wrapper count after
 * each answer. The learned wrapper, taken as the last one, must carry only ranges, a tight first
 * range and the domain's action, and a redirect must hold the same target object.
 */
#include "filter/learning.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/filter/filter_test_util.h"
#include "tests/support/case_name.h"

namespace {

using filter::Filter;
using filter_testing::DnsRow;
using filter_testing::MakeAddress;
using filter_testing::MakeDnsWrapper;
using filter_testing::MakeProcessWrapper;
using filter_testing::ProcessRow;

constexpr Filter::Action I = Filter::IGNORE;
constexpr Filter::Action R = Filter::REDIRECT;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;

// One table case; neighbour and also are read only when learned is true.
struct LearningCase {
  std::string name;
  std::vector<ProcessRow> processes;
  std::vector<DnsRow> domains;
  std::string question;
  std::string answer;
  std::string neighbour;  // the next address, which the learned range must not hold
  // Whether the first answer must add exactly one process wrapper.
  bool learned;
  Filter::Action action;  // of the learned wrapper
  // Empty means the learned wrapper must hold exactly one range.
  std::string also = {};  // another address the learned wrapper selects (the mapped one's IPv4)
};

// Lets gtest print a case by its name alone.
void PrintTo(const LearningCase& c, std::ostream* out) {
  *out << c.name;
}

class LearningTest : public testing::TestWithParam<LearningCase> {
 protected:
  // Feeds one answer record whose owner name and question are both the given name; the record type
  // follows the same colon test as MakeAddress, so mapped IPv6 text sends an AAAA record.
  void Answer(const std::string& question, const std::string& address) {
    const bool ipv6 = address.find(':') != std::string::npos;
    filter::OnDnsRecord(store_, question, question, ipv6 ? kTypeAAAA : kTypeA, kClassIN, 300,
                        *MakeAddress(address, 0));
  }

  filter::Store store_;
  // One server object shared by every wrapper the test builds, so the redirect check can compare
  // pointers.
  const std::shared_ptr<const util::Address> target_ = MakeAddress("203.0.113.119", 1080);
};

TEST_P(LearningTest, LearnsEachSelectedAddressOnce) {
  const LearningCase& c = GetParam();
  for (const auto& shape : c.processes) store_.AddProcess(MakeProcessWrapper(shape, target_));
  for (const auto& shape : c.domains) store_.AddDns(MakeDnsWrapper(shape, target_));

  Answer(c.question, c.answer);
  // auto drops any reference, so this is a copy taken before the second answer, and the size check
  // below compares against the state after the first answer.
  const auto wrappers = store_.ProcessWrappers();
  ASSERT_EQ(wrappers.size(), c.processes.size() + (c.learned ? 1 : 0));
  // The learned wrapper selects the address from now on, so a second answer adds nothing.
  Answer(c.question, c.answer);
  EXPECT_EQ(store_.ProcessWrappers().size(), wrappers.size());
  if (!c.learned) return;

  // The learned wrapper is expected to come after the ones the rows added.
  const filter::ProcessWrapper learned = wrappers.back();
  const filter::Process& process = *learned->GetFilter();
  EXPECT_EQ(process.GetAction(), c.action);
  EXPECT_TRUE(process.Names().empty());
  EXPECT_TRUE(process.Ports().empty());
  ASSERT_EQ(process.Cidrs().size(), c.also.empty() ? 1u : 2u);
  const Cidr& range = *process.Cidrs()[0];
  // The range must stop short of the next address, which rules out any block that reaches it, such
  // as a /24 around the answer.
  EXPECT_TRUE(range.Contains(MakeAddress(c.answer, 0)->Bytes()));
  EXPECT_FALSE(range.Contains(MakeAddress(c.neighbour, 0)->Bytes()));
  if (!c.also.empty()) {
    const auto also = MakeAddress(c.also, 0);
    // In the mapped case, the second range's length must equal the byte count of the IPv4 address,
    // and the range must hold that address.
    EXPECT_EQ(process.Cidrs()[1]->Length(), also->Bytes().size());
    EXPECT_TRUE(process.Cidrs()[1]->Contains(also->Bytes()));
  }
  // Redirect wrappers are checked by their concrete type; any other wrapper must be an Ignore
  // wrapper.
  if (c.action == R) {
    const auto redirect = std::dynamic_pointer_cast<filter::Redirect<filter::Process>>(learned);
    ASSERT_NE(redirect, nullptr);
    // The very server object of the domain wrapper, not a copy.
    EXPECT_EQ(redirect->GetTarget(), target_);
  } else {
    EXPECT_NE(std::dynamic_pointer_cast<filter::Ignore<filter::Process>>(learned), nullptr);
  }
}

// A redirecting domain row for b.c, shared by most cases.
const DnsRow kStreaming{R, {"b.c"}};

// The first case expects nothing to be learned because the catch-all range already selects the
// answer; UnselectedName expects nothing because example.org is not under b.c; RedirectedDomain
// expects a mixed-case subdomain to match; RangeElsewhere uses a range that does not hold the
// answer.
INSTANTIATE_TEST_SUITE_P(
    Filter, LearningTest,
    testing::Values(LearningCase{"AlreadySelectedByNamelessRange",
                                 {{R, {}, {}, {"0.0.0.0/0"}}},
                                 {{R, {""}}},
                                 "www.b.c",
                                 "198.51.100.7",
                                 "198.51.100.8",
                                 false,
                                 R},
                    LearningCase{"UnselectedName",
                                 {},
                                 {kStreaming},
                                 "example.org",
                                 "198.51.100.7",
                                 "198.51.100.8",
                                 false,
                                 R},
                    LearningCase{"RedirectedDomain",
                                 {},
                                 {kStreaming},
                                 "Video.B.C",
                                 "198.51.100.7",
                                 "198.51.100.8",
                                 true,
                                 R},
                    // Wrappers with names or ports do not select every connection to the address.
                    LearningCase{"NamedWrapperDoesNotCount",
                                 {{R, {"chrome.exe"}, {}, {}}},
                                 {kStreaming},
                                 "b.c",
                                 "198.51.100.7",
                                 "198.51.100.8",
                                 true,
                                 R},
                    LearningCase{"PortWrapperDoesNotCount",
                                 {{R, {}, {465}, {}}},
                                 {kStreaming},
                                 "b.c",
                                 "198.51.100.7",
                                 "198.51.100.8",
                                 true,
                                 R},
                    LearningCase{"RangeElsewhereDoesNotCount",
                                 {{I, {}, {}, {"10.0.0.0/8"}}},
                                 {kStreaming},
                                 "b.c",
                                 "198.51.100.7",
                                 "198.51.100.8",
                                 true,
                                 R},
                    LearningCase{"IgnoredDomainLearnsIgnore",
                                 {},
                                 {{I, {"b.c"}}},
                                 "b.c",
                                 "198.51.100.7",
                                 "198.51.100.8",
                                 true,
                                 I},
                    LearningCase{"IPv6AnswerIsOneAddress",
                                 {},
                                 {kStreaming},
                                 "b.c",
                                 "2001:db8::7",
                                 "2001:db8::8",
                                 true,
                                 R},
                    // Its text holds a '.', yet it is an IPv6 address and gets an IPv6 range;
                    // the kernel carries a connection to it as IPv4, so the IPv4 one is held too.
                    LearningCase{"MappedIPv6AnswerIsItsIPv4AddressToo",
                                 {},
                                 {kStreaming},
                                 "b.c",
                                 "::ffff:198.51.100.7",
                                 "::ffff:198.51.100.8",
                                 true,
                                 R,
                                 "198.51.100.7"}),
    testing_support::CaseName());

}  // namespace
