// The location-server program under a flood of valid greetings and channel hellos from many
// addresses, far beyond its caps, while three clients use a TCP session and a UDP channel each,
// active every 0.2, 1 and 3 s: each client's session and channel are still there at the end,
// judged by what the client gets back through them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "doze/credential.h"
#include "doze/crypto.h"
#include "doze/hello.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/udp_socket.h"
#include "tests/tunnel/tunnel_wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::SocketAddress;

constexpr auto kFloodTime = std::chrono::milliseconds(3200);

const sockaddr* Sa(const sockaddr_storage& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

doze_credential_t Builtin() {
  doze_credential_t credential;
  doze_credential_parse(doze_credential_builtin, doze_credential_builtin_len, &credential);
  return credential;
}

// A type-2 hello towards `target`: with fresh keys for a channel (`flag` 1), without for TCP.
std::vector<uint8_t> Hello(const sockaddr_storage& target, int flag, doze_session_keys_t* keys) {
  const doze_credential_t credential = Builtin();
  doze_hello_t hello;
  std::vector<uint8_t> wire(DOZE_HELLO_WIRE_CAPACITY);
  doze_session_keys_init(keys, flag);
  doze_hello_init_target(&hello, &credential, keys, Sa(target));
  doze_hello_serialize(&hello, wire.data(), wire.size());
  wire.resize(static_cast<size_t>(doze_hello_append_target(&hello, wire.data(), wire.size())));
  return wire;
}

// A TCP socket from `source` to `to`, -1 on failure.
int ConnectFrom(const std::string& source, const sockaddr_storage& to) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_storage from = SocketAddress(source, 0);
  if (bind(fd, Sa(from), sizeof(sockaddr_in)) != 0 ||
      connect(fd, Sa(to), sizeof(sockaddr_in)) != 0) {
    close(fd);
    return -1;
  }
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// One legitimate client: a TCP session to an echo and a UDP channel to an echo, from an address
// of its own.
class Client {
 public:
  Client(const std::string& source, const sockaddr_storage& server,
         const sockaddr_storage& tcp_echo, const sockaddr_storage& udp_echo)
      : server_(server), udp_(source) {
    fd_ = ConnectFrom(source, server);
    doze_session_keys_t none;
    const std::vector<uint8_t> greeting = Hello(tcp_echo, 0, &none);
    EXPECT_TRUE(testing_support::SendAll(fd_, greeting.data(), greeting.size()));
    std::string reply(DOZE_HELLO_REPLY_SIZE, '\0');
    EXPECT_TRUE(testing_support::RecvExactly(fd_, reply.data(), reply.size()));
    udp_.SendTo(Sa(server), Hello(udp_echo, 1, &keys_));
    EXPECT_TRUE(udp_.Receive(2000)) << "no answer to the channel hello";
    doze_crypto_init(&up_, keys_.key_up);
  }
  ~Client() { close(fd_); }

  // One exchange through the session and one through the channel; false if either failed.
  bool Exchange(int round) {
    const std::string text = "round " + std::to_string(round);
    std::string echoed(text.size(), '\0');
    const bool tcp = testing_support::SendAll(fd_, text.data(), text.size()) &&
                     testing_support::RecvExactly(fd_, echoed.data(), echoed.size()) &&
                     echoed == text;
    udp_.SendTo(Sa(server_), Seal(&up_, Bytes(text)));
    std::optional<testing_support::Datagram> answer = udp_.Receive(1000);
    const bool udp = answer && Open(keys_.key_down, answer->bytes) == Bytes(text);
    EXPECT_TRUE(tcp) << "session, round " << round;
    EXPECT_TRUE(udp) << "channel, round " << round;
    return tcp && udp;
  }

 private:
  sockaddr_storage server_;
  int fd_ = -1;
  testing_support::UdpSocket udp_;
  doze_session_keys_t keys_{};
  doze_crypto_t up_{};
};

// Channel hellos from `addresses` loopback addresses, as fast as the server takes them, from 256
// ports in turn: a hello from the port of an open channel would only take that channel's place.
void FloodChannels(int addresses, const sockaddr_storage& server, const sockaddr_storage& target,
                   const std::atomic<bool>& stop, std::atomic<int>* sent) {
  std::vector<std::unique_ptr<testing_support::UdpSocket>> sockets;
  for (int i = 0; i < 256; i++) {
    sockets.push_back(std::make_unique<testing_support::UdpSocket>(
        "127.0.2." + std::to_string(i % addresses + 1)));
  }
  for (int i = 0; !stop; i++) {
    doze_session_keys_t keys;
    testing_support::UdpSocket& socket = *sockets[i % sockets.size()];
    socket.SendTo(Sa(server), Hello(target, 1, &keys));
    // Its answer tells the server took it; waiting for it keeps the kernel from dropping any.
    socket.Receive(100);
    (*sent)++;
  }
}

// Greetings from `addresses` loopback addresses to a target that never answers, each connection
// kept open until many newer ones are.
void FloodSessions(int addresses, const sockaddr_storage& server, const sockaddr_storage& target,
                   const std::atomic<bool>& stop, std::atomic<int>* sent) {
  std::deque<int> open;
  for (int i = 0; !stop; i++) {
    const int fd = ConnectFrom("127.0.3." + std::to_string(i % addresses + 1), server);
    if (fd < 0) continue;
    doze_session_keys_t none;
    const std::vector<uint8_t> greeting = Hello(target, 0, &none);
    testing_support::SendAll(fd, greeting.data(), greeting.size());
    std::string reply(DOZE_HELLO_REPLY_SIZE, '\0');
    testing_support::RecvExactly(fd, reply.data(), reply.size());
    open.push_back(fd);
    if (open.size() > 512) {
      close(open.front());
      open.pop_front();
    }
    (*sent)++;
  }
  for (int fd : open) close(fd);
}

struct FloodCase {
  const char* name;
  int addresses;
};

class LocationServerFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(LocationServerFlood, ClientsActiveEvery200MsTo3SKeepTheirSessionsAndChannels) {
  const FloodCase& c = GetParam();
  ASSERT_EQ(doze_crypto_startup(), 0);
  testing_support::TcpPeer tcp_echo(testing_support::Echo);
  testing_support::UdpResponder udp_echo;
  sockaddr_storage silent{};  // a target that takes connections and never reads them
  const int silent_fd = testing_support::ListenOn(testing_support::Loopback4(), 4096, &silent);
  ASSERT_GE(silent_fd, 0);
  testing_support::RunningProgram server(
      {LOCATION_SERVER_PATH, "--listen", "127.0.0.1:0", "--allow", "127.0.0.0/8", "--quiet",
       "--sessions-max", "128", "--sessions-per-client-max", "32", "--channels-max", "128",
       "--channels-per-client-max", "32"});
  ASSERT_TRUE(server.WaitForError("Listening on 127.0.0.1:", std::chrono::seconds(5)));
  const std::string& log = server.output().err;
  const size_t at = log.find("Listening on 127.0.0.1:") + strlen("Listening on 127.0.0.1:");
  const sockaddr_storage address =
      testing_support::Loopback4(static_cast<uint16_t>(std::stoi(log.substr(at))));

  const int periods_ms[] = {200, 1000, 3000};
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; i++) {
    clients.push_back(
        std::make_unique<Client>("127.0.1." + std::to_string(i + 1), address, tcp_echo.address(),
                                 *reinterpret_cast<const sockaddr_storage*>(udp_echo.address())));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> hellos{0};
  std::atomic<int> greetings{0};
  sockaddr_storage udp_target{};
  std::memcpy(&udp_target, udp_echo.address(), sizeof(sockaddr_in));
  std::thread channels(FloodChannels, c.addresses, address, udp_target, std::cref(stop), &hellos);
  std::thread sessions(FloodSessions, c.addresses, address, silent, std::cref(stop), &greetings);

  const auto start = Clock::now();
  int rounds[3] = {0, 0, 0};
  bool ok = true;
  while (ok && Clock::now() - start < kFloodTime) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    for (int i = 0; i < 3 && ok; i++) {
      if (elapsed >= rounds[i] * periods_ms[i]) ok = clients[i]->Exchange(rounds[i]++);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  channels.join();
  sessions.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(rounds[2], 2) << "the 3-s client was not idle for 3 s under the flood";
  for (auto& client : clients) EXPECT_TRUE(client->Exchange(100));
  clients.clear();
  close(silent_fd);

  server.Signal(SIGTERM);
  const testing_support::ChildOutput output = server.Finish("", std::chrono::seconds(10));
  EXPECT_EQ(output.exit_code, 0) << output.err;
  // The flood did reach the caps: the heaviest flooders lost their idlest.
  EXPECT_GT(hellos, 128);
  EXPECT_GT(greetings, 128);
  EXPECT_NE(output.err.find("128 channels open, closing the idlest of 127.0.2."), std::string::npos)
      << output.err;
  EXPECT_NE(output.err.find("128 TCP sessions open, closing the idlest of 127.0.3."),
            std::string::npos)
      << output.err;
}

INSTANTIATE_TEST_SUITE_P(Floods, LocationServerFlood,
                         testing::Values(FloodCase{"EightAddresses", 8},
                                         FloodCase{"SixtyFourAddresses", 64}),
                         testing_support::CaseName());

}  // namespace
