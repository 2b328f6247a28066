/*
 * Hosts the tunnel library's pinger: Create zero-fills and initialises it, Run starts its loop
 * with the built-in or a given credential, Send queues pings whose results reach the callback, and
 * Stop and the destructor end it.
 */
#include "proxy/ping.h"

#include <cstring>

#include "doze/errors.h"
#include "util/logging.h"

namespace proxy {

Ping::Ping() : pinger_(std::make_unique<doze_pinger_t>()) {}

std::unique_ptr<Ping> Ping::Create(int& error) {
  std::unique_ptr<Ping> ping(new Ping());
  std::memset(ping->pinger_.get(), 0, sizeof(doze_pinger_t));
  doze_pinger_init(ping->pinger_.get());
  error = 0;
  return ping;
}

Ping::~Ping() {
  doze_pinger_close(pinger_.get());
}

int Ping::Run(std::string& message, std::span<const uint8_t> credential) {
  const int r = credential.empty() ? doze_pinger_run(pinger_.get())
                                   : doze_pinger_run_with_credential(
                                         pinger_.get(), credential.data(), credential.size());
  // Any nonzero library result becomes 1; the library's own code survives only as text in the
  // message.
  if (r != 0) {
    util::FormatString(message, "Unable to run pinger: %s", doze_strerror(r));
    return 1;
  }
  return 0;
}

void Ping::Stop() {
  doze_pinger_stop(pinger_.get());
}

void Ping::Send(uint64_t subscription, const util::Address& server, PingCallback callback,
                void* user) {
  // A request the pinger cannot allocate reports nothing, which the library has logged.
  (void)doze_pinger_ping(pinger_.get(), subscription, server.Sockaddr(), callback, user);
}

}  // namespace proxy
