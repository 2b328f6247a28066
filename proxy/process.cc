/*
 * A mutex-guarded map from endpoint id to process name, shared through GlobalProcesses. Each call
 * takes the lock once, and Get returns a copy, so the caller keeps the name after a later Remove
 * or Clear.
 */
#include "proxy/process.h"

#include <utility>

namespace proxy {

const std::shared_ptr<Process> GlobalProcesses = std::make_shared<Process>();

void Process::Add(nfapi::ENDPOINT_ID id, std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing name untouched, so a second Add for one id keeps the first name.
  names_.emplace(id, std::move(name));
}

std::string Process::Get(nfapi::ENDPOINT_ID id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = names_.find(id);
  return found == names_.end() ? std::string() : found->second;
}

void Process::Remove(nfapi::ENDPOINT_ID id) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_.erase(id);
}

void Process::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  names_.clear();
}

size_t Process::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return names_.size();
}

}  // namespace proxy
