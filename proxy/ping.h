// The interception proxy's pinger host: round trips to location servers, measured on the
// tunnel library's pinger thread and reported to a subscriber's callback.
#ifndef PROXY_PING_H_
#define PROXY_PING_H_

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "doze/pinger.h"

#include "util/address.h"

// Called on the pinger's thread with the subscription number, the pinged server, the round trip
// in milliseconds (-1 when no answer came in time) and the subscriber's value.
using PingCallback = void (*)(uint64_t subscription, const sockaddr* address, int32_t rtt_ms,
                              void* user);

namespace proxy {

// Hosts the pinger, which measures how long location servers take to answer, on a loop thread of
// its own.
class Ping {
 public:
  // `error` is always 0: a pinger that cannot be set up ends the process with the library's
  // assertion.
  [[nodiscard]] static std::unique_ptr<Ping> Create(int& error);
  // Closes the pinger, stopping it first if it still runs.
  ~Ping();

  Ping(const Ping&) = delete;
  Ping& operator=(const Ping&) = delete;

  // Starts the loop thread, greeting servers with `credential` (a 192-byte blob; empty: the
  // built-in one): 0, or 1 with "Unable to run pinger: ..." in `message`.
  [[nodiscard]] int Run(std::string& message, std::span<const uint8_t> credential = {});
  // Stops the loop thread; pings in flight report nothing.
  void Stop();
  // Pings `server`; `callback` gets the one result with `subscription` and `user`. Any thread.
  void Send(uint64_t subscription, const util::Address& server, PingCallback callback, void* user);

 private:
  Ping();

  // Zero-filled storage that the library owns between init and close.
  std::unique_ptr<doze_pinger_t> pinger_;
};

}  // namespace proxy

#endif  // PROXY_PING_H_
