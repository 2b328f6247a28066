/*
 * Sends one record to the driver. It copies the header and payload into the session's shared
 * out-buffer and converts their families to wire values there. It then issues an overlapped device
 * write that carries only the record's byte count, and waits for that write or for the session's
 * stop. write_lock keeps one record in the buffer at a time.
 */
#include "driver/record_writer.h"

#include <cstring>

#include "driver/auto_lock.h"
#include "driver/record_format.h"
#include "driver/session.h"

namespace nfapi {
namespace {

// Waits for the write's completion or the session's stop; a stop cancels it.
NF_STATUS FinishWrite(Session& session, platform::Overlapped* overlapped) {
  platform::Event* const events[] = {&session.write_done, &session.stop};
  uint32_t woke = platform::WaitAny(events, platform::kInfinite);
  uint64_t bytes = 0;
  // Even when write_done woke first, a stop that is already set takes the cancel path.
  if (woke != platform::kWaitObject0 || session.stop.Wait(0) == platform::kWaitObject0) {
    platform::CancelIo(session.device);
    // The overlapped state lives on our stack: wait until the platform is done with it.
    (void)platform::OverlappedResult(session.device, overlapped, &bytes, true);
    return FAIL;
  }
  if (!platform::OverlappedResult(session.device, overlapped, &bytes, true)) return FAIL;
  return bytes != 0 ? SUCCESS : FAIL;
}

}  // namespace

NF_STATUS WriteRecord(uint32_t code, ENDPOINT_ID id, const void* payload, size_t length) {
  Session& session = TheSession();
  AutoLock guard(session.write_lock);
  uint64_t size = sizeof(RecordHeader) + length;
  // The size check comes first, so a record that is too large reports IO_ERROR whenever a buffer
  // is mapped, before the device is looked at.
  if (size > session.out_size) return session.out_buffer ? IO_ERROR : NOT_INITIALIZED;
  if (!session.device || !session.out_buffer) return NOT_INITIALIZED;

  RecordHeader header{code, id, static_cast<uint32_t>(length)};
  std::memcpy(session.out_buffer, &header, sizeof(header));
  uint8_t* out_payload = session.out_buffer + sizeof(header);
  if (length) std::memcpy(out_payload, payload, length);
  PayloadToWire(code, out_payload, length);

  // write_done is reused by every write; resetting it before the issue keeps an earlier completion
  // from being taken for this one.
  session.write_done.ResetEvent();
  platform::Overlapped overlapped;
  overlapped.event = &session.write_done;
  uint32_t bytes = 0;
  if (platform::WriteDevice(session.device, &size, sizeof(size), &bytes, &overlapped)) {
    return bytes != 0 ? SUCCESS : FAIL;
  }
  if (platform::LastError() != platform::kErrorIoPending) return IO_ERROR;
  return FinishWrite(session, &overlapped);
}

}  // namespace nfapi
