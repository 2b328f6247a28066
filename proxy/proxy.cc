#include "proxy/proxy.h"

std::unique_ptr<Proxy> Proxy::Init(std::shared_ptr<filter::Store> /*store*/,
                                   const std::string& /*tag*/, int& result,
                                   std::string& /*message*/) {
  result = 0;
  return std::unique_ptr<Proxy>(new Proxy());
}

Proxy::~Proxy() = default;

int Proxy::Start(std::string& /*message*/) { return 0; }

void Proxy::Ping(uint64_t /*subscription*/, const util::Address& /*server*/,
                 PingCallback /*callback*/, void* /*user*/) {}

void Proxy::Stop() {}
