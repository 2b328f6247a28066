// The symbolic-link functions of the built-in "ntdll" module. Only the module table names them;
// everyone else reaches them by name through LoadLibrary and FindSymbol.
#ifndef PLATFORM_SYMBOLIC_LINK_EXPORTS_H_
#define PLATFORM_SYMBOLIC_LINK_EXPORTS_H_

#include <cstdint>

#include "platform/volume.h"

namespace platform::internal {

int32_t OpenSymbolicLinkObject(SymbolicLink** link, uint32_t access, const wchar_t* name);
int32_t QuerySymbolicLinkObject(SymbolicLink* link, wchar_t* buffer, uint32_t buffer_bytes,
                                uint32_t* returned_bytes);

}  // namespace platform::internal

#endif  // PLATFORM_SYMBOLIC_LINK_EXPORTS_H_
