/*
 * Runs the location server on a thread of its own and plays the tunnel client's host for tests.
 * ServerThread fills a server config, binds every listen address, then runs the server loop on a
 * thread until its destructor stops and joins it. TunnelHost registers static callbacks with the
 * client: GetSettings answers inline, from a delayed thread, or never; the other callbacks count
 * or record under mutex_ and wake waiters on changed_. ConnClosed and Downstream reach the host
 * only through current_, which the constructor sets and the destructor clears.
 */
#include "tests/support/tunnel_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "doze/sockaddr.h"
#include "tests/support/loopback.h"
#include "tunnel/testing/doze/testing.h"

namespace testing_support {

ServerThread::ServerThread(uint64_t hello_timeout_ms, const sockaddr* dns, ServerLimits limits)
    : ServerThread({Loopback4(), Loopback6()}, dns, hello_timeout_ms, limits) {}

ServerThread::ServerThread(const std::vector<sockaddr_storage>& listen, const sockaddr* dns,
                           uint64_t hello_timeout_ms, ServerLimits limits) {
  server_config_t config;
  server_config_init(&config);
  config.hello_timeout_ms = hello_timeout_ms;
  config.hello_sessions_max = limits.hello_sessions_max;
  config.sessions_max = limits.sessions_max;
  config.sessions_per_client_max = limits.sessions_per_client_max;
  if (limits.local_targets) {
    // Everything opens the host's own addresses; the private ranges stay closed.
    for (const char* range : {"127.0.0.0/8", "::1", "0.0.0.0/0", "::/0"}) {
      EXPECT_EQ(server_egress_policy_add_rule(&config.egress, range, 1), 0);
    }
  }
  // The copy length follows the family: 16 bytes for AF_INET, otherwise the size of sockaddr_in6.
  if (dns != nullptr) {
    std::memcpy(&config.dns, dns,
                dns->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  }
  EXPECT_EQ(server_init(&server_, &config), 0);
  for (const sockaddr_storage& address : listen) {
    sockaddr_storage bound{};
    // UDP takes the port TCP got, which another socket may hold already: an ephemeral port is
    // simply tried again (a failed listen leaves nothing behind).
    int r = server_listen(&server_, Sa(address), &bound);
    // Retries only when an ephemeral port was asked for and the address was in use, at most 8
    // times, so 9 attempts in all.
    for (int retry = 0; r == UV_EADDRINUSE && PortOf(address) == 0 && retry < 8; retry++) {
      r = server_listen(&server_, Sa(address), &bound);
    }
    EXPECT_EQ(r, 0);
    addresses_.push_back(bound);
    // A zero family means no address of that family was bound yet, so only the first bound address
    // of each family is kept.
    sockaddr_storage& first = address.ss_family == AF_INET ? address4_ : address6_;
    if (first.ss_family == 0) first = bound;
  }
  // Started only after every listen, so the loop runs with all listeners in place.
  thread_ = std::thread([this] { EXPECT_EQ(server_run(&server_), 0); });
}

ServerThread::~ServerThread() {
  // Stops the loop before joining, so the join waits for server_run to return rather than for a
  // loop still running.
  server_stop(&server_);
  thread_.join();
}

TunnelHost::TunnelHost() {
  current_ = this;
  doze_client_ops_t ops{};
  ops.get_settings = &TunnelHost::GetSettings;
  ops.conn_closed = &TunnelHost::ConnClosed;
  ops.udp_downstream = &TunnelHost::Downstream;
  ops.dns_record = &TunnelHost::DnsRecord;
  ops.user_data = this;
  EXPECT_EQ(doze_client_init(&client_, &ops), 0);
}

TunnelHost::~TunnelHost() {
  Close();
  current_ = nullptr;
}

void TunnelHost::Close() {
  // Makes Close safe to call twice; the destructor calls it again.
  if (closed_) return;
  closed_ = true;
  // Every answering thread is joined before the client closes, so none calls set_settings on a
  // closed client.
  for (auto& thread : answerers_) thread.join();
  doze_client_close(&client_);
  // Settings held for Answer::kNever are released only after the client is closed.
  for (auto* settings : held_) free(settings);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&client_);
  size_t not_ff = 0;
  // Counts the bytes of the closed client that differ from 0xFF; any count above zero fails the
  // check.
  for (size_t i = 0; i < sizeof(client_); i++) not_ff += bytes[i] != 0xFF;
  EXPECT_EQ(not_ff, 0u) << "bytes of the closed client that are not 0xFF";
}

sockaddr_storage TunnelHost::Listener4() const {
  sockaddr_storage addr{};
  // The length is passed in as the buffer size and may be changed to the address's size.
  int len = sizeof(addr);
  EXPECT_EQ(doze_client_tcp4_getsockname(&client_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return addr;
}

sockaddr_storage TunnelHost::Listener6() const {
  sockaddr_storage addr{};
  int len = sizeof(addr);
  EXPECT_EQ(doze_client_tcp6_getsockname(&client_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return addr;
}

bool TunnelHost::WaitClosed(int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before waiting, so a count already reached returns true at once, and
  // spurious wakeups are ignored.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return conn_closed_calls_ >= count; });
}

int TunnelHost::get_settings_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return get_settings_calls_;
}

int TunnelHost::conn_closed_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return conn_closed_calls_;
}

doze_client_conn_t* TunnelHost::last_conn() {
  std::lock_guard<std::mutex> lock(mutex_);
  return conns_.empty() ? nullptr : conns_.back();
}

namespace {
// A host may hold its own locks in get_settings: the library must not call it back from there.
thread_local bool in_get_settings = false;
}  // namespace

void TunnelHost::GetSettings(doze_client_conn_t* conn, doze_client_conn_settings_t* settings) {
  auto* host = static_cast<TunnelHost*>(settings->user_data);
  in_get_settings = true;
  // Its destructor clears the flag on every way out of GetSettings, which ConnClosed checks.
  struct Leave {
    ~Leave() { in_get_settings = false; }
  } leave;
  Answer answer;
  std::chrono::microseconds delay;
  {
    std::lock_guard<std::mutex> lock(host->mutex_);
    host->get_settings_calls_++;
    host->conns_.push_back(conn);
    answer = host->answer;
    delay = host->answer_delay;
  }
  settings->marker = 1234;
  settings->server = host->server;
  settings->target = host->target;
  switch (answer) {
    case Answer::kInline:
      EXPECT_EQ(doze_client_conn_set_settings(conn, settings), 0);
      break;
    case Answer::kFromThread: {
      // The lock guards answerers_, which Close walks to join each thread.
      std::lock_guard<std::mutex> lock(host->mutex_);
      // The answer may reach a connection that is gone, or a client that stopped: it is dropped,
      // and only a closing client refuses it.
      host->answerers_.emplace_back([conn, settings, delay] {
        std::this_thread::sleep_for(delay);
        const int r = doze_client_conn_set_settings(conn, settings);
        EXPECT_TRUE(r == 0 || r == UV_ECANCELED) << r;
      });
      break;
    }
    case Answer::kNever: {
      std::lock_guard<std::mutex> lock(host->mutex_);
      // The settings pointer is kept until Close, with no answer given.
      host->held_.push_back(settings);
      break;
    }
  }
}

void TunnelHost::ConnClosed(void* unused, doze_client_conn_t* conn) {
  EXPECT_EQ(unused, nullptr);
  // A connection must be reported closed before the client starts closing it.
  EXPECT_FALSE(doze_client_conn_closing(conn)) << "conn_closed after close began";
  EXPECT_FALSE(in_get_settings) << "conn_closed from inside get_settings";
  // Uses current_ because the callback's context argument is expected to be null.
  std::lock_guard<std::mutex> lock(current_->mutex_);
  current_->conn_closed_calls_++;
  current_->changed_.notify_all();
}

int TunnelHost::SendUdp(uint64_t token, const sockaddr* server_addr, const sockaddr* target_addr,
                        const std::vector<uint8_t>& payload, const std::string& blob) {
  // The blob is sent with its terminating zero, so "ctx" goes out as 4 bytes and Downstream can
  // read it back as text.
  return doze_client_send_udp(&client_, token, server_addr, target_addr, payload.data(),
                              payload.size(), blob.c_str(), blob.size() + 1);
}

int TunnelHost::SendDns(uint64_t token, const sockaddr* server_addr, const sockaddr* target_addr,
                        const std::vector<uint8_t>& query, const std::string& blob) {
  return doze_client_send_dns(&client_, token, server_addr, target_addr, query.data(), query.size(),
                              blob.c_str(), blob.size() + 1);
}

bool TunnelHost::WaitForEvents(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return events_.size() >= count; });
}

std::vector<ClientEvent> TunnelHost::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void TunnelHost::Record(ClientEvent event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

void TunnelHost::Downstream(uint64_t token, const sockaddr* target, const void* blob,
                            const uint8_t* data, size_t len) {
  ClientEvent event;
  event.kind = ClientEvent::kDownstream;
  event.token = token;
  doze_sockaddr_copy(&event.address, target);
  // The blob is copied as text up to its terminating zero.
  event.blob = static_cast<const char*>(blob);
  event.data.assign(data, data + len);
  current_->Record(std::move(event));
}

void TunnelHost::DnsRecord(void* user_data, const char* question, const char* name, uint16_t type,
                           uint16_t klass, uint32_t ttl, const sockaddr* addr) {
  (void)question, (void)type, (void)klass, (void)ttl;
  ClientEvent event;
  event.kind = ClientEvent::kDnsRecord;
  doze_sockaddr_copy(&event.address, addr);
  event.name = name;
  // Unlike Downstream, this callback finds its host through user_data rather than current_.
  static_cast<TunnelHost*>(user_data)->Record(std::move(event));
}

}  // namespace testing_support
