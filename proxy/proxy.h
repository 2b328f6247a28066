// The interception proxy as a whole: the pinger, the tunnel client's host and packet
// interception, started and stopped in a fixed order.
#ifndef PROXY_PROXY_H_
#define PROXY_PROXY_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "filter/store.h"
#include "proxy/ping.h"
#include "util/address.h"

// The interception proxy: the pinger, the tunnel client's host (the pipe) and packet
// interception, started and stopped in a fixed order. One per process: the driver calls back
// without a context, so packet interception's state is process-wide.
class Proxy {
 public:
  // Runs the pinger, creates the tunnel client with its listeners and opens the driver session
  // named `tag` for `store`. The pinger and the tunnel client greet location servers with
  // `credential`, a 192-byte blob (empty: the built-in one). `result` is 0 with a proxy; 2
  // (pinger) or 3 (driver) with none, the parts made so far released and `message` saying why.
  [[nodiscard]] static std::unique_ptr<Proxy> Init(std::shared_ptr<filter::Store> store,
                                                   const std::string& tag, int& result,
                                                   std::string& message,
                                                   std::span<const uint8_t> credential = {});
  // Stops the pinger, releases the parts (the tunnel client closes and the driver session ends)
  // and forgets the connections that were redirected but never arrived.
  ~Proxy();

  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Runs the tunnel client, then installs the driver rules: 0; 1 when the client cannot run; 3
  // when a rule is refused (the client keeps running).
  [[nodiscard]] int Start(std::string& message);
  // Pings `server`; `callback` later reports the round trip on the pinger's thread.
  void Ping(uint64_t subscription, const util::Address& server, PingCallback callback, void* user);
  // Removes the rules, then stops the tunnel client; the pinger runs until destruction.
  void Stop();

 private:
  Proxy() = default;
};

#endif  // PROXY_PROXY_H_
