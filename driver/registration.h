// Installing the filter driver's service, opening its device, and the system settings it needs.
// Every registry or service failure ends its step quietly; only a missing device is a failure.
#ifndef DRIVER_REGISTRATION_H_
#define DRIVER_REGISTRATION_H_

#include "driver/nfapi.h"
#include "platform/device.h"

namespace nfapi {

// Sets bit 0x8 of Tcpip6 "DisabledComponents" and Tcpip "DisableTaskOffload" = 1. Always SUCCESS.
NF_STATUS applyNetworkSettings();

// Opens "\\.\Duradi<driverName>" exclusively and overlapped, installing and starting the service
// once when the first open fails. On platform versions before 6.2 it also makes sure that the
// driver loads in its place of the PNP_TDI group order. Null when there is no device.
platform::DeviceHandle* openDriverDevice(const char* driverName);

// Creates the kernel-driver service (or opens the existing one), starts it and places its tag.
// 0 when the service was started, -1 otherwise.
int installDriverService(const char* driverName);

// Puts the driver's tag directly after the anchor (Tdx, else Tcpip) in the PNP_TDI group order,
// choosing a new tag when the service has none.
void placeDriverTag(const char* driverName);

}  // namespace nfapi

#endif  // DRIVER_REGISTRATION_H_
