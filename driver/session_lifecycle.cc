// Starting and stopping the session: opening the device and its buffers, the I/O thread, and
// releasing all of it again.
#include <cstring>

#include "driver/auto_lock.h"
#include "driver/buffer_pool.h"
#include "driver/control.h"
#include "driver/io_thread.h"
#include "driver/nfapi.h"
#include "driver/registration.h"
#include "driver/session.h"

namespace nfapi {
namespace {

// Any empty slot would be called one day.
bool HandlersComplete(const EventHandlers* h) {
  return h && h->onWorkerStart && h->onWorkerStop && h->onTcpConnectRequest &&
         h->onTcpEstablished && h->onTcpClosed && h->onTcpReceiveData && h->onTcpSendData &&
         h->onTcpReceiveDrained && h->onTcpSendDrained && h->onUdpOpened &&
         h->onUdpConnectRequest && h->onUdpClosed && h->onUdpReceiveData && h->onUdpSendData &&
         h->onUdpReceiveDrained && h->onUdpSendDrained;
}

// Device and buffers, under both the session and the write lock: writers look at them under the
// write lock alone.
void SetDevice(Session& session, platform::DeviceHandle* device, const SharedBuffers& buffers) {
  AutoLock guard(session.write_lock);
  session.device = device;
  session.in_buffer = reinterpret_cast<uint8_t*>(buffers.in_buffer);
  session.in_size = buffers.in_size;
  session.out_buffer = reinterpret_cast<uint8_t*>(buffers.out_buffer);
  session.out_size = buffers.out_size;
}

// Everything the session holds goes, in the order that keeps each step safe: the threads have
// ended before this runs.
void ReleaseLocked(Session& session) {
  if (session.device) platform::CloseDevice(session.device);
  SetDevice(session, nullptr, SharedBuffers{});
  session.tcp.reset();
  session.udp.reset();
  session.dispatch.Clear();
  session.injection.Clear();
  Pool().Clear();
  session.handlers = nullptr;
  session.served = -1;
  session.initialised = false;
  session.stop.ResetEvent();
}

NF_STATUS OpenLocked(Session& session, const char* driverName, EventHandlers* handlers) {
  (void)applyNetworkSettings();
  platform::DeviceHandle* device = openDriverDevice(driverName);
  if (!device) return FAIL;
  std::strncpy(session.driver_name, driverName, sizeof(session.driver_name) - 1);
  session.driver_name[sizeof(session.driver_name) - 1] = '\0';

  SharedBuffers buffers{};
  if (!QuerySharedBuffers(device, &buffers)) {
    platform::CloseDevice(device);
    return FAIL;
  }
  session.tcp = EndpointTable<TcpEndpoint>::Create();
  session.udp = EndpointTable<UdpEndpoint>::Create();
  if (!session.tcp || !session.udp) {
    session.tcp.reset();
    session.udp.reset();
    platform::CloseDevice(device);
    return FAIL;
  }
  SetDevice(session, device, buffers);
  session.handlers = handlers;
  session.last_idle_check = platform::TickCount();
  session.initialised = true;
  return SUCCESS;
}

}  // namespace

NF_STATUS startSession(const char* driverName, EventHandlers* handlers) {
  Session& session = TheSession();
  AutoLock lifecycle(session.lifecycle);
  {
    AutoLock guard(session.lock);
    if (session.initialised) return SUCCESS;
    if (!driverName || !HandlersComplete(handlers)) return FAIL;
    if (NF_STATUS status = OpenLocked(session, driverName, handlers); status != SUCCESS) {
      return status;
    }
  }
  session.io_running.ResetEvent();
  session.io_thread.reset(
      platform::Thread::Start([&session] { RunIoThread(session); }));
  if (!session.io_thread) {
    AutoLock guard(session.lock);
    ReleaseLocked(session);
    return FAIL;
  }
  session.io_running.Wait(platform::kInfinite);
  return SUCCESS;
}

void stopSession() {
  Session& session = TheSession();
  AutoLock lifecycle(session.lifecycle);
  // An open session is one with an I/O thread. The stop is set and awaited without the session
  // lock: a write in progress holds it until the stop ends the write, and the workers need it to
  // finish their jobs.
  if (!session.io_thread) return;
  session.stop.Set();
  session.io_thread->Wait(platform::kInfinite);
  session.io_thread.reset();
  AutoLock guard(session.lock);
  ReleaseLocked(session);
}

}  // namespace nfapi
