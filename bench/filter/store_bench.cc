// Store::MatchProcess, the linear pass that every intercepted connection and datagram makes.
//
// The store is what a run builds when the streaming preset (1) has been applied, N addresses
// have been learned from its tunnelled answers, and then preset 2 has been applied (presets 7
// and 9 ahead of its own filters). The learned wrappers therefore sit ahead of preset 2's: had
// they come after its catch-all redirect, no query would ever reach them.
//
// The query walks to the end: an unlisted program (svchost.exe) connecting to 198.51.100.200
// port 443 passes every learned range, preset 7's 40 names, preset 9's ports, the port 25 and
// private-range ignores, and is decided by the catch-all redirect, the last wrapper.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "filter/learning.h"
#include "filter/store.h"
#include "util/address.h"
#include "util/logging.h"
#include "zudere/engine.h"

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIN = 1;

std::unique_ptr<util::Address> Ipv4(const std::string& text, uint16_t port) {
  util::Address::AddressError error = util::Address::NONE;
  std::string message;
  std::unique_ptr<util::Address> address =
      util::Address::Create(AF_INET, text, port, error, message);
  CHECK(address != nullptr) << message;
  return address;
}

// Distinct addresses in 100.64.0.0/10, away from the queried destination.
std::string LearnedAddress(int64_t n) {
  return "100.64." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

void Apply(zudere::Engine& engine, int32_t preset, int32_t location) {
  std::string error;
  int32_t effective = 0;
  CHECK(engine.Apply(preset, location, effective, error) == 0) << error;
}

void BM_MatchProcessWalkingToTheEnd(benchmark::State& state) {
  int result = 0;
  std::string error;
  // Creating the engine empties the process-wide store.
  const std::unique_ptr<zudere::Engine> engine = zudere::Engine::Create(result, error);
  CHECK(engine != nullptr) << error;
  filter::Store& store = *filter::GlobalStore;

  const int64_t learned = state.range(0);
  Apply(*engine, 1, 0);
  for (int64_t n = 0; n < learned; ++n) {
    filter::OnDnsRecord(store, "video.bbc.co.uk", "video.bbc.co.uk", kTypeA, kClassIN, 300,
                        *Ipv4(LearnedAddress(n), 0));
  }
  Apply(*engine, 2, 5);
  CHECK(store.ProcessWrappers().size() == static_cast<size_t>(learned) + 5);

  const auto destination = Ipv4("198.51.100.200", 443);
  int redirected = 0;
  const filter::Handler<filter::Ignore<filter::Process>> on_ignore = [](auto) {};
  const filter::Handler<filter::Block<filter::Process>> on_block = [](auto) {};
  const filter::Handler<filter::Redirect<filter::Process>> on_redirect = [&](auto) {
    ++redirected;
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        store.MatchProcess("svchost.exe", *destination, on_ignore, on_block, on_redirect));
  }
  CHECK(redirected == state.iterations());
  store.Clear();
}

BENCHMARK(BM_MatchProcessWalkingToTheEnd)->Arg(0)->Arg(100)->Arg(10000);

}  // namespace
