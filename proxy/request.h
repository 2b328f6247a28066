// The request table: redirected TCP connections that packet interception filed and the tunnel
// client has not claimed yet.
#ifndef PROXY_REQUEST_H_
#define PROXY_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "util/address.h"

namespace proxy {

// Where one redirected connection was going, and through which server.
struct RequestEntry {
  std::shared_ptr<const util::Address> server;       // the redirect's target, shared
  std::shared_ptr<const util::Address> destination;  // what the application asked for
};

// Redirected TCP connections that the tunnel client has not claimed yet, keyed by the
// application's two ends: its local address and port and the destination it asked for. While a
// connection lives nothing else has both, so two connections from one local port to two
// destinations keep an entry each. Packet interception adds on the driver's worker, the pipe
// takes on the tunnel client's loop thread; each operation holds the mutex for one look-up.
class Request {
 public:
  // Entries kept at most; beyond it the oldest, whose connection never came, goes.
  static constexpr size_t kMaxEntries = 65536;

  // Files the connection from `local` to `destination`; a connection with the same two ends
  // replaces the old entry, whose connection has ended.
  void Add(const util::Address& local, std::shared_ptr<const util::Address> server,
           std::shared_ptr<const util::Address> destination);
  // The entry of the connection from `local` to `destination`, removed from the table, or null.
  // The caller owns it.
  [[nodiscard]] std::unique_ptr<RequestEntry> Take(const util::Address& local,
                                                   const util::Address& destination);
  // The entry filed last from local port `port` (network byte order), removed, or null: for a
  // connection that reached the listener untranslated, known only by its port.
  [[nodiscard]] std::unique_ptr<RequestEntry> TakeLatest(uint16_t port);
  void Clear();
  size_t Size() const;

 private:
  // The local port first, so that the entries of one port stand together.
  using Key = std::tuple<uint16_t, std::string, std::string>;  // port, local, destination
  struct Filed {
    uint64_t sequence;
    std::unique_ptr<RequestEntry> entry;
  };

  std::unique_ptr<RequestEntry> EraseLocked(std::map<Key, Filed>::iterator it);

  mutable std::mutex mutex_;
  std::map<Key, Filed> entries_;    // guarded by mutex_
  std::map<uint64_t, Key> by_age_;  // guarded by mutex_; the same entries, oldest first
  uint64_t next_sequence_ = 0;      // guarded by mutex_
};

// The one table of the process, created before main runs.
extern const std::shared_ptr<Request> GlobalRequests;

}  // namespace proxy

#endif  // PROXY_REQUEST_H_
