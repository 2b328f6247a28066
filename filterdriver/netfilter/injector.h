// Datagrams that the system injects: sent as an application's own (from its address and port)
// or delivered to an application's socket as coming from a given address. Every socket here
// carries the exempt mark, so what it sends is never queued again.
#ifndef FILTERDRIVER_NETFILTER_INJECTOR_H_
#define FILTERDRIVER_NETFILTER_INJECTOR_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace filterdriver::netfilter {

class Injector {
 public:
  // Nothing with `error` filled when the raw sockets cannot be opened (not root).
  [[nodiscard]] static std::unique_ptr<Injector> Open(std::string* error);
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Sends a UDP datagram from `source` (the application's address and port) to
  // `destination`, built whole on a raw socket because the application holds the port.
  [[nodiscard]] bool Send(const sockaddr* source, const sockaddr* destination, const uint8_t* data,
                          size_t len);
  // Delivers a datagram to the socket at `application` as if `from` had sent it: a
  // transparent socket bound to `from` sends it over loopback.
  [[nodiscard]] static bool Deliver(const sockaddr* from, const sockaddr* application,
                                    const uint8_t* data, size_t len);

 private:
  Injector(int raw4, int raw6) : raw4_(raw4), raw6_(raw6) {}
  bool Send4(const sockaddr* source, const sockaddr* destination, const uint8_t* data, size_t len);
  bool Send6(const sockaddr* source, const sockaddr* destination, const uint8_t* data, size_t len);

  const int raw4_;
  const int raw6_;
};

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_INJECTOR_H_
