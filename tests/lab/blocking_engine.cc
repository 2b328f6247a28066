// The engine as zudere-test runs it, with a selection that blocks, which no preset of the
// catalogue does: look-ups of tracker.lab get no answer, and connections and datagrams to its
// addresses are refused. Runs until a line or the end of standard input.

#include <iostream>
#include <memory>
#include <string>

#include "filter/container.h"
#include "filter/store.h"
#include "filterdriver/image.h"
#include "filterdriver/netfilter/netfilter_backend.h"
#include "util/logging.h"
#include "zudere/engine.h"

namespace {

constexpr char kBlockedDomain[] = "tracker.lab";
constexpr const char* kBlockedRanges[] = {"198.51.100.40/32", "2001:db8:1::40/128"};

template <typename T>
std::shared_ptr<filter::Container<T>> Blocking(std::shared_ptr<T> filter) {
  return filter::Wrap<T>(std::move(filter), filter::AimAt<T>(nullptr));
}

void InstallBlocks() {
  const auto dns = std::make_shared<filter::Dns>(filter::Filter::BLOCK);
  dns->AddDomain(kBlockedDomain);
  filter::GlobalStore->AddDns(Blocking(dns));

  const auto process = std::make_shared<filter::Process>(filter::Filter::BLOCK);
  for (const char* range : kBlockedRanges) {
    std::string message;
    CHECK_EQ(process->AddCidr(range, message), CidrError::NONE) << message;
  }
  filter::GlobalStore->AddProcess(Blocking(process));
}

}  // namespace

int main() {
  filterdriver::RegisterImage(
      "zudere", [] { return std::make_unique<filterdriver::netfilter::NetfilterBackend>(); });
  std::string error;
  int result = 0;
  std::unique_ptr<zudere::Engine> engine = zudere::Engine::Create(result, error);
  if (result != 0) LOG_FATAL_CODE(1) << error;
  if (engine->Start(error) != 0) LOG_FATAL_CODE(1) << error;
  InstallBlocks();

  LOG(USER) << "Press enter key to stop...";
  std::cin.get();
  LOG(USER) << "Stopping...";
  engine->Stop();
  engine.reset();
  return 0;
}
