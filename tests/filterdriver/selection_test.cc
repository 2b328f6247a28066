// The compiled selection against the filter store: whatever the store would block or redirect,
// the compiled form must accept, or the flow would pass the kernel untunnelled. Each setup fills a
// store (a preset as the engine applies it, or a table of filters), with the system's feed as its
// watcher handing every change through the device's encoding to the compiled form, and then
// thousands of random flows are put to both. With the names the system reads, the compiled form
// of the presets is exact as well: it accepts nothing the store lets pass.
#include "filterdriver/selection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "driver/protocol.h"
#include "filter/learning.h"
#include "filter/store.h"
#include "proxy/selection_feed.h"
#include "tests/filter/filter_test_util.h"
#include "tests/support/case_name.h"
#include "zudere/rule.h"

namespace {

using filter::Filter;
using filter_testing::DnsRow;
using filter_testing::MakeAddress;
using filter_testing::MakeDnsWrapper;
using filter_testing::MakeProcessWrapper;
using filter_testing::ProcessRow;
using filterdriver::Selection;

// Short names for the actions in the filter rows below.
constexpr Filter::Action I = Filter::IGNORE;
constexpr Filter::Action B = Filter::BLOCK;
constexpr Filter::Action R = Filter::REDIRECT;
// The number of random flows put to each setup.
constexpr int kFlows = 2000;

// One store step of a setup.
struct Step {
  // kMismatchedWrapper has no helper and is written as {Step::kMismatchedWrapper}.
  enum Kind { kPreset, kProcess, kDns, kLearn, kClear, kMismatchedWrapper } kind;
  int preset = 0;
  ProcessRow process = {};
  DnsRow dns = {};
  std::string question = {};  // kLearn: a look-up of this name answered with `answer`
  std::string answer = {};
};

struct Setup {
  std::string name;
  std::vector<Step> steps;
  bool exact;  // the compiled form accepts only what the store selects (known names, no look-ups)
};

// The braces fill Step's fields in declaration order, so each helper sets only the fields up to
// its own.
Step Preset(int id) {
  return {Step::kPreset, id};
}
Step Proc(ProcessRow row) {
  return {Step::kProcess, 0, std::move(row)};
}
Step Domain(DnsRow row) {
  return {Step::kDns, 0, {}, std::move(row)};
}
Step Learn(std::string question, std::string answer) {
  return {Step::kLearn, 0, {}, {}, std::move(question), std::move(answer)};
}
Step Clear() {
  return {Step::kClear};
}

// Feeds the store's changes through the device's wire form into a compiled selection.
class Harness {
 public:
  Harness() {
    // Each change is parsed from bytes as the device would parse it, then applied; the lambda
    // returns whether the bytes parsed.
    store_.Watch(std::make_shared<proxy::SelectionFeed>([this](const std::vector<uint8_t>& bytes) {
      const std::optional<filterdriver::SelectionChange> change =
          filterdriver::ParseSelectionChange(bytes);
      EXPECT_TRUE(change.has_value()) << "the device refused a change of " << bytes.size();
      // The Update that Apply returns is not needed here.
      if (change) (void)selection_.Apply(*change);
      return change.has_value();
    }));
  }

  void Run(const Step& step) {
    switch (step.kind) {
      case Step::kPreset:
        ApplyPreset(step.preset);
        return;
      case Step::kProcess:
        store_.AddProcess(MakeProcessWrapper(step.process, target_));
        return;
      case Step::kDns:
        store_.AddDns(MakeDnsWrapper(step.dns, target_));
        return;
      case Step::kLearn: {
        // This answers the look-up of step.question with step.answer, port 0, so the store can
        // learn the address.
        const auto address = MakeAddress(step.answer, 0);
        filter::OnDnsRecord(store_, step.question, step.question, 1, 1, 60, *address);
        return;
      }
      case Step::kClear:
        store_.Clear();
        return;
      case Step::kMismatchedWrapper: {
        // A redirect wrapper around an ignoring filter: the store passes over it.
        auto process = std::make_shared<filter::Process>(Filter::IGNORE);
        process->AddPort(80);
        auto wrapper = std::make_shared<filter::Redirect<filter::Process>>(process);
        wrapper->SetTarget(target_);
        store_.AddProcess(wrapper);
        return;
      }
    }
  }

  const filter::Store& store() const { return store_; }
  const Selection& selection() const { return selection_; }

 private:
  // As the engine applies a preset: presets 7 and 9 go ahead of preset 2's own filters.
  void ApplyPreset(int id) {
    // Only preset 2 pulls in others, so this recursion goes one level deep.
    if (id == 2) {
      ApplyPreset(7);
      ApplyPreset(9);
    }
    // at() throws for an id the catalogue lacks.
    const auto& rule = *rules_.at(id);
    for (const auto& dns : rule.GetDns()) {
      store_.AddDns(filter::Wrap<filter::Dns>(dns, filter::AimAt<filter::Dns>(target_)));
    }
    for (const auto& process : rule.GetProcesses()) {
      store_.AddProcess(
          filter::Wrap<filter::Process>(process, filter::AimAt<filter::Process>(target_)));
    }
  }

  const zudere::RuleCatalogue rules_ = zudere::BuildRuleCatalogue();
  const std::shared_ptr<const util::Address> target_ = MakeAddress("203.0.113.7", 1080);
  filter::Store store_;
  Selection selection_;
};

// What flows are made of: everything the filters name, their neighbours, and strangers.
struct Pools {
  // Includes the empty name, a trailing space and mixed case, to exercise how names are compared.
  std::vector<std::string> names{"curl", "python3", "", "chrome.exe ", "Chrome.EXE"};
  // 0 and 65535 are the ends of the port range.
  std::vector<uint16_t> ports{25, 53, 80, 443, 465, 587, 0, 65535};
  std::vector<std::vector<uint8_t>> addresses;
  std::vector<std::string> questions{"", "lab", "web.lab", "x.bbc.co.uk", "xbbc.co.uk"};

  void AddAddress(std::vector<uint8_t> bytes) { addresses.push_back(std::move(bytes)); }

  // A range's first and last addresses and the ones just outside it.
  void AddAround(const Cidr& range) {
    std::vector<uint8_t> first(range.Network().begin(), range.Network().end());
    std::vector<uint8_t> last = first;
    for (size_t i = 0; i < last.size(); ++i) last[i] |= static_cast<uint8_t>(~range.Mask()[i]);
    AddAddress(first);
    AddAddress(last);
    AddAddress(Shifted(first, -1));
    AddAddress(Shifted(last, +1));
  }

  static std::vector<uint8_t> Shifted(std::vector<uint8_t> bytes, int by) {
    for (size_t i = bytes.size(); i-- > 0;) {
      const int value = bytes[i] + by;
      bytes[i] = static_cast<uint8_t>(value);
      if (value >= 0 && value <= 255) break;
    }
    return bytes;
  }

  void AddFrom(const filter::Store& store) {
    for (const auto& wrapper : store.ProcessWrappers()) {
      const auto& process = *wrapper->GetFilter();
      for (const auto& name : process.Names()) {
        names.push_back(*name);
        // A lowercase name is added again in upper case, and any other name is added twice, so
        // case variants are always tried.
        names.push_back(filter::ToLower(*name) == *name ? Upper(*name) : *name);
      }
      // Filter ports are held in network order.
      for (const auto& port : process.Ports()) ports.push_back(ntohs(*port));
      for (const auto& range : process.Cidrs()) AddAround(*range);
    }
    for (const auto& wrapper : store.DnsWrappers()) {
      for (const auto& domain : wrapper->GetFilter()->Domains()) {
        questions.push_back(*domain);
        // A subdomain of each filtered domain is also asked.
        questions.push_back("www." + *domain);
      }
    }
  }

  static std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
  }
};

// A 4-byte vector becomes IPv4; any other vector is read as 16 bytes of IPv6.
std::shared_ptr<const util::Address> AddressOf(const std::vector<uint8_t>& bytes, uint16_t port) {
  sockaddr_storage storage{};
  if (bytes.size() == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, bytes.data(), 4);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, bytes.data(), 16);
  }
  return util::Address::FromSockaddr(reinterpret_cast<const sockaddr*>(&storage));
}

bool StoreSelects(const filter::Store& store, const std::string& name,
                  const util::Address& destination) {
  bool selected = false;
  // The same mark is passed for both callbacks, so either of them counts as selected.
  const auto mark = [&selected](auto) { selected = true; };
  (void)store.MatchProcess(name, destination, nullptr, mark, mark);
  return selected;
}

// A UDP flow to port 53 can carry any look-up, so it is selected if any question in the pool is.
bool StoreSelectsALookup(const filter::Store& store, const std::vector<std::string>& questions) {
  bool selected = false;
  const auto mark = [&selected](auto) { selected = true; };
  for (const std::string& question : questions)
    (void)store.MatchDomain(question, nullptr, mark, mark);
  return selected;
}

class SelectionAgainstStoreTest : public testing::TestWithParam<Setup> {};

TEST_P(SelectionAgainstStoreTest, AcceptsEveryFlowTheStoreSelects) {
  Harness harness;
  for (const Step& step : GetParam().steps) harness.Run(step);
  const filter::Store& store = harness.store();
  const Selection& selection = harness.selection();
  // The compiled form must really be compiled: falling back to every flow would pass the test
  // without checking anything.
  ASSERT_TRUE(selection.masks().compiled) << "the selection fell back to every flow";

  Pools pools;
  pools.AddFrom(store);
  std::mt19937 random(20240611);
  // Adds 64 random addresses, alternating 4 and 16 bytes; the fixed seed makes every run draw the
  // same flows.
  for (int i = 0; i < 64; ++i) {
    std::vector<uint8_t> bytes(i % 2 == 0 ? 4 : 16);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    pools.AddAddress(std::move(bytes));
  }
  for (int i = 0; i < 16; ++i) pools.ports.push_back(static_cast<uint16_t>(random()));
  // Every pool starts non-empty, so the index range is always valid.
  const auto pick = [&random](const auto& pool) -> const auto& {
    return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(random)];
  };

  // Lowercased once, so an unnamed flow is checked against each distinct name only once.
  std::set<std::string> distinct_names;  // as the store compares them
  for (const std::string& name : pools.names) distinct_names.insert(filter::ToLower(name));
  int accepted = 0;
  for (int i = 0; i < kFlows; ++i) {
    const std::string& name = pick(pools.names);
    // Every tenth flow has no name, so it must be accepted if any known name would be selected.
    const bool unknown = i % 10 == 0;
    // Every third flow is UDP.
    const int protocol = i % 3 == 0 ? IPPROTO_UDP : IPPROTO_TCP;
    const uint16_t port = pick(pools.ports);
    const std::vector<uint8_t>& address = pick(pools.addresses);
    const auto destination = AddressOf(address, port);
    const bool accepts = selection.Accepts(
        {unknown ? std::nullopt : std::optional<std::string_view>(name), protocol, port, address});
    accepted += accepts;

    bool selects;
    if (protocol == IPPROTO_UDP && port == 53) {
      selects = StoreSelectsALookup(store, pools.questions);
    } else if (unknown) {
      selects = false;
      for (const std::string& any : distinct_names) {
        selects = selects || StoreSelects(store, any, *destination);
      }
    } else {
      selects = StoreSelects(store, name, *destination);
    }
    const std::string flow = (unknown ? std::string("?") : "'" + name + "'") + " " +
                             (protocol == IPPROTO_UDP ? "udp " : "tcp ") + destination->ToString() +
                             " port " + std::to_string(port);
    if (selects) {
      ASSERT_TRUE(accepts) << "the store selects " << flow << ", the compiled form passes it";
    } else if (GetParam().exact && !unknown && !(protocol == IPPROTO_UDP && port == 53)) {
      ASSERT_FALSE(accepts) << "the compiled form accepts " << flow << ", which no filter selects";
    }
  }
  // The count is only recorded, never checked.
  RecordProperty("accepted", accepted);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Setups, SelectionAgainstStoreTest,
    testing::Values(
        Setup{"Preset1WithLearnedAnswers", {Preset(1), Learn("www.bbc.co.uk", "198.51.100.20"),
              Learn("bbci.co.uk", "2001:db8:1::21"), Learn("bbc.co.uk", "::ffff:198.51.100.24"),
              Learn("news.lab", "198.51.100.30")}, true},
        Setup{"Preset2AfterPresets7And9", {Preset(2), Learn("anything.lab", "198.51.100.30")},
              true},
        Setup{"Preset3", {Preset(3)}, true},
        Setup{"Preset4", {Preset(4)}, true},
        Setup{"Preset5", {Preset(5)}, true},
        Setup{"Preset6", {Preset(6)}, true},
        Setup{"Preset7", {Preset(7)}, true},
        Setup{"Preset8", {Preset(8)}, true},
        Setup{"Preset9", {Preset(9)}, true},
        Setup{"EveryPresetInARow", {Preset(1), Preset(2), Preset(3), Preset(4), Preset(5),
              Preset(6), Preset(7), Preset(8), Preset(9), Learn("bbc.co.uk", "198.51.100.20")},
              true},
        Setup{"ClearedThenAnotherPreset", {Preset(2), Learn("bbc.co.uk", "198.51.100.20"),
              Clear(), Preset(3)}, true},
        Setup{"NestedRangesOfEveryAction", {
              Proc({I, {}, {}, {"10.1.2.0/24"}}),
              Proc({R, {}, {}, {"10.1.0.0/16"}}),
              Proc({B, {}, {}, {"10.0.0.0/8", "2001:db8::/32"}}),
              Proc({I, {}, {443}, {"10.1.0.0/16"}}),
              Proc({R, {}, {443}, {}}),
              Proc({I, {}, {}, {"0.0.0.0/0"}}),
              Proc({R, {"chrome.exe"}, {}, {}})}, true},
        Setup{"NamedAndPortedFiltersOfEachAction", {
              Proc({B, {"curl", "wget"}, {80, 8080}, {"198.51.100.0/24"}}),
              Proc({I, {"python3"}, {}, {}}),
              Proc({R, {"python3"}, {7}, {"2001:db8:1::/64", "198.51.100.10/32"}}),
              Proc({R, {}, {25}, {"2001:db8::/29"}}),
              Domain({B, {"tracker.lab"}}), Domain({I, {"lab"}})}, false},
        Setup{"TheEmptyNameAndLookupsOnly", {Proc({R, {""}, {}, {"198.51.100.30/32"}}),
              Domain({R, {"bbc.co.uk"}}), Domain({B, {}})}, false},
        Setup{"AWrapperTheStorePassesOver", {{Step::kMismatchedWrapper},
              Proc({R, {}, {80}, {"198.51.100.0/24"}})}, true},
        Setup{"LearnedAddressesOfEachAction", {Domain({I, {"web.lab"}}),
              Domain({R, {"lab"}}), Learn("web.lab", "198.51.100.10"),
              Learn("news.lab", "198.51.100.30"), Learn("news.lab", "2001:db8:1::30"),
              Proc({I, {}, {}, {"198.51.100.0/24"}}), Learn("tracker.lab", "198.51.100.40")},
              false}),
    testing_support::CaseName());
// clang-format on

// More kinds of filters than the kernel has bits for: every flow is a candidate, never fewer.
TEST(SelectionTest, MoreGroupsThanBitsSelectsEverything) {
  Harness harness;
  // Adds kMaxGroups+1 redirect filters, each on its own port.
  for (uint16_t port = 1; port <= Selection::kMaxGroups + 1; ++port) {
    harness.Run(Proc({R, {}, {port}, {}}));
  }
  EXPECT_FALSE(harness.selection().masks().compiled);
  const std::vector<uint8_t> address{198, 51, 100, 10};
  // Port 9999 is not among those filters, yet the flow is still accepted.
  EXPECT_TRUE(harness.selection().Accepts({"curl", IPPROTO_TCP, 9999, address}));
}

// Until the system has said anything, everything is a candidate; a clear selects nothing.
TEST(SelectionTest, EverythingUntilTheFirstChangeThenNothingAfterAClear) {
  Selection selection;
  const std::vector<uint8_t> address{198, 51, 100, 10};
  const Selection::Flow flow{"curl", IPPROTO_TCP, 80, address};
  EXPECT_TRUE(selection.Accepts(flow));
  filterdriver::SelectionChange clear;
  clear.kind = filterdriver::SelectionChange::Kind::kClear;
  // A clear reports a reset of the selection.
  const Selection::Update update = selection.Apply(clear);
  EXPECT_TRUE(update.reset);
  EXPECT_FALSE(selection.Accepts(flow));
  // After a clear even an unnamed look-up flow is refused.
  EXPECT_FALSE(selection.Accepts({std::nullopt, IPPROTO_UDP, 53, address}));
}

struct MalformedCase {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Builds a raw nfapi::SelectionChange header with the given counts, for the parser to read.
std::vector<uint8_t> Header(uint32_t kind, uint16_t ports, uint16_t ranges, uint16_t names) {
  nfapi::SelectionChange header{
      kind, nfapi::kSelectionConnection == kind ? 2u : 0u, ports, ranges, names, 0};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
  return {bytes, bytes + sizeof(header)};
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class SelectionChangeMalformedTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(SelectionChangeMalformedTest, IsRefused) {
  EXPECT_FALSE(filterdriver::ParseSelectionChange(GetParam().bytes).has_value());
}

// Each case breaks one rule of the wire form, as its name says; for example, PortMissing declares
// two ports but supplies only two bytes, and TrailingBytes adds one byte after a complete clear.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionChangeMalformedTest,
    testing::Values(
        MalformedCase{"Empty", {}}, MalformedCase{"ShortHeader", std::vector<uint8_t>(15, 0)},
        MalformedCase{"UnknownKind", Header(4, 0, 0, 0)},
        MalformedCase{"PortMissing", Join(Header(nfapi::kSelectionConnection, 2, 0, 0), {0, 80})},
        MalformedCase{"RangeOfFiveBytes",
                      Join(Header(nfapi::kSelectionConnection, 0, 1, 0),
                           {5, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        MalformedCase{"NameLongerThanItsBytes",
                      Join(Header(nfapi::kSelectionConnection, 0, 0, 1), {9, 0, 'c', 'u'})},
        MalformedCase{"TrailingBytes", Join(Header(nfapi::kSelectionClear, 0, 0, 0), {0})}),
    testing_support::CaseName());

}  // namespace
