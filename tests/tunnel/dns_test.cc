/*
 * Checks DNS message parsing: reading possibly compressed names, the question and record fixed
 * fields, and the reply walk that reports address answers to a callback. Builders assemble
 * wire-format messages byte by byte, so each case states exactly how names, pointers and record
 * lengths are laid out. Name cases check both the value returned and the text written; walk cases
 * check the reports gathered, any warning on stderr, and that the message bytes are left
 * unchanged.
 */
#include "doze/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <uv.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Small builders for wire-format messages.
Bytes Name(const std::string& dotted) {
  Bytes out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A compression pointer: the top two bits set and a 14-bit offset into the message.
Bytes Pointer(uint16_t offset) {
  return {static_cast<uint8_t>(0xC0 | offset >> 8), static_cast<uint8_t>(offset)};
}

// Twelve-byte header with ID 0x1234, the response code in the low bits of the fourth byte, one
// question, the given answer count and no other sections.
Bytes Header(uint8_t rcode, uint16_t ancount) {
  return {0x12,
          0x34,
          0x81,
          static_cast<uint8_t>(0x80 | rcode),
          0,
          1,
          static_cast<uint8_t>(ancount >> 8),
          static_cast<uint8_t>(ancount),
          0,
          0,
          0,
          0};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Name followed by big-endian type and class 1.
Bytes Question(const std::string& name, uint16_t qtype = 1) {
  return Cat({Name(name), {static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1}});
}

// Owner, type, class 1, a TTL of 3600 and an rdlength that may differ from the RDATA supplied, so
// truncated records can be framed.
Bytes Record(const Bytes& owner, uint16_t type, const Bytes& rdata, uint16_t rdlength) {
  return Cat({owner,
              {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0x0E, 0x10,
               static_cast<uint8_t>(rdlength >> 8), static_cast<uint8_t>(rdlength)},
              rdata});
}

Bytes Record(const Bytes& owner, uint16_t type, const Bytes& rdata) {
  return Record(owner, type, rdata, static_cast<uint16_t>(rdata.size()));
}

std::string Repeat(char c, size_t n) {
  return std::string(n, c);
}

// A name of four labels (63, 63, 63 and `last` characters): 192 + `last` characters of text.
std::string LongName(size_t last) {
  return Repeat('a', 63) + "." + Repeat('b', 63) + "." + Repeat('c', 63) + "." + Repeat('d', last);
}

struct NameCase {
  const char* name;
  Bytes message;
  size_t offset;
  size_t expected_len;  // 0: the name cannot be read
  std::string expected_text;
};

class DnsNameTest : public testing::TestWithParam<NameCase> {};

// The return is the number of wire bytes the name occupies at the offset, not its text length: 1
// for the root, 17 for the plain labels, 2 for a bare pointer.
TEST_P(DnsNameTest, ReadsOrRefuses) {
  const NameCase& c = GetParam();
  char text[DOZE_DNS_NAME_CAPACITY];
  // Pre-filling with 'x' makes a missing terminator show up in the strlen check below.
  std::memset(text, 'x', sizeof(text));
  EXPECT_EQ(doze_dns_read_name(c.message.data(), c.message.size(), c.offset, text, sizeof(text)),
            c.expected_len);
  if (c.expected_len != 0) {
    EXPECT_EQ(std::string(text), c.expected_text);
  }
  EXPECT_LT(std::strlen(text), sizeof(text));  // terminated even on failure
}

// The name starts at offset 12 right after the header, so its "Example" label begins at 16 and the
// byte after the name is at 29.
const Bytes kExample = Cat({Header(0, 0), Name("www.Example.com")});

INSTANTIATE_TEST_SUITE_P(
    Names, DnsNameTest,
    testing::Values(
        NameCase{"Root", Cat({Header(0, 0), {0}}), 12, 1, ""},
        NameCase{"Labels", Cat({kExample, {0, 1}}), 12, 17, "www.Example.com"},
        NameCase{"PointerToOffset12", Cat({kExample, Pointer(12)}), 29, 2, "www.Example.com"},
        NameCase{"LabelThenPointer", Cat({kExample, {4, 'm', 'a', 'i', 'l'}, Pointer(16)}), 29, 7,
                 "mail.Example.com"},
        NameCase{"PointerToItself", Cat({Header(0, 0), Pointer(12)}), 12, 0, ""},
        NameCase{"PointerLoop", Cat({Header(0, 0), Pointer(14), Pointer(12)}), 12, 0, ""},
        NameCase{"PointerPastEnd", Cat({Header(0, 0), Pointer(200)}), 12, 0, ""},
        NameCase{"PointerCutShort", Cat({Header(0, 0), {0xC0}}), 12, 0, ""},
        NameCase{"LabelType01Low", Cat({Header(0, 0), {0x40, 'a', 0}}), 12, 0, ""},
        NameCase{"LabelType10High", Cat({Header(0, 0), {0xBF, 'a', 0}}), 12, 0, ""},
        NameCase{"LabelRunsPastEnd", Cat({Header(0, 0), {5, 'a', 'b'}}), 12, 0, ""},
        NameCase{"NoTerminator", Cat({Header(0, 0), {1, 'a'}}), 12, 0, ""},
        NameCase{"OffsetPastEnd", Header(0, 0), 12, 0, ""},
        NameCase{"Longest255", Cat({Header(0, 0), Name(LongName(63))}), 12, 257, LongName(63)},
        NameCase{"TooLong256", Cat({Header(0, 0), Name(LongName(63) + ".e")}), 12, 0, ""}),
    testing_support::CaseName());

// Both a four-byte buffer and a zero capacity make the read return 0.
TEST(DnsName, TooSmallCapacityFails) {
  const Bytes msg = Cat({Header(0, 0), Name("abc")});
  char text[4];
  EXPECT_EQ(doze_dns_read_name(msg.data(), msg.size(), 12, text, sizeof(text)), 0u);
  EXPECT_EQ(doze_dns_read_name(msg.data(), msg.size(), 12, text, 0), 0u);
}

TEST(DnsQuestion, ReadsNameAndFieldsOrRefusesAShortMessage) {
  const Bytes msg = Cat({Header(0, 0), Question("example.com", 28)});
  char text[DOZE_DNS_NAME_CAPACITY];
  uint8_t fixed[DOZE_DNS_QUESTION_FIXED_SIZE];
  // 13 bytes of name plus 4 fixed bytes; one byte fewer is UV_ENOBUFS, and 11 bytes, less than a
  // header, is UV_EINVAL.
  ASSERT_EQ(doze_dns_read_question(msg.data(), msg.size(), text, sizeof(text), fixed), 13 + 4);
  uint16_t qtype, qclass;
  doze_dns_question_fields(fixed, &qtype, &qclass);
  EXPECT_EQ(qtype, 28);
  EXPECT_EQ(qclass, 1);
  EXPECT_STREQ(text, "example.com");

  EXPECT_EQ(doze_dns_read_question(msg.data(), msg.size() - 1, text, sizeof(text), fixed),
            UV_ENOBUFS);
  EXPECT_EQ(doze_dns_read_question(msg.data(), 11, text, sizeof(text), fixed), UV_EINVAL);
}

TEST(DnsRecord, ConvertsFixedFieldsToHostOrder) {
  // Wire fields are big-endian: type 28, class 1, TTL 0x01020304, rdlength 16.
  const uint8_t fixed[DOZE_DNS_RECORD_FIXED_SIZE] = {0, 28, 0, 1, 0x01, 0x02, 0x03, 0x04, 0, 16};
  uint16_t type, klass, rdlength;
  uint32_t ttl;
  doze_dns_record_fields(fixed, &type, &klass, &ttl, &rdlength);
  EXPECT_EQ(type, 28);
  EXPECT_EQ(klass, 1);
  EXPECT_EQ(ttl, 0x01020304u);
  EXPECT_EQ(rdlength, 16);
}

// One callback report: the question name, the record owner, its type and the address as text.
struct Report {
  std::string question;
  std::string name;
  uint16_t type;
  std::string address;

  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << r.question << " " << r.name << " " << r.type << " " << r.address;
}

// Records each reported answer into the vector passed as user data, also checking that the address
// carries port zero and that class and TTL match what Record writes.
void Collect(void* user_data, const char* question, const char* name, uint16_t type, uint16_t klass,
             uint32_t ttl, const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(addr);
    EXPECT_EQ(in4->sin_port, 0);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text));
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    EXPECT_EQ(in6->sin6_port, 0);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
  }
  EXPECT_EQ(klass, 1);
  EXPECT_EQ(ttl, 3600u);
  static_cast<std::vector<Report>*>(user_data)->push_back({question, name, type, text});
}

struct WalkCase {
  const char* name;
  Bytes message;
  std::vector<Report> expected;
  std::string expected_log;  // empty: nothing logged
};

class DnsWalkTest : public testing::TestWithParam<WalkCase> {};

TEST_P(DnsWalkTest, ReportsAddressAnswers) {
  const WalkCase& c = GetParam();
  std::vector<Report> got;
  const Bytes before = c.message;
  testing::internal::CaptureStderr();
  // The first argument shows up in any warning as the channel pointer 0x1234.
  doze_dns_walk_reply(reinterpret_cast<void*>(0x1234), c.message.data(), c.message.size(), Collect,
                      &got);
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(got, c.expected);
  if (c.expected_log.empty()) {
    EXPECT_EQ(log, "");
  } else {
    EXPECT_EQ(log.rfind("[WARN] (common/dns_reply.c:", 0), 0u) << log;
    EXPECT_NE(log.find(c.expected_log), std::string::npos) << log;
  }
  // The walk must not modify the message it reads.
  EXPECT_EQ(c.message, before);
}

// The question occupies 17 bytes, so the first answer starts at offset 29.
const Bytes kQuestion = Question("example.com");
const Bytes kA = {198, 51, 100, 7};
const Bytes kAaaa = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

// Builds the expected warning text from the error code and libuv's message for it.
std::string Error(const char* what, int code) {
  return std::string("UDP channel 0x1234 error parsing DNS ") + what + ": " + std::to_string(code) +
         " " + uv_strerror(code) + "\n";
}

// A CNAME is followed but not reported, and the A record under the alias is reported with the
// question's name; a name-error reply reports nothing and logs nothing.
INSTANTIATE_TEST_SUITE_P(
    Replies, DnsWalkTest,
    testing::Values(
        WalkCase{"AAndAaaaWithCompressedOwners",
                 Cat({Header(0, 2), kQuestion, Record(Pointer(12), 1, kA),
                      Record(Pointer(12), 28, kAaaa)}),
                 {{"example.com", "example.com", 1, "198.51.100.7"},
                  {"example.com", "example.com", 28, "2001:db8::53"}},
                 ""},
        WalkCase{"CnameThenA",
                 Cat({Header(0, 2), kQuestion, Record(Pointer(12), 5, Name("cdn.example.net")),
                      Record(Name("cdn.example.net"), 1, kA)}),
                 {{"example.com", "cdn.example.net", 1, "198.51.100.7"}},
                 ""},
        WalkCase{"NameError", Cat({Header(3, 1), kQuestion, Record(Pointer(12), 1, kA)}), {}, ""},
        WalkCase{"NoAnswers", Cat({Header(0, 0), kQuestion}), {}, ""},
        WalkCase{"ElevenBytes", Bytes(11, 0), {}, Error("response", UV_ENOBUFS)},
        WalkCase{"QuestionPointsToItself",
                 Cat({Header(0, 1), Pointer(12), {0, 1, 0, 1}}),
                 {},
                 Error("query response", UV_EINVAL)},
        WalkCase{"OwnerPointsToItself",
                 Cat({Header(0, 1), kQuestion, Pointer(29)}),
                 {},
                 Error("record response", UV_EINVAL)},
        WalkCase{"RecordCutInFixedPart",
                 Cat({Header(0, 1), kQuestion, Pointer(12), {0, 1, 0, 1, 0}}),
                 {},
                 Error("record response", UV_ENOBUFS)},
        WalkCase{"FewerAnswersThanCounted",
                 Cat({Header(0, 2), kQuestion, Record(Pointer(12), 1, kA)}),
                 {{"example.com", "example.com", 1, "198.51.100.7"}},
                 Error("record response", UV_EINVAL)},
        // RDATA past the end: the message is truncated, so the walk ends there.
        WalkCase{"ARdataPastEnd",
                 Cat({Header(0, 1), kQuestion, Record(Pointer(12), 1, {198, 51}, 4)}),
                 {},
                 Error("record response", UV_ENOBUFS)},
        WalkCase{"AaaaRdataPastEnd",
                 Cat({Header(0, 1), kQuestion, Record(Pointer(12), 28, kA, 16)}),
                 {},
                 Error("record response", UV_ENOBUFS)},
        // A framed but too short address is skipped; the answers after it still count.
        WalkCase{"ShortAThenA",
                 Cat({Header(0, 2), kQuestion, Record(Pointer(12), 1, {198, 51}),
                      Record(Pointer(12), 1, kA)}),
                 {{"example.com", "example.com", 1, "198.51.100.7"}},
                 ""},
        WalkCase{
            "ShortAaaaThenA",
            Cat({Header(0, 2), kQuestion, Record(Pointer(12), 28, kA), Record(Pointer(12), 1, kA)}),
            {{"example.com", "example.com", 1, "198.51.100.7"}},
            ""}),
    testing_support::CaseName());

}  // namespace
