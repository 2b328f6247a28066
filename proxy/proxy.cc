#include "proxy/proxy.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "proxy/packet.h"
#include "proxy/pipe.h"
#include "proxy/request.h"
#include "util/logging.h"

namespace {

// Written by Init and released by the destructor, both on the engine's thread.
std::shared_ptr<proxy::Ping> proxy_ping;
std::shared_ptr<proxy::Pipe> proxy_pipe;
std::shared_ptr<proxy::Packet> proxy_packet;
// The credential the tunnel client runs with at Start; empty for the built-in one.
std::vector<uint8_t> proxy_credential;

void Release() {
  std::fill(proxy_credential.begin(), proxy_credential.end(), 0);
  proxy_credential.clear();
  if (proxy_ping) proxy_ping->Stop();
  proxy_ping.reset();
  proxy_pipe.reset();
  // The packet part holds the pipe too: the tunnel client closes with it.
  proxy_packet.reset();
  proxy::GlobalRequests->Clear();
}

}  // namespace

std::unique_ptr<Proxy> Proxy::Init(std::shared_ptr<filter::Store> store, const std::string& tag,
                                   int& result, std::string& message,
                                   std::span<const uint8_t> credential) {
  // A fatal message ends the process with the proxy still running. Its parts are released before
  // the static objects they use are destroyed: a handler registered now runs before those.
  static const bool released_at_exit = std::atexit(Release) == 0;
  (void)released_at_exit;
  std::unique_ptr<Proxy> proxy(new Proxy());
  proxy_credential.assign(credential.begin(), credential.end());
  int error = 0;
  proxy_ping = proxy::Ping::Create(error);
  if (proxy_ping->Run(message, credential) != 0) {
    LOG(ERROR) << "Failed to initialise Ping: " << message;
    result = 2;
    return nullptr;
  }
  proxy_pipe = proxy::Pipe::Create(store, proxy::GlobalRequests, error);
  proxy_packet = proxy::Packet::Create(std::move(store), proxy::GlobalRequests, proxy_pipe, tag,
                                       error, message);
  if (!proxy_packet) {
    result = 3;
    return nullptr;
  }
  result = 0;
  return proxy;
}

Proxy::~Proxy() {
  Release();
}

int Proxy::Start(std::string& message) {
  if (proxy_pipe->Run(message, proxy_credential) != 0) {
    LOG(ERROR) << "Failed to initialise Pipe: " << message;
    return 1;
  }
  if (proxy_packet->Start(message) != 0) {
    LOG(ERROR) << "Failed to initialise Packet: " << message;
    return 3;
  }
  return 0;
}

void Proxy::Ping(uint64_t subscription, const util::Address& server, PingCallback callback,
                 void* user) {
  proxy_ping->Send(subscription, server, callback, user);
}

void Proxy::Stop() {
  (void)proxy_packet->Stop();
  proxy_pipe->Stop();
}
