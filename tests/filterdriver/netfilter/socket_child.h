// A forked child process that makes sockets when asked, as an application would, so that a test
// can ask who holds them. It runs in the network namespace its maker's thread ran in.
#ifndef TESTS_FILTERDRIVER_NETFILTER_SOCKET_CHILD_H_
#define TESTS_FILTERDRIVER_NETFILTER_SOCKET_CHILD_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace testing_support {

class SocketChild {
 public:
  enum class Use { kConnect, kConnectAndSend, kSendTo };

  // The child holds only its standard descriptors, its two pipes to this process and fillers, so
  // that with its latest socket it holds `descriptors` (at least 6).
  explicit SocketChild(int descriptors = 6);
  // Ends and reaps the child.
  ~SocketChild();
  SocketChild(const SocketChild&) = delete;
  SocketChild& operator=(const SocketChild&) = delete;

  pid_t pid() const { return pid_; }

  // Has the child close its previous socket, make one of `type` and use it towards `remote`
  // (sending one byte when it sends); its local address, or nothing when that failed.
  std::optional<sockaddr_storage> MakeSocket(int type, Use use, const sockaddr_storage& remote);

 private:
  pid_t pid_ = -1;
  int request_ = -1;  // this process's ends of the pipes
  int answer_ = -1;
};

}  // namespace testing_support

#endif  // TESTS_FILTERDRIVER_NETFILTER_SOCKET_CHILD_H_
