#ifndef PROXY_REQUEST_H_
#define PROXY_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "util/address.h"

namespace proxy {

// Where one redirected connection was going, and through which server.
struct RequestEntry {
  std::shared_ptr<const util::Address> server;       // the redirect's target, shared
  std::shared_ptr<const util::Address> destination;  // what the application asked for
};

// Redirected TCP connections that the tunnel client has not claimed yet, keyed by the
// application's local port (network byte order): the connection arrives at the listener from
// that port. Packet interception adds on the driver's worker, the pipe takes on the tunnel
// client's loop thread; each operation holds the mutex for one map operation.
class Request {
 public:
  // Files the connection from `port`; a connection from the same port replaces the old entry,
  // which can then never be claimed.
  void Add(uint16_t port, std::shared_ptr<const util::Address> server,
           std::shared_ptr<const util::Address> destination);
  // The entry of `port`, removed from the table, or null. The caller owns it.
  [[nodiscard]] std::unique_ptr<RequestEntry> Take(uint16_t port);
  void Clear();
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::map<uint16_t, std::unique_ptr<RequestEntry>> entries_;
};

// The one table of the process, created before main runs.
extern const std::shared_ptr<Request> GlobalRequests;

}  // namespace proxy

#endif  // PROXY_REQUEST_H_
