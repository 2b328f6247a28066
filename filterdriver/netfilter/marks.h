// The packet marks that carry decisions from the queue to the nftables rules. A verdict's mark
// replaces the whole packet mark: the low byte holds the decision, which a rule right after the
// queue copies into the connection's mark, so that the connections decided can be found again.
// Datagrams are decided one by one and leave no mark on their flow.
#ifndef FILTERDRIVER_NETFILTER_MARKS_H_
#define FILTERDRIVER_NETFILTER_MARKS_H_

#include <cstdint>

namespace filterdriver::netfilter {

inline constexpr uint32_t kDecisionMask = 0xff;
inline constexpr uint32_t kNoDecision = 0;      // a datagram's verdict: nothing to remember
inline constexpr uint32_t kDecisionPass = 1;    // the flow goes ahead unchanged
inline constexpr uint32_t kDecisionRefuse = 2;  // a TCP reset refuses the connection
// 3 and up: re-aim the connection at one NAT target each (see Ruleset::RedirectDecision).
inline constexpr uint32_t kFirstRedirectDecision = 3;
inline constexpr uint32_t kLastRedirectDecision = 254;

// Set with a decision on the connection's mark, so that the connections decided by any run of
// the backend can be told and forgotten (with their NAT mappings) at start and stop.
inline constexpr uint32_t kTrackedMark = 0x100;

// Packets of the backend's own sockets (injections) carry this bit and are never queued.
inline constexpr uint32_t kExemptMark = 0x10000000;

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_MARKS_H_
