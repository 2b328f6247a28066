// The server's view of what the tunnel client puts on the wire, for tests that play the server.
#ifndef TESTS_TUNNEL_TUNNEL_WIRE_H_
#define TESTS_TUNNEL_TUNNEL_WIRE_H_

#include "doze/credential.h"
#include "doze/crypto.h"
#include "doze/databuf.h"
#include "doze/hello.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A hello as the server reads it with a credential, the built-in one unless told.
struct Greeting {
  int type = 0;
  doze_session_keys_t keys{};
  sockaddr_storage target{};  // type 2 only
};

inline std::optional<Greeting> OpenHello(const std::vector<uint8_t>& wire,
                                         const uint8_t* blob = doze_credential_builtin) {
  doze_credential_t credential;
  doze_hello_t hello;
  Greeting greeting;
  if (doze_credential_parse(blob, DOZE_CREDENTIAL_SIZE, &credential) < 0 ||
      doze_hello_parse(wire.data(), wire.size(), &hello) != static_cast<int>(wire.size()) ||
      doze_hello_open_session(&hello, credential.key, &greeting.keys) != 0)
    return std::nullopt;
  if (hello.type == DOZE_HELLO_CONNECT &&
      doze_hello_open_target(&hello, credential.key, &greeting.target) != 0)
    return std::nullopt;
  greeting.type = hello.type;
  return greeting;
}

inline std::vector<uint8_t> Seal(doze_crypto_t* ctx, const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> packet(plain.size() + 32);
  int r = doze_crypto_encode(ctx, plain.data(), plain.size(), packet.data(), packet.size());
  EXPECT_GT(r, 0);
  packet.resize(r > 0 ? static_cast<size_t>(r) : 0);
  return packet;
}

// Opens with a fresh context: every packet carries its own counter.
inline std::optional<std::vector<uint8_t>> Open(const uint8_t* key,
                                                const std::vector<uint8_t>& packet) {
  doze_crypto_t ctx;
  std::vector<uint8_t> plain(packet.size());
  doze_crypto_init(&ctx, key);
  int r = doze_crypto_decode(&ctx, packet.data(), packet.size(), plain.data(), plain.size());
  if (r < 0) return std::nullopt;
  plain.resize(static_cast<size_t>(r));
  return plain;
}

inline std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

#endif  // TESTS_TUNNEL_TUNNEL_WIRE_H_
