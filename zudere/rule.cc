#include "zudere/rule.h"

namespace zudere {

Rule::Rule(int32_t id, std::string name, std::vector<int32_t> locations)
    : id_(id), name_(std::move(name)), locations_(std::move(locations)) {}

std::shared_ptr<filter::Dns> Rule::AddDns(std::shared_ptr<filter::Dns> dns) {
  dns_.push_back(dns);
  return dns;
}

std::shared_ptr<filter::Process> Rule::AddProcess(std::shared_ptr<filter::Process> process) {
  processes_.push_back(process);
  return process;
}

int32_t Rule::NextLocation() {
  if (locations_.empty()) return 0;
  // The cursor moves before it is read, so a two-entry list yields its second entry first.
  cursor_ = cursor_ < locations_.size() - 1 ? cursor_ + 1 : 0;
  return locations_[cursor_];
}

}  // namespace zudere
