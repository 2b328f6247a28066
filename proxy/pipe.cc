#include "proxy/pipe.h"

#include <uv.h>

#include <cstring>
#include <utility>

#include "doze/errors.h"
#include "driver/nfapi.h"
#include "filter/learning.h"
#include "util/logging.h"

namespace proxy {
namespace {

// What the host writes into a record it found the connection for.
constexpr int32_t kSettingsFound = 1234;
// Tunnelled sockets remembered at most; more would mean that their closes went unreported.
constexpr size_t kMaxTunnelledSockets = 65536;

void CopyInto(sockaddr_storage& slot, const util::Address& address) {
  std::memcpy(&slot, address.Sockaddr(), address.Size());
}

// The request of an accepted connection. One that NAT re-aimed at the listener is found by the
// two ends the kernel tracks for it, since NAT may have given it another source port; one that
// came to the listener untranslated comes from the application's own local port.
std::unique_ptr<RequestEntry> Claim(Pipe::State& state, doze_client_conn_t* conn,
                                    const util::Address& peer) {
  sockaddr_storage listener{};
  int length = sizeof(listener);
  if (!state.tracking) state.tracking = platform::TrackedConnections::Open();
  if (state.tracking &&
      doze_client_conn_getsockname(conn, reinterpret_cast<sockaddr*>(&listener), &length) == 0) {
    const auto* listener_address = reinterpret_cast<const sockaddr*>(&listener);
    if (auto origin = state.tracking->OriginOfAccepted(listener_address, peer.Sockaddr())) {
      const auto local = util::Address::FromSockaddr(reinterpret_cast<sockaddr*>(&origin->local));
      const auto remote = util::Address::FromSockaddr(reinterpret_cast<sockaddr*>(&origin->remote));
      const auto aimed = util::Address::FromSockaddr(listener_address);
      const bool translated =
          remote && aimed &&
          (remote->ToString() != aimed->ToString() || remote->Port() != aimed->Port());
      if (local && translated) return state.requests->Take(*local, *remote);
    }
  }
  return state.requests->TakeLatest(peer.Port());
}

void OnSettings(doze_client_conn_t* conn, doze_client_conn_settings_t* settings) {
  const auto peer = util::Address::FromSockaddr(reinterpret_cast<sockaddr*>(&settings->peer));
  auto& state = *static_cast<Pipe::State*>(settings->user_data);
  std::unique_ptr<RequestEntry> entry;
  if (peer && state.requests) entry = Claim(state, conn, *peer);
  if (entry) {
    CopyInto(settings->server, *entry->server);
    CopyInto(settings->target, *entry->destination);
    settings->marker = kSettingsFound;
  } else {
    // The library closes a connection without a target.
    settings->target.ss_family = 0;
  }
  doze_client_conn_set_settings(conn, settings);
}

void OnConnectionClosed(void* /*unused*/, doze_client_conn_t* /*conn*/) {}

// The answer reaches the application's socket as coming from the address it sent to, with the
// options its first datagram carried.
void OnDownstreamDatagram(uint64_t token, const sockaddr* target, const void* blob,
                          const uint8_t* data, size_t len) {
  // The status is not the tunnel's business: a socket closed meanwhile just loses the answer.
  (void)nfapi::injectUdpReceive(token, reinterpret_cast<const unsigned char*>(target),
                                reinterpret_cast<const char*>(data), static_cast<int>(len),
                                static_cast<const nfapi::UdpOptions*>(blob));
}

void OnDnsRecord(void* user_data, const char* question, const char* name, uint16_t type,
                 uint16_t klass, uint32_t ttl, const sockaddr* address) {
  const auto record = util::Address::FromSockaddr(address);
  const auto& state = *static_cast<const Pipe::State*>(user_data);
  if (!record || !state.store) return;
  filter::OnDnsRecord(*state.store, question, name, type, klass, ttl, *record);
}

using GetSockName = int (*)(const doze_client_t*, sockaddr*, int*);

std::shared_ptr<const util::Address> ListenerAddress(const doze_client_t* client,
                                                     GetSockName getsockname) {
  sockaddr_storage bound{};
  int length = sizeof(bound);
  const int r = getsockname(client, reinterpret_cast<sockaddr*>(&bound), &length);
  CHECK_EQ(r, 0) << uv_strerror(r);
  std::shared_ptr<const util::Address> address =
      util::Address::FromSockaddr(reinterpret_cast<sockaddr*>(&bound));
  CHECK(address != nullptr) << "listener of family " << bound.ss_family;
  return address;
}

}  // namespace

Pipe::Pipe() : state_(std::make_unique<State>()), client_(std::make_unique<doze_client_t>()) {}

std::unique_ptr<Pipe> Pipe::Create(std::shared_ptr<filter::Store> store,
                                   std::shared_ptr<Request> requests, int& error) {
  std::unique_ptr<Pipe> pipe(new Pipe());
  std::memset(pipe->client_.get(), 0, sizeof(doze_client_t));
  pipe->state_->store = std::move(store);
  pipe->state_->requests = std::move(requests);
  const doze_client_ops_t ops = {OnSettings, OnConnectionClosed, OnDownstreamDatagram, OnDnsRecord,
                                 pipe->state_.get()};
  doze_client_init(pipe->client_.get(), &ops);
  error = 0;
  return pipe;
}

Pipe::~Pipe() {
  // The loop thread reads the state without a lock: stop it before the state goes. What the close
  // still drives runs on this thread and finds the state gone.
  doze_client_stop(client_.get());
  state_->store.reset();
  state_->requests.reset();
  state_->tracking.reset();
  doze_client_close(client_.get());
}

int Pipe::Run(std::string& message, std::span<const uint8_t> credential) {
  const int r = credential.empty() ? doze_client_run(client_.get())
                                   : doze_client_run_with_credential(
                                         client_.get(), credential.data(), credential.size());
  if (r != 0) {
    util::FormatString(message, "Unable to run doze: %s", doze_strerror(r));
    return 1;
  }
  return 0;
}

void Pipe::Stop() {
  doze_client_stop(client_.get());
}

std::shared_ptr<const util::Address> Pipe::ListenAddress4() const {
  return ListenerAddress(client_.get(), doze_client_tcp4_getsockname);
}

std::shared_ptr<const util::Address> Pipe::ListenAddress6() const {
  return ListenerAddress(client_.get(), doze_client_tcp6_getsockname);
}

int Pipe::SendUdp(uint64_t token, const sockaddr* server, const sockaddr* target, const void* data,
                  size_t len, const void* blob, size_t blob_len) {
  RememberTunnelled(token);
  return doze_client_send_udp(client_.get(), token, server, target, data, len, blob, blob_len);
}

int Pipe::SendDns(uint64_t token, const sockaddr* server, const sockaddr* target, const void* data,
                  size_t len, const void* blob, size_t blob_len) {
  RememberTunnelled(token);
  return doze_client_send_dns(client_.get(), token, server, target, data, len, blob, blob_len);
}

void Pipe::RememberTunnelled(uint64_t token) {
  std::lock_guard lock(tunnelled_mutex_);
  // Should closes have gone unreported, the set starts afresh rather than grow: the channels of
  // the sockets it forgets close at their idle time-out.
  if (tunnelled_.size() >= kMaxTunnelledSockets && !tunnelled_.contains(token)) tunnelled_.clear();
  tunnelled_.insert(token);
}

void Pipe::CloseChannels(uint64_t token) {
  {
    std::lock_guard lock(tunnelled_mutex_);
    if (tunnelled_.erase(token) == 0) return;
  }
  // Not queued: the channels close at their idle time-out instead.
  (void)doze_client_close_channels(client_.get(), token);
}

}  // namespace proxy
