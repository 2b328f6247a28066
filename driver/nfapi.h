// The user-mode side of the network-filter driver: one session per process with the driver's
// device, the handlers that its events are dispatched to, and the operations that answer them.
#ifndef DRIVER_NFAPI_H_
#define DRIVER_NFAPI_H_

#include <cstdint>

#include "driver/protocol.h"

namespace nfapi {

enum NF_STATUS : int32_t {
  SUCCESS = 0,
  FAIL = -1,
  INVALID_ENDPOINT_ID = -2,
  NOT_INITIALIZED = -3,
  IO_ERROR = -4,
  REBOOT_REQUIRED = -5,
};

// The status's name; a value outside the set is named "SUCCESS".
inline const char* StatusName(int32_t status) {
  switch (status) {
    case FAIL:
      return "FAIL";
    case INVALID_ENDPOINT_ID:
      return "INVALID_ENDPOINT_ID";
    case NOT_INITIALIZED:
      return "NOT_INITIALIZED";
    case IO_ERROR:
      return "IO_ERROR";
    case REBOOT_REQUIRED:
      return "REBOOT_REQUIRED";
    default:
      return "SUCCESS";
  }
}

// Records handed to the handlers carry the platform's own address families (AF_INET,
// AF_INET6) in their socket address slots. Data pointers are valid only during the call.
// Every slot must be present; a handler with nothing to do is an empty function.
struct EventHandlers {
  void (*onWorkerStart)();
  void (*onWorkerStop)();
  void (*onTcpConnectRequest)(ENDPOINT_ID id, TcpConnInfo* info);
  void (*onTcpEstablished)(ENDPOINT_ID id, TcpConnInfo* info);
  void (*onTcpClosed)(ENDPOINT_ID id, TcpConnInfo* info);
  void (*onTcpReceiveData)(ENDPOINT_ID id, const char* buf, int len);
  void (*onTcpSendData)(ENDPOINT_ID id, const char* buf, int len);
  void (*onTcpReceiveDrained)(ENDPOINT_ID id);
  void (*onTcpSendDrained)(ENDPOINT_ID id);
  void (*onUdpOpened)(ENDPOINT_ID id, UdpConnInfo* info);
  void (*onUdpConnectRequest)(ENDPOINT_ID id, UdpConnectRequest* request);
  void (*onUdpClosed)(ENDPOINT_ID id, UdpConnInfo* info);
  void (*onUdpReceiveData)(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* buf,
                           int len, UdpOptions* options);
  void (*onUdpSendData)(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* buf,
                        int len, UdpOptions* options);
  void (*onUdpReceiveDrained)(ENDPOINT_ID id);
  void (*onUdpSendDrained)(ENDPOINT_ID id);
};

// Opens the session with the driver "\\.\Duradi<driverName>", installing its service once if the
// device is missing. `handlers` is the caller's and must live until stopSession. SUCCESS at
// once when a session is open.
NF_STATUS startSession(const char* driverName, EventHandlers* handlers);
// Stops the I/O thread and the workers, closes the device and releases every endpoint.
void stopSession();

// Rules decide, first match wins, which traffic the driver presents.
NF_STATUS addFilterRule(const FilterRule* rule, bool toHead);
NF_STATUS clearFilterRules();

// Queue TCP data for the endpoint in that direction; a length of 0 ends the stream.
NF_STATUS injectTcpReceive(ENDPOINT_ID id, const char* data, int len);
NF_STATUS injectTcpSend(ENDPOINT_ID id, const char* data, int len);
// Queue one datagram from (receive) or to (send) `remoteAddress` (platform family).
NF_STATUS injectUdpReceive(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* data,
                           int len, const UdpOptions* options);
NF_STATUS injectUdpSend(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* data,
                        int len, const UdpOptions* options);

NF_STATUS closeTcp(ENDPOINT_ID id);
NF_STATUS setTcpOption(ENDPOINT_ID id, int optionName, const void* value, int length);

// Tells the driver one change of the traffic that the filters could select (an
// nfapi::SelectionChange and what follows it, `length` bytes in all), so that it presents nothing
// else. SUCCESS once the driver has taken it.
NF_STATUS updateSelection(const void* change, uint32_t length);

// The drive-letter image path of a process ("C:\usr\bin\curl"), zero-terminated in `buffer` of
// `capacity` wide characters (at least 260).
bool processImagePath(uint32_t processId, wchar_t* buffer, uint32_t capacity);

}  // namespace nfapi

#endif  // DRIVER_NFAPI_H_
