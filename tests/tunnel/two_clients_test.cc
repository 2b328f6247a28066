// Two tunnel clients in one process, each on a loop thread of its own, carrying TCP and datagram
// traffic at the same time: they may share nothing unguarded (buffer pools above all). The thread
// sanitizer build is what judges the sharing; every build judges what came back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "doze/client.h"
#include "tests/support/loopback.h"
#include "tests/support/tunnel_host.h"
#include "tests/support/udp_socket.h"

namespace {

using testing_support::ServerThread;

constexpr size_t kStreamBytes = 128 * 1024;
constexpr size_t kDatagrams = 40;
constexpr int kWaitMs = 10000;

// One client and what its host knows, reached through the ops' user_data and the datagrams' blob
// (the datagram callback has no other context).
struct Host {
  sockaddr_storage server{};
  sockaddr_storage target{};
  std::atomic<size_t> delivered{0};
  doze_client_t client{};
};

void GetSettings(doze_client_conn_t* conn, doze_client_conn_settings_t* settings) {
  const auto* host = static_cast<const Host*>(settings->user_data);
  settings->marker = 1234;
  settings->server = host->server;
  settings->target = host->target;
  EXPECT_EQ(doze_client_conn_set_settings(conn, settings), 0);
}

void ConnClosed(void* /*unused*/, doze_client_conn_t* /*conn*/) {}

void Downstream(uint64_t /*token*/, const sockaddr* /*target*/, const void* blob,
                const uint8_t* /*data*/, size_t /*len*/) {
  Host* host = nullptr;
  std::memcpy(&host, blob, sizeof(host));
  host->delivered++;
}

// The application of one client: a stream echoed back whole, and datagrams echoed back.
void RunApplication(Host& host, const sockaddr* datagram_target, bool* stream_ok) {
  sockaddr_storage listener{};
  int length = sizeof(listener);
  ASSERT_EQ(
      doze_client_tcp4_getsockname(&host.client, reinterpret_cast<sockaddr*>(&listener), &length),
      0);
  const Host* blob = &host;
  for (size_t i = 0; i < kDatagrams; i++) {
    const std::vector<uint8_t> payload(1000, static_cast<uint8_t>(i));
    ASSERT_EQ(doze_client_send_udp(&host.client, 1, testing_support::Sa(host.server),
                                   datagram_target, payload.data(), payload.size(), &blob,
                                   sizeof(blob)),
              0);
  }
  const int app = testing_support::ConnectTo(listener);
  ASSERT_GE(app, 0);
  std::vector<uint8_t> bytes(kStreamBytes, 0x5A);
  std::vector<uint8_t> back(kStreamBytes);
  *stream_ok = testing_support::SendAll(app, bytes.data(), bytes.size()) &&
               testing_support::RecvExactly(app, back.data(), back.size()) && back == bytes;
  close(app);
}

TEST(TwoClients, CarryTrafficAtOnceEachThroughItsOwnLoop) {
  ServerThread server;
  testing_support::TcpPeer target(testing_support::Echo);
  testing_support::UdpResponder echo;
  Host hosts[2];
  for (Host& host : hosts) {
    host.server = server.address4();
    host.target = target.address();
    const doze_client_ops_t ops{GetSettings, ConnClosed, Downstream, nullptr, &host};
    ASSERT_EQ(doze_client_init(&host.client, &ops), 0);
    ASSERT_EQ(doze_client_run(&host.client), 0);
  }

  bool stream_ok[2] = {false, false};
  std::thread applications[2];
  for (int i = 0; i < 2; i++) {
    applications[i] = std::thread(RunApplication, std::ref(hosts[i]), echo.address(), &stream_ok[i]);
  }
  for (std::thread& application : applications) application.join();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (int i = 0; i < 2; i++) {
    while (hosts[i].delivered < kDatagrams && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(stream_ok[i]) << "client " << i;
    EXPECT_EQ(hosts[i].delivered, kDatagrams) << "client " << i;
  }
  for (Host& host : hosts) doze_client_close(&host.client);
}

}  // namespace
