#ifndef TESTS_SUPPORT_TUNNEL_HOST_H_
#define TESTS_SUPPORT_TUNNEL_HOST_H_

#include "doze/client.h"
#include "server/server.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// What the tunnel client handed its host through its datagram callbacks, in the order it did.
struct ClientEvent {
  enum Kind { kDownstream, kDnsRecord };
  Kind kind = kDownstream;
  uint64_t token = 0;
  sockaddr_storage address{};  // the channel's target, or the record's address
  std::string blob;            // the channel's host context
  std::vector<uint8_t> data;   // the delivered datagram
  std::string name;            // the record's owner name
};

// How many connections the server takes: waiting for their greeting, and in all; and whether
// it may reach targets on loopback and on the host's own addresses, where tests put them and
// which a deployed server refuses.
struct ServerLimits {
  int hello_sessions_max = SERVER_HELLO_SESSIONS_MAX;
  int sessions_max = SERVER_SESSIONS_MAX;
  int sessions_per_client_max = SERVER_SESSIONS_PER_CLIENT_MAX;
  bool local_targets = true;
};

// The location server on a thread of its own, listening on 127.0.0.1 and ::1 with ephemeral
// ports; DNS channels go to `dns` when it is given. Destruction stops it and checks that its loop
// drained and closed.
class ServerThread {
 public:
  explicit ServerThread(uint64_t hello_timeout_ms = SERVER_HELLO_TIMEOUT_MS,
                        const sockaddr* dns = nullptr, ServerLimits limits = {});
  // Listens on every address of `listen` instead (port 0: an ephemeral one).
  ServerThread(const std::vector<sockaddr_storage>& listen, const sockaddr* dns,
               uint64_t hello_timeout_ms = SERVER_HELLO_TIMEOUT_MS, ServerLimits limits = {});
  ~ServerThread();
  // The first bound address of each family.
  const sockaddr_storage& address4() const { return address4_; }
  const sockaddr_storage& address6() const { return address6_; }
  // Every bound address, in the order they were given.
  const std::vector<sockaddr_storage>& addresses() const { return addresses_; }

 private:
  server_t server_;
  sockaddr_storage address4_{};
  sockaddr_storage address6_{};
  std::vector<sockaddr_storage> addresses_;
  std::thread thread_;
};

// Plays the tunnel client's host: answers every settings look-up with `server` and `target`,
// counts the callbacks and checks that conn_closed comes once per connection, before its handles
// close; records every datagram delivered back and every DNS record. Blobs are text. One host
// exists at a time (conn_closed and the datagram callbacks have no context argument).
class TunnelHost {
 public:
  enum class Answer { kInline, kFromThread, kNever };

  TunnelHost();
  ~TunnelHost();

  int Run() { return doze_client_run(&client_); }
  // Stops the client while answers from other threads may still be on their way.
  void Stop() { doze_client_stop(&client_); }
  // Closes the client and checks that it left only 0xFF bytes behind.
  void Close();
  sockaddr_storage Listener4() const;
  sockaddr_storage Listener6() const;

  // Waits until `count` connections have started closing; false after `timeout_ms`.
  bool WaitClosed(int count, int timeout_ms);
  int get_settings_calls();
  int conn_closed_calls();
  doze_client_conn_t* last_conn();

  int SendUdp(uint64_t token, const sockaddr* server_addr, const sockaddr* target_addr,
              const std::vector<uint8_t>& payload, const std::string& blob = "ctx");
  int SendDns(uint64_t token, const sockaddr* server_addr, const sockaddr* target_addr,
              const std::vector<uint8_t>& query, const std::string& blob = "ctx");
  int CloseChannels(uint64_t token) { return doze_client_close_channels(&client_, token); }
  // Waits until `count` datagram events were recorded; false after `timeout_ms` without them.
  bool WaitForEvents(size_t count, int timeout_ms);
  std::vector<ClientEvent> Events();

  doze_client_t client_;
  sockaddr_storage server{};
  sockaddr_storage target{};
  Answer answer = Answer::kInline;
  // kFromThread: how long the answering thread waits before it answers.
  std::chrono::microseconds answer_delay{0};

 private:
  static void GetSettings(doze_client_conn_t* conn, doze_client_conn_settings_t* settings);
  static void ConnClosed(void* unused, doze_client_conn_t* conn);
  static void Downstream(uint64_t token, const sockaddr* target, const void* blob,
                         const uint8_t* data, size_t len);
  static void DnsRecord(void* user_data, const char* question, const char* name, uint16_t type,
                        uint16_t klass, uint32_t ttl, const sockaddr* addr);
  void Record(ClientEvent event);

  static inline TunnelHost* current_ = nullptr;
  bool closed_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  int get_settings_calls_ = 0;
  int conn_closed_calls_ = 0;
  std::vector<doze_client_conn_t*> conns_;
  std::vector<doze_client_conn_settings_t*> held_;  // kNever: the host keeps the record
  std::vector<ClientEvent> events_;
  std::vector<std::thread> answerers_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_TUNNEL_HOST_H_
