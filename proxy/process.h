// The process names of the UDP sockets the driver reported, for deciding datagrams, which carry
// no process id of their own.
#ifndef PROXY_PROCESS_H_
#define PROXY_PROCESS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "driver/protocol.h"

namespace proxy {

// The process name of every UDP socket the driver reported, by endpoint id, from the socket's
// creation to its close: datagrams carry no process id, so their decision uses the name recorded
// here. Each operation holds the mutex for one map operation.
class Process {
 public:
  // Records `name` for `id` unless the id has one already.
  void Add(nfapi::ENDPOINT_ID id, std::string name);
  // The name of `id`, or the empty text when its creation was not seen.
  std::string Get(nfapi::ENDPOINT_ID id) const;
  void Remove(nfapi::ENDPOINT_ID id);
  void Clear();
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::map<nfapi::ENDPOINT_ID, std::string> names_;
};

// The one table of the process, created before main runs.
extern const std::shared_ptr<Process> GlobalProcesses;

}  // namespace proxy

#endif  // PROXY_PROCESS_H_
