// The state of the one session of the process, shared by the files of the driver interface.
#ifndef DRIVER_SESSION_H_
#define DRIVER_SESSION_H_

#include <cstdint>
#include <memory>

#include "driver/endpoints.h"
#include "driver/event_queue.h"
#include "driver/jobs.h"
#include "driver/nfapi.h"
#include "platform/device.h"
#include "platform/sync.h"

namespace nfapi {

// The threads that read and dispatch (leader and followers), the I/O thread among them; one of
// them runs handlers at a time.
inline constexpr int kSessionThreads = 2;
inline constexpr int kInjectionWorkers = 1;

struct Session {
  // Start and stop, one at a time; taken before `lock`, by nothing else.
  platform::CriticalSection lifecycle{4000};
  // The session lock: open and close, both tables and every endpoint's queues. May be held
  // while `write_lock`, a queue's lock or the device-name lock is taken, never the reverse.
  platform::CriticalSection lock{4000};
  // The out-buffer and its 8-byte write.
  platform::CriticalSection write_lock{4000};

  // Guarded by `lock`; written only by start and stop.
  bool initialised = false;
  platform::DeviceHandle* device = nullptr;
  uint8_t* in_buffer = nullptr;
  uint64_t in_size = 0;
  uint8_t* out_buffer = nullptr;
  uint64_t out_size = 0;
  char driver_name[260] = {};
  EventHandlers* handlers = nullptr;
  std::unique_ptr<EndpointTable<TcpEndpoint>> tcp;
  std::unique_ptr<EndpointTable<UdpEndpoint>> udp;
  uint32_t last_idle_check = 0;
  // The descriptor the driver last offered work for while a read waited (-1: none); the reading
  // thread's, one at a time.
  int served = -1;

  // Set by stopSession; ends the I/O thread and aborts a write in progress.
  platform::Event stop{platform::Event::Reset::kManual, false};
  // The write's completion, used under `write_lock`.
  platform::Event write_done{platform::Event::Reset::kManual, false};
  std::unique_ptr<platform::Thread> io_thread;
  // Set by the I/O thread once it runs.
  platform::Event io_running{platform::Event::Reset::kManual, false};

  EventQueue<NFEvent> dispatch;
  EventQueue<NFEventOut> injection;
};

// The process's session, made on first use and never destroyed.
Session& TheSession();

}  // namespace nfapi

#endif  // DRIVER_SESSION_H_
