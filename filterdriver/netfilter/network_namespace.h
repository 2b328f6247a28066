// The network namespace the backend intercepts, and the guard against intercepting the
// machine's own: rules there would capture every connection of the machine.
#ifndef FILTERDRIVER_NETFILTER_NETWORK_NAMESPACE_H_
#define FILTERDRIVER_NETFILTER_NETWORK_NAMESPACE_H_

#include <string>

namespace filterdriver::netfilter {

// Setting this environment variable to "1" allows the machine's initial namespace.
inline constexpr char kAllowInitialNamespace[] = "ZUDERE_ALLOW_ROOT_NAMESPACE";

// Why the calling thread's namespace must not be intercepted, or empty when it may be: it is
// the initial one (that of process 1) or cannot be told apart from it, and the user did not
// allow that explicitly.
[[nodiscard]] std::string InterceptionRefusal();

// The calling thread's network namespace, held open so that other threads can act in it.
class NetworkNamespace {
 public:
  NetworkNamespace();  // the calling thread's
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  [[nodiscard]] int fd() const { return fd_; }

  // Runs the calling thread in the namespace for its lifetime, when it runs elsewhere.
  class Enter {
   public:
    explicit Enter(const NetworkNamespace& ns);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    int previous_ = -1;
  };

 private:
  const int fd_;
};

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_NETWORK_NAMESPACE_H_
