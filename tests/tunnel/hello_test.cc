/*
 * Exercises the hello a client sends to a location server, and the pieces sealed inside it. A
 * credential parsed from the built-in blob and a set of session keys feed doze_hello_init or
 * doze_hello_init_target. Serialize writes the type byte, the credential's clear fields and a
 * session block sealed under the credential key, and append_target adds a sealed target block. The
 * server side is checked by parsing that wire and opening the blocks with the same key. Further
 * cases cover too-small buffers, bad types and families, the credential and target byte layouts,
 * and the random padding inside sealed blocks.
 */
#include "doze/hello.h"
#include "doze/crypto.h"
#include "doze/errors.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Prefilled into output buffers, so a byte still equal to it shows the writer did not touch it.
constexpr uint8_t kSentinel = 0xEE;

// A colon in the text picks IPv6, and anything else is parsed as IPv4; inet_pton's result is not
// checked, so callers must pass valid literals.
sockaddr_storage Address(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  if (std::strchr(ip, ':') != nullptr) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in4->sin_addr);
  }
  return ss;
}

const sockaddr* Sa(const sockaddr_storage& ss) {
  return reinterpret_cast<const sockaddr*>(&ss);
}

// Opens a sealed block with the credential key the way a server would, with a fresh context.
Bytes Open(const uint8_t* block, size_t size, const uint8_t* key) {
  // A new context for each call means every block is decoded from the same starting state, as a
  // server with no earlier traffic would decode it.
  doze_crypto_t ctx;
  doze_crypto_init(&ctx, key);
  Bytes plain(size);
  const int r = doze_crypto_decode(&ctx, block, size, plain.data(), plain.size());
  EXPECT_GE(r, 0) << doze_strerror(r);
  // A negative result is an error code, so the buffer is emptied instead of resized to it; the
  // EXPECT above has already reported the failure.
  plain.resize(r > 0 ? r : 0);
  return plain;
}

class HelloTest : public testing::Test {
 protected:
  // Crypto startup must succeed before any key or sealing call, and the built-in blob must parse
  // to its full size so that cred_ holds every field.
  void SetUp() override {
    ASSERT_EQ(doze_crypto_startup(), 0);
    ASSERT_EQ(doze_credential_parse(doze_credential_builtin, doze_credential_builtin_len, &cred_),
              DOZE_CREDENTIAL_SIZE);
  }

  doze_credential_t cred_;
};

struct HelloCase {
  const char* name;
  int type;
  int session_flag;
  const char* target;  // null: no target block
  // Total bytes the hello occupies: 249 without a target and 297 with one, as the instantiation
  // below lists.
  size_t wire_len;
};

class HelloLayoutTest : public HelloTest, public testing::WithParamInterface<HelloCase> {};

TEST_P(HelloLayoutTest, WireCarriesCredentialAndBlocksThatOpenWithTheCredentialKey) {
  const HelloCase& c = GetParam();
  doze_session_keys_t keys;
  doze_hello_t hello;
  ASSERT_EQ(doze_session_keys_init(&keys, c.session_flag), 0);
  // Without a target the zero IPv4 address is built but never passed, since only
  // doze_hello_init_target takes an address.
  const sockaddr_storage target = Address(c.target ? c.target : "0.0.0.0", 443);
  ASSERT_EQ(c.target ? doze_hello_init_target(&hello, &cred_, &keys, Sa(target))
                     : doze_hello_init(&hello, &cred_, &keys, c.type),
            0);

  // Larger than any hello, and filled with the sentinel, so the check after the length can show
  // nothing was written past it.
  Bytes wire(DOZE_HELLO_WIRE_CAPACITY, kSentinel);
  ASSERT_EQ(doze_hello_serialize(&hello, wire.data(), wire.size()), DOZE_HELLO_SIZE);
  // Both return the full wire length: append_target after adding the target block at offset 249,
  // and doze_hello_size for a hello that has none.
  const int len = c.target ? doze_hello_append_target(&hello, wire.data(), wire.size())
                           : doze_hello_size(&hello, wire.data(), wire.size());
  ASSERT_EQ(len, static_cast<int>(c.wire_len));
  EXPECT_EQ(wire[len], kSentinel);

  // Targeted rows expect DOZE_HELLO_CONNECT here even though doze_hello_init_target takes no type,
  // so that function must set it.
  EXPECT_EQ(wire[0], c.type);
  // Header, number, tag and ticket are the blob's first 152 bytes, number little-endian as stored.
  EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 153),
            Bytes(doze_credential_builtin, doze_credential_builtin + 152));
  // The sealed session block starts at offset 153, right after the type byte and the 152 clear
  // bytes; its first two bytes must hold these fixed values.
  EXPECT_EQ(wire[153], 0x1A);
  EXPECT_EQ(wire[154], 0x01);

  // The padding after the fields is random (see Padding below): only the fields are compared.
  uint8_t area[DOZE_SESSION_KEYS_SIZE];
  ASSERT_EQ(doze_session_keys_serialize(&keys, area, sizeof(area)), DOZE_SESSION_KEYS_SIZE);
  // With flag 0 only the flag byte carries meaning; with the flag set, it is followed by the up
  // and down keys, giving 1 + 2 * DOZE_CRYPTO_KEY_SIZE bytes.
  const size_t keys_used = c.session_flag ? 1 + 2 * DOZE_CRYPTO_KEY_SIZE : 1;
  // The session block runs from 153 up to 249, where the target block begins, so it is 96 bytes,
  // and it must decrypt to DOZE_SESSION_KEYS_SEALED_SIZE bytes.
  const Bytes session = Open(wire.data() + 153, DOZE_HELLO_SESSION_BLOCK_SIZE, cred_.key);
  ASSERT_EQ(session.size(), size_t{DOZE_SESSION_KEYS_SEALED_SIZE});
  EXPECT_EQ(Bytes(session.begin(), session.begin() + keys_used), Bytes(area, area + keys_used));

  if (c.target) {
    // The target block opens with the same two fixed bytes as the session block.
    EXPECT_EQ(wire[249], 0x1A);
    EXPECT_EQ(wire[250], 0x01);
    uint8_t target_area[DOZE_TARGET_SIZE];
    ASSERT_EQ(doze_target_serialize(Sa(target), target_area, sizeof(target_area)),
              DOZE_TARGET_SIZE);
    // Meaningful target bytes are a family tag and a two-byte port, then 4 address bytes for IPv4
    // (7 in all) or 16 for IPv6 (19); the padding after them is tested in Padding.
    const size_t target_used = target.ss_family == AF_INET ? 7 : 19;
    const Bytes sealed_target = Open(wire.data() + 249, DOZE_HELLO_TARGET_BLOCK_SIZE, cred_.key);
    ASSERT_EQ(sealed_target.size(), size_t{DOZE_TARGET_SEALED_SIZE});
    EXPECT_EQ(Bytes(sealed_target.begin(), sealed_target.begin() + target_used),
              Bytes(target_area, target_area + target_used));
  }
}

// The server's side reads the same wire back into the keys and the target that were sent.
TEST_P(HelloLayoutTest, ServerParsesAndOpensWhatTheClientSent) {
  const HelloCase& c = GetParam();
  doze_session_keys_t keys;
  doze_hello_t hello;
  doze_session_keys_init(&keys, c.session_flag);
  const sockaddr_storage target = Address(c.target ? c.target : "0.0.0.0", 443);
  ASSERT_EQ(c.target ? doze_hello_init_target(&hello, &cred_, &keys, Sa(target))
                     : doze_hello_init(&hello, &cred_, &keys, c.type),
            0);
  uint8_t wire[DOZE_HELLO_WIRE_CAPACITY];
  doze_hello_serialize(&hello, wire, sizeof(wire));
  if (c.target) doze_hello_append_target(&hello, wire, sizeof(wire));

  doze_hello_t received;
  // Parsing returns the number of bytes it consumed, which must be the whole hello.
  ASSERT_EQ(doze_hello_parse(wire, c.wire_len, &received), static_cast<int>(c.wire_len));
  EXPECT_EQ(received.type, c.type);
  EXPECT_EQ(received.number, cred_.number);
  doze_session_keys_t opened;
  ASSERT_EQ(doze_hello_open_session(&received, cred_.key, &opened), 0);
  EXPECT_EQ(opened.flag, c.session_flag);
  // The key arrays are compared in full, not just the bytes the flag marks as used.
  EXPECT_EQ(0, std::memcmp(opened.key_up, keys.key_up, sizeof(keys.key_up)));
  EXPECT_EQ(0, std::memcmp(opened.key_down, keys.key_down, sizeof(keys.key_down)));
  if (c.target) {
    sockaddr_storage opened_target;
    ASSERT_EQ(doze_hello_open_target(&received, cred_.key, &opened_target), 0);
    // The whole sockaddr_storage is compared, so the opened address must also match the
    // zero-filled tail that Address left.
    EXPECT_EQ(0, std::memcmp(&opened_target, &target, sizeof(target)));
  }

  // One byte short of the hello is refused as DOZE_ENOBUFS instead of being parsed partially.
  EXPECT_EQ(doze_hello_parse(wire, c.wire_len - 1, &received), DOZE_ENOBUFS);
  // Only the first byte is set; under a key other than the credential's, the session block must
  // fail to open with DOZE_EILSEQ.
  const uint8_t other_key[32] = {9};
  EXPECT_EQ(doze_hello_open_session(&hello, other_key, &opened), DOZE_EILSEQ);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, HelloLayoutTest,
    testing::Values(HelloCase{"TcpConnection", DOZE_HELLO_CONNECT, 0, "198.51.100.7", 297},
                    HelloCase{"UdpChannelIpv6", DOZE_HELLO_CONNECT, 1, "2001:db8::53", 297},
                    HelloCase{"DnsChannel", DOZE_HELLO_DNS, 1, nullptr, 249},
                    HelloCase{"Ping", DOZE_HELLO_PING, 0, nullptr, 249}),
    testing_support::CaseName());

struct CapacityCase {
  const char* name;
  // One of the hello writers, which is handed a capacity one byte below what it needs.
  int (*write)(const doze_hello_t*, uint8_t*, size_t);
  size_t capacity;
};

class HelloCapacityTest : public HelloTest, public testing::WithParamInterface<CapacityCase> {};

TEST_P(HelloCapacityTest, TooSmallIsRefusedAndNothingWritten) {
  doze_session_keys_t keys;
  doze_hello_t hello;
  doze_session_keys_init(&keys, 0);
  doze_hello_init(&hello, &cred_, &keys, DOZE_HELLO_PING);
  Bytes out(DOZE_HELLO_WIRE_CAPACITY, kSentinel);
  // 248 is one short of the 249-byte hello and 296 one short of the 297-byte targeted one; the
  // whole buffer must stay sentinel, so each writer checks capacity before writing anything.
  EXPECT_EQ(GetParam().write(&hello, out.data(), GetParam().capacity), DOZE_ENOBUFS);
  EXPECT_EQ(out, Bytes(out.size(), kSentinel));
}

INSTANTIATE_TEST_SUITE_P(Writers, HelloCapacityTest,
                         testing::Values(CapacityCase{"Serialize", doze_hello_serialize, 248},
                                         CapacityCase{"AppendTarget", doze_hello_append_target,
                                                      296},
                                         CapacityCase{"Size", doze_hello_size, 248}),
                         testing_support::CaseName());

TEST_F(HelloTest, TargetOfAnotherFamilyIsInvalid) {
  // A Unix-domain address is neither IPv4 nor IPv6, so init_target refuses it with DOZE_EINVAL.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  doze_session_keys_t keys;
  doze_hello_t hello;
  doze_session_keys_init(&keys, 0);
  EXPECT_EQ(doze_hello_init_target(&hello, &cred_, &keys, reinterpret_cast<sockaddr*>(&local)),
            DOZE_EINVAL);
}

TEST_F(HelloTest, UnknownHelloTypeIsAProtocolError) {
  // Every byte is zero except a first byte that names no hello type; the buffer is
  // DOZE_HELLO_TARGET_SIZE long, so the type, not the length, is what parse refuses.
  uint8_t wire[DOZE_HELLO_TARGET_SIZE] = {5};
  doze_hello_t hello;
  EXPECT_EQ(doze_hello_parse(wire, sizeof(wire), &hello), DOZE_EPROTO);
}

TEST(Credential, ParsesFieldsAndRefusesAShortBlob) {
  Bytes blob(DOZE_CREDENTIAL_SIZE);
  // Each byte holds its own index, so every field's position can be read off its values.
  for (size_t i = 0; i < blob.size(); i++) blob[i] = static_cast<uint8_t>(i);
  doze_credential_t cred;
  EXPECT_EQ(doze_credential_parse(blob.data(), blob.size() - 1, &cred), DOZE_ENOBUFS);
  ASSERT_EQ(doze_credential_parse(blob.data(), blob.size(), &cred), DOZE_CREDENTIAL_SIZE);
  EXPECT_EQ(cred.header[0], 0);
  // Bytes 24 to 31 read little-endian, so the header takes bytes 0 to 23 and the number ends just
  // before the tag at byte 32.
  EXPECT_EQ(cred.number, 0x1F1E1D1C1B1A1918u);
  EXPECT_EQ(cred.tag[0], 32);
  // The ticket ends at byte 151 and the key runs from 152 to 183, matching the 152 clear bytes the
  // hello carries.
  EXPECT_EQ(cred.ticket[95], 151);
  EXPECT_EQ(cred.key[0], 152);
  EXPECT_EQ(cred.key[31], 183);
}

TEST(Target, Ipv6IsTaggedWithPortAndAddressInNetworkOrder) {
  const sockaddr_storage target = Address("2001:db8::1", 53);
  Bytes out(DOZE_TARGET_SIZE + 1, kSentinel);
  EXPECT_EQ(doze_target_serialize(Sa(target), out.data(), DOZE_TARGET_SIZE - 1), DOZE_ENOBUFS);
  ASSERT_EQ(doze_target_serialize(Sa(target), out.data(), DOZE_TARGET_SIZE), DOZE_TARGET_SIZE);
  // Tag 2, port 53 as 0x00 0x35, then the sixteen bytes of 2001:db8::1 in order, 19 bytes in all.
  const Bytes expected_head = {2, 0x00, 0x35, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0,
                               0, 0,    0,    0,    0,    0,    0,    0, 1};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 19), expected_head);
  // The byte after DOZE_TARGET_SIZE stays sentinel, so the serializer writes exactly that many
  // bytes.
  EXPECT_EQ(out[DOZE_TARGET_SIZE], kSentinel);
}

TEST(Target, ParseRefusesUnknownTagAndShortInput) {
  uint8_t area[DOZE_TARGET_SIZE] = {3};
  sockaddr_storage addr;
  // A first byte of 3 is not a known family tag.
  EXPECT_EQ(doze_target_parse(area, sizeof(area), &addr), DOZE_EINVAL);
  area[0] = DOZE_TARGET_IPV4;
  // Even with a valid IPv4 tag the input needs DOZE_TARGET_SEALED_SIZE bytes; one fewer is
  // DOZE_ENOBUFS.
  EXPECT_EQ(doze_target_parse(area, DOZE_TARGET_SEALED_SIZE - 1, &addr), DOZE_ENOBUFS);
}

// Hello blocks are all sealed under one key with counter 1: padding that repeated would give away
// the keystream over it. Sealed padding differs every time; what is not sealed is zero.
struct PaddingCase {
  const char* name;
  Bytes (*serialize)();
  size_t used;    // bytes of meaning at the start
  size_t sealed;  // bytes that go into the hello
  // Full serialized size; the bytes from sealed up to here must be zero.
  size_t size;
};

class Padding : public testing::TestWithParam<PaddingCase> {};

TEST_P(Padding, IsRandomWhereSealedAndZeroAfter) {
  const PaddingCase& c = GetParam();
  const Bytes first = c.serialize();
  const Bytes second = c.serialize();
  ASSERT_EQ(first.size(), c.size);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + c.used),
            Bytes(second.begin(), second.begin() + c.used));
  EXPECT_NE(Bytes(first.begin() + c.used, first.begin() + c.sealed),
            Bytes(second.begin() + c.used, second.begin() + c.sealed));
  EXPECT_EQ(Bytes(first.begin() + c.sealed, first.end()), Bytes(c.size - c.sealed, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Areas, Padding,
    testing::Values(PaddingCase{"UnsealedSessionKeys",
                                [] {
                                  doze_session_keys_t keys;
                                  // Flag 0, so only the first byte has meaning and the rest of the
                                  // sealed part is padding.
                                  doze_session_keys_init(&keys, 0);
                                  Bytes out(DOZE_SESSION_KEYS_SIZE, kSentinel);
                                  doze_session_keys_serialize(&keys, out.data(), out.size());
                                  return out;
                                },
                                1, DOZE_SESSION_KEYS_SEALED_SIZE, DOZE_SESSION_KEYS_SIZE},
                    PaddingCase{"Ipv4Target",
                                [] {
                                  // IPv4 target: the tag, port and four address bytes make the 7
                                  // bytes of meaning.
                                  const sockaddr_storage target = Address("192.0.2.1", 80);
                                  Bytes out(DOZE_TARGET_SIZE, kSentinel);
                                  doze_target_serialize(Sa(target), out.data(), out.size());
                                  return out;
                                },
                                7, DOZE_TARGET_SEALED_SIZE, DOZE_TARGET_SIZE}),
    testing_support::CaseName());

TEST(SessionKeys, SerializeRefusesASmallCapacity) {
  doze_session_keys_t keys;
  doze_session_keys_init(&keys, 0);
  Bytes out(DOZE_SESSION_KEYS_SIZE, kSentinel);
  // One byte short is refused, and the buffer must stay untouched.
  EXPECT_EQ(doze_session_keys_serialize(&keys, out.data(), out.size() - 1), DOZE_ENOBUFS);
  EXPECT_EQ(out, Bytes(DOZE_SESSION_KEYS_SIZE, kSentinel));
}

TEST(SessionKeys, ParseRefusesAnUnknownFlag) {
  // Flag 2 is neither of the values 0 and 1 used elsewhere, so parse reports DOZE_EPROTO.
  uint8_t area[DOZE_SESSION_KEYS_SIZE] = {2};
  doze_session_keys_t keys;
  EXPECT_EQ(doze_session_keys_parse(area, sizeof(area), &keys), DOZE_EPROTO);
  // Input shorter than DOZE_SESSION_KEYS_SEALED_SIZE is refused with DOZE_ENOBUFS.
  EXPECT_EQ(doze_session_keys_parse(area, DOZE_SESSION_KEYS_SEALED_SIZE - 1, &keys), DOZE_ENOBUFS);
}

}  // namespace
