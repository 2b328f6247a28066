// Packet interception: the driver session and rules, and the handlers that send each outgoing
// connection or datagram direct, refuse it, or redirect it into the tunnel.
#ifndef PROXY_PACKET_H_
#define PROXY_PACKET_H_

#include <cstdint>
#include <memory>
#include <string>

#include "filter/store.h"
#include "proxy/pipe.h"
#include "proxy/request.h"

namespace proxy {

// Packet interception: the driver session, its rules, and the handlers that decide every
// outgoing TCP connection and UDP datagram with the filter store. A redirected connection is
// filed in the request table under the application's local port and re-aimed at the pipe's
// loopback listener; a redirected datagram or DNS query is handed to the pipe's tunnel client.
// Handlers run on the driver's dispatch worker. One per process: the driver's handlers carry no
// context, so the interception's state is process-wide.
class Packet {
 public:
  // Opens the driver session "\\.\Duradi<driver_name>" and takes the pipe's listener addresses.
  // On failure `error` is 1, `message` says why and nothing is returned.
  [[nodiscard]] static std::unique_ptr<Packet> Create(std::shared_ptr<filter::Store> store,
                                                      std::shared_ptr<Request> requests,
                                                      std::shared_ptr<Pipe> pipe,
                                                      const std::string& driver_name, int& error,
                                                      std::string& message);
  // Ends the session, then forgets the state and the UDP sockets' names.
  ~Packet();

  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // Installs the four rules Loopback4, Loopback6, Datagrams and Connections in this order: 0, or
  // the failing rule's result (2, 3, 4 or 5) with "Unable to run <rule>: <status>" in `message`.
  // Rules added before a failure stay.
  [[nodiscard]] int Start(std::string& message);
  // Removes the rules; the driver's status.
  int32_t Stop();

 private:
  Packet() = default;
};

}  // namespace proxy

#endif  // PROXY_PACKET_H_
