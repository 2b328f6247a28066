// What removes the backend's rules, read off the namespace's ruleset, so that everything goes in
// one nftables transaction.
#ifndef FILTERDRIVER_NETFILTER_RULESET_REMOVAL_H_
#define FILTERDRIVER_NETFILTER_RULESET_REMOVAL_H_

#include <optional>
#include <string>

namespace filterdriver::netfilter {

// The nft commands that remove table `table` (family inet) and, from the xtables mangle tables
// (ip, ip6), chain `chain` with every jump to it; a mangle table that then holds nothing but
// empty base chains that accept goes too. `listing` is the output of `nft -j list ruleset`.
// Empty when nothing of ours is there; nothing when the listing is not such JSON.
[[nodiscard]] std::optional<std::string> RemovalBatch(const std::string& listing,
                                                      const std::string& table,
                                                      const std::string& chain);

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_RULESET_REMOVAL_H_
