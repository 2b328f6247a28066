#include "tests/support/private_network.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testing_support {
namespace {

bool Run(const std::string& command, std::string* why) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  *why = "\"" + command + "\" failed";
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
  return true;
}

}  // namespace testing_support
