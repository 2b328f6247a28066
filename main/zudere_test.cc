// Runs the split tunnel from the command line: applies a preset with a location, prints the
// location's ping times and stops when Enter is pressed.

#include <iostream>
#include <memory>
#include <string>

#include "filterdriver/image.h"
#include "filterdriver/netfilter/netfilter_backend.h"
#include "util/logging.h"
#include "util/number.h"
#include "zudere/engine.h"

namespace {

// Every outcome of this harness exits with 0; failures are told on standard error.
constexpr int kExitCode = 0;

void OnPing(uint64_t /*subscription*/, const sockaddr* /*address*/, int32_t rtt_ms,
            void* /*user*/) {
  LOG(USER) << "Ping: " << rtt_ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) LOG_FATAL_CODE(kExitCode) << "Usage: zudere-test.exe preset_id location_id";

  // The stand-in driver that the engine opens intercepts this network namespace's real traffic.
  filterdriver::RegisterImage(
      "zudere", [] { return std::make_unique<filterdriver::netfilter::NetfilterBackend>(); });

  std::string error;
  int result = 0;
  std::unique_ptr<zudere::Engine> engine = zudere::Engine::Create(result, error);
  if (result != 0) LOG_FATAL_CODE(kExitCode) << error;

  if (engine->Start(error) != 0) LOG_FATAL_CODE(kExitCode) << error;

  const int32_t location = util::ParseLong32(argv[2]);
  const int32_t preset = util::ParseLong32(argv[1]);
  int32_t effective = 0;
  if (engine->Apply(preset, location, effective, error) != 0) {
    LOG_FATAL_CODE(kExitCode) << error;
  }

  engine->Ping(effective, OnPing, nullptr);

  LOG(USER) << "Press enter key to stop...";
  std::cin.get();
  LOG(USER) << "Stopping...";

  engine->Stop();
  engine.reset();
  return 0;
}
