/*
 * Resolves library and function names against a fixed table of modules compiled into the program.
 * LoadLibrary matches a module name case-insensitively and counts the load. FindSymbol searches
 * that module's exports by exact, case-sensitive name. UnloadLibrary only counts the unload. The
 * counters and each symbol's hidden flag are atomics that any thread may touch, and
 * DnsApiCountersNow reads the dnsapi counts together with how often its flush ran.
 */
#include "platform/library.h"

#include <strings.h>
#include <atomic>

#include <cstring>
#include <iterator>

#include "platform/symbolic_link_exports.h"

namespace platform {

struct Symbol {
  const char* name;
  void* address;
  std::atomic<bool> hidden{false};  // a test took it away
};

// Loading frees and allocates nothing, so every load of the same name returns the same Module
// pointer.
struct Module {
  const char* name;
  Symbol* symbols;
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
  // Returns 1 on every call.
  return 1;
}

Symbol dnsapi_symbols[] = {
    {"DnsFlushResolverCache", reinterpret_cast<void*>(&DnsFlushResolverCache)},
};

// symbol_count is taken from the array, so adding an export needs no other change.
Module dnsapi{"dnsapi.dll", dnsapi_symbols, std::size(dnsapi_symbols), {0}, {0}};

Symbol ntdll_symbols[] = {
    {"NtOpenSymbolicLinkObject", reinterpret_cast<void*>(&internal::OpenSymbolicLinkObject)},
    {"NtQuerySymbolicLinkObject", reinterpret_cast<void*>(&internal::QuerySymbolicLinkObject)},
};

Module ntdll{"ntdll", ntdll_symbols, std::size(ntdll_symbols), {0}, {0}};

// FindModule returns the first case-insensitive match, in this order.
Module* const kModules[] = {&dnsapi, &ntdll};

Module* FindModule(const char* name) {
  for (Module* module : kModules) {
    if (strcasecmp(module->name, name) == 0) return module;
  }
  return nullptr;
}

}  // namespace

Module* LoadLibrary(const char* name) {
  Module* module = FindModule(name);
  if (module != nullptr) module->loads.fetch_add(1);
  return module;
}

void* FindSymbol(Module* module, const char* symbol) {
  for (size_t i = 0; i < module->symbol_count; ++i) {
    const Symbol& entry = module->symbols[i];
    // A hidden export reads the same as an absent one; the search stops at the first name match.
    if (std::strcmp(entry.name, symbol) == 0) return entry.hidden.load() ? nullptr : entry.address;
  }
  return nullptr;
}

void UnloadLibrary(Module* module) {
  module->unloads.fetch_add(1);
}

void HideSymbolForTesting(const char* module_name, const char* symbol, bool hidden) {
  Module* module = FindModule(module_name);
  if (module == nullptr) return;
  for (size_t i = 0; i < module->symbol_count; ++i) {
    // Every entry with that name is changed; an unknown module or symbol is ignored without error.
    if (std::strcmp(module->symbols[i].name, symbol) == 0) module->symbols[i].hidden.store(hidden);
  }
}

DnsApiCounters DnsApiCountersNow() {
  // Each counter is loaded separately, so the three do not form one snapshot while other threads
  // load or flush.
  return {dnsapi.loads.load(), dnsapi.unloads.load(), dns_flushes.load()};
}

}  // namespace platform
