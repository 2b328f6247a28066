#include "filter/learning.h"

#include <sys/socket.h>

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
  // Appended last, so every filter already present keeps precedence over the learned one.
  store.AddProcess(Wrap<Process>(std::move(learned), AimAt<Process>(std::move(target))));
}

}  // namespace filter
