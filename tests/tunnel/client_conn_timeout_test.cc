// The connection's two timers, waited out for real.
#include "doze/hello.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/loopback.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/tunnel_host.h"

namespace {

using testing_support::Loopback4;
using testing_support::TunnelHost;

// A listener with backlog 0 whose queue the test fills: further handshakes never complete, and
// nothing leaves loopback.
class FullListener {
 public:
  FullListener() {
    fd_ = testing_support::ListenOn(Loopback4(), 0, &address_);
    for (int i = 0; i < 8; i++) {
      const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(filler);
      connect(filler, testing_support::Sa(address_), sizeof(sockaddr_in));
      pollfd pfd{filler, POLLOUT, 0};
      if (poll(&pfd, 1, 300) == 0) return;  // this one hangs: the queue is full
    }
    ADD_FAILURE() << "the listen queue never filled";
  }
  ~FullListener() {
    for (int filler : fillers_) close(filler);
    close(fd_);
  }
  const sockaddr_storage& address() const { return address_; }

 private:
  int fd_ = -1;
  sockaddr_storage address_{};
  std::vector<int> fillers_;
};

struct TimeoutCase {
  const char* name;
  bool server_accepts;  // and reads the hello, but never answers
  int min_ms;
  int max_ms;
  const char* warning;  // printf format with the connection's %p; empty for none
};

class ClientConnTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(ClientConnTimeout, ClosesWhenTheServerDoesNotAnswerInTime) {
  const TimeoutCase& c = GetParam();
  FullListener full;
  testing_support::TcpPeer silent([](int fd) {
    testing_support::RecvToEnd(fd);
    close(fd);
  });
  TunnelHost host;
  host.server = c.server_accepts ? silent.address() : full.address();
  host.target = Loopback4(9);
  ASSERT_EQ(host.Run(), 0);

  testing_support::StderrCapture log;
  const auto start = std::chrono::steady_clock::now();
  const int app = testing_support::ConnectTo(host.Listener4());
  ASSERT_GE(app, 0);
  ASSERT_TRUE(host.WaitClosed(1, c.max_ms));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  EXPECT_GE(elapsed, c.min_ms);
  bool eof = false;
  EXPECT_EQ(testing_support::RecvToEnd(app, &eof), "");
  EXPECT_TRUE(eof);
  close(app);
  const void* conn = host.last_conn();
  host.Close();
  const std::string text = log.Take();
  if (c.warning[0] == '\0') {
    EXPECT_EQ(text, "");
  } else {
    char expected[160];
    std::snprintf(expected, sizeof(expected), c.warning, conn);
    testing_support::ExpectOneWarning(text, "client/client_conn.c", expected);
  }
  EXPECT_EQ(host.conn_closed_calls(), 1);
  EXPECT_EQ(silent.accepted(), c.server_accepts ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Timers, ClientConnTimeout,
                         testing::Values(TimeoutCase{"HelloUnanswered", true, 1000, 3000,
                                                     "Connection %p: the server did not answer "
                                                     "the hello"},
                                         TimeoutCase{"ConnectNeverCompletes", false, 15000, 18000,
                                                     ""}),
                         testing_support::CaseName());

// Location servers of other makes answer the hello with replies of their own length; the client
// takes their whole first read for the reply and relays what follows, here a target's banner.
struct ForeignReplyCase {
  const char* name;
  const char* reply;
};

class ClientConnForeignReply : public testing::TestWithParam<ForeignReplyCase> {};

TEST_P(ClientConnForeignReply, RelaysWhateverLengthTheReplyHas) {
  const std::string reply = GetParam().reply;
  testing_support::TcpPeer foreign_server([&](int fd) {
    std::vector<uint8_t> hello(DOZE_HELLO_TARGET_SIZE);
    testing_support::RecvExactly(fd, hello.data(), hello.size());
    testing_support::SendAll(fd, reply.data(), reply.size());
    // The banner must come in a read after the reply's (one read holding both would be the reply
    // in its entirety). The client reads the application only once it took the reply, so the
    // application's request arriving shows that read is over.
    char request[3];
    testing_support::RecvExactly(fd, request, sizeof(request));
    testing_support::SendAll(fd, "banner", 6);
    testing_support::Echo(fd);
  });
  TunnelHost host;
  host.server = foreign_server.address();
  host.target = Loopback4(4242);
  ASSERT_EQ(host.Run(), 0);

  testing_support::StderrCapture log;
  const int app = testing_support::ConnectTo(host.Listener4());
  ASSERT_GE(app, 0);
  ASSERT_TRUE(testing_support::SendAll(app, "GET", 3));
  char banner[6];
  ASSERT_TRUE(testing_support::RecvExactly(app, banner, sizeof(banner)));
  EXPECT_EQ(std::string(banner, sizeof(banner)), "banner");
  // Past the hello's time limit: the timer stopped with the reply's first byte.
  std::this_thread::sleep_for(std::chrono::milliseconds(DOZE_CLIENT_CONN_HELLO_TIMEOUT_MS + 200));
  char echoed[4];
  ASSERT_TRUE(testing_support::SendAll(app, "ping", 4));
  ASSERT_TRUE(testing_support::RecvExactly(app, echoed, sizeof(echoed)));
  EXPECT_EQ(std::string(echoed, sizeof(echoed)), "ping");
  close(app);
  EXPECT_TRUE(host.WaitClosed(1, 10000));
  host.Close();
  EXPECT_EQ(log.Take(), "");
}

INSTANTIATE_TEST_SUITE_P(Replies, ClientConnForeignReply,
                         testing::Values(ForeignReplyCase{"OneByte", "K"},
                                         ForeignReplyCase{"TwoBytes", "OK"},
                                         ForeignReplyCase{"ThreeBytes", "YES"}),
                         testing_support::CaseName());

}  // namespace
