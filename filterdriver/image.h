// The stand-in driver as a driver image in the platform's table of built-in images: starting
// its service loads it, and loading registers its device "\\.\Duradi<name>".
#ifndef FILTERDRIVER_IMAGE_H_
#define FILTERDRIVER_IMAGE_H_

#include <functional>
#include <memory>
#include <string>

#include "filterdriver/backend.h"
#include "filterdriver/driver.h"

namespace filterdriver {

using BackendFactory = std::function<std::unique_ptr<Backend>()>;

// Adds "<driver_name>.sys" to the image table. Its start routine makes a backend with
// `make_backend` and registers the device; it refuses the start when the device name is taken
// or no backend is made.
void RegisterImage(const std::string& driver_name, BackendFactory make_backend);
// Takes the image out of the table; a driver already loaded stays loaded.
void UnregisterImage(const std::string& driver_name);
// The loaded driver of that name, or null.
std::shared_ptr<Driver> LoadedDriver(const std::string& driver_name);

}  // namespace filterdriver

#endif  // FILTERDRIVER_IMAGE_H_
