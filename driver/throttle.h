// Asking the driver to hold back an endpoint whose queues grow, and to go on once they shrank.
// All of these run with the session lock held; a change is sent only when it differs from what
// the driver was last told, and remembered only once the driver took it.
#ifndef DRIVER_THROTTLE_H_
#define DRIVER_THROTTLE_H_

#include "driver/endpoints.h"

namespace nfapi {

// After data arrived for the endpoint: suspends it when a queue is over its limit. The TCP
// send-direction data queue has the lower limit when the arriving data is of that direction.
void ThrottleTcpLocked(TcpEndpoint* endpoint, bool send_data_arrived);
void ThrottleUdpLocked(UdpEndpoint* endpoint);

// After the handlers took data: resumes when every queue is within kQueueLimit.
void ResumeTcpIfDrainedLocked(TcpEndpoint* endpoint);
void ResumeUdpIfDrainedLocked(UdpEndpoint* endpoint);
// After injections were written: resumes when the injection and receive-direction data queues
// are within kQueueLimit and the send-direction data queue within kTcpSendDataLimit.
void ResumeTcpIfWrittenLocked(TcpEndpoint* endpoint);

}  // namespace nfapi

#endif  // DRIVER_THROTTLE_H_
