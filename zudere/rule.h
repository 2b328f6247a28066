#ifndef ZUDERE_RULE_H_
#define ZUDERE_RULE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filter/filter.h"

namespace zudere {

// A preset: which traffic goes through the tunnel, as domain and process filters in the order
// they take precedence, and optionally the preset's own locations.
class Rule {
 public:
  Rule(int32_t id, std::string name, std::vector<int32_t> locations);
  virtual ~Rule() = default;

  // Append a filter and hand it back so that the caller can fill it.
  std::shared_ptr<filter::Dns> AddDns(std::shared_ptr<filter::Dns> dns);
  std::shared_ptr<filter::Process> AddProcess(std::shared_ptr<filter::Process> process);

  // The preset's next own location, cycling through its list; 0 when it has none.
  int32_t NextLocation();

  int32_t GetId() const { return id_; }
  const std::string& GetName() const { return name_; }
  const std::vector<std::shared_ptr<filter::Dns>>& GetDns() const { return dns_; }
  const std::vector<std::shared_ptr<filter::Process>>& GetProcesses() const { return processes_; }

 private:
  const int32_t id_;
  const std::string name_;
  const std::vector<int32_t> locations_;
  size_t cursor_ = 0;
  std::vector<std::shared_ptr<filter::Dns>> dns_;
  std::vector<std::shared_ptr<filter::Process>> processes_;
};

using RuleCatalogue = std::map<int32_t, std::shared_ptr<Rule>>;

// Every built-in preset, keyed by id.
RuleCatalogue BuildRuleCatalogue();

}  // namespace zudere

#endif  // ZUDERE_RULE_H_
