// The connection's two timers, waited out for real.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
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
  host.Close();
  EXPECT_EQ(log.Take(), "");
  EXPECT_EQ(host.conn_closed_calls(), 1);
  EXPECT_EQ(silent.accepted(), c.server_accepts ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Timers, ClientConnTimeout,
                         testing::Values(TimeoutCase{"HelloUnanswered", true, 1000, 3000},
                                         TimeoutCase{"ConnectNeverCompletes", false, 15000, 18000}),
                         testing_support::CaseName());

}  // namespace
