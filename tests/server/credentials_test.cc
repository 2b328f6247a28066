// Whose hellos the server opens: the built-in credential by default, else only the credentials
// an operator gave it, each hello tried with the one key its plain fields name.
#include <gtest/gtest.h>
#include <uv.h>

#include <cstring>
#include <vector>

#include "doze/credential_file.h"
#include "doze/crypto.h"
#include "doze/errors.h"
#include "server/credentials.h"
#include "tests/support/case_name.h"

namespace {

// Started once during static initialization; each test asserts the result instead of starting it
// again.
const bool kSodiumReady = doze_crypto_startup() == 0;

// Indexes the three blobs in Blobs::bytes.
enum Holder { kBuiltin, kOld, kNew };

// The built-in credential plus two freshly generated ones, made once per process through TheBlobs,
// so every case sees the same kOld and kNew.
struct Blobs {
  uint8_t bytes[3][DOZE_CREDENTIAL_SIZE];
  Blobs() {
    std::memcpy(bytes[kBuiltin], doze_credential_builtin, DOZE_CREDENTIAL_SIZE);
    doze_credential_generate(bytes[kOld]);
    doze_credential_generate(bytes[kNew]);
  }
};

const Blobs& TheBlobs() {
  static const Blobs blobs;
  return blobs;
}

// The parse must consume the whole blob, DOZE_CREDENTIAL_SIZE bytes.
doze_credential_t Parsed(Holder holder) {
  doze_credential_t credential;
  EXPECT_EQ(doze_credential_parse(TheBlobs().bytes[holder], DOZE_CREDENTIAL_SIZE, &credential),
            DOZE_CREDENTIAL_SIZE);
  return credential;
}

struct OpenCase {
  const char* name;
  std::vector<Holder> given;  // --credential files; none: the built-in one
  Holder names;               // whose plain fields the hello carries
  Holder seals;               // whose key sealed it
  bool opens;
};

class ServerCredentials : public testing::TestWithParam<OpenCase> {};

TEST_P(ServerCredentials, OpenOnlyTheHellosOfTheGivenCredentials) {
  const OpenCase& c = GetParam();
  ASSERT_TRUE(kSodiumReady);
  server_credentials_t credentials;
  server_credentials_init(&credentials);
  for (Holder holder : c.given) {
    ASSERT_GE(server_credentials_add(&credentials, TheBlobs().bytes[holder]), 0);
  }
  // builtin_only is set exactly when no credential was added.
  EXPECT_EQ(credentials.builtin_only != 0, c.given.empty());

  // Builds a hello that names one credential and is sealed by another: the sealer keeps the key of
  // `seals` and takes header, number, tag and ticket from `names`. When both are the same holder,
  // the copies change nothing.
  doze_credential_t sealer = Parsed(c.seals);
  const doze_credential_t named = Parsed(c.names);
  std::memcpy(sealer.header, named.header, sizeof(named.header));
  sealer.number = named.number;
  std::memcpy(sealer.tag, named.tag, sizeof(named.tag));
  std::memcpy(sealer.ticket, named.ticket, sizeof(named.ticket));
  doze_session_keys_t sent;
  doze_hello_t hello;
  ASSERT_EQ(doze_session_keys_init(&sent, 1), 0);
  ASSERT_EQ(doze_hello_init(&hello, &sealer, &sent, DOZE_HELLO_DNS), 0);

  doze_session_keys_t opened;
  const uint8_t* key = nullptr;
  // The key is asserted before the branch, so a key is reported on refusal as well as on success.
  const int r = server_credentials_open_session(&credentials, &hello, &opened, &key);
  ASSERT_NE(key, nullptr);
  if (c.opens) {
    ASSERT_EQ(r, 0);
    EXPECT_EQ(std::memcmp(key, sealer.key, sizeof(sealer.key)), 0);
    // The opened session's upward key must equal the one sealed into the hello.
    EXPECT_EQ(std::memcmp(opened.key_up, sent.key_up, sizeof(sent.key_up)), 0);
  } else {
    // Refused as a hello sealed with the wrong key is: nothing tells the two apart.
    EXPECT_EQ(r, DOZE_EILSEQ);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hellos, ServerCredentials,
    testing::Values(OpenCase{"BuiltinByDefault", {}, kBuiltin, kBuiltin, true},
                    OpenCase{"AFreshOneNotByDefault", {}, kOld, kOld, false},
                    OpenCase{"GivenOne", {kOld}, kOld, kOld, true},
                    OpenCase{"BuiltinNoLongerOnceOneIsGiven", {kOld}, kBuiltin, kBuiltin, false},
                    OpenCase{"NotGiven", {kOld}, kNew, kNew, false},
                    OpenCase{"OldSideBySideWithNew", {kOld, kNew}, kOld, kOld, true},
                    OpenCase{"NewSideBySideWithOld", {kOld, kNew}, kNew, kNew, true},
                    OpenCase{"BuiltinGivenAsAFile", {kBuiltin, kNew}, kBuiltin, kBuiltin, true},
                    OpenCase{"NamesOneSealedWithAnother", {kOld, kNew}, kOld, kNew, false}),
    testing_support::CaseName());

TEST(ServerCredentials, RefusesOneItCannotTellApartAndMoreThanItHolds) {
  ASSERT_TRUE(kSodiumReady);
  server_credentials_t credentials;
  server_credentials_init(&credentials);
  ASSERT_EQ(server_credentials_add(&credentials, TheBlobs().bytes[kOld]), 0);
  // Same plain fields, another key: a hello could not say which it is.
  uint8_t twin[DOZE_CREDENTIAL_SIZE];
  std::memcpy(twin, TheBlobs().bytes[kOld], sizeof(twin));
  twin[152] ^= 1;
  // A duplicate is refused with UV_EEXIST and takes no slot, as the following loop's returned
  // indices show.
  EXPECT_EQ(server_credentials_add(&credentials, twin), UV_EEXIST);
  // Each successful add returns its slot index: the first add returned 0, so the i-th further one
  // returns i until SERVER_CREDENTIALS_MAX are held, and the next one gives UV_ENOBUFS.
  for (int i = 1; i < SERVER_CREDENTIALS_MAX; i++) {
    uint8_t blob[DOZE_CREDENTIAL_SIZE];
    doze_credential_generate(blob);
    ASSERT_EQ(server_credentials_add(&credentials, blob), i);
  }
  uint8_t blob[DOZE_CREDENTIAL_SIZE];
  doze_credential_generate(blob);
  EXPECT_EQ(server_credentials_add(&credentials, blob), UV_ENOBUFS);
}

}  // namespace
