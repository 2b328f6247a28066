/*
 * Drives zudere::Engine through creation, start and stop, through Apply with preset and location
 * ids, and through Ping. It inspects what Apply leaves in filter::GlobalStore: the process and DNS
 * wrappers, their kinds and their redirect targets, in store order. A global environment isolates
 * the network and registers the driver image under "zudere" before any test runs. The DNS API
 * counters are read around each Apply to count flushes and resolver library loads. The last test
 * passes a parsed locations file to Create and checks that the redirects use its addresses and
 * ports.
 */
#include "zudere/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "filter/store.h"
#include "filterdriver/image.h"
#include "platform/library.h"
#include "tests/support/case_name.h"
#include "tests/support/private_network.h"
#include "tests/support/scripted_backend.h"

namespace {

// Engines open the stand-in driver, which plays no application here. They ping the catalogue's
// servers, so the tests run in a network namespace of their own where those addresses lead
// nowhere; it must be entered before any thread exists.
class EngineEnvironment : public testing::Environment {
 public:
  // isolated and why record whether the private network could be entered. Every backend the image
  // factory makes comes from the one ScriptedNetwork.
  void SetUp() override {
    isolated = testing_support::EnterPrivateNetwork({}, &why);
    network = std::make_unique<filterdriver::ScriptedNetwork>();
    // The lambda captures nothing and reaches the network through the static member set just
    // above.
    filterdriver::RegisterImage("zudere", [] { return network->MakeBackend(); });
  }
  void TearDown() override { filterdriver::UnregisterImage("zudere"); }

  // These are static so that the tests and the capture-free factory lambda can reach them; the
  // Ping test reads isolated to decide whether to skip.
  static inline bool isolated = false;
  static inline std::string why;
  static inline std::unique_ptr<filterdriver::ScriptedNetwork> network;
};

// Registered during static initialisation, so gtest runs SetUp before the first test; gtest takes
// ownership of the environment.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Expects a zero result and an empty error, but returns whatever Create gave, so callers still
// assert on null before use.
std::unique_ptr<zudere::Engine> NewEngine() {
  int result = -1;
  std::string error;
  auto engine = zudere::Engine::Create(result, error);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(error, "");
  return engine;
}

TEST(Engine, RunsItsWholeLifecycle) {
  auto engine = NewEngine();
  ASSERT_NE(engine, nullptr);
  std::string error;
  EXPECT_EQ(engine->Start(error), 0);
  EXPECT_EQ(error, "");
  engine->Stop();
}

// A wrapper stored before Create is gone after it: creating an engine empties the global store.
TEST(Engine, CreationClearsTheStore) {
  auto wrapper = std::make_shared<filter::Ignore<filter::Process>>(
      std::make_shared<filter::Process>(filter::Filter::IGNORE));
  filter::GlobalStore->AddProcess(wrapper);
  auto engine = NewEngine();
  EXPECT_TRUE(filter::GlobalStore->ProcessWrappers().empty());
}

// Unknown presets return 2 and replace the error text. They leave no wrappers and make no extra
// flush; effective is not checked here.
TEST(Engine, UnknownPresetIsReportedWithoutEffects) {
  auto engine = NewEngine();
  const auto flushes = platform::DnsApiCountersNow().flushes;
  for (int32_t preset : {0, 10, -3}) {
    std::string error = "previous";
    int32_t effective = -1;
    EXPECT_EQ(engine->Apply(preset, 7, effective, error), 2);
    EXPECT_EQ(error, "Unable to find rule: " + std::to_string(preset));
  }
  EXPECT_TRUE(filter::GlobalStore->ProcessWrappers().empty());
  EXPECT_TRUE(filter::GlobalStore->DnsWrappers().empty());
  EXPECT_EQ(platform::DnsApiCountersNow().flushes, flushes);
}

// Ids 0 and 99 are not in the catalogue and give 1. Id 1019 is, and gives 0 with both callbacks
// null.
TEST(Engine, PingNeedsAKnownLocation) {
  if (!EngineEnvironment::isolated) {
    GTEST_SKIP() << "pings a catalogue server; needs a network namespace: "
                 << EngineEnvironment::why;
  }
  auto engine = NewEngine();
  EXPECT_EQ(engine->Ping(0, nullptr, nullptr), 1);
  EXPECT_EQ(engine->Ping(99, nullptr, nullptr), 1);
  EXPECT_EQ(engine->Ping(1019, nullptr, nullptr), 0);
}

// One installed wrapper: its kind and, for a redirect, the server it aims at.
struct Installed {
  // Reduces a wrapper to what the cases compare: its kind and, for a redirect, the target text.
  enum Kind { kIgnore, kRedirect } kind;
  std::string target;

  // Tries Redirect first, and anything else must be an Ignore. A wrapper of neither kind fails the
  // EXPECT but is still reported as an ignore. Every redirect must aim at port 1080, checked in
  // network order.
  template <typename T>
  static Installed Of(const std::shared_ptr<filter::Container<T>>& wrapper) {
    if (const auto redirect = std::dynamic_pointer_cast<filter::Redirect<T>>(wrapper)) {
      EXPECT_EQ(redirect->GetTarget()->Port(), htons(1080));
      return {kRedirect, redirect->GetTarget()->ToString()};
    }
    EXPECT_NE(std::dynamic_pointer_cast<filter::Ignore<T>>(wrapper), nullptr);
    return {kIgnore, ""};
  }
  // The defaulted comparison of kind and target lets whole vectors be compared with EXPECT_EQ.
  bool operator==(const Installed&) const = default;
};

// gtest finds this function, so failure output reads "ignore" or "redirect to" plus the target.
void PrintTo(const Installed& installed, std::ostream* out) {
  *out << (installed.kind == Installed::kIgnore ? "ignore" : "redirect to ") << installed.target;
}

template <typename T>
std::vector<Installed> Describe(const std::vector<std::shared_ptr<filter::Container<T>>>& list) {
  std::vector<Installed> described;
  for (const auto& wrapper : list) described.push_back(Installed::Of(wrapper));
  return described;
}

struct ApplyCase {
  std::string name;
  int32_t preset;
  int32_t location;
  int result;
  std::string error;
  int32_t effective;
  int flushes;
  std::vector<Installed> processes;
  std::vector<Installed> domains;
};

// Prints only the name, which keeps the parameter dump short in gtest output.
void PrintTo(const ApplyCase& c, std::ostream* out) {
  *out << c.name;
}

class EngineApplyTest : public testing::TestWithParam<ApplyCase> {};

TEST_P(EngineApplyTest, InstallsFiltersInPrecedenceOrder) {
  const ApplyCase& c = GetParam();
  auto engine = NewEngine();
  // Counters are compared as differences around one Apply, so counts from earlier tests do not
  // matter.
  const platform::DnsApiCounters before = platform::DnsApiCountersNow();

  std::string error;
  // effective starts at -1, so each case proves that Apply wrote it, failure included.
  int32_t effective = -1;
  EXPECT_EQ(engine->Apply(c.preset, c.location, effective, error), c.result);
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(effective, c.effective);
  EXPECT_EQ(Describe(filter::GlobalStore->ProcessWrappers()), c.processes);
  EXPECT_EQ(Describe(filter::GlobalStore->DnsWrappers()), c.domains);

  const platform::DnsApiCounters after = platform::DnsApiCountersNow();
  EXPECT_EQ(after.flushes - before.flushes, c.flushes);
  // Every load of the resolver library is paired with an unload.
  EXPECT_EQ(after.loads - before.loads, c.flushes);
  EXPECT_EQ(after.unloads - before.unloads, c.flushes);
}

const Installed kIgnored{Installed::kIgnore, ""};
Installed RedirectTo(const char* server) {
  return {Installed::kRedirect, server};
}

// effective is the location id Apply actually used. Presets 9 and 1 replace the requested location
// with their own servers, 1020 and 1019, and preset 1 redirects DNS only. Preset 2 installs five
// process wrappers and one DNS redirect and makes three flushes. With unknown location 99 it
// returns 1, keeps the two redirects installed before the failure, reports 99 as effective and
// makes two flushes.
INSTANTIATE_TEST_SUITE_P(
    Engine, EngineApplyTest,
    testing::Values(
        ApplyCase{"ChromeThroughTokyo", 3, 7, 0, "", 7, 1, {RedirectTo("203.0.113.7")}, {}},
        ApplyCase{"SmtpKeepsItsOwnServer", 9, 3, 0, "", 1020, 1, {RedirectTo("203.0.113.120")}, {}},
        ApplyCase{
            "StreamingKeepsItsOwnServer", 1, 4, 0, "", 1019, 1, {}, {RedirectTo("203.0.113.119")}},
        // Torrent and mail submission come first, ahead of the catch-all redirect.
        ApplyCase{"AllComputerAfterTorrentAndSmtp",
                  2,
                  5,
                  0,
                  "",
                  5,
                  3,
                  {RedirectTo("203.0.113.11"), RedirectTo("203.0.113.120"), kIgnored, kIgnored,
                   RedirectTo("203.0.113.5")},
                  {RedirectTo("203.0.113.5")}},
        // What was installed before the failure stays.
        ApplyCase{"AllComputerWithUnknownLocation",
                  2,
                  99,
                  1,
                  "Unable to find location: 99",
                  99,
                  2,
                  {RedirectTo("203.0.113.11"), RedirectTo("203.0.113.120")},
                  {}}),
    testing_support::CaseName());

// Preset 7 ignores the requested location and alternates between 11 and 9 on successive Apply
// calls of one engine, starting at 11.
TEST(Engine, TorrentPresetAlternatesItsServers) {
  auto engine = NewEngine();
  std::vector<int32_t> effective(3, -1);
  std::string error;
  for (int32_t& location : effective) EXPECT_EQ(engine->Apply(7, 3, location, error), 0);
  EXPECT_EQ(effective, (std::vector<int32_t>{11, 9, 11}));
}

// Presets 3 and 8 on location 7 each add a process redirect, in call order. Both must hold the
// same address object, not merely equal addresses.
TEST(Engine, RedirectsShareTheLocationsAddressObject) {
  auto engine = NewEngine();
  std::string error;
  int32_t effective = 0;
  ASSERT_EQ(engine->Apply(3, 7, effective, error), 0);
  ASSERT_EQ(engine->Apply(8, 7, effective, error), 0);
  const auto processes = filter::GlobalStore->ProcessWrappers();
  ASSERT_EQ(processes.size(), 2u);
  const auto chrome = std::dynamic_pointer_cast<filter::Redirect<filter::Process>>(processes[0]);
  const auto skype = std::dynamic_pointer_cast<filter::Redirect<filter::Process>>(processes[1]);
  ASSERT_NE(chrome, nullptr);
  ASSERT_NE(skype, nullptr);
  EXPECT_EQ(chrome->GetTarget(), skype->GetTarget());
}

// The locations of a configuration reach every redirect and the preset that picks its own server.
TEST(Engine, RedirectsGoToTheConfiguredLocations) {
  // The parsed file overrides catalogue id 1020 with an IPv6 server on its own port, and adds id
  // 50, which the catalogue lacks.
  zudere::Config config;
  zudere::LocationsFileError fault;
  ASSERT_TRUE(zudere::ParseLocationsFile("1020 [2001:db8::20]:2525\n50 198.51.100.50:8443\n",
                                         config.locations, fault))
      << fault.what;
  int result = -1;
  std::string error;
  auto engine = zudere::Engine::Create(result, error, config);
  ASSERT_EQ(result, 0) << error;
  int32_t effective = 0;
  // Preset 9 picks 1020 whatever the request, and gets the configured server for it.
  ASSERT_EQ(engine->Apply(9, 3, effective, error), 0) << error;
  EXPECT_EQ(effective, 1020);
  ASSERT_EQ(engine->Apply(3, 50, effective, error), 0) << error;
  EXPECT_EQ(effective, 50);
  std::vector<std::string> targets;
  for (const auto& wrapper : filter::GlobalStore->ProcessWrappers()) {
    const auto redirect = std::dynamic_pointer_cast<filter::Redirect<filter::Process>>(wrapper);
    ASSERT_NE(redirect, nullptr);
    // Ports are turned into host order, so the configured 2525 and 8443 read as written.
    targets.push_back(redirect->GetTarget()->ToString() + " " +
                      std::to_string(ntohs(redirect->GetTarget()->Port())));
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"2001:db8::20 2525", "198.51.100.50 8443"}));
}

}  // namespace
