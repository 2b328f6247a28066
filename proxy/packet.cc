#include "proxy/packet.h"

#include <netinet/in.h>
#include <unistd.h>
#include <uv.h>

#include "doze/dns.h"

#include <cstring>
#include <utility>

#include "driver/nfapi.h"
#include "proxy/process.h"
#include "proxy/process_name.h"
#include "proxy/selection_feed.h"
#include "util/logging.h"

namespace proxy {
namespace {

constexpr uint16_t kDnsPort = 53;
constexpr uint8_t kOutgoing = 2;
constexpr int kTcpOptionRedirected = 1;

// Published by Packet::Create before any rule exists, so before the driver reports traffic, and
// cleared only after the session has ended; the handlers read it without a lock.
struct State {
  std::shared_ptr<filter::Store> store;
  std::shared_ptr<Request> requests;
  std::shared_ptr<Pipe> pipe;
  std::shared_ptr<const util::Address> listen4;
  std::shared_ptr<const util::Address> listen6;
};
State state;

const uint32_t own_process_id = static_cast<uint32_t>(getpid());

// Record slots are packed at odd offsets: copy before reading them as a socket address.
sockaddr_storage SlotCopy(const unsigned char* slot) {
  sockaddr_storage copy{};
  std::memcpy(&copy, slot, nfapi::kAddressSlotSize);
  return copy;
}

std::shared_ptr<const util::Address> AddressOf(const unsigned char* slot) {
  const sockaddr_storage copy = SlotCopy(slot);
  return util::Address::FromSockaddr(reinterpret_cast<const sockaddr*>(&copy));
}

void OnWorkerStart() {
  LOG(USER) << "Start Packet Thread";
}
void OnWorkerStop() {
  LOG(USER) << "End Packet Thread";
}

// Files the connection, marks it for the driver as ours and aims it at the listener of its
// family. The entry exists before the reply lets the connection reach the listener.
void Redirect(nfapi::ENDPOINT_ID id, nfapi::TcpConnInfo* info,
              std::shared_ptr<const util::Address> destination,
              const filter::Redirect<filter::Process>& redirect) {
  std::shared_ptr<const util::Address> server = redirect.GetTarget();
  // Without a server there is no tunnel to send it through; it goes ahead unchanged.
  if (!server) return;
  const auto local = AddressOf(info->localAddress);
  if (!local) return;
  const auto& listener = destination->Family() == AF_INET ? state.listen4 : state.listen6;
  state.requests->Add(*local, std::move(server), std::move(destination));
  const int32_t value = 1;
  (void)nfapi::setTcpOption(id, kTcpOptionRedirected, &value, sizeof(value));
  info->processId = own_process_id;
  std::memcpy(info->remoteAddress, listener->Sockaddr(), listener->Size());
}

void OnTcpConnectRequest(nfapi::ENDPOINT_ID id, nfapi::TcpConnInfo* info) {
  const std::string name = ProcessNameOf(info->processId);
  std::shared_ptr<const util::Address> destination = AddressOf(info->remoteAddress);
  // A family the system cannot express is nothing it could redirect.
  if (!destination) return;
  state.store->MatchProcess(
      name, *destination, nullptr,
      [info](std::shared_ptr<filter::Block<filter::Process>>) {
        info->filteringFlag |= nfapi::NF_BLOCK;
      },
      [&](std::shared_ptr<filter::Redirect<filter::Process>> redirect) {
        Redirect(id, info, destination, *redirect);
      });
}

void OnTcpEstablished(nfapi::ENDPOINT_ID, nfapi::TcpConnInfo*) {}
void OnTcpClosed(nfapi::ENDPOINT_ID, nfapi::TcpConnInfo*) {}

// The rules keep TCP data in the kernel; should the driver present some, it passes unchanged.
void OnTcpReceiveData(nfapi::ENDPOINT_ID id, const char* buf, int len) {
  (void)nfapi::injectTcpReceive(id, buf, len);
}
void OnTcpSendData(nfapi::ENDPOINT_ID id, const char* buf, int len) {
  (void)nfapi::injectTcpSend(id, buf, len);
}

void OnTcpDrained(nfapi::ENDPOINT_ID) {}

// Datagrams carry no process id: the name is taken once, when the socket is created.
void OnUdpOpened(nfapi::ENDPOINT_ID id, nfapi::UdpConnInfo* info) {
  GlobalProcesses->Add(id, ProcessNameOf(info->processId));
}

void OnUdpConnectRequest(nfapi::ENDPOINT_ID, nfapi::UdpConnectRequest*) {}

// The socket's channels go with it: nothing can come back to it, and a program that opens a
// socket per look-up would otherwise hold a channel per look-up until each idles out.
void OnUdpClosed(nfapi::ENDPOINT_ID id, nfapi::UdpConnInfo*) {
  GlobalProcesses->Remove(id);
  if (state.pipe) state.pipe->CloseChannels(id);
}

void OnUdpReceiveData(nfapi::ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len,
                      nfapi::UdpOptions* options) {
  (void)nfapi::injectUdpReceive(id, remote, buf, len, options);
}

void OnUdpDrained(nfapi::ENDPOINT_ID) {}

// One outgoing datagram of endpoint `id`, as the handler received it.
struct Datagram {
  nfapi::ENDPOINT_ID id;
  const unsigned char* remote;
  const char* data;
  int len;
  const nfapi::UdpOptions* options;

  void SendOn() const { (void)nfapi::injectUdpSend(id, remote, data, len, options); }

  // The options travel with the datagram into the tunnel and come back with its answers, so
  // that they are injected as the application sent them.
  size_t BlobLength() const {
    return options == nullptr ? 0 : sizeof(nfapi::UdpOptions) + options->optionsLength;
  }
};

using Send = int (Pipe::*)(uint64_t, const sockaddr*, const sockaddr*, const void*, size_t,
                           const void*, size_t);

template <typename T>
void Tunnel(const Datagram& datagram, const sockaddr_storage& target,
            const filter::Redirect<T>& redirect, Send send) {
  const std::shared_ptr<const util::Address> server = redirect.GetTarget();
  if (!server) return datagram.SendOn();
  // A datagram the client cannot take (too long to carry) is lost, as on a congested path.
  (void)(state.pipe.get()->*send)(
      datagram.id, server->Sockaddr(), reinterpret_cast<const sockaddr*>(&target), datagram.data,
      static_cast<size_t>(datagram.len), datagram.options, datagram.BlobLength());
}

// The question name of a standard query for one A or AAAA record, or false: only such queries
// are decided by domain.
bool QueriedName(const Datagram& datagram, char (&name)[DOZE_DNS_NAME_CAPACITY]) {
  const auto* msg = reinterpret_cast<const uint8_t*>(datagram.data);
  const size_t len = static_cast<size_t>(datagram.len);
  if (datagram.len < DOZE_DNS_HEADER_SIZE) return false;
  const uint16_t questions = static_cast<uint16_t>(msg[4] << 8 | msg[5]);
  const uint16_t answers = static_cast<uint16_t>(msg[6] << 8 | msg[7]);
  if (questions != 1 || answers != 0) return false;
  uint8_t fixed[DOZE_DNS_QUESTION_FIXED_SIZE];
  if (doze_dns_read_question(msg, len, name, sizeof(name), fixed) <= 0) return false;
  uint16_t type = 0;
  uint16_t klass = 0;
  doze_dns_question_fields(fixed, &type, &klass);
  return type == DOZE_DNS_TYPE_A || type == DOZE_DNS_TYPE_AAAA;
}

void DecideQuery(const Datagram& datagram, const sockaddr_storage& target) {
  char name[DOZE_DNS_NAME_CAPACITY];
  if (!QueriedName(datagram, name)) return datagram.SendOn();
  const filter::DnsWrapper matched = state.store->MatchDomain(
      name, [&](std::shared_ptr<filter::Ignore<filter::Dns>>) { datagram.SendOn(); },
      // A blocked look-up is dropped: the application never gets an answer.
      [](std::shared_ptr<filter::Block<filter::Dns>>) {},
      [&](std::shared_ptr<filter::Redirect<filter::Dns>> redirect) {
        Tunnel(datagram, target, *redirect, &Pipe::SendDns);
      });
  if (!matched) datagram.SendOn();
}

void DecideDatagram(const Datagram& datagram, const util::Address& destination,
                    const sockaddr_storage& target) {
  const filter::ProcessWrapper matched = state.store->MatchProcess(
      GlobalProcesses->Get(datagram.id), destination,
      [&](std::shared_ptr<filter::Ignore<filter::Process>>) { datagram.SendOn(); },
      [](std::shared_ptr<filter::Block<filter::Process>>) {},
      [&](std::shared_ptr<filter::Redirect<filter::Process>> redirect) {
        Tunnel(datagram, target, *redirect, &Pipe::SendUdp);
      });
  if (!matched) datagram.SendOn();
}

void OnUdpSendData(nfapi::ENDPOINT_ID id, const unsigned char* remote, const char* buf, int len,
                   nfapi::UdpOptions* options) {
  const Datagram datagram{id, remote, buf, len, options};
  const sockaddr_storage target = SlotCopy(remote);
  const auto destination = util::Address::FromSockaddr(reinterpret_cast<const sockaddr*>(&target));
  if (!destination || len < 0) return datagram.SendOn();
  if (destination->Port() == htons(kDnsPort)) return DecideQuery(datagram, target);
  DecideDatagram(datagram, *destination, target);
}

// The driver only reads the table; it lives as long as the program.
const nfapi::EventHandlers kHandlers = {
    OnWorkerStart,    OnWorkerStop,     OnTcpConnectRequest, OnTcpEstablished,
    OnTcpClosed,      OnTcpReceiveData, OnTcpSendData,       OnTcpDrained,
    OnTcpDrained,     OnUdpOpened,      OnUdpConnectRequest, OnUdpClosed,
    OnUdpReceiveData, OnUdpSendData,    OnUdpDrained,        OnUdpDrained,
};

struct Rule {
  const char* name;
  int32_t protocol;
  int family;  // of the address and mask; 0 for any
  const char* address;
  const char* mask;
  uint32_t flags;
  int failure;
};

// Loopback first: with the first matching rule deciding, loopback traffic (the connections that
// were re-aimed at the listeners included) never comes to the handlers. Without the IPv6 rule a
// preset that takes everything would send [::1] into the tunnel.
constexpr Rule kRules[] = {
    {"Loopback4", 0, AF_INET, "127.0.0.0", "255.0.0.0", 0, 2},
    {"Loopback6", 0, AF_INET6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, 3},
    {"Datagrams", IPPROTO_UDP, 0, nullptr, nullptr, nfapi::NF_FILTER, 4},
    {"Connections", IPPROTO_TCP, 0, nullptr, nullptr, nfapi::NF_INDICATE_CONNECT_REQUESTS, 5},
};

bool SendSelection(const std::vector<uint8_t>& change) {
  return nfapi::updateSelection(change.data(), static_cast<uint32_t>(change.size())) ==
         nfapi::SUCCESS;
}

nfapi::FilterRule RecordOf(const Rule& rule) {
  nfapi::FilterRule record{};
  record.protocol = rule.protocol;
  record.direction = kOutgoing;
  if (rule.family == AF_INET) record.ipFamily = nfapi::kWireFamilyIpv4;
  if (rule.family == AF_INET6) record.ipFamily = nfapi::kWireFamilyIpv6;
  if (rule.address != nullptr) {
    uv_inet_pton(rule.family, rule.address, record.remoteIpAddress);
    uv_inet_pton(rule.family, rule.mask, record.remoteIpAddressMask);
  }
  record.filteringFlag = rule.flags;
  return record;
}

}  // namespace

std::unique_ptr<Packet> Packet::Create(std::shared_ptr<filter::Store> store,
                                       std::shared_ptr<Request> requests,
                                       std::shared_ptr<Pipe> pipe, const std::string& driver_name,
                                       int& error, std::string& message) {
  std::unique_ptr<Packet> packet(new Packet());
  LOG(USER) << "Packet Init";
  const nfapi::NF_STATUS status =
      nfapi::startSession(driver_name.c_str(), const_cast<nfapi::EventHandlers*>(&kHandlers));
  if (status != nfapi::SUCCESS) {
    util::FormatString(message, "Unable to initialise %s driver: %s", driver_name.c_str(),
                       nfapi::StatusName(status));
    error = 1;
    return nullptr;
  }
  state.store = std::move(store);
  state.requests = std::move(requests);
  state.pipe = std::move(pipe);
  state.listen4 = state.pipe->ListenAddress4();
  state.listen6 = state.pipe->ListenAddress6();
  error = 0;
  return packet;
}

Packet::~Packet() {
  if (state.store) state.store->Watch(nullptr);
  // Handlers still queued read the state: the session (and with it the workers) ends first.
  nfapi::stopSession();
  state = State{};
  GlobalProcesses->Clear();
}

int Packet::Start(std::string& message) {
  for (const Rule& rule : kRules) {
    const nfapi::FilterRule record = RecordOf(rule);
    const nfapi::NF_STATUS status = nfapi::addFilterRule(&record, false);
    if (status != nfapi::SUCCESS) {
      util::FormatString(message, "Unable to run %s: %s", rule.name, nfapi::StatusName(status));
      return rule.failure;
    }
  }
  // From here on the driver presents only what the filters could select.
  state.store->Watch(std::make_shared<SelectionFeed>(SendSelection));
  return 0;
}

int32_t Packet::Stop() {
  // Nothing is decided any more: the driver need present nothing.
  state.store->Watch(nullptr);
  (void)SendSelection(SelectionFeed::Cleared());
  return nfapi::clearFilterRules();
}

}  // namespace proxy
