// The nftables table and the queue rules of the network namespace the caller runs in.
#ifndef FILTERDRIVER_NETFILTER_RULESET_H_
#define FILTERDRIVER_NETFILTER_RULESET_H_

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "filterdriver/netfilter/network_namespace.h"

namespace filterdriver::netfilter {

class Ruleset {
 public:
  // Acts in `ns`, which outlives the ruleset, whichever thread calls. In `lockdown` the queue
  // rules drop what they would present while no program answers the queue, instead of letting
  // it pass. With a classifier (a kernel program's descriptor; -1: none) the queue rules queue
  // only the flows it picks, and every other passes at once.
  Ruleset(const NetworkNamespace& ns, uint16_t queue_number, bool lockdown, int classifier = -1)
      : ns_(ns), queue_number_(queue_number), lockdown_(lockdown), classifier_(classifier) {}
  Ruleset(const Ruleset&) = delete;
  Ruleset& operator=(const Ruleset&) = delete;

  // Installs the table and the queue rules, replacing any that a run which died left behind:
  // all in one nftables transaction, or, where the kernel has no native queue statement, with
  // the queue rules through the xtables layer. False with `error` filled when a tool refused;
  // what was installed is removed again.
  [[nodiscard]] bool Install(std::string* error);
  // Whether the installed queue rules run the classifier.
  bool classifying() const { return classifying_; }
  // Removes everything Install added, in one transaction; harmless when nothing is installed.
  void Remove();

  // The decision that re-aims a TCP connection at `target` (a local listener); its NAT rule is
  // added on first use. 0 when it cannot be had.
  [[nodiscard]] uint32_t RedirectDecision(const sockaddr* target);

 private:
  // The queue rules through the xtables layer; `classifier_path` names the pinned classifier,
  // or is empty.
  bool InstallQueueRules(const std::string& classifier_path, std::string* error);

  const NetworkNamespace& ns_;
  const uint16_t queue_number_;
  const bool lockdown_;
  const int classifier_;
  bool classifying_ = false;
  std::mutex mutex_;
  std::map<std::string, uint32_t> redirects_;  // guarded by mutex_: NAT target -> decision
};

}  // namespace filterdriver::netfilter

#endif  // FILTERDRIVER_NETFILTER_RULESET_H_
