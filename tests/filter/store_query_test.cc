/*
 * Exercises filter::Store queries: each case builds a store from rows of process or DNS filters,
 * runs MatchProcess or MatchDomain with handlers a Recorder captures, and checks which handler
 * ran, how many times, and with which stored wrapper, which must also be the one the query
 * returns. The parameterized cases pin down the matching rules: the earliest-added matching
 * wrapper decides, every condition of a process row must hold, names and domains compare in lower
 * case, and domains match by plain suffix. Three further tests check that the redirect handler
 * sees the wrapper's target, that a wrapper whose type disagrees with its filter's action is
 * passed over, and that handlers run while the store's lock is held.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "filter/store.h"
#include "tests/filter/filter_test_util.h"
#include "tests/support/case_name.h"

namespace {

using filter::Filter;
using filter_testing::DnsRow;
using filter_testing::MakeAddress;
using filter_testing::MakeDnsWrapper;
using filter_testing::MakeProcessWrapper;
using filter_testing::ProcessRow;

// Short aliases keep the case tables compact; the first field of every row is its action.
constexpr Filter::Action I = Filter::IGNORE;
constexpr Filter::Action B = Filter::BLOCK;
constexpr Filter::Action R = Filter::REDIRECT;

// kNone stays in a Recorder that no handler touched, which ExpectOutcome pairs with index -1.
enum class Called { kNone, kIgnore, kBlock, kRedirect };

// Records which handler a query called, how often, and with which wrapper.
template <typename T>
struct Recorder {
  // The handlers capture `this`, so the Recorder must outlive the query that calls them; only the
  // wrapper's raw pointer is kept, for identity comparison, not ownership.
  filter::Handler<filter::Ignore<T>> OnIgnore() {
    return [this](std::shared_ptr<filter::Ignore<T>> w) { Record(Called::kIgnore, w.get()); };
  }
  filter::Handler<filter::Block<T>> OnBlock() {
    return [this](std::shared_ptr<filter::Block<T>> w) { Record(Called::kBlock, w.get()); };
  }
  filter::Handler<filter::Redirect<T>> OnRedirect() {
    return [this](std::shared_ptr<filter::Redirect<T>> w) { Record(Called::kRedirect, w.get()); };
  }
  // Overwrites rather than appends, so after two calls `called` and `seen` show only the last;
  // `calls` is what exposes a second call.
  void Record(Called handler, const filter::Container<T>* wrapper) {
    called = handler;
    seen = wrapper;
    ++calls;
  }

  Called called = Called::kNone;
  const filter::Container<T>* seen = nullptr;
  int calls = 0;
};

// Checks that exactly the expected handler ran once with the wrapper at `index` of `stored`, and
// that the query returned that wrapper; index -1 means no match and no handler call.
template <typename T>
void ExpectOutcome(const Recorder<T>& recorder,
                   const std::vector<std::shared_ptr<filter::Container<T>>>& stored,
                   const std::shared_ptr<filter::Container<T>>& result, Called called, int index) {
  EXPECT_EQ(recorder.called, called);
  if (index < 0) {
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(recorder.calls, 0);
    return;
  }
  // ASSERT ends the check here for an index past the stored wrappers, so the indexing below cannot
  // go out of range.
  ASSERT_LT(static_cast<size_t>(index), stored.size());
  // shared_ptr equality is pointer identity: the result must be the very wrapper held in the
  // store, not an equal copy.
  EXPECT_EQ(result, stored[index]);
  EXPECT_EQ(recorder.seen, stored[index].get());
  EXPECT_EQ(recorder.calls, 1);
}

// One list of rows plus one query; `called` and `index` are the expected outcome, with `index`
// counting wrappers in the order they were added.
struct ProcessCase {
  std::string name;
  std::vector<ProcessRow> filters;
  std::string process;
  std::string destination;
  uint16_t port;
  Called called;
  int index;
};

// Lets gtest print just the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const ProcessCase& c, std::ostream* out) {
  *out << c.name;
}

class ProcessQueryTest : public testing::TestWithParam<ProcessCase> {};

TEST_P(ProcessQueryTest, OldestMatchingWrapperDecides) {
  const ProcessCase& c = GetParam();
  filter::Store store;
  // One target is shared by every wrapper built from the rows; the cases vary only the query.
  const auto target = MakeAddress("203.0.113.5", 1080);
  // Rows are added in table order, so a row's position in c.filters is the index ExpectOutcome
  // uses into ProcessWrappers().
  for (const auto& shape : c.filters) store.AddProcess(MakeProcessWrapper(shape, target));

  Recorder<filter::Process> recorder;
  const auto result =
      store.MatchProcess(c.process, *MakeAddress(c.destination, c.port), recorder.OnIgnore(),
                         recorder.OnBlock(), recorder.OnRedirect());
  // ExpectOutcome indexes ProcessWrappers() by row position, so the store has to list wrappers in
  // the order they were added.
  ExpectOutcome(recorder, store.ProcessWrappers(), result, c.called, c.index);
}

// Row fields are action, process names, ports and address ranges; an empty list sets no condition,
// so this row matches any program, port and destination.
const ProcessRow kRedirectAll{R, {}, {}, {}};
const ProcessRow kIgnorePrivate{I, {}, {}, {"10.0.0.0/8"}};
const ProcessRow kChrome{R, {"chrome.exe"}, {}, {}};
const ProcessRow kMailSubmission{R, {}, {25, 465, 587}, {}};
// Holds all three conditions at once; EveryConditionMustHold shows that failing only the port (25
// instead of 587) rejects the whole row.
const ProcessRow kMailClientToLab{R, {"mail.exe"}, {587}, {"198.51.100.0/24"}};

// CaseName turns each case's `name` field into the test name, so names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Store, ProcessQueryTest,
    testing::Values(
        ProcessCase{
            "EmptyStoreMatchesNothing", {}, "chrome.exe", "8.8.8.8", 443, Called::kNone, -1},
        ProcessCase{"NoConditionsMatchEvenTheEmptyName",
                    {kRedirectAll},
                    "",
                    "8.8.8.8",
                    53,
                    Called::kRedirect,
                    0},
        ProcessCase{"NameOnlyMatchesAnyDestination",
                    {kChrome},
                    "chrome.exe",
                    "2001:db8::5",
                    443,
                    Called::kRedirect,
                    0},
        ProcessCase{"NameComparedInLowerCase",
                    {kChrome},
                    "Chrome.EXE",
                    "8.8.8.8",
                    443,
                    Called::kRedirect,
                    0},
        ProcessCase{"TrailingBlankIsAnotherName",
                    {kChrome},
                    "chrome.exe ",
                    "8.8.8.8",
                    443,
                    Called::kNone,
                    -1},
        ProcessCase{
            "PrefixOfANameIsAnotherName", {kChrome}, "chrome", "8.8.8.8", 443, Called::kNone, -1},
        ProcessCase{"PortOnlyMatchesAnyProgram",
                    {kMailSubmission},
                    "outlook.exe",
                    "8.8.8.8",
                    587,
                    Called::kRedirect,
                    0},
        ProcessCase{"UnlistedPortDoesNotMatch",
                    {kMailSubmission},
                    "outlook.exe",
                    "8.8.8.8",
                    443,
                    Called::kNone,
                    -1},
        // 6400 is 25 with its bytes swapped: ports are compared as stored, in network order.
        ProcessCase{"PortComparedInNetworkOrder",
                    {kMailSubmission},
                    "outlook.exe",
                    "8.8.8.8",
                    6400,
                    Called::kNone,
                    -1},
        ProcessCase{"IgnoredRangeAheadOfRedirectAll",
                    {kIgnorePrivate, kRedirectAll},
                    "app.exe",
                    "10.1.2.3",
                    80,
                    Called::kIgnore,
                    0},
        ProcessCase{"OutsideIgnoredRangeFallsToRedirectAll",
                    {kIgnorePrivate, kRedirectAll},
                    "app.exe",
                    "8.8.8.8",
                    80,
                    Called::kRedirect,
                    1},
        ProcessCase{"RedirectAllAheadOfIgnoredRange",
                    {kRedirectAll, kIgnorePrivate},
                    "app.exe",
                    "10.1.2.3",
                    80,
                    Called::kRedirect,
                    0},
        ProcessCase{"BlockIsHonoured",
                    {{B, {"skype.exe"}, {}, {}}, kRedirectAll},
                    "skype.exe",
                    "8.8.8.8",
                    80,
                    Called::kBlock,
                    0},
        ProcessCase{"EveryConditionMustHold",
                    {kMailClientToLab},
                    "mail.exe",
                    "198.51.100.9",
                    25,
                    Called::kNone,
                    -1},
        ProcessCase{"AllConditionsHold",
                    {kMailClientToLab},
                    "MAIL.exe",
                    "198.51.100.9",
                    587,
                    Called::kRedirect,
                    0},
        ProcessCase{"IPv4RangeNeverHoldsIPv6Destination",
                    {{R, {}, {}, {"0.0.0.0/0"}}},
                    "a.exe",
                    "::",
                    80,
                    Called::kNone,
                    -1},
        ProcessCase{"IPv6RangeHoldsIPv6Destination",
                    {{R, {}, {}, {"2001:db8::/32"}}},
                    "a.exe",
                    "2001:db8::1",
                    80,
                    Called::kRedirect,
                    0}),
    testing_support::CaseName());

// Each row lists the domains of one wrapper; `query` is the name looked up and `index` again
// counts wrappers in insertion order.
struct DomainCase {
  std::string name;
  std::vector<DnsRow> filters;
  std::string query;
  Called called;
  int index;
};

void PrintTo(const DomainCase& c, std::ostream* out) {
  *out << c.name;
}

class DomainQueryTest : public testing::TestWithParam<DomainCase> {};

// Same shape as the process test: add the rows in order, query once, check the outcome against
// DnsWrappers().
TEST_P(DomainQueryTest, OldestMatchingWrapperDecides) {
  const DomainCase& c = GetParam();
  filter::Store store;
  const auto target = MakeAddress("203.0.113.5", 1080);
  // Insertion order here is what makes OldestMatchWins and LaterWrapperWhenOldestDoesNotMatch
  // meaningful.
  for (const auto& shape : c.filters) store.AddDns(MakeDnsWrapper(shape, target));

  Recorder<filter::Dns> recorder;
  const auto result =
      store.MatchDomain(c.query, recorder.OnIgnore(), recorder.OnBlock(), recorder.OnRedirect());
  ExpectOutcome(recorder, store.DnsWrappers(), result, c.called, c.index);
}

// One redirect row for "b.c", reused to probe suffix matching: "b.c", "A.B.C" and "xb.c" match,
// while "c" and "b.cd" do not.
const DnsRow kBc{R, {"b.c"}};

// The cases show that an empty domain list matches nothing, while a list holding the empty string
// matches every name, the empty query included, since every name ends with an empty suffix.
INSTANTIATE_TEST_SUITE_P(
    Store, DomainQueryTest,
    testing::Values(
        DomainCase{"SameName", {kBc}, "b.c", Called::kRedirect, 0},
        DomainCase{"SubDomainInUpperCase", {kBc}, "A.B.C", Called::kRedirect, 0},
        // No label boundary: the plain suffix decides.
        DomainCase{"SuffixWithoutLabelBoundary", {kBc}, "xb.c", Called::kRedirect, 0},
        DomainCase{"ShorterName", {kBc}, "c", Called::kNone, -1},
        DomainCase{"DifferentEnd", {kBc}, "b.cd", Called::kNone, -1},
        DomainCase{"StoredDomainLowerCased",
                   {{R, {"Example.ORG"}}},
                   "www.example.org",
                   Called::kRedirect,
                   0},
        DomainCase{"EmptyDomainListMatchesNothing", {{R, {}}}, "a.b.c", Called::kNone, -1},
        DomainCase{"EmptyDomainMatchesEveryName", {{R, {""}}}, "", Called::kRedirect, 0},
        DomainCase{
            "AnyListedDomainMatches", {{I, {"a.org", "b.net"}}}, "x.b.net", Called::kIgnore, 0},
        DomainCase{"OldestMatchWins",
                   {{I, {"example.org"}}, {R, {""}}},
                   "www.example.org",
                   Called::kIgnore,
                   0},
        DomainCase{"LaterWrapperWhenOldestDoesNotMatch",
                   {{B, {"example.org"}}, {R, {""}}},
                   "example.net",
                   Called::kRedirect,
                   1}),
    testing_support::CaseName());

// With a single redirect row only the redirect handler can be chosen, so null ignore and block
// handlers are passed.
TEST(StoreQuery, RedirectHandlerSeesTheTarget) {
  filter::Store store;
  const auto target = MakeAddress("203.0.113.7", 1080);
  store.AddDns(MakeDnsWrapper({R, {"b.c"}}, target));
  // Compared by pointer at the end, so GetTarget has to hand back the same Address object that
  // MakeAddress built.
  std::shared_ptr<const util::Address> seen;
  store.MatchDomain("a.b.c", nullptr, nullptr,
                    [&seen](std::shared_ptr<filter::Redirect<filter::Dns>> redirect) {
                      seen = redirect->GetTarget();
                    });
  EXPECT_EQ(seen, target);
}

// Built by hand so the wrapper says redirect while its filter says ignore; the query moves on to
// the next wrapper instead of calling any handler for the mismatched one.
TEST(StoreQuery, WrapperOfAnotherTypeThanItsActionIsPassedOver) {
  filter::Store store;
  // Not built by Wrap: a redirect wrapper around an ignoring filter.
  store.AddProcess(
      std::make_shared<filter::Redirect<filter::Process>>(std::make_shared<filter::Process>(I)));
  // A null target is enough here because the recorder only keeps the wrapper pointer.
  const auto fallback = MakeProcessWrapper(kRedirectAll, nullptr);
  store.AddProcess(fallback);
  Recorder<filter::Process> recorder;
  const auto result = store.MatchProcess("a.exe", *MakeAddress("8.8.8.8", 80), recorder.OnIgnore(),
                                         recorder.OnBlock(), recorder.OnRedirect());
  EXPECT_EQ(result, fallback);
  EXPECT_EQ(recorder.called, Called::kRedirect);
  EXPECT_EQ(recorder.calls, 1);
}

// The handler starts an add on another thread and waits up to 100 ms for it; if the add finished
// within that window, the store would not be locked while handlers run.
TEST(StoreQuery, HandlerRunsWithTheStoreLocked) {
  filter::Store store;
  store.AddProcess(MakeProcessWrapper(kRedirectAll, nullptr));
  std::future<void> add;
  bool added_while_handling = true;
  store.MatchProcess("a.exe", *MakeAddress("8.8.8.8", 80), nullptr, nullptr,
                     [&](std::shared_ptr<filter::Redirect<filter::Process>>) {
                       // std::launch::async forces a real second thread, so AddProcess has to
                       // contend for the store's lock instead of running lazily at get().
                       add = std::async(std::launch::async, [&store] {
                         store.AddProcess(MakeProcessWrapper(kRedirectAll, nullptr));
                       });
                       // Reads as false only when the add is still blocked after the window, which
                       // is what holding the lock through the handler produces.
                       added_while_handling = add.wait_for(std::chrono::milliseconds(100)) ==
                                              std::future_status::ready;
                     });
  EXPECT_FALSE(added_while_handling);
  add.get();  // the add goes through once the query has let go of the lock
  // Two wrappers: the one added before the query plus the one whose add waited for the lock to be
  // released.
  EXPECT_EQ(store.ProcessWrappers().size(), 2u);
}

}  // namespace
