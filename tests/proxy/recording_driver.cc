/*
 * Implements the nfapi driver calls as an in-process recorder. Each call appends what it was
 * handed to one shared Calls record under a single mutex, and answers with the statuses a test set
 * through AnswerStart, AnswerRule and SetImagePath. startSession opens the session and keeps the
 * handler table that Handlers returns; stopSession and Reset close it again. While the session is
 * closed, rule, clear and selection calls are still recorded but answer NOT_INITIALIZED.
 * injectUdpReceive runs the test's hook outside the lock, then records the datagram and wakes
 * WaitForReceived. All state lives at namespace scope, so it outlasts a test until Reset puts it
 * back.
 */
#include "tests/proxy/recording_driver.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <utility>

namespace recording_driver {
namespace {

// The tunnel client's thread injects while a test thread reads.
std::mutex mutex;
// Notified after each datagram is added to calls.udp_received; WaitForReceived waits on it while
// holding the same mutex.
std::condition_variable received;
Calls calls;
std::function<void()> receive_hook;
// The answer of startSession; any value but SUCCESS leaves the session as it was.
nfapi::NF_STATUS start_status = nfapi::SUCCESS;
// Keyed by the number of addFilterRule calls since Reset, not since the last clearFilterRules,
// because clearing never empties calls.rules.
std::map<size_t, nfapi::NF_STATUS> rule_status;
std::map<uint32_t, std::wstring> image_paths;
// The table given to the last successful startSession; null again after stopSession or Reset.
nfapi::EventHandlers* handlers = nullptr;
bool open = false;

// Copies one injected datagram into an Injected; remote must point at kAddressSlotSize readable
// bytes and len is taken as non-negative.
Injected Record(nfapi::ENDPOINT_ID id, const unsigned char* remote, const char* data, int len,
                const nfapi::UdpOptions* options) {
  Injected injected{id, {}, std::string(data, static_cast<size_t>(len)), {}};
  std::memcpy(&injected.remote, remote, nfapi::kAddressSlotSize);
  if (options != nullptr) {
    // Keeps the options as raw bytes, the fixed header followed by optionsLength trailing bytes,
    // so a test can compare the whole block; null options leave the string empty.
    injected.options.assign(reinterpret_cast<const char*>(options),
                            sizeof(*options) + options->optionsLength);
  }
  return injected;
}

}  // namespace

// Clears the record and every canned answer, drops the hook and handler table and closes the
// session, all under one lock.
void Reset() {
  std::lock_guard<std::mutex> lock(mutex);
  calls = Calls{};
  start_status = nfapi::SUCCESS;
  rule_status.clear();
  image_paths.clear();
  receive_hook = nullptr;
  handlers = nullptr;
  open = false;
}

void AnswerStart(nfapi::NF_STATUS status) {
  std::lock_guard<std::mutex> lock(mutex);
  start_status = status;
}

// A second answer for the same index replaces the first.
void AnswerRule(size_t index, nfapi::NF_STATUS status) {
  std::lock_guard<std::mutex> lock(mutex);
  rule_status[index] = status;
}

void SetImagePath(uint32_t process_id, const std::wstring& path) {
  std::lock_guard<std::mutex> lock(mutex);
  image_paths[process_id] = path;
}

// injectUdpReceive copies the hook under the lock, so a hook set here affects only receives that
// start afterwards.
void OnUdpReceive(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex);
  receive_hook = std::move(hook);
}

// The predicate is checked before any wait, so a count already reached (or zero) returns true at
// once; on timeout the predicate's last value is returned.
bool WaitForReceived(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex);
  return received.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [count] { return calls.udp_received.size() >= count; });
}

// Returns a copy, so the test can inspect it while the tunnel thread keeps recording.
Calls Recorded() {
  std::lock_guard<std::mutex> lock(mutex);
  return calls;
}

nfapi::EventHandlers* Handlers() {
  std::lock_guard<std::mutex> lock(mutex);
  return handlers;
}

}  // namespace recording_driver

namespace nfapi {

using namespace recording_driver;

// The start and driver name are recorded even when the canned answer refuses; a refusal returns
// before open and handlers change.
NF_STATUS startSession(const char* driverName, EventHandlers* table) {
  std::lock_guard<std::mutex> lock(mutex);
  calls.starts++;
  calls.driver_name = driverName;
  if (start_status != SUCCESS) return start_status;
  open = true;
  handlers = table;
  return SUCCESS;
}

// Counted and closed whether or not a session was open.
void stopSession() {
  std::lock_guard<std::mutex> lock(mutex);
  calls.stops++;
  open = false;
  handlers = nullptr;
}

// The rule and toHead are recorded before the open check, so refused calls still show. For
// example, after AnswerRule(1, s) with the session open, the second call since Reset answers s and
// every other call answers SUCCESS.
NF_STATUS addFilterRule(const FilterRule* rule, bool toHead) {
  std::lock_guard<std::mutex> lock(mutex);
  const size_t index = calls.rules.size();
  calls.rules.push_back(*rule);
  calls.to_head.push_back(toHead);
  if (!open) return NOT_INITIALIZED;
  const auto answer = rule_status.find(index);
  return answer == rule_status.end() ? SUCCESS : answer->second;
}

// Only counted; the rules recorded so far stay in calls.rules.
NF_STATUS clearFilterRules() {
  std::lock_guard<std::mutex> lock(mutex);
  calls.clears++;
  return open ? SUCCESS : NOT_INITIALIZED;
}

// The TCP inject and close calls record nothing and always succeed.
NF_STATUS injectTcpReceive(ENDPOINT_ID, const char*, int) {
  return SUCCESS;
}
NF_STATUS injectTcpSend(ENDPOINT_ID, const char*, int) {
  return SUCCESS;
}

// Unlike injectUdpSend, this runs the hook and wakes waiters; the lock is taken twice so that it
// is not held while the hook runs.
NF_STATUS injectUdpReceive(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* data,
                           int len, const UdpOptions* options) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex);
    hook = receive_hook;
  }
  // Before the datagram counts as delivered, so that a waiter sees what the hook saw; without
  // the lock, as the system holds its own locks around calls in here.
  if (hook) hook();
  {
    std::lock_guard<std::mutex> lock(mutex);
    calls.udp_received.push_back(Record(id, remoteAddress, data, len, options));
  }
  // Notified after the lock is released, so a woken waiter can take it at once.
  received.notify_all();
  return SUCCESS;
}

// Recorded under the lock; there is no hook and no notification for sends.
NF_STATUS injectUdpSend(ENDPOINT_ID id, const unsigned char* remoteAddress, const char* data,
                        int len, const UdpOptions* options) {
  std::lock_guard<std::mutex> lock(mutex);
  calls.udp_sent.push_back(Record(id, remoteAddress, data, len, options));
  return SUCCESS;
}

NF_STATUS closeTcp(ENDPOINT_ID) {
  return SUCCESS;
}

// Copies length bytes from value, which must point at that many bytes; length is taken as
// non-negative.
NF_STATUS setTcpOption(ENDPOINT_ID id, int optionName, const void* value, int length) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto* bytes = static_cast<const uint8_t*>(value);
  calls.options.push_back({id, optionName, {bytes, bytes + length}});
  return SUCCESS;
}

// The change is recorded even while closed, and the answer then is NOT_INITIALIZED.
NF_STATUS updateSelection(const void* change, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto* bytes = static_cast<const uint8_t*>(change);
  calls.selection.emplace_back(bytes, bytes + length);
  return open ? SUCCESS : NOT_INITIALIZED;
}

// capacity counts wchar_t slots including the terminator: a 4-character path needs a capacity of
// at least 5 and is refused at 4. Unknown ids also return false and leave the buffer untouched.
bool processImagePath(uint32_t processId, wchar_t* buffer, uint32_t capacity) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = image_paths.find(processId);
  if (found == image_paths.end() || found->second.size() >= capacity) return false;
  std::wcscpy(buffer, found->second.c_str());
  return true;
}

}  // namespace nfapi
