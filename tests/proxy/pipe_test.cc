// The pipe's answers to the tunnel client: where a connection that arrives at a listener goes,
// with a real client, a real location server and an echo target, all on loopback.
#include "proxy/pipe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/case_name.h"
#include "tests/support/loopback.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/tunnel_host.h"

namespace {

using testing_support::ConnectTo;
using testing_support::PortOf;
using testing_support::RecvExactly;
using testing_support::RecvToEnd;
using testing_support::Sa;
using testing_support::SendAll;

std::shared_ptr<const util::Address> AddressOf(const sockaddr_storage& address) {
  return std::shared_ptr<const util::Address>(util::Address::FromSockaddr(Sa(address)));
}

// An application socket bound to a chosen local port, so that a test knows the port that a
// redirected connection was filed under.
int BoundSocket(const sockaddr_storage& local) {
  const int fd = socket(local.ss_family, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const socklen_t len = local.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(fd, Sa(local), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

sockaddr_storage StorageOf(const util::Address& address) {
  sockaddr_storage storage{};
  std::memcpy(&storage, address.Sockaddr(), address.Size());
  return storage;
}

int ConnectFrom(int fd, const util::Address& to) {
  return connect(fd, to.Sockaddr(), static_cast<socklen_t>(to.Size()));
}

sockaddr_storage LocalAddress(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  return local;
}

uint16_t LocalPort(int fd) {
  return PortOf(LocalAddress(fd));
}

class PipeTest : public testing::Test {
 protected:
  void SetUp() override {
    int error = -1;
    pipe_ = proxy::Pipe::Create(store_, requests_, error);
    EXPECT_EQ(error, 0);
    std::string message;
    ASSERT_EQ(pipe_->Run(message), 0) << message;
  }

  // The echo target records the port its peer came from.
  std::atomic<uint16_t> peer_port_{0};
  testing_support::TcpPeer target_{[this](int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    peer_port_ = PortOf(peer);
    testing_support::Echo(fd);
  }};
  testing_support::ServerThread server_;
  std::shared_ptr<filter::Store> store_ = std::make_shared<filter::Store>();
  std::shared_ptr<proxy::Request> requests_ = std::make_shared<proxy::Request>();
  std::unique_ptr<proxy::Pipe> pipe_;
};

struct FamilyCase {
  std::string name;
  int family;
};

class PipeFamilyTest : public PipeTest, public testing::WithParamInterface<FamilyCase> {};

TEST_P(PipeFamilyTest, FiledConnectionReachesItsTargetThroughTheServer) {
  const bool ipv6 = GetParam().family == AF_INET6;
  const auto listener = ipv6 ? pipe_->ListenAddress6() : pipe_->ListenAddress4();
  EXPECT_EQ(listener->ToString(), ipv6 ? "::1" : "127.0.0.1");
  EXPECT_NE(listener->Port(), 0);

  const int app = BoundSocket(ipv6 ? testing_support::Loopback6() : testing_support::Loopback4());
  ASSERT_GE(app, 0);
  const uint16_t port = LocalPort(app);
  requests_->Add(*AddressOf(LocalAddress(app)),
                 AddressOf(ipv6 ? server_.address6() : server_.address4()),
                 AddressOf(target_.address()));
  ASSERT_EQ(ConnectFrom(app, *listener), 0);

  ASSERT_TRUE(SendAll(app, "ping", 4));
  char echoed[4];
  ASSERT_TRUE(RecvExactly(app, echoed, sizeof(echoed)));
  EXPECT_EQ(std::string(echoed, 4), "ping");
  close(app);
  EXPECT_EQ(requests_->Size(), 0u);
  // The target saw the location server, not the application.
  EXPECT_NE(peer_port_.load(), 0);
  EXPECT_NE(peer_port_.load(), port);
}

INSTANTIATE_TEST_SUITE_P(Families, PipeFamilyTest,
                         testing::Values(FamilyCase{"IPv4", AF_INET}, FamilyCase{"IPv6", AF_INET6}),
                         testing_support::CaseName());

TEST_F(PipeTest, UnfiledConnectionIsClosedAndTheTableKeepsItsEntries) {
  requests_->Add(*AddressOf(testing_support::Loopback4(1)), AddressOf(server_.address4()),
                 AddressOf(target_.address()));
  testing_support::StderrCapture log;
  const int app = ConnectTo(StorageOf(*pipe_->ListenAddress4()));
  ASSERT_GE(app, 0);
  bool eof = false;
  EXPECT_EQ(RecvToEnd(app, &eof), "");
  EXPECT_TRUE(eof);
  close(app);
  pipe_->Stop();
  const std::string text = log.Take();
  EXPECT_NE(text.find("could not find target, closing"), std::string::npos) << text;
  EXPECT_EQ(requests_->Size(), 1u);
  EXPECT_EQ(target_.accepted(), 0);
}

// Two application sockets on the same port number, one on each family's loopback. Another
// process may hold the number on [::1], so a few numbers are tried.
bool BoundOnBothLoopbacks(int& on4, int& on6) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    on4 = BoundSocket(testing_support::Loopback4());
    if (on4 < 0) return false;
    on6 = BoundSocket(testing_support::Loopback6(LocalPort(on4)));
    if (on6 >= 0) return true;
    close(on4);
  }
  return false;
}

// The second connection comes from the same port number (on the other family's loopback) without
// a new connect request: the entry went to the first.
TEST_F(PipeTest, AnEntryIsClaimedOnce) {
  int first = -1;
  int second = -1;
  ASSERT_TRUE(BoundOnBothLoopbacks(first, second));
  requests_->Add(*AddressOf(LocalAddress(first)), AddressOf(server_.address4()),
                 AddressOf(target_.address()));
  ASSERT_EQ(ConnectFrom(first, *pipe_->ListenAddress4()), 0);
  ASSERT_TRUE(SendAll(first, "a", 1));
  char echoed;
  ASSERT_TRUE(RecvExactly(first, &echoed, 1));

  testing_support::StderrCapture log;
  ASSERT_EQ(ConnectFrom(second, *pipe_->ListenAddress6()), 0);
  bool eof = false;
  EXPECT_EQ(RecvToEnd(second, &eof), "");
  EXPECT_TRUE(eof);
  close(second);
  close(first);
  pipe_->Stop();
  const std::string text = log.Take();
  EXPECT_NE(text.find("could not find target, closing"), std::string::npos) << text;
  EXPECT_EQ(target_.accepted(), 1);
}

}  // namespace
