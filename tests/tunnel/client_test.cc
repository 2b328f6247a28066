// The client object around its connections: accepting only while running, the credential check,
// and what the network and a hurried host may do to it.
#include "doze/client.h"
#include "doze/databuf.h"
#include "doze/errors.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/tunnel_host.h"
#include "tests/support/udp_socket.h"

namespace {

using testing_support::ConnectTo;
using testing_support::PortOf;
using testing_support::ServerThread;
using testing_support::TcpPeer;
using testing_support::TunnelHost;

constexpr int kCloseWaitMs = 10000;

// Closes with a reset instead of an orderly end.
void Reset(int fd) {
  const linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
  close(fd);
}

// Connections waiting in a listener's accept queue, as the kernel counts them.
unsigned AcceptQueueLength(const uv_tcp_t* listener) {
  uv_os_fd_t fd = -1;
  EXPECT_EQ(uv_fileno(reinterpret_cast<const uv_handle_t*>(listener), &fd), 0);
  tcp_info info{};
  socklen_t length = sizeof(info);
  EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  return info.tcpi_unacked;  // a listener's count of connections ready to be accepted
}

TEST(Client, LeavesConnectionsInTheBacklogUntilItRuns) {
  TunnelHost host;
  const sockaddr_storage listener4 = host.Listener4();
  const sockaddr_storage listener6 = host.Listener6();
  EXPECT_EQ(listener4.ss_family, AF_INET);
  EXPECT_NE(PortOf(listener4), 0);
  EXPECT_EQ(listener6.ss_family, AF_INET6);
  EXPECT_NE(PortOf(listener6), 0);

  testing_support::StderrCapture log;
  const int app = testing_support::ConnectTo(listener4);
  ASSERT_GE(app, 0);
  // The connection reaches the client's accept queue and stays there: nobody takes it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (AcceptQueueLength(&host.client_.tcp4) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(AcceptQueueLength(&host.client_.tcp4), 1u);
  host.Close();
  close(app);
  EXPECT_EQ(log.Take(), "");
  EXPECT_EQ(host.get_settings_calls(), 0);
  EXPECT_EQ(host.conn_closed_calls(), 0);
}

TEST(Client, RunRefusesACredentialShorterThan192Bytes) {
  TunnelHost host;
  EXPECT_EQ(doze_client_run_with_credential(&host.client_, doze_credential_builtin,
                                            DOZE_CREDENTIAL_SIZE - 1),
            DOZE_EACCES);
  EXPECT_EQ(DOZE_EACCES, -4092);
}

// The application reads part of a download and resets: the next writes of the client towards it,
// and of the location server towards the client, hit reset sockets. A host that keeps the default
// SIGPIPE action must live on.
TEST(ClientPeerReset, AnApplicationResettingMidDownloadLeavesTheHostRunning) {
  const testing_support::ChildOutput child = testing_support::RunInChild([] {
    signal(SIGPIPE, SIG_DFL);
    ServerThread server;
    TcpPeer target([](int fd) {
      const std::vector<uint8_t> chunk(64 * 1024, 0x5A);
      while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
      close(fd);
    });
    TunnelHost host;
    host.server = server.address4();
    host.target = target.address();
    if (host.Run() != 0) _exit(2);
    for (int round = 1; round <= 5; round++) {
      const int app = ConnectTo(host.Listener4());
      std::vector<char> download(200 * 1024);
      if (app < 0 || !testing_support::RecvExactly(app, download.data(), download.size())) _exit(3);
      Reset(app);
      if (!host.WaitClosed(round, kCloseWaitMs)) _exit(4);
    }
    host.Close();
  });
  EXPECT_EQ(child.exit_code, 0) << "killed or failed; standard error:\n" << child.err;
}

TEST(ClientPeerReset, AConnectionResetInTheBacklogIsClosedWithAWarning) {
  ServerThread server;
  TcpPeer target(testing_support::Echo);
  TunnelHost host;
  host.server = server.address4();
  host.target = target.address();
  testing_support::StderrCapture log;
  const int doomed = ConnectTo(host.Listener4());
  ASSERT_GE(doomed, 0);
  Reset(doomed);
  ASSERT_EQ(host.Run(), 0);
  ASSERT_TRUE(host.WaitClosed(1, kCloseWaitMs));

  // The listener goes on serving.
  const int app = ConnectTo(host.Listener4());
  ASSERT_GE(app, 0);
  char echoed[2];
  ASSERT_TRUE(testing_support::SendAll(app, "hi", 2));
  ASSERT_TRUE(testing_support::RecvExactly(app, echoed, 2));
  close(app);
  ASSERT_TRUE(host.WaitClosed(2, kCloseWaitMs));
  host.Close();
  const std::string text = log.Take();
  EXPECT_NE(text.find("ended before it was accepted: (ENOTCONN)"), std::string::npos) << text;
  EXPECT_EQ(host.get_settings_calls(), 1);
}

// Answers from other threads that arrive while stop closes their connections, or after: each is
// dropped, and nothing touches a connection that is gone (the sanitizers watch).
TEST(ClientRaces, SettingsAnsweredWhileStopRunsAreDropped) {
  constexpr int kConnections = 20;
  ServerThread server;
  TcpPeer target(testing_support::Echo);
  for (int delay_us : {0, 300, 2000}) {
    TunnelHost host;
    host.server = server.address4();
    host.target = target.address();
    host.answer = TunnelHost::Answer::kFromThread;
    host.answer_delay = std::chrono::microseconds(delay_us);
    ASSERT_EQ(host.Run(), 0);
    std::vector<int> apps;
    for (int i = 0; i < kConnections; i++) apps.push_back(ConnectTo(host.Listener4()));
    while (host.get_settings_calls() < kConnections) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    host.Stop();
    host.Close();
    EXPECT_EQ(host.conn_closed_calls(), kConnections);
    for (int app : apps) close(app);
  }
}

// Buffers are cleared at release only as far as they were written: after TCP and UDP traffic of
// every size, each buffer the pool holds must be all zero again.
TEST(ClientBuffers, EveryPooledBufferIsZeroAfterTraffic) {
  ServerThread server;
  TcpPeer target(testing_support::Echo);
  testing_support::UdpResponder echo;
  TunnelHost host;
  host.server = server.address4();
  host.target = target.address();
  ASSERT_EQ(host.Run(), 0);

  const int app = ConnectTo(host.Listener4());
  ASSERT_GE(app, 0);
  std::vector<uint8_t> bytes(200 * 1024, 0x5A);
  ASSERT_TRUE(testing_support::SendAll(app, bytes.data(), bytes.size()));
  ASSERT_TRUE(testing_support::RecvExactly(app, bytes.data(), bytes.size()));
  close(app);
  size_t sent = 0;
  for (size_t len : {1, 100, 1400, 9000, 60000}) {
    ASSERT_EQ(host.SendUdp(1, testing_support::Sa(server.address4()), echo.address(),
                           std::vector<uint8_t>(len, 0xA5)),
              0);
    sent++;
  }
  ASSERT_TRUE(host.WaitForEvents(sent, kCloseWaitMs));
  ASSERT_TRUE(host.WaitClosed(1, kCloseWaitMs));
  host.Stop();

  // The loop thread is gone: this thread may take the client's pooled buffers now.
  doze_databuf_pool_t* pool = &host.client_.pool;
  std::vector<doze_databuf_t*> pooled;
  while (pool->count > 0) pooled.push_back(doze_databuf_acquire(pool));
  // A received datagram and its opened copy are held at once, so at least two came back.
  EXPECT_GE(pooled.size(), 2u);
  for (doze_databuf_t* buf : pooled) {
    size_t not_zero = 0;
    for (char byte : buf->data) not_zero += byte != 0;
    EXPECT_EQ(not_zero, 0u);
    doze_databuf_release(pool, buf);
  }
  host.Close();
}

// Datagrams from host threads while stop closes the channels they would use.
TEST(ClientRaces, DatagramsSentWhileStopRunsAreDroppedCleanly) {
  testing_support::UdpSocket silent;
  TunnelHost host;
  ASSERT_EQ(host.Run(), 0);
  testing_support::StderrCapture log;
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; t++) {
    senders.emplace_back([&host, &silent, t] {
      const sockaddr_storage target = testing_support::Loopback4(static_cast<uint16_t>(9000 + t));
      for (int i = 0; i < 2000; i++) {
        const int r = host.SendUdp(static_cast<uint64_t>(i % 50), silent.address(),
                                   testing_support::Sa(target), std::vector<uint8_t>(100, 1));
        EXPECT_TRUE(r == 0 || r == UV_ENOBUFS) << r;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  host.Stop();
  for (auto& sender : senders) sender.join();
  host.Close();
  log.Take();
}

}  // namespace
