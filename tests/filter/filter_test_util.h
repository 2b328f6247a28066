/*
 * Test helpers that turn plain table rows into filter wrappers aimed at a given server address.
 * MakeAddress parses address text, and each Make...Wrapper helper fills a fresh filter from a
 * row's fields and wraps it with AimAt of the target. Parse failures are reported with nonfatal
 * EXPECT checks, so a bad row fails the test but the helper still returns.
 */
#ifndef TESTS_FILTER_FILTER_TEST_UTIL_H_
#define TESTS_FILTER_FILTER_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filter/container.h"
#include "filter/store.h"
#include "util/address.h"

namespace filter_testing {

using filter::Filter;

// A process filter as a table row describes it.
struct ProcessRow {
  Filter::Action action;
  std::vector<std::string> names;
  std::vector<uint16_t> ports;
  std::vector<std::string> ranges;
};

// A domain filter as a table row describes it.
struct DnsRow {
  Filter::Action action;
  std::vector<std::string> domains;
};

inline std::shared_ptr<const util::Address> MakeAddress(const std::string& text, uint16_t port) {
  util::Address::AddressError error = util::Address::NONE;
  std::string message;
  const int family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  std::shared_ptr<const util::Address> address =
      util::Address::Create(family, text, port, error, message);
  // The check is nonfatal, so on failure a null pointer still reaches the caller.
  EXPECT_NE(address, nullptr) << text << ": " << message;
  return address;
}

inline filter::ProcessWrapper MakeProcessWrapper(const ProcessRow& shape,
                                                 std::shared_ptr<const util::Address> target) {
  auto process = std::make_shared<filter::Process>(shape.action);
  for (const auto& name : shape.names) process->AddName(name);
  for (uint16_t port : shape.ports) process->AddPort(port);
  for (const auto& range : shape.ranges) {
    std::string message;
    // A range that fails to parse is reported, and the remaining ranges are still added.
    EXPECT_EQ(process->AddCidr(range, message), CidrError::NONE) << range << ": " << message;
  }
  return filter::Wrap<filter::Process>(process, filter::AimAt<filter::Process>(std::move(target)));
}

inline filter::DnsWrapper MakeDnsWrapper(const DnsRow& shape,
                                         std::shared_ptr<const util::Address> target) {
  auto dns = std::make_shared<filter::Dns>(shape.action);
  for (const auto& domain : shape.domains) dns->AddDomain(domain);
  return filter::Wrap<filter::Dns>(dns, filter::AimAt<filter::Dns>(std::move(target)));
}

}  // namespace filter_testing

#endif  // TESTS_FILTER_FILTER_TEST_UTIL_H_
