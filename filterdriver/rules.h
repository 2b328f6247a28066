// The driver's filtering rules, kept in the order the system placed them; the first rule that
// matches a flow decides what the driver does with it.
#ifndef FILTERDRIVER_RULES_H_
#define FILTERDRIVER_RULES_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "driver/protocol.h"

namespace filterdriver {

class RuleTable {
 public:
  // Bounds what a misbehaving system can make the driver hold.
  static constexpr size_t kMaxRules = 1024;

  // False when the table is full.
  [[nodiscard]] bool Add(const nfapi::FilterRule& rule, bool at_head);
  void Clear() { rules_.clear(); }
  size_t size() const { return rules_.size(); }

  // The filtering flags of the first rule that matches `protocol` (6 or 17) towards `remote`; 0
  // (pass unseen) when none does. The direction selector is not consulted: every flow the
  // driver sees is one that the local side opened, and a socket's datagrams both ways belong to it.
  uint32_t Match(int protocol, const sockaddr* remote) const;

 private:
  std::deque<nfapi::FilterRule> rules_;
};

}  // namespace filterdriver

#endif  // FILTERDRIVER_RULES_H_
