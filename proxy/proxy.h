#ifndef PROXY_PROXY_H_
#define PROXY_PROXY_H_

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

#include "filter/store.h"
#include "util/address.h"

// Called on the pinger's thread with the subscription number, the pinged server, the round trip
// in milliseconds (-1 when no answer came in time) and the subscriber's value.
using PingCallback = void (*)(uint64_t subscription, const sockaddr* address, int32_t rtt_ms,
                              void* user);

// The interception proxy: pinger, tunnel client host and packet interception, started and
// stopped in a fixed order. One per process.
//
// The parts are not attached yet: every operation succeeds and does nothing more, so the engine
// runs its whole lifecycle against this seam.
class Proxy {
 public:
  // Prepares the proxy for `store` with `tag` as the driver name. `result` is 0 on success; on
  // failure the proxy is empty and `message` says why.
  [[nodiscard]] static std::unique_ptr<Proxy> Init(std::shared_ptr<filter::Store> store,
                                                   const std::string& tag, int& result,
                                                   std::string& message);
  ~Proxy();

  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Starts the tunnel client and then interception; 0 on success.
  [[nodiscard]] int Start(std::string& message);
  // Pings `server`; `callback` later reports the round trip on the pinger's thread.
  void Ping(uint64_t subscription, const util::Address& server, PingCallback callback, void* user);
  // Stops interception and then the tunnel client; the pinger runs until destruction.
  void Stop();

 private:
  Proxy() = default;
};

#endif  // PROXY_PROXY_H_
