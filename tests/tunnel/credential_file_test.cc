// Credential files: a fresh one is private, new and parses; reading takes exactly 192 bytes and
// names what is wrong with anything else.
#include "doze/credential_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "doze/errors.h"
#include "tests/support/case_name.h"

namespace {

namespace fs = std::filesystem;
using Blob = std::array<uint8_t, DOZE_CREDENTIAL_SIZE>;

// Gives each test its own empty temporary directory, removed with everything in it afterwards.
class CredentialFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern string must be writable and
    // end in exactly those six characters.
    std::string pattern = (fs::temp_directory_path() / "credential-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(CredentialFileTest, CreatesAFreshPrivateCredentialThatParses) {
  const std::string first = Path("first"), second = Path("second");
  ASSERT_EQ(doze_credential_file_create(first.c_str()), 0);
  ASSERT_EQ(doze_credential_file_create(second.c_str()), 0);

  struct stat st;
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits, so the file must be exactly owner read and
  // write with nothing else set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, DOZE_CREDENTIAL_SIZE);

  Blob a, b;
  ASSERT_EQ(doze_credential_file_read(first.c_str(), a.data()), 0);
  ASSERT_EQ(doze_credential_file_read(second.c_str(), b.data()), 0);
  doze_credential_t ca, cb;
  // Parsing reports how many bytes it consumed, which for a whole credential is the full file
  // size.
  ASSERT_EQ(doze_credential_parse(a.data(), a.size(), &ca), DOZE_CREDENTIAL_SIZE);
  ASSERT_EQ(doze_credential_parse(b.data(), b.size(), &cb), DOZE_CREDENTIAL_SIZE);
  // The header is the format's; everything that identifies the client and keys it is new.
  EXPECT_EQ(std::memcmp(a.data(), doze_credential_builtin, 24), 0);
  EXPECT_NE(ca.number, cb.number);
  EXPECT_NE(std::memcmp(ca.tag, cb.tag, sizeof(ca.tag)), 0);
  EXPECT_NE(std::memcmp(ca.ticket, cb.ticket, sizeof(ca.ticket)), 0);
  EXPECT_NE(std::memcmp(ca.key, cb.key, sizeof(ca.key)), 0);
  // The per-file key at bytes 152 to 183 must differ from the key in the built-in credential at
  // the same offset.
  EXPECT_NE(std::memcmp(ca.key, doze_credential_builtin + 152, sizeof(ca.key)), 0);
  EXPECT_EQ(a[184], 0);
  EXPECT_EQ(a[191], 0);
}

TEST_F(CredentialFileTest, NeverReplacesAnExistingFile) {
  const std::string path = Path("kept");
  { std::ofstream(path) << "an operator's file"; }
  // Creation refuses a path that already exists rather than truncating it, and the operator's text
  // must survive.
  EXPECT_EQ(doze_credential_file_create(path.c_str()), UV_EEXIST);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "an operator's file");

  // A missing parent directory is reported as UV_ENOENT; the directory is not created.
  EXPECT_EQ(doze_credential_file_create(Path("no-such-dir/file").c_str()), UV_ENOENT);
}

struct ReadCase {
  const char* name;
  long size;  // bytes written to the file; -1 for none, -2 for a directory
  int code;
  const char* text;
};

class CredentialFileRead : public CredentialFileTest,
                           public testing::WithParamInterface<ReadCase> {};

TEST_P(CredentialFileRead, TakesExactlyOneCredential) {
  const ReadCase& c = GetParam();
  const std::string path = Path("credential");
  // Builds the file the case describes: a directory, nothing at all, or a prefix of the built-in
  // credential padded with newlines past 192 bytes.
  if (c.size == -2) {
    fs::create_directory(path);
  } else if (c.size >= 0) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(doze_credential_builtin),
              std::min<long>(c.size, DOZE_CREDENTIAL_SIZE));
    for (long i = DOZE_CREDENTIAL_SIZE; i < c.size; ++i) out.put('\n');
  }

  Blob blob;
  // The 0xAA fill shows whether a refused read wrote anything into the caller's buffer.
  blob.fill(0xAA);
  EXPECT_EQ(doze_credential_file_read(path.c_str(), blob.data()), c.code);
  if (c.code == 0) {
    // A file of exactly 192 bytes is copied unchanged into the buffer.
    EXPECT_EQ(std::memcmp(blob.data(), doze_credential_builtin, blob.size()), 0);
  } else {
    EXPECT_STREQ(doze_credential_file_strerror(c.code), c.text);
    // A refused file leaves nothing behind that could be taken for a credential.
    EXPECT_EQ(blob[0], 0xAA);
  }
}

// Size 0 and size 191 both count as too short, and 193 bytes is refused even though its first 192
// are a valid credential.
INSTANTIATE_TEST_SUITE_P(
    Files, CredentialFileRead,
    testing::Values(ReadCase{"Exact", 192, 0, nullptr},
                    ReadCase{"Empty", 0, DOZE_ENOBUFS, "holds fewer than 192 bytes"},
                    ReadCase{"OneShort", 191, DOZE_ENOBUFS, "holds fewer than 192 bytes"},
                    // A trailing newline from an editor is a different file, not the same key.
                    ReadCase{"OneLong", 193, DOZE_E2BIG, "holds more than 192 bytes"},
                    ReadCase{"Missing", -1, UV_ENOENT, "no such file or directory"},
                    ReadCase{"Directory", -2, UV_EISDIR, "illegal operation on a directory"}),
    testing_support::CaseName());

}  // namespace
