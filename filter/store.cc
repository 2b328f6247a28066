#include "filter/store.h"

namespace filter {

const std::shared_ptr<Store> GlobalStore = std::make_shared<Store>();

void Store::AddDns(DnsWrapper wrapper) {
  std::lock_guard<std::mutex> lock(mutex_);
  dns_.push_back(std::move(wrapper));
}

void Store::AddProcess(ProcessWrapper wrapper) {
  std::lock_guard<std::mutex> lock(mutex_);
  processes_.push_back(std::move(wrapper));
}

void Store::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  dns_.clear();
  processes_.clear();
}

std::vector<DnsWrapper> Store::DnsWrappers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dns_;
}

std::vector<ProcessWrapper> Store::ProcessWrappers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return processes_;
}

}  // namespace filter
