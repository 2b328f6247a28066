// Data that the handlers give back to the driver: queued per endpoint with the session lock
// held, and written by the injection job without it.
#ifndef DRIVER_INJECTION_H_
#define DRIVER_INJECTION_H_

#include "driver/endpoints.h"
#include "driver/nfapi.h"

namespace nfapi {

// Queues TCP data in the direction of `code` (kTcpReceive or kTcpSend); length 0 queues an end
// of stream. FAIL when memory runs out (nothing is queued then).
NF_STATUS QueueTcpInjectionLocked(TcpEndpoint* endpoint, uint32_t code, const char* data,
                                  size_t length);
// Queues one datagram in the direction of `code` (kUdpReceive or kUdpSend). `remoteAddress`
// carries the platform's family. FAIL for another family or when memory runs out.
NF_STATUS QueueUdpInjectionLocked(UdpEndpoint* endpoint, uint32_t code,
                                  const unsigned char* remoteAddress, const char* data,
                                  size_t length, const UdpOptions* options);
// The payload size of such a datagram.
size_t UdpInjectionSize(size_t length, const UdpOptions* options);

}  // namespace nfapi

#endif  // DRIVER_INJECTION_H_
