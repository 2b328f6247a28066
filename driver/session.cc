#include "driver/session.h"

namespace nfapi {

Session& TheSession() {
  // Never destroyed: a session left open at exit keeps its threads.
  static Session* session = new Session;
  return *session;
}

}  // namespace nfapi
