/*
 * Checks packet sealing and opening against libsodium's ChaCha20-Poly1305 IETF construction
 * computed independently. A packet is a header byte, a little-endian counter of one to eight
 * bytes, then ciphertext and a 16-byte tag; the header's high nibble gives the counter length. The
 * fixture makes a sealing and an opening context from one key, so encode and decode can be
 * chained; the tests cover counter length boundaries, tampering, malformed headers, short buffers,
 * counter exhaustion and sealing in place.
 */
#include "doze/crypto.h"
#include "doze/errors.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fills output buffers so that any byte written where nothing should be is visible.
constexpr uint8_t kSentinel = 0xEE;

// Key bytes run first, first + 1, and so on, wrapping modulo 256.
std::array<uint8_t, 32> MakeKey(uint8_t first) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

Bytes Plaintext(size_t len) {
  Bytes plain(len);
  for (size_t i = 0; i < len; i++) plain[i] = static_cast<uint8_t>(i * 7 + 3);
  return plain;
}

// The packet computed straight from libsodium, independently of the library's own helpers.
Bytes ExpectedPacket(const std::array<uint8_t, 32>& key, uint64_t counter, size_t counter_len,
                     const Bytes& plain) {
  // High nibble is the counter length, low nibble the fixed format value; a two-byte counter gives
  // 0x2A.
  const uint8_t header = static_cast<uint8_t>(counter_len << 4 | 0x0A);
  // Nonce is four zero bytes followed by the full 64-bit counter, little-endian, whatever the
  // counter length on the wire.
  uint8_t nonce[12] = {0};
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  // The NUL is appended as a char because a literal would end there; the header byte closes the
  // associated data, so the header is authenticated too.
  const std::string ad = std::string("QMGLIC CQFAKH EAFUFUE 2.5.7") + '\0' + char(header);

  // Only the low counter_len bytes of the counter go on the wire, least significant first.
  Bytes packet{header};
  for (size_t i = 0; i < counter_len; i++)
    packet.push_back(static_cast<uint8_t>(counter >> (8 * i)));
  // Ciphertext is as long as the plaintext, followed by the 16-byte tag, so a packet is 1 +
  // counter_len + len + 16 bytes.
  Bytes sealed(plain.size() + 16);
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(),
                                            reinterpret_cast<const uint8_t*>(ad.data()), ad.size(),
                                            nullptr, nonce, key.data());
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  return packet;
}

class CryptoTest : public testing::Test {
 protected:
  // Library startup must succeed before either context is initialised.
  void SetUp() override {
    ASSERT_EQ(doze_crypto_startup(), 0);
    doze_crypto_init(&up_, key_.data());
    doze_crypto_init(&opener_, key_.data());
  }

  // Allocates 32 spare bytes, more than any header, counter and tag need, then trims to the length
  // returned; on failure the result is empty.
  Bytes Encode(const Bytes& plain) {
    Bytes out(plain.size() + 32, kSentinel);
    const int r = doze_crypto_encode(&up_, plain.data(), plain.size(), out.data(), out.size());
    EXPECT_GT(r, 0);
    out.resize(r > 0 ? r : 0);
    return out;
  }

  // Returns the plaintext length or a negative error code; the plaintext is copied out only on
  // success.
  int Decode(const Bytes& packet, Bytes* plain = nullptr) {
    Bytes out(packet.size() + 8);
    const int r =
        doze_crypto_decode(&opener_, packet.data(), packet.size(), out.data(), out.size());
    if (plain != nullptr && r >= 0) plain->assign(out.begin(), out.begin() + r);
    return r;
  }

  std::array<uint8_t, 32> key_ = MakeKey(1);
  doze_crypto_t up_;
  doze_crypto_t opener_;
};

struct CounterCase {
  const char* name;
  uint64_t counter;
  size_t counter_len;
};

class CryptoCounterTest : public CryptoTest, public testing::WithParamInterface<CounterCase> {};

TEST_P(CryptoCounterTest, PacketMatchesLibsodiumAndOpens) {
  const Bytes plain = Plaintext(20);
  // Encode increments the counter before use, so this makes the packet carry exactly the case's
  // counter.
  up_.counter = GetParam().counter - 1;  // the encode takes the next value

  const Bytes packet = Encode(plain);
  EXPECT_EQ(packet, ExpectedPacket(key_, GetParam().counter, GetParam().counter_len, plain));
  EXPECT_EQ(packet.size(), plain.size() + GetParam().counter_len + 17);
  EXPECT_EQ(up_.counter_len, GetParam().counter_len);

  Bytes opened;
  EXPECT_EQ(Decode(packet, &opened), 20);
  EXPECT_EQ(opened, plain);
  EXPECT_EQ(opener_.counter, GetParam().counter);
}

// The counter uses the fewest bytes that hold it: 255 fits in one, 256 needs two, and 1 << 56
// needs all eight because seven bytes stop at 2^56 - 1.
INSTANTIATE_TEST_SUITE_P(Boundaries, CryptoCounterTest,
                         testing::Values(CounterCase{"First", 1, 1},
                                         CounterCase{"LastOneByte", 255, 1},
                                         CounterCase{"FirstTwoBytes", 256, 2},
                                         CounterCase{"LastTwoBytes", 65535, 2},
                                         CounterCase{"FirstThreeBytes", 65536, 3},
                                         CounterCase{"FirstEightBytes", uint64_t{1} << 56, 8},
                                         CounterCase{"Largest", UINT64_MAX, 8}),
                         testing_support::CaseName());

// A fresh context starts at zero, so the first packet carries 1; the 256th carries 256 as 0x00
// 0x01 under header 0x2A.
TEST_F(CryptoTest, FreshContextCountsFromOneAndSwitchesToTwoBytesAtThe256thPacket) {
  const Bytes plain = Plaintext(1);
  for (int i = 1; i <= 255; i++) {
    const Bytes packet = Encode(plain);
    ASSERT_EQ(packet[0], 0x1A) << "packet " << i;
    ASSERT_EQ(packet[1], i);
  }
  const Bytes packet = Encode(plain);
  EXPECT_EQ(packet[0], 0x2A);
  EXPECT_EQ(packet[1], 0x00);
  EXPECT_EQ(packet[2], 0x01);
}

// Zero plaintext bytes still yields header, one counter byte and tag.
TEST_F(CryptoTest, EmptyPlaintextMakesTheShortestPacket) {
  const Bytes packet = Encode({});
  EXPECT_EQ(packet.size(), size_t{DOZE_CRYPTO_MIN_PACKET});
  EXPECT_EQ(Decode(packet), 0);
}

// Flips every bit of the packet one at a time and checks which error each alteration gives.
TEST_F(CryptoTest, AnyAlteredBitFailsToOpen) {
  const Bytes packet = Encode(Plaintext(20));
  for (size_t i = 0; i < packet.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      Bytes altered = packet;
      altered[i] ^= static_cast<uint8_t>(1 << bit);
      const int r = Decode(altered);
      // The low nibble of the header names the format and fails before authentication.
      if (i == 0 && bit < 4)
        EXPECT_EQ(r, DOZE_EPROTONOSUPPORT) << "byte " << i << " bit " << bit;
      else if (i == 0)
        EXPECT_LT(r, 0) << "byte 0 bit " << bit;
      else
        EXPECT_EQ(r, DOZE_EILSEQ) << "byte " << i << " bit " << bit;
    }
  }
}

// A context keyed differently cannot open the packet, which fails authentication.
TEST_F(CryptoTest, OtherDirectionsKeyFailsToOpen) {
  const auto down_key = MakeKey(100);
  doze_crypto_init(&opener_, down_key.data());
  EXPECT_EQ(Decode(Encode(Plaintext(20))), DOZE_EILSEQ);
}

struct MalformedCase {
  const char* name;
  Bytes packet;
  int expected;
};

class CryptoMalformedTest : public CryptoTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(CryptoMalformedTest, IsRefused) {
  Bytes out(64, kSentinel);
  EXPECT_EQ(doze_crypto_decode(&opener_, GetParam().packet.data(), GetParam().packet.size(),
                               out.data(), out.size()),
            GetParam().expected);
}

// Header and counter byte followed by 0x55 filler, so only the framing is meaningful.
Bytes Packet(uint8_t header, uint8_t counter, size_t len) {
  Bytes packet(len, 0x55);
  packet[0] = header;
  packet[1] = counter;
  return packet;
}

// A packet needs 1 + n + 16 bytes for n counter bytes: 17 bytes is short even for n = 1, and n = 8
// needs 25, so 24 is short while 25 frames but fails; nine or zero counter bytes and counter zero
// are refused outright.
INSTANTIATE_TEST_SUITE_P(
    Headers, CryptoMalformedTest,
    testing::Values(MalformedCase{"SeventeenBytes", Packet(0x1A, 1, 17), DOZE_ENOBUFS},
                    MalformedCase{"LowNibbleNotA", Packet(0x1B, 1, 24), DOZE_EPROTONOSUPPORT},
                    MalformedCase{"NineCounterBytes", Packet(0x9A, 1, 40), DOZE_EILSEQ},
                    MalformedCase{"NoCounterBytes", Packet(0x0A, 1, 24), DOZE_EILSEQ},
                    MalformedCase{"EightCounterBytesIn24", Packet(0x8A, 1, 24), DOZE_ENOBUFS},
                    MalformedCase{"EightCounterBytesIn25", Packet(0x8A, 1, 25), DOZE_EILSEQ},
                    MalformedCase{"CounterZero", Packet(0x1A, 0, 40), DOZE_EILSEQ}),
    testing_support::CaseName());

TEST_F(CryptoTest, EncodeIntoTooSmallBufferWritesNothingAndUsesUpTheCounter) {
  const Bytes plain = Plaintext(20);
  // 20 + 1 + 17 - 1 = 37 is one byte short of the 38-byte packet; the extra byte is a guard that
  // must stay untouched.
  Bytes out(plain.size() + 1 + 17 - 1 + 1, kSentinel);  // one short, plus a guard byte
  EXPECT_EQ(doze_crypto_encode(&up_, plain.data(), plain.size(), out.data(), out.size() - 1),
            DOZE_ENOBUFS);
  EXPECT_EQ(out, Bytes(out.size(), kSentinel));
  // The failed encode still used counter 1, so the next packet carries 2 and no nonce is ever
  // repeated.
  EXPECT_EQ(up_.counter, 1u);

  const Bytes packet = Encode(plain);
  EXPECT_EQ(packet, ExpectedPacket(key_, 2, 1, plain));
}

TEST_F(CryptoTest, DecodeIntoTooSmallBufferWritesNothing) {
  const Bytes packet = Encode(Plaintext(20));
  // For 20 plaintext bytes that is 36: decode demands room for ciphertext and tag, not just the 20
  // bytes it returns.
  const size_t needed = packet.size() - 2;  // ciphertext and tag
  Bytes out(needed, kSentinel);
  EXPECT_EQ(doze_crypto_decode(&opener_, packet.data(), packet.size(), out.data(), needed - 1),
            DOZE_ENOBUFS);
  EXPECT_EQ(out, Bytes(needed, kSentinel));
  EXPECT_EQ(doze_crypto_decode(&opener_, packet.data(), packet.size(), out.data(), needed), 20);
}

// The next counter would wrap to zero, so sealing is refused and the counter stays at its maximum;
// UINT64_MAX itself remains usable, as the Largest case shows.
TEST_F(CryptoTest, ExhaustedCounterRefusesToSealRatherThanReuseANonce) {
  up_.counter = UINT64_MAX;
  uint8_t out[64] = {0};
  EXPECT_EQ(doze_crypto_encode(&up_, out, 1, out, sizeof(out)), DOZE_EILSEQ);
  EXPECT_EQ(up_.counter, UINT64_MAX);
}

TEST_F(CryptoTest, SealsInPlace) {
  const Bytes plain = Plaintext(20);
  // Plaintext sits at offset 2, right after a one-byte header and one-byte counter, so sealing
  // writes the packet over it; 20 + 18 = 38 bytes in total.
  Bytes buf(plain.size() + 18);
  std::copy(plain.begin(), plain.end(), buf.begin() + 2);
  ASSERT_EQ(doze_crypto_encode(&up_, buf.data() + 2, plain.size(), buf.data(), buf.size()), 38);
  EXPECT_EQ(buf, ExpectedPacket(key_, 1, 1, plain));
}

}  // namespace
