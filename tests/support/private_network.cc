#include "tests/support/private_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace testing_support {
namespace {

bool Run(const std::string& command, std::string* why) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  *why = "\"" + command + "\" failed";
  return false;
}

// Whether a socket can be bound to `address` and reach it: the kernel adds an IPv6 address, and
// the route to it, from a work queue even without duplicate address detection, so a test that
// sends at once may find the address tentative or "network unreachable".
bool Ipv6Usable(const std::string& address) {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(9);
  if (inet_pton(AF_INET6, address.c_str(), &to.sin6_addr) != 1) return true;
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 from = to;
  from.sin6_port = 0;
  const bool usable = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
                      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  close(fd);
  return usable;
}

bool WaitUntilUsable(const std::string& address, std::string* why) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    if (Ipv6Usable(address)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  *why = address + " did not become usable within 2 s";
  return false;
}

}  // namespace

bool EnterPrivateNetwork(const std::vector<std::string>& addresses, std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("cannot make a network namespace: ") + std::strerror(errno);
    return false;
  }
  if (!Run("ip link set lo up", why)) return false;
  for (const std::string& address : addresses) {
    const bool ipv6 = address.find(':') != std::string::npos;
    const std::string add = "ip addr add " + address + (ipv6 ? "/128 dev lo nodad" : "/32 dev lo");
    if (!Run(add, why)) return false;
  }
  for (const std::string& address : addresses) {
    if (address.find(':') != std::string::npos && !WaitUntilUsable(address, why)) return false;
  }
  return true;
}

}  // namespace testing_support
