/*
 * Turns a preset and a location into filters in the global store, and forwards start, stop and
 * ping to the proxy. Create builds both catalogues and lays the configured locations over the
 * built-in ones before it prepares the proxy, so a proxy that fails yields no engine. Apply looks
 * the preset up and lets it pick its own location. It then wraps each of the preset's filters with
 * that location's address and adds them to the store, which is cleared only once, in Init.
 */
#include "zudere/engine.h"

#include "filter/container.h"
#include "filter/store.h"
#include "platform/library.h"
#include "util/logging.h"

namespace zudere {
namespace {

constexpr const char* kDriverTag = "zudere";

// The preset that carries everything, and the presets it applies ahead of its own filters.
constexpr int32_t kAllComputerPreset = 2;
// Each is applied with location 0, so each takes its location from its own list: preset 7 from {9,
// 11} and preset 9 from {1020}.
constexpr int32_t kAggregatedPresets[] = {7, 9};

// Ping subscriptions are numbered across the process, from 1.
uint64_t ping_subscriptions = 0;

// Name look-ups made before the preset was applied may be cached by the system's resolver; a
// flush makes the next look-ups visible to the domain filters. Failures are of no consequence.
void FlushResolverCache() {
  platform::Module* dnsapi = platform::LoadLibrary("dnsapi.dll");
  if (dnsapi == nullptr) return;
  if (void* flush = platform::FindSymbol(dnsapi, "DnsFlushResolverCache")) {
    // The call's result is ignored.
    reinterpret_cast<int (*)()>(flush)();
  }
  platform::UnloadLibrary(dnsapi);
}

template <typename T>
std::shared_ptr<filter::Container<T>> WrapFor(std::shared_ptr<T> filter,
                                              const std::shared_ptr<util::Address>& target) {
  // Each Apply adds a new container around the rule's filter, aimed at that call's address.
  return filter::Wrap<T>(std::move(filter), filter::AimAt<T>(target));
}

}  // namespace

Engine::Engine() = default;

Engine::~Engine() {
  proxy_.reset();
  rules_.clear();
  locations_.clear();
}

std::unique_ptr<Engine> Engine::Create(int& result, std::string& error, const Config& config) {
  std::unique_ptr<Engine> engine(new Engine());
  engine->locations_ = BuildLocationCatalogue();
  // The configured lines are applied after the built-in catalogue is built, so they replace
  // built-in ids.
  ApplyLocationLines(config.locations, engine->locations_);
  engine->rules_ = BuildRuleCatalogue();
  result = engine->Init(error, config.credential);
  if (result != 0) return nullptr;
  return engine;
}

int Engine::Init(std::string& error, const std::vector<uint8_t>& credential) {
  int result = 0;
  std::unique_ptr<Proxy> proxy =
      Proxy::Init(filter::GlobalStore, kDriverTag, result, error, credential);
  // Any nonzero result from the proxy becomes 1, and proxy_ stays empty.
  if (result != 0) return 1;
  proxy_ = std::move(proxy);
  // The store is cleared only after the proxy is ready, so a failed Init leaves it as it was.
  filter::GlobalStore->Clear();
  return 0;
}

int Engine::Start(std::string& error) {
  return proxy_->Start(error) == 0 ? 0 : 1;
}

int Engine::Apply(int32_t preset, int32_t location, int32_t& effective, std::string& error) {
  if (preset == kAllComputerPreset) {
    for (int32_t aggregated : kAggregatedPresets) {
      // If an aggregated preset fails, the filters of the presets applied before it stay
      // installed, and its message is overwritten by the aggregate one.
      if (Apply(aggregated, 0, effective, error) != 0) {
        util::FormatString(error, "Unable to aggregate rule: %d", aggregated);
        return 2;
      }
    }
  }

  const auto rule = rules_.find(preset);
  if (rule == rules_.end()) {
    util::FormatString(error, "Unable to find rule: %d", preset);
    return 2;
  }
  // Each call advances the preset's cycle, even when the location is then not found. Preset 7 with
  // {9, 11} gives 11, then 9, then 11.
  if (const int32_t own = rule->second->NextLocation(); own != 0) location = own;
  // This is written before the look-up, so when the result is 1 it holds the id that was missing.
  effective = location;

  const auto found = locations_.find(location);
  if (found == locations_.end()) {
    util::FormatString(error, "Unable to find location: %d", location);
    return 1;
  }
  InstallFilters(*rule->second, *found->second);
  FlushResolverCache();
  return 0;
}

void Engine::InstallFilters(const Rule& rule, const Location& location) {
  const std::shared_ptr<util::Address> target = location.GetAddress();
  // DNS filters are added before process filters, and each group keeps the preset's order.
  for (const auto& dns : rule.GetDns()) filter::GlobalStore->AddDns(WrapFor(dns, target));
  for (const auto& process : rule.GetProcesses()) {
    filter::GlobalStore->AddProcess(WrapFor(process, target));
  }
}

int Engine::Ping(int32_t location, PingCallback callback, void* user) {
  const auto found = locations_.find(location);
  if (found == locations_.end()) return 1;
  proxy_->Ping(++ping_subscriptions, *found->second->GetAddress(), callback, user);
  return 0;
}

void Engine::Stop() {
  proxy_->Stop();
}

}  // namespace zudere
