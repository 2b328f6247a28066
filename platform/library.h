// Libraries loaded by name and their functions found by name, from a table of modules built into
// the program ("dnsapi.dll" with its resolver-cache flush, "ntdll" with the symbolic-link
// functions), so that callers handle a missing module or function as they must where the real one
// may be absent.
#ifndef PLATFORM_LIBRARY_H_
#define PLATFORM_LIBRARY_H_

namespace platform {

struct Module;

// Loads a library by name from the table of modules built into the program. Returns null when
// no module has that name. Every successful load is paired with one UnloadLibrary.
Module* LoadLibrary(const char* name);

// The address of an exported function, or null when the module does not export it.
void* FindSymbol(Module* module, const char* symbol);

void UnloadLibrary(Module* module);

// Tests take an export away (FindSymbol then reports it missing) and give it back.
void HideSymbolForTesting(const char* module, const char* symbol, bool hidden);

// What tests observe of the built-in "dnsapi.dll".
struct DnsApiCounters {
  int loads;
  int unloads;
  int flushes;  // calls of its resolver-cache flush
};
DnsApiCounters DnsApiCountersNow();

}  // namespace platform

#endif  // PLATFORM_LIBRARY_H_
