#include "proxy/process_name.h"

#include <cstdlib>
#include <cwchar>

#include "driver/nfapi.h"
#include "util/logging.h"

namespace proxy {
namespace {

// MAX_PATH: what the driver fills at most.
constexpr uint32_t kImagePathCapacity = 260;

}  // namespace

std::string ProcessNameOf(uint32_t process_id) {
  wchar_t path[kImagePathCapacity] = {};
  if (!nfapi::processImagePath(process_id, path, kImagePathCapacity)) return {};
  path[kImagePathCapacity - 1] = L'\0';

  // Split before converting: in a multibyte encoding a backslash byte can be part of another
  // character, in wide text it cannot.
  const wchar_t* slash = std::wcsrchr(path, L'\\');
  const wchar_t* name = slash == nullptr ? path : slash + 1;
  // A name the locale cannot express would end the process in the conversion; an application
  // must not be able to do that, so such a process is treated as unnamed.
  if (std::wcstombs(nullptr, name, 0) == static_cast<size_t>(-1)) return {};
  return util::UstringToVstring(std::wstring(name));
}

}  // namespace proxy
