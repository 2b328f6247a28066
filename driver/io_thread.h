// The session's I/O thread: reads the driver's records in batches, files them with their
// endpoints and queues, and holds back while the queues are too long. It leads the session's
// threads (see leader_followers.h): whichever of them reads a record that makes a job runs the
// job, while another reads on.
#ifndef DRIVER_IO_THREAD_H_
#define DRIVER_IO_THREAD_H_

#include <cstddef>
#include <cstdint>

namespace nfapi {

struct Session;

inline constexpr size_t kDispatchBacklogLimit = 8000;
inline constexpr size_t kInjectionBacklogLimit = 64000;

// The thread's body, one of the session's threads. Sets the session's `io_running` once it runs;
// returns after the session's stop event or a failed read, with every other thread of the session
// stopped.
void RunIoThread(Session& session);

}  // namespace nfapi

#endif  // DRIVER_IO_THREAD_H_
