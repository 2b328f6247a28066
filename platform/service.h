// The service control manager, in memory: creating, opening and starting services. Starting a
// kernel-driver service runs the start routine of a driver image from a table built into the
// program, which is how the stand-in driver comes to register its device.
#ifndef PLATFORM_SERVICE_H_
#define PLATFORM_SERVICE_H_

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// The service control manager, in memory. Creating a service writes its key under
// "SYSTEM\CurrentControlSet\Services\<name>" (Type, Start, ErrorControl, ImagePath, Group and,
// when a tag was requested, Tag). Starting a kernel-driver service loads the driver image that
// its binary path names from the table of images built into the program.

inline constexpr uint32_t kManagerAllAccess = 0xF003F;
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr uint32_t kServiceStart = 0x0010;
inline constexpr uint32_t kServiceKernelDriver = 1;
inline constexpr uint32_t kServiceSystemStart = 1;
inline constexpr uint32_t kServiceErrorNormal = 1;

struct ServiceHandle;

struct ServiceConfig {
  std::string name;
  std::string display_name;
  uint32_t access = 0;
  uint32_t type = 0;
  uint32_t start_type = 0;
  uint32_t error_control = 0;
  std::string binary_path;
  std::string load_order_group;
  bool request_tag = false;
  std::string dependencies;
  std::string account;
  std::string password;
};

// Null with the last error set on failure.
ServiceHandle* OpenServiceManager(uint32_t access);
// Null with kErrorServiceExists when the service exists. `*tag` receives the tag when one was
// requested (and `tag` is not null).
ServiceHandle* CreateService(ServiceHandle* manager, const ServiceConfig& config, uint32_t* tag);
// Null with kErrorServiceDoesNotExist when there is no such service.
ServiceHandle* OpenService(ServiceHandle* manager, const std::string& name, uint32_t access);
// Starts the service: false with the last error when its access does not allow it, it already
// runs, its image is not in the table, or the image's start routine refused.
bool StartService(ServiceHandle* service);
void CloseServiceHandle(ServiceHandle* handle);

// A driver image's start routine, given the service name; false refuses the start.
using DriverStart = std::function<bool(const std::string& service_name)>;
// Adds or replaces an image of the table under its file name ("zudere.sys", case-insensitive).
void RegisterDriverImage(const std::string& file_name, DriverStart start);
void UnregisterDriverImage(const std::string& file_name);

// Tests inspect and change the manager.
bool ServiceExistsForTesting(const std::string& name);
bool ServiceRunningForTesting(const std::string& name);
void RemoveServiceForTesting(const std::string& name);
// The next `count` starts fail whatever the image.
void FailStartsForTesting(int count);
int StartAttemptsForTesting();
void ResetServicesForTesting();

}  // namespace platform

#endif  // PLATFORM_SERVICE_H_
