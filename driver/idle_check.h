// Closing TCP connections that stay idle: never established within 30 minutes, or kept in user
// mode and silent for more than two hours.
#ifndef DRIVER_IDLE_CHECK_H_
#define DRIVER_IDLE_CHECK_H_

#include <cstdint>

namespace nfapi {

inline constexpr uint32_t kIdleCheckInterval = 5000;
inline constexpr uint32_t kNeverEstablishedTimeout = 1800001;
inline constexpr uint32_t kReceiveEndDelay = 5000;
inline constexpr uint32_t kIdleTimeout = 7200000;

// Runs the check over the TCP endpoints in creation order, at most once per kIdleCheckInterval.
// Takes the session lock.
void RunIdleCheck();

}  // namespace nfapi

#endif  // DRIVER_IDLE_CHECK_H_
