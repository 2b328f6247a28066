#include "platform/library.h"

#include <atomic>
#include <strings.h>

#include <cstring>
#include <iterator>

namespace platform {

struct Symbol {
  const char* name;
  void* address;
};

struct Module {
  const char* name;
  const Symbol* symbols;
  size_t symbol_count;
  std::atomic<int> loads;
  std::atomic<int> unloads;
};

namespace {

std::atomic<int> dns_flushes{0};

// The resolver on this system keeps no cache of its own that the program could reach; the flush
// is counted so that callers can be observed going through load, look-up and unload.
int DnsFlushResolverCache() {
  dns_flushes.fetch_add(1);
  return 1;
}

const Symbol kDnsApiSymbols[] = {
    {"DnsFlushResolverCache", reinterpret_cast<void*>(&DnsFlushResolverCache)},
};

Module dnsapi{"dnsapi.dll", kDnsApiSymbols, std::size(kDnsApiSymbols), {0}, {0}};

Module* const kModules[] = {&dnsapi};

}  // namespace

Module* LoadLibrary(const char* name) {
  for (Module* module : kModules) {
    if (strcasecmp(module->name, name) == 0) {
      module->loads.fetch_add(1);
      return module;
    }
  }
  return nullptr;
}

void* FindSymbol(Module* module, const char* symbol) {
  for (size_t i = 0; i < module->symbol_count; ++i) {
    if (std::strcmp(module->symbols[i].name, symbol) == 0) return module->symbols[i].address;
  }
  return nullptr;
}

void UnloadLibrary(Module* module) { module->unloads.fetch_add(1); }

DnsApiCounters DnsApiCountersNow() {
  return {dnsapi.loads.load(), dnsapi.unloads.load(), dns_flushes.load()};
}

}  // namespace platform
