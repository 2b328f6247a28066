// A backend for tests: applications played by the test, each a process id and an image path,
// open TCP connections and UDP sockets through the driver. Everything they do uses real sockets:
// a connection the system lets through is really connected to the (possibly re-aimed) address,
// a datagram the system injects for sending really leaves the application's socket.
#ifndef TESTS_SUPPORT_SCRIPTED_BACKEND_H_
#define TESTS_SUPPORT_SCRIPTED_BACKEND_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filterdriver/backend.h"

namespace filterdriver {

struct ScriptedCore;
struct ScriptedSocket;

struct ScriptedDatagram {
  std::vector<uint8_t> bytes;
  sockaddr_storage from{};
};

// An application's UDP socket, bound to the wildcard address of its family and a free port.
// Datagrams arriving at it are presented to the driver before the application gets them.
class ScriptedUdp {
 public:
  ScriptedUdp(std::shared_ptr<ScriptedCore> core, std::shared_ptr<ScriptedSocket> socket);
  ~ScriptedUdp();  // closes the socket
  ScriptedUdp(const ScriptedUdp&) = delete;
  ScriptedUdp& operator=(const ScriptedUdp&) = delete;

  const sockaddr_storage& local() const;
  // Sends, or hands the datagram to the driver when a rule presents it. False when it failed.
  bool SendTo(const sockaddr* to, const void* data, size_t len);
  bool Connect(const sockaddr* remote);
  // The next datagram for the application, or nothing within `timeout_ms`.
  std::optional<ScriptedDatagram> RecvFrom(int timeout_ms);

 private:
  std::shared_ptr<ScriptedCore> core_;
  std::shared_ptr<ScriptedSocket> socket_;
};

class ScriptedApp {
 public:
  ScriptedApp(std::shared_ptr<ScriptedCore> core, uint32_t process_id);

  uint32_t process_id() const { return process_id_; }
  // Connects a new TCP socket to `remote` through the driver: the connected descriptor (the
  // caller's to close, with 30 s send and receive limits), or -1 with errno ECONNREFUSED when
  // the driver refused it, ETIMEDOUT when no answer came within 30 s, or the connect's own error.
  // A connection the system keeps is one end of a socket pair whose bytes pass through the
  // system on their way to and from the real connection.
  int Connect(const sockaddr* remote);
  // A UDP socket of `family` (AF_INET or AF_INET6); null when it cannot be made.
  std::unique_ptr<ScriptedUdp> OpenUdp(int family);

 private:
  // Puts a connection that the system keeps between the application and the network: the
  // application gets one end of a socket pair.
  int Keep(uint64_t id, uint64_t run, int fd);

  std::shared_ptr<ScriptedCore> core_;
  uint32_t process_id_;
};

// The applications of one test and the backend that the driver is given. Outlives the driver.
class ScriptedNetwork {
 public:
  ScriptedNetwork();
  ~ScriptedNetwork();
  ScriptedNetwork(const ScriptedNetwork&) = delete;
  ScriptedNetwork& operator=(const ScriptedNetwork&) = delete;

  // The backend for a driver; every backend made here shows the same applications.
  std::unique_ptr<Backend> MakeBackend();
  // An application with that process id and absolute image path ("/usr/bin/curl").
  ScriptedApp Launch(uint32_t process_id, const std::string& image_path);

 private:
  std::shared_ptr<ScriptedCore> core_;
};

}  // namespace filterdriver

#endif  // TESTS_SUPPORT_SCRIPTED_BACKEND_H_
