// Keeps the driver's selection in step with the filter store: every change of the store is sent
// to the driver as a change of the traffic the filters could select, so that the driver presents
// nothing else and every other flow passes without waiting for an answer. Being the store's
// watcher, it sends an added filter before the filter can decide anything (an address learned
// from a look-up reaches the driver before the answer reaches the application) and a clear after
// the filters removed no longer decide.
#ifndef PROXY_SELECTION_FEED_H_
#define PROXY_SELECTION_FEED_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "filter/store.h"

namespace proxy {

class SelectionFeed : public filter::StoreWatcher {
 public:
  // Hands one encoded change to the driver; false when the driver did not take it.
  using Send = std::function<bool(const std::vector<uint8_t>& change)>;

  explicit SelectionFeed(Send send) : send_(std::move(send)) {}

  void OnCleared() override;
  void OnDnsAdded(const filter::DnsWrapper& wrapper) override;
  void OnProcessAdded(const filter::ProcessWrapper& wrapper) override;

  // The change that removes every filter.
  static std::vector<uint8_t> Cleared();

 private:
  // Sends `change`; an added filter the driver did not take could leave its traffic unpresented,
  // so the driver is then asked to present everything.
  void SendAdded(const std::vector<uint8_t>& change);

  const Send send_;
  bool warned_ = false;  // the store's lock serialises the calls
};

}  // namespace proxy

#endif  // PROXY_SELECTION_FEED_H_
