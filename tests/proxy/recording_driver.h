#ifndef TESTS_PROXY_RECORDING_DRIVER_H_
#define TESTS_PROXY_RECORDING_DRIVER_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/nfapi.h"

namespace recording_driver {

// A stand-in for the driver interface that records what the proxy asks of it and answers as a
// test says, so that the handlers can be called directly with hand-made records.

struct Injected {
  nfapi::ENDPOINT_ID id;
  sockaddr_storage remote;
  std::string data;
  std::string options;  // UdpOptions with its option bytes, as handed over
};

struct TcpOption {
  nfapi::ENDPOINT_ID id;
  int name;
  std::vector<uint8_t> value;
};

struct Calls {
  int starts = 0;
  int stops = 0;
  int clears = 0;
  std::string driver_name;
  std::vector<nfapi::FilterRule> rules;
  std::vector<bool> to_head;
  std::vector<TcpOption> options;
  std::vector<Injected> udp_sent;
  std::vector<Injected> udp_received;
  std::vector<std::vector<uint8_t>> selection;  // each change handed to updateSelection
};

// Every call and answer starts afresh; the session is closed.
void Reset();
// startSession answers `status`; rule number `index` (0 first) answers `status` (others SUCCESS).
void AnswerStart(nfapi::NF_STATUS status);
void AnswerRule(size_t index, nfapi::NF_STATUS status);
// The image path of a process, as processImagePath gives it; unknown ids fail.
void SetImagePath(uint32_t process_id, const std::wstring& path);

// Runs `hook` inside every injectUdpReceive, before the datagram is recorded: what the system had
// done by the time a datagram reached the application.
void OnUdpReceive(std::function<void()> hook);

Calls Recorded();
// Waits until `count` datagrams were injected for receiving; false after `timeout_ms`.
bool WaitForReceived(size_t count, int timeout_ms);
// The handler table of the open session, or null.
nfapi::EventHandlers* Handlers();

}  // namespace recording_driver

#endif  // TESTS_PROXY_RECORDING_DRIVER_H_
