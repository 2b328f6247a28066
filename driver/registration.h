// Opening the driver's device and the system settings it needs.
#ifndef DRIVER_REGISTRATION_H_
#define DRIVER_REGISTRATION_H_

#include "platform/device.h"

namespace nfapi {

// Writes the TCP/IP settings the driver needs; always succeeds.
bool applyNetworkSettings();
// Opens "\\.\Duradi<driverName>"; null when there is no such device.
platform::DeviceHandle* openDriverDevice(const char* driverName);

}  // namespace nfapi

#endif  // DRIVER_REGISTRATION_H_
