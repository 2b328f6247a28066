// The image file name of a process, in the form process filters compare.
#ifndef PROXY_PROCESS_NAME_H_
#define PROXY_PROCESS_NAME_H_

#include <cstdint>
#include <string>

namespace proxy {

// The file name of the process's image ("chrome.exe" for "C:\Apps\chrome.exe"), as process
// filters compare it, letter case unchanged; the empty text when the driver cannot tell, which
// only name-less filters match.
std::string ProcessNameOf(uint32_t process_id);

}  // namespace proxy

#endif  // PROXY_PROCESS_NAME_H_
