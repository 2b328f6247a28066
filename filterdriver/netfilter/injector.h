// Datagrams that the system injects, built whole on raw sockets: sent as an application's own
// (from its address and port), or delivered to an application's socket as coming from the remote
// end, which the loopback hands to the socket. Both sockets carry the exempt mark, so what they
// send is never queued again.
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

  // Sends a UDP datagram from `source` to `destination`: one system call, and no port is
  // bound, so nothing an application holds is ever taken.
  [[nodiscard]] bool Send(const sockaddr* source, const sockaddr* destination, const uint8_t* data,
                          size_t len);

 private:
  Injector(int raw4, int raw6) : raw4_(raw4), raw6_(raw6) {}
  bool Send4(const sockaddr* source, const sockaddr* destination, const uint8_t* data, size_t len);
  bool Send6(const sockaddr* source, const sockaddr* destination, const uint8_t* data, size_t len);

  const int raw4_;
  const int raw6_;
};

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_INJECTOR_H_
