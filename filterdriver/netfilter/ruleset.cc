#include "filterdriver/netfilter/ruleset.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <optional>
#include <string>

#include "filterdriver/netfilter/bpf/pinned_program.h"
#include "filterdriver/netfilter/command.h"
#include "filterdriver/netfilter/log.h"
#include "filterdriver/netfilter/marks.h"
#include "filterdriver/netfilter/ruleset_removal.h"

namespace filterdriver::netfilter {
namespace {

constexpr char kTable[] = "zudere";
constexpr char kChain[] = "ZUDERE";

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// The decision a packet's mark carries, as the rules match it.
std::string DecisionOfMark() {
  return "meta mark and " + Hex(kDecisionMask);
}

// "add" then "delete" makes the replacement work whether or not a stale table exists, in one
// transaction. The hooks run in this order on output: conntrack (-200), the queue in the
// xtables mangle chain (-150), the copy of the decision to the connection mark (-149), NAT
// (-100), the reset of refused connections (0).
std::string TableText() {
  const std::string t = kTable;
  const std::string decision = DecisionOfMark();
  const std::string refused = decision + " == " + std::to_string(kDecisionRefuse);
  std::string text = "add table inet " + t + "\ndelete table inet " + t + "\n";
  text += "table inet " + t + " {\n";
  text += "  chain decided {\n";
  text += "    type filter hook output priority mangle + 1; policy accept;\n";
  text += "    " + decision + " != " + std::to_string(kNoDecision) + " ct mark set " + decision +
          " or " + Hex(kTrackedMark) + "\n";
  text += "  }\n";
  text += "  chain verdicts {\n";
  text += "    type filter hook output priority filter; policy accept;\n";
  text += "    " + refused + " meta l4proto tcp reject with tcp reset\n";
  text += "    " + refused + " drop\n";
  text += "  }\n";
  text += "  chain nat_out {\n";
  text += "    type nat hook output priority -100; policy accept;\n";
  text += "  }\n";
  text += "}\n";
  return text;
}

// The queue rules. Every new connection's SYN is queued, even on a tracked connection that
// carries a decision of an earlier one with the same two ends; every datagram is queued, so that
// no decision outlives the filters it came from; our own packets never are. Bypass fails open:
// with no program bound to the queue, traffic passes; in lockdown it is dropped instead.
std::string NativeQueueChain(uint16_t queue, bool lockdown) {
  const std::string q = " queue num " + std::to_string(queue) + (lockdown ? "" : " bypass") + "\n";
  return "add chain inet " + std::string(kTable) +
         " queue_out { type filter hook output priority mangle; policy accept; }\n"
         "add rule inet " +
         kTable + " queue_out meta mark and " + Hex(kExemptMark) +
         " != 0 return\n"
         "add rule inet " +
         kTable + " queue_out tcp flags & (fin | syn | rst | ack) == syn" + " ct state new" + q +
         "add rule inet " + kTable + " queue_out meta l4proto udp" + q;
}

// Where the kernel has no native queue statement, or a classifier decides what is queued, the
// same rules go through the xtables layer, in a chain of their own jumped to first from the
// mangle output chain.
std::string QueueRules(uint16_t queue, bool lockdown, const std::string& classifier_path) {
  std::string c = kChain;
  std::string q = (classifier_path.empty() ? "" : " -m bpf --object-pinned " + classifier_path) +
                  " -j NFQUEUE --queue-num " + std::to_string(queue) +
                  (lockdown ? std::string("\n") : std::string(" --queue-bypass\n"));
  const std::string exempt = Hex(kExemptMark) + "/" + Hex(kExemptMark);
  return "*mangle\n:" + c + " - [0:0]\n" + "-A " + c + " -m mark --mark " + exempt +
         " -j RETURN\n" + "-A " + c + " -p tcp --syn -m conntrack --ctstate NEW" + q + "-A " + c +
         " -p udp" + q + "-I OUTPUT 1 -j " + c + "\nCOMMIT\n";
}

std::string TargetText(const sockaddr* target) {
  char text[INET6_ADDRSTRLEN] = {};
  if (target->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(target);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string("ip to ") + text + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(target);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return std::string("ip6 to [") + text + "]:" + std::to_string(ntohs(in6->sin6_port));
}

}  // namespace

bool Ruleset::Install(std::string* error) {
  NetworkNamespace::Enter enter(ns_);
  Remove();
  classifying_ = false;
  // The classifier runs only from an xtables rule.
  if (classifier_ < 0 &&
      RunCommand({"nft", "-f", "-"}, TableText() + NativeQueueChain(queue_number_, lockdown_))
              .exit_code == 0) {
    return true;
  }
  CommandResult r = RunCommand({"nft", "-f", "-"}, TableText());
  if (r.exit_code != 0) {
    *error = "nft: " + r.output;
    return false;
  }
  if (classifier_ >= 0) {
    std::string pin_error;
    bool installed = false;
    const bool pinned = WithPinnedProgram(
        classifier_,
        [&](const std::string& path) {
          NetworkNamespace::Enter there(ns_);
          installed = InstallQueueRules(path, error);
        },
        &pin_error);
    if (pinned) {
      classifying_ = installed;
      return installed;
    }
    NETFILTER_WARN("every new flow is presented: " + pin_error);
  }
  return InstallQueueRules("", error);
}

bool Ruleset::InstallQueueRules(const std::string& classifier_path, std::string* error) {
  for (const char* tool : {"iptables-nft-restore", "ip6tables-nft-restore"}) {
    const CommandResult r =
        RunCommand({tool, "--noflush"}, QueueRules(queue_number_, lockdown_, classifier_path));
    if (r.exit_code != 0) {
      *error = std::string(tool) + ": " + r.output;
      Remove();
      return false;
    }
  }
  return true;
}

void Ruleset::Remove() {
  NetworkNamespace::Enter enter(ns_);
  const CommandResult listing = RunCommand({"nft", "-j", "list", "ruleset"});
  const std::optional<std::string> batch =
      listing.exit_code == 0 ? RemovalBatch(listing.output, kTable, kChain) : std::nullopt;
  if (!batch) {
    NETFILTER_WARN("the ruleset could not be read; the rules are left" +
                   (listing.exit_code != 0 ? ": " + listing.output : std::string()));
  } else if (!batch->empty()) {
    const CommandResult r = RunCommand({"nft", "-f", "-"}, *batch);
    if (r.exit_code != 0) NETFILTER_WARN("the rules could not be removed: " + r.output);
  }
  std::lock_guard lock(mutex_);
  redirects_.clear();
}

uint32_t Ruleset::RedirectDecision(const sockaddr* target) {
  if (target->sa_family != AF_INET && target->sa_family != AF_INET6) return 0;
  std::string to = TargetText(target);
  std::lock_guard lock(mutex_);
  if (auto it = redirects_.find(to); it != redirects_.end()) return it->second;
  uint32_t decision = kFirstRedirectDecision + static_cast<uint32_t>(redirects_.size());
  if (decision > kLastRedirectDecision) return 0;
  std::string family = target->sa_family == AF_INET ? "ipv4" : "ipv6";
  std::string rule = "add rule inet " + std::string(kTable) + " nat_out " + DecisionOfMark() +
                     " == " + std::to_string(decision) + " meta nfproto " + family +
                     " meta l4proto tcp dnat " + to + "\n";
  NetworkNamespace::Enter enter(ns_);
  if (RunCommand({"nft", "-f", "-"}, rule).exit_code != 0) return 0;
  redirects_.emplace(to, decision);
  return decision;
}

}  // namespace filterdriver::netfilter
