// The system's answers: the records it writes to the device (rules, answers to connect requests,
// injected bytes and datagrams, suspensions, echoes), each acted on by a call on the backend or
// a change of the endpoints.
#ifndef FILTERDRIVER_SYSTEM_ANSWERS_H_
#define FILTERDRIVER_SYSTEM_ANSWERS_H_

#include <cstdint>

#include "driver/protocol.h"
#include "filterdriver/device_state.h"

namespace filterdriver {

class SystemAnswers {
 public:
  // `state` outlives the answers.
  explicit SystemAnswers(DeviceState& state);
  SystemAnswers(const SystemAnswers&) = delete;
  SystemAnswers& operator=(const SystemAnswers&) = delete;

  // Acts on one record of the out-buffer, `payload` holding its header.length bytes; false
  // refuses it.
  bool Act(const nfapi::RecordHeader& header, const uint8_t* payload);

 private:
  bool AddRule(uint32_t code, const uint8_t* payload, uint32_t length);
  bool ClearRules(uint32_t length);
  bool AnswerConnect(uint64_t id, const uint8_t* payload, uint32_t length);
  bool AnswerUdpConnect(uint64_t id, uint32_t length);
  bool SuspendTcp(uint64_t id, bool suspend, uint32_t length);
  bool InjectTcp(uint32_t code, uint64_t id, const uint8_t* payload, uint32_t length);
  bool SuspendUdp(uint64_t id, bool suspend, uint32_t length);
  bool InjectDatagram(uint32_t code, uint64_t id, const uint8_t* payload, uint32_t length);
  bool SetTcpOption(uint64_t id, const uint8_t* payload, uint32_t length);
  bool AnswerEcho(uint64_t id, uint32_t length);
  bool NeverEstablished(uint64_t id, uint32_t length);

  DeviceState& state_;
};

}  // namespace filterdriver

#endif  // FILTERDRIVER_SYSTEM_ANSWERS_H_
