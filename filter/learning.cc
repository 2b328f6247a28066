#include "filter/learning.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <memory>
#include <string>

#include "filter/container.h"
#include "query/cidr.h"
#include "util/logging.h"

namespace filter {
namespace {

// The range of `address` alone. Its family comes from the address, not from its text: the text
// of an IPv4-mapped IPv6 address holds a '.', which a parser would take for IPv4 and refuse.
std::unique_ptr<Cidr> OneAddressRange(const util::Address& address, const std::string& text) {
  const uint32_t prefix = address.Family() == AF_INET ? 32 : 128;
  CidrError error = CidrError::NONE;
  std::string message;
  return Cidr::Create(address.Family(), text, prefix, error, message);
}

// The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands for. The kernel carries a
// connection to either form as IPv4, so the filter must hold that address too.
std::unique_ptr<util::Address> EmbeddedIpv4(const util::Address& address) {
  if (address.Family() != AF_INET6) return nullptr;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.Sockaddr());
  if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return nullptr;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = in6->sin6_port;
  std::memcpy(&in.sin_addr, &in6->sin6_addr.s6_addr[12], 4);
  return util::Address::FromSockaddr(reinterpret_cast<const sockaddr*>(&in));
}

}  // namespace

void OnDnsRecord(Store& store, std::string_view question, std::string_view record_name,
                 uint16_t /*type*/, uint16_t /*record_class*/, uint32_t /*ttl*/,
                 const util::Address& address) {
  // Only a wrapper without names and ports can match here; one that does already decides every
  // connection to the address, so a learned wrapper behind it would never be reached.
  if (store.MatchProcess("", address, nullptr, nullptr, nullptr)) return;

  std::shared_ptr<const util::Address> target;
  const DnsWrapper domain = store.MatchDomain(
      question, nullptr, nullptr,
      [&target](std::shared_ptr<Redirect<Dns>> redirect) { target = redirect->GetTarget(); });
  if (!domain) return;

  const Filter::Action action = domain->GetFilter()->GetAction();
  const std::string text = address.ToString();
  LOG(INFO) << "Add DNS: " << question << " : " << record_name << " : " << action << " : " << text;
  std::unique_ptr<Cidr> range = OneAddressRange(address, text);
  if (!range) {
    LOG(ERROR) << "Failed to add DNS: " << question << " : " << record_name << " : " << text;
    return;
  }

  auto learned = std::make_shared<Process>(action);
  learned->AddCidr(std::move(range));
  if (const std::unique_ptr<util::Address> ipv4 = EmbeddedIpv4(address)) {
    if (std::unique_ptr<Cidr> range4 = OneAddressRange(*ipv4, ipv4->ToString())) {
      learned->AddCidr(std::move(range4));
    }
  }
  // Appended last, so every filter already present keeps precedence over the learned one.
  store.AddProcess(Wrap<Process>(std::move(learned), AimAt<Process>(std::move(target))));
}

}  // namespace filter
