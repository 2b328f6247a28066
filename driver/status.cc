/*
 * Turns a status code into the name of its constant.
 */
#include "driver/nfapi.h"

namespace nfapi {

const char* StatusName(int32_t status) {
  switch (status) {
    case FAIL:
      return "FAIL";
    case INVALID_ENDPOINT_ID:
      return "INVALID_ENDPOINT_ID";
    case NOT_INITIALIZED:
      return "NOT_INITIALIZED";
    case IO_ERROR:
      return "IO_ERROR";
    case REBOOT_REQUIRED:
      return "REBOOT_REQUIRED";
    // Any value not listed, unknown codes included, reads as SUCCESS.
    default:
      return "SUCCESS";
  }
}

}  // namespace nfapi
