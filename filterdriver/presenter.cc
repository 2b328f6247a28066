/*
 * Turns backend events into records on the shared DeviceState, always under state_.mutex, and
 * calls Flush only after the lock is released. A TCP connect request that a rule selects gets a
 * fresh id and a TcpEndpoint. Established, data and closed events for that id need flags on the
 * endpoint (answered, established) that are set outside this file. UDP sockets get an id when
 * created and are reported through ReportUdpLocked only once a connect or datagram matches a
 * filtering rule. While a socket is suspended, its datagrams are held in the endpoint and counted
 * in queued_bytes.
 */
#include "filterdriver/presenter.h"

#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "filterdriver/log.h"
#include "filterdriver/wire.h"

namespace filterdriver {

Presenter::Presenter(DeviceState& state) : state_(state) {}

uint64_t Presenter::OnTcpConnectRequest(const Flow& flow) {
  nfapi::TcpConnInfo info{};
  // Every path that queues no record returns 0 instead of an id.
  if (!ToWireAddress(reinterpret_cast<const sockaddr*>(&flow.local), info.localAddress) ||
      !ToWireAddress(reinterpret_cast<const sockaddr*>(&flow.remote), info.remoteAddress)) {
    return 0;
  }
  uint64_t id;
  {
    std::lock_guard lock(state_.mutex);
    // The opener's own connections are never presented.
    if (!state_.open || flow.process_id == state_.opener) return 0;
    info.filteringFlag =
        state_.rules.Match(IPPROTO_TCP, reinterpret_cast<const sockaddr*>(&flow.remote));
    // The first matching rule must ask for connect requests.
    if ((info.filteringFlag & nfapi::NF_INDICATE_CONNECT_REQUESTS) == 0) return 0;
    info.processId = flow.process_id;
    id = state_.next_id;
    // next_id advances only after the push succeeds, so a failed push uses up no id.
    if (!state_.PushLocked(MakeRecord(nfapi::kTcpConnectRequest, id, &info, sizeof(info))))
      return 0;
    ++state_.next_id;
    state_.tcp.emplace(id, TcpEndpoint{flow});
  }
  state_.Flush();
  return id;
}

void Presenter::OnTcpEstablished(uint64_t id, const sockaddr_storage& local) {
  {
    std::lock_guard lock(state_.mutex);
    auto found = state_.tcp.find(id);
    // Only an answered connection is reported as established, and only once.
    if (found == state_.tcp.end() || !found->second.answered || found->second.established) return;
    TcpEndpoint& endpoint = found->second;
    // The local address is replaced by the one the socket holds once connected.
    endpoint.flow.local = local;
    endpoint.established = true;
    nfapi::TcpConnInfo info{};
    info.filteringFlag = endpoint.flags;
    info.processId = endpoint.flow.process_id;
    ToWireAddress(reinterpret_cast<const sockaddr*>(&endpoint.flow.local), info.localAddress);
    ToWireAddress(reinterpret_cast<const sockaddr*>(&endpoint.flow.remote), info.remoteAddress);
    state_.PushAlwaysLocked(MakeRecord(nfapi::kTcpConnected, id, &info, sizeof(info)));
  }
  state_.Flush();
}

bool Presenter::OnTcpData(uint64_t id, bool outgoing, const uint8_t* data, size_t len) {
  bool keep_reading;
  {
    std::lock_guard lock(state_.mutex);
    auto found = state_.tcp.find(id);
    if (found == state_.tcp.end() || !found->second.established) return true;  // nobody to take it
    const uint32_t code = outgoing ? nfapi::kTcpSend : nfapi::kTcpReceive;
    // Every byte is taken: a stream cannot lose any. The queue is bounded by pausing the
    // connection instead, which overshoots by at most one read per connection.
    size_t offset = 0;
    // The do-while pushes one empty record when len is 0; a len of 2.5 times kTcpChunkMax gives
    // three records.
    do {
      const size_t part = std::min(len - offset, nfapi::kTcpChunkMax);
      state_.PushAlwaysLocked(MakeRecord(code, id, data + offset, part));
      offset += part;
    } while (offset < len);
    TcpEndpoint& endpoint = found->second;
    // Pausing is counted once per endpoint in state_.device_paused.
    if (state_.queued_bytes > state_.max_queued && !endpoint.device_paused) {
      endpoint.device_paused = true;
      ++state_.device_paused;
    }
    // False tells the caller to stop reading this connection.
    keep_reading = !endpoint.device_paused && !endpoint.suspended;
  }
  state_.Flush();
  return keep_reading;
}

void Presenter::OnTcpCanInject(uint64_t id, bool outgoing) {
  {
    std::lock_guard lock(state_.mutex);
    if (state_.tcp.count(id) == 0) return;
    state_.PushLocked(
        MakeRecord(outgoing ? nfapi::kTcpCanSend : nfapi::kTcpCanReceive, id, nullptr, 0));
  }
  state_.Flush();
}

void Presenter::OnTcpClosed(uint64_t id) {
  {
    std::lock_guard lock(state_.mutex);
    auto found = state_.tcp.find(id);
    // A connection never answered is dropped without a kTcpClosed record.
    if (found == state_.tcp.end() || !found->second.answered) return;
    state_.EraseTcpLocked(found);
    state_.PushAlwaysLocked(MakeRecord(nfapi::kTcpClosed, id, nullptr, 0));
  }
  state_.Flush();
}

uint64_t Presenter::OnUdpSocket(uint32_t process_id, const sockaddr_storage& local) {
  std::lock_guard lock(state_.mutex);
  if (!state_.open) return 0;
  // UDP and TCP ids come from the same counter.
  const uint64_t id = state_.next_id++;
  UdpEndpoint endpoint{};
  endpoint.process_id = process_id;
  endpoint.local = local;
  // Marking the opener's socket makes its later connect and datagram events return early.
  endpoint.opener = process_id == state_.opener;
  state_.udp.emplace(id, std::move(endpoint));
  return id;
}

void Presenter::OnUdpClosed(uint64_t id) {
  {
    std::lock_guard lock(state_.mutex);
    auto endpoint = state_.udp.find(id);
    if (endpoint == state_.udp.end()) return;
    // The system hears of the close only if the socket was reported.
    if (endpoint->second.reported) state_.PushLocked(MakeRecord(nfapi::kUdpClosed, id, nullptr, 0));
    for (const std::vector<uint8_t>& record : endpoint->second.held) {
      // Held records were added to queued_bytes when kept, so they are subtracted here.
      state_.queued_bytes -= record.size();
    }
    state_.udp.erase(endpoint);
  }
  state_.Flush();
}

void Presenter::OnUdpConnect(uint64_t id, const sockaddr* remote) {
  {
    std::lock_guard lock(state_.mutex);
    auto endpoint = state_.udp.find(id);
    if (endpoint == state_.udp.end() || endpoint->second.opener) return;
    const uint32_t flags = state_.rules.Match(IPPROTO_UDP, remote);
    if ((flags & nfapi::NF_FILTER) == 0 || !state_.ReportUdpLocked(id, endpoint->second)) return;
    nfapi::UdpConnectRequest request{};
    request.filteringFlag = flags;
    state_.PushLocked(MakeRecord(nfapi::kUdpConnectRequest, id, &request, sizeof(request)));
  }
  state_.Flush();
}

bool Presenter::OnUdpDatagram(uint64_t id, bool outgoing, const sockaddr* remote,
                              const uint8_t* data, size_t len) {
  // False leaves the datagram to the caller; true means it was taken: queued, held or dropped.
  if (len > nfapi::kUdpDatagramMax) return false;
  {
    std::lock_guard lock(state_.mutex);
    auto found = state_.udp.find(id);
    if (found == state_.udp.end() || found->second.opener) return false;
    if ((state_.rules.Match(IPPROTO_UDP, remote) & nfapi::NF_FILTER) == 0) return false;
    UdpEndpoint& endpoint = found->second;
    // A presented datagram that cannot be queued is dropped, as a full network would.
    if (!state_.ReportUdpLocked(id, endpoint)) return true;
    std::vector<uint8_t> record =
        MakeDatagramRecord(outgoing ? nfapi::kUdpSend : nfapi::kUdpReceive, id, remote, data, len);
    if (!endpoint.suspended) {
      state_.PushLocked(std::move(record));
    } else if (state_.queued_bytes + record.size() <= state_.max_queued) {
      state_.queued_bytes += record.size();
      endpoint.held.push_back(std::move(record));
    } else {
      FILTERDRIVER_WARN("filterdriver", "a suspended socket's datagram was dropped");
    }
  }
  state_.Flush();
  return true;
}

}  // namespace filterdriver
