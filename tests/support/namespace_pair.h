#ifndef TESTS_SUPPORT_NAMESPACE_PAIR_H_
#define TESTS_SUPPORT_NAMESPACE_PAIR_H_

#include <sys/socket.h>

#include <memory>
#include <string>

namespace testing_support {

// Two network namespaces, "client" and "world", joined by a veth pair, with documentation
// addresses on both sides; removed when destroyed. Root only. Namespaces left by a test process
// that died are removed when the next pair is made.
class NamespacePair {
 public:
  static constexpr char kClient4[] = "198.51.100.1";
  static constexpr char kWorld4[] = "198.51.100.2";
  static constexpr char kClient6[] = "2001:db8::1";
  static constexpr char kWorld6[] = "2001:db8::2";

  // Nothing, with `error` filled, when the namespaces cannot be made.
  static std::unique_ptr<NamespacePair> Create(std::string* error);
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  const std::string& client() const { return client_; }
  const std::string& world() const { return world_; }

  // Runs the calling thread in a namespace of the pair (sockets it makes stay there) until
  // destroyed.
  class Enter {
   public:
    explicit Enter(const std::string& name);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
    bool ok() const { return ok_; }

   private:
    int previous_ = -1;
    bool ok_ = false;
  };

 private:
  NamespacePair(std::string client, std::string world)
      : client_(std::move(client)), world_(std::move(world)) {}

  const std::string client_;
  const std::string world_;
};

// A socket address from an address text and a host-order port.
sockaddr_storage SocketAddress(const std::string& ip, uint16_t port);
// The host-order port of a socket address.
uint16_t PortOf(const sockaddr_storage& address);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_NAMESPACE_PAIR_H_
