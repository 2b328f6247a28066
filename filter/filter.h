#ifndef FILTER_FILTER_H_
#define FILTER_FILTER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "query/cidr.h"

namespace filter {

// A condition on traffic and what to do with the traffic that meets it. Filters are built by a
// preset and never change once a wrapper of them is in the store.
class Filter {
 public:
  enum Action : int { IGNORE = 0, BLOCK = 1, REDIRECT = 2 };

  explicit Filter(Action action) : action_(action) {}
  virtual ~Filter() = default;

  Action GetAction() const { return action_; }

 private:
  const Action action_;
};

// A domain filter: name look-ups whose name ends with one of the domains.
class Dns : public Filter {
 public:
  using Filter::Filter;

  // Appends a domain, stored in lower case.
  void AddDomain(std::string_view domain);

  const std::vector<std::unique_ptr<std::string>>& Domains() const { return domains_; }

 private:
  std::vector<std::unique_ptr<std::string>> domains_;
};

// A connection filter on process name, destination port and destination range. An empty list
// places no condition.
class Process : public Filter {
 public:
  using Filter::Filter;

  // Appends a range parsed from `text`. On failure nothing is appended, the error is returned
  // and `message` says why.
  CidrError AddCidr(const std::string& text, std::string& message);
  void AddCidr(std::unique_ptr<Cidr> cidr);
  // Appends a host-order port, stored in network byte order.
  void AddPort(uint16_t port);
  // Appends a process image file name, stored in lower case.
  void AddName(std::string_view name);

  const std::vector<std::unique_ptr<Cidr>>& Cidrs() const { return cidrs_; }
  const std::vector<std::unique_ptr<uint16_t>>& Ports() const { return ports_; }
  const std::vector<std::unique_ptr<std::string>>& Names() const { return names_; }

 private:
  std::vector<std::unique_ptr<Cidr>> cidrs_;
  std::vector<std::unique_ptr<uint16_t>> ports_;
  std::vector<std::unique_ptr<std::string>> names_;
};

// Lower-cases every byte with the C library's conversion; other bytes stay as they are.
std::string ToLower(std::string_view text);

}  // namespace filter

#endif  // FILTER_FILTER_H_
