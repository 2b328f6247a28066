// The tunnel client's host: where redirected connections were going, datagrams delivered back to
// the applications, and tunnelled DNS answers learnt into the filter store.
#ifndef PROXY_PIPE_H_
#define PROXY_PIPE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

#include "doze/client.h"

#include "filter/store.h"
#include "platform/connection_tracking.h"
#include "proxy/request.h"
#include "util/address.h"

namespace proxy {

// Hosts the tunnel client: tells it where each redirected connection was going (from the request
// table), delivers the datagrams it brings back to the applications through the driver, and
// learns the addresses of tunnelled DNS answers into the filter store before the answer is
// delivered. Its callbacks run on the client's loop thread and find the pipe's state through the
// client's user_data, so that nothing of it is process-wide.
class Pipe {
 public:
  // Creates the client with its two loopback listeners bound; it does not run yet. `error` is
  // always 0: a client that cannot be set up ends the process with the library's assertion.
  [[nodiscard]] static std::unique_ptr<Pipe> Create(std::shared_ptr<filter::Store> store,
                                                    std::shared_ptr<Request> requests, int& error);
  // Forgets the store, the request table and the connection tracking, then closes the client.
  ~Pipe();

  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Starts the client's loop thread, greeting servers with `credential` (a 192-byte blob; empty:
  // the built-in one): 0, or 1 with "Unable to run doze: ..." in `message`.
  [[nodiscard]] int Run(std::string& message, std::span<const uint8_t> credential = {});
  // Stops the loop thread and closes every connection and channel.
  void Stop();

  // The listeners' bound addresses (127.0.0.1 and ::1 with the system's ports). A listener that
  // cannot tell its address ends the process: nothing could be redirected.
  std::shared_ptr<const util::Address> ListenAddress4() const;
  std::shared_ptr<const util::Address> ListenAddress6() const;

  // Hand a datagram of application socket `token` (a driver endpoint id) towards `target` to the
  // tunnel through `server`; `blob` comes back with every answer. Any thread; the bytes are
  // copied. 0 or the library's negative code.
  int SendUdp(uint64_t token, const sockaddr* server, const sockaddr* target, const void* data,
              size_t len, const void* blob, size_t blob_len);
  int SendDns(uint64_t token, const sockaddr* server, const sockaddr* target, const void* data,
              size_t len, const void* blob, size_t blob_len);
  // Application socket `token` is closed: its channels close after its queued datagrams. Any
  // thread; a socket that never used the tunnel costs nothing.
  void CloseChannels(uint64_t token);

 public:
  // What the callbacks read: written before the loop thread starts and cleared after it has
  // stopped, so they read it without a lock. The tracking is opened by the loop thread at its
  // first look-up, and again after an open failed.
  struct State {
    std::shared_ptr<filter::Store> store;
    std::shared_ptr<Request> requests;
    std::unique_ptr<platform::TrackedConnections> tracking;
  };

 private:
  Pipe();
  void RememberTunnelled(uint64_t token);

  std::unique_ptr<State> state_;  // the client's user_data
  // Zero-filled storage that the library owns between init and close.
  std::unique_ptr<doze_client_t> client_;
  // The sockets with datagrams handed to the client since they opened: the ones whose close
  // the client must hear of, so that closing the others does not crowd its queue.
  std::mutex tunnelled_mutex_;
  std::unordered_set<uint64_t> tunnelled_;
};

}  // namespace proxy

#endif  // PROXY_PIPE_H_
