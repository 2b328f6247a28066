#include "proxy/request.h"

#include <utility>

namespace proxy {

const std::shared_ptr<Request> GlobalRequests = std::make_shared<Request>();

void Request::Add(uint16_t port, std::shared_ptr<const util::Address> server,
                  std::shared_ptr<const util::Address> destination) {
  auto entry =
      std::make_unique<RequestEntry>(RequestEntry{std::move(server), std::move(destination)});
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[port] = std::move(entry);
}

std::unique_ptr<RequestEntry> Request::Take(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = entries_.find(port);
  if (found == entries_.end()) return nullptr;
  std::unique_ptr<RequestEntry> entry = std::move(found->second);
  entries_.erase(found);
  return entry;
}

void Request::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

size_t Request::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace proxy
