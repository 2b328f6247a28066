#ifndef TESTS_TUNNEL_RECORDING_CLIENT_H_
#define TESTS_TUNNEL_RECORDING_CLIENT_H_

extern "C" {
#include "client/client.h"
}

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// What the tunnel client handed its host, in the order it did.
struct ClientEvent {
  enum Kind { kDownstream, kDnsRecord };
  Kind kind = kDownstream;
  uint64_t token = 0;
  sockaddr_storage address{};  // the channel's target, or the record's address
  std::string blob;            // the channel's host context
  std::vector<uint8_t> data;   // the delivered datagram
  std::string name;            // the record's owner name
};

// A running tunnel client whose host callbacks record every delivery and DNS record. Its blobs
// are text. One at a time: the callbacks carry no context of their own.
class RecordingClient {
 public:
  RecordingClient();
  ~RecordingClient();  // closing asserts that the loop drained and closed

  int SendUdp(uint64_t token, const sockaddr* server, const sockaddr* target,
              const std::vector<uint8_t>& payload, const std::string& blob = "ctx");
  int SendDns(uint64_t token, const sockaddr* server, const sockaddr* target,
              const std::vector<uint8_t>& query, const std::string& blob = "ctx");

  // Waits until `count` events were recorded; false after `timeout_ms` without them.
  bool WaitForEvents(size_t count, int timeout_ms);
  std::vector<ClientEvent> Events();

 private:
  static void Downstream(uint64_t token, const sockaddr* target, const void* blob,
                         const uint8_t* data, size_t len);
  static void DnsRecord(const char* question, const char* name, uint16_t type, uint16_t klass,
                        uint32_t ttl, const sockaddr* addr);
  void Record(ClientEvent event);

  static inline RecordingClient* current_ = nullptr;
  doze_client_t client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ClientEvent> events_;
};

#endif  // TESTS_TUNNEL_RECORDING_CLIENT_H_
