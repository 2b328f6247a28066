#ifndef ZUDERE_ENGINE_H_
#define ZUDERE_ENGINE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proxy/proxy.h"
#include "zudere/config.h"
#include "zudere/location.h"
#include "zudere/rule.h"

namespace zudere {

// The system's facade: owns the location and preset catalogues and the proxy, and turns a preset
// and a location into active filters. Every operation runs on the caller's thread; a failing one
// replaces `error` with its reason and leaves it untouched otherwise.
class Engine {
 public:
  // Builds the catalogues, the locations of `config` over the built-in ones, and prepares the
  // proxy with the credential of `config` (the built-in one if it has none). `result` is 0 with
  // an engine, or 1 with none.
  [[nodiscard]] static std::unique_ptr<Engine> Create(int& result, std::string& error,
                                                      const Config& config = {});
  // Destroys the proxy first (which stops the pinger), then the presets, then the locations.
  // Filters already in the store stay there.
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // 0 when the proxy started, else 1.
  [[nodiscard]] int Start(std::string& error);
  // Installs the preset's filters aimed at the location (or the preset's own) and writes the
  // location in use to `effective`. 0 applied, 1 location not found, 2 preset not found or one of
  // its aggregated presets failed.
  [[nodiscard]] int Apply(int32_t preset, int32_t location, int32_t& effective, std::string& error);
  // Subscribes the location's server to the pinger: 0, or 1 for an unknown location.
  int Ping(int32_t location, PingCallback callback, void* user);
  void Stop();

 private:
  Engine();
  int Init(std::string& error, const std::vector<uint8_t>& credential);
  void InstallFilters(const Rule& rule, const Location& location);

  LocationCatalogue locations_;
  RuleCatalogue rules_;
  std::unique_ptr<Proxy> proxy_;
};

}  // namespace zudere

#endif  // ZUDERE_ENGINE_H_
