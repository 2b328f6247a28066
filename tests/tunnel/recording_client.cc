/*
 * Runs a tunnel client whose two host callbacks turn each downstream datagram and each DNS record
 * into a ClientEvent, appended under a mutex. The callbacks get no context, so they reach the
 * instance through the static current_, which is set before the client runs and cleared after it
 * closes. Tests send through SendUdp or SendDns, block in WaitForEvents until enough events have
 * arrived, then read a copy with Events.
 */
#include "tests/tunnel/recording_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "common/sockaddr.h"

RecordingClient::RecordingClient() {
  doze_client_ops_t ops = {};
  ops.udp_downstream = &RecordingClient::Downstream;
  ops.dns_record = &RecordingClient::DnsRecord;
  // current_ is set before run, so a callback that arrives at once finds this instance.
  current_ = this;
  doze_client_init(&client_, &ops);
  EXPECT_EQ(doze_client_run(&client_), 0);
}

RecordingClient::~RecordingClient() {
  doze_client_close(&client_);
  current_ = nullptr;
}

int RecordingClient::SendUdp(uint64_t token, const sockaddr* server, const sockaddr* target,
                             const std::vector<uint8_t>& payload, const std::string& blob) {
  // The blob is passed with its terminating NUL, its size plus one, so Downstream can read it back
  // as a C string.
  return doze_client_send_udp(&client_, token, server, target, payload.data(), payload.size(),
                              blob.c_str(), blob.size() + 1);
}

int RecordingClient::SendDns(uint64_t token, const sockaddr* server, const sockaddr* target,
                             const std::vector<uint8_t>& query, const std::string& blob) {
  return doze_client_send_dns(&client_, token, server, target, query.data(), query.size(),
                              blob.c_str(), blob.size() + 1);
}

bool RecordingClient::WaitForEvents(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return events_.size() >= count; });
}

std::vector<ClientEvent> RecordingClient::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void RecordingClient::Record(ClientEvent event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

void RecordingClient::Downstream(uint64_t token, const sockaddr* target, const void* blob,
                                 const uint8_t* data, size_t len) {
  ClientEvent event;
  event.kind = ClientEvent::kDownstream;
  event.token = token;
  doze_sockaddr_copy(&event.address, target);
  // The blob is read back as the NUL-terminated text given to SendUdp or SendDns.
  event.blob = static_cast<const char*>(blob);
  event.data.assign(data, data + len);
  current_->Record(std::move(event));
}

void RecordingClient::DnsRecord(const char* question, const char* name, uint16_t type,
                                uint16_t klass, uint32_t ttl, const sockaddr* addr) {
  (void)question;
  (void)type;
  (void)klass;
  (void)ttl;
  // Only the owner name and the address are kept from the record.
  ClientEvent event;
  event.kind = ClientEvent::kDnsRecord;
  doze_sockaddr_copy(&event.address, addr);
  event.name = name;
  current_->Record(std::move(event));
}
