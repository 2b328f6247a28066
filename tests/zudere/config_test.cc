/*
 * Checks zudere::LoadConfig against directories built per case in a fresh temporary folder.
 * Missing files or a missing directory load as empty, and a locations file plus a 192-byte
 * credential load as given. Each unusable file fails with a message that starts with its path. A
 * child process that gives up root checks that unreadable files are refused with the system's
 * permission text. The last test checks that ZUDERE_CONFIG_DIR picks the directory, falling back
 * to /etc/zudere when it is unset or empty.
 */
#include "zudere/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

// Writes in binary mode and replaces any existing file; a failed open writes nothing and reports
// nothing.
void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Byte i is (i * 7 + 1) mod 256, so the first bytes are 1, 8, 15. The pattern shows up any
// truncation or reordering of the credential.
std::string Blob(size_t size) {
  std::string blob(size, '\0');
  for (size_t i = 0; i < size; ++i) blob[i] = static_cast<char>(i * 7 + 1);
  return blob;
}

class ConfigDirectoryTest : public testing::Test {
 protected:
  // mkdtemp replaces the six X characters in place, so directory_ gets the created name. TearDown
  // removes it recursively, even when a case has turned it into a file.
  void SetUp() override {
    char folder[] = "/tmp/zudere-config-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    directory_ = folder;
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path directory_;
};

// error is the expected message after the directory path. Empty means the load must succeed with
// the given location count and credential bytes.
struct LoadCase {
  std::string name;
  std::function<void(const fs::path&)> make;  // fills the directory
  std::string error;                          // after the directory's path; empty: it loads
  size_t locations;
  std::string credential;
};

class LoadConfigTest : public ConfigDirectoryTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadConfigTest, TakesWhatIsThereAndRefusesWhatCannotBeUsed) {
  const LoadCase& c = GetParam();
  c.make(directory_);
  zudere::Config config;
  std::string error;
  const bool loaded = zudere::LoadConfig(directory_, config, error);
  // On failure only the result and the message are checked, not what config holds.
  if (!c.error.empty()) {
    EXPECT_FALSE(loaded);
    EXPECT_EQ(error, directory_.string() + c.error);
    return;
  }
  EXPECT_TRUE(loaded) << error;
  EXPECT_EQ(config.locations.size(), c.locations);
  EXPECT_EQ(std::string(config.credential.begin(), config.credential.end()), c.credential);
}

// Absent files and an absent directory are not errors, and comment or blank lines add no location.
// Line numbers count from 1 and include comment lines, so the faulty line is :2. The size limit is
// 1 << 20 = 1048576 bytes, refused at one byte more. The credential must be exactly 192 bytes, so
// 0, 191 and 193 all fail.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadConfigTest,
    testing::Values(
        LoadCase{"Neither", [](const fs::path&) {}, "", 0, ""},
        LoadCase{"MissingDirectory", [](const fs::path& d) { fs::remove(d); }, "", 0, ""},
        LoadCase{"CommentedExample",
                 [](const fs::path& d) { Write(d / "locations", "# id address label\n\n"); }, "", 0,
                 ""},
        LoadCase{"Both",
                 [](const fs::path& d) {
                   // Each line holds an id and an address, an IPv6 one in brackets with its port,
                   // then an optional label.
                   Write(d / "locations", "7 198.51.100.7\n50 [2001:db8::5]:443 Mine\n");
                   Write(d / "credential", Blob(192));
                 },
                 "", 2, Blob(192)},
        LoadCase{"FaultyLine", [](const fs::path& d) { Write(d / "locations", "# x\n7 1.2.3\n"); },
                 "/locations:2: '1.2.3' is not an IPv4 address", 0, ""},
        LoadCase{"LocationsTooLarge",
                 [](const fs::path& d) { Write(d / "locations", std::string((1 << 20) + 1, '#')); },
                 "/locations: larger than 1048576 bytes", 0, ""},
        LoadCase{"LocationsIsADirectory",
                 [](const fs::path& d) { fs::create_directory(d / "locations"); },
                 "/locations: is a directory", 0, ""},
        LoadCase{"LocationsIsAPipe",
                 [](const fs::path& d) { mkfifo((d / "locations").c_str(), 0600); },
                 "/locations: is not a regular file", 0, ""},
        LoadCase{"DirectoryIsAFile",
                 [](const fs::path& d) {
                   // The directory path becomes a regular file, so opening the locations file
                   // below it fails with the system's "Not a directory" text.
                   fs::remove(d);
                   Write(d, "");
                 },
                 "/locations: Not a directory", 0, ""},
        LoadCase{"ShortCredential", [](const fs::path& d) { Write(d / "credential", Blob(191)); },
                 "/credential: holds fewer than 192 bytes", 0, ""},
        LoadCase{"EmptyCredential", [](const fs::path& d) { Write(d / "credential", ""); },
                 "/credential: holds fewer than 192 bytes", 0, ""},
        LoadCase{"LongCredential", [](const fs::path& d) { Write(d / "credential", Blob(193)); },
                 "/credential: holds more than 192 bytes", 0, ""},
        LoadCase{"CredentialIsADirectory",
                 [](const fs::path& d) { fs::create_directory(d / "credential"); },
                 "/credential: is a directory", 0, ""},
        // A good locations file does not excuse a bad credential.
        LoadCase{"GoodLocationsBadCredential",
                 [](const fs::path& d) {
                   Write(d / "locations", "7 198.51.100.7\n");
                   Write(d / "credential", Blob(10));
                 },
                 "/credential: holds fewer than 192 bytes", 0, ""}),
    testing_support::CaseName());

// Files the program may not read stop it too. Root reads anything, so the check runs as nobody.
TEST_F(ConfigDirectoryTest, UnreadableFilesAreRefused) {
  // The owner keeps full access and others may only traverse. An unprivileged child can reach each
  // file by name and is stopped only by the file's own permissions.
  fs::permissions(directory_, fs::perms::owner_all | fs::perms::others_exec);
  for (const char* name : {"locations", "credential"}) {
    SCOPED_TRACE(name);
    const fs::path file = directory_ / name;
    Write(file, Blob(192));
    // No permission bits at all: only root could still read the file, which is why the child drops
    // root.
    fs::permissions(file, fs::perms::none);
    const testing_support::ChildOutput child = testing_support::RunInChild([this] {
      // The group is changed before the user, because after setuid the process could no longer
      // change its group. Exit 2 marks a failed drop, and exit 3 marks a load that succeeded.
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
      zudere::Config config;
      std::string error;
      if (zudere::LoadConfig(directory_, config, error)) _exit(3);
      fprintf(stderr, "%s", error.c_str());
    });
    // Exit 0 with the error on stderr is the only passing outcome. Each file is checked alone and
    // removed before the next one.
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.err, file.string() + ": Permission denied");
    fs::remove(file);
  }
}

TEST(ConfigDirectory, ComesFromTheEnvironmentOrIsEtcZudere) {
  // getenv's pointer may not survive setenv, so the value is copied before the variable changes,
  // then restored or unset at the end.
  const char* before = std::getenv("ZUDERE_CONFIG_DIR");
  const std::string saved = before != nullptr ? before : "";
  unsetenv("ZUDERE_CONFIG_DIR");
  EXPECT_EQ(zudere::ConfigDirectory(), "/etc/zudere");
  setenv("ZUDERE_CONFIG_DIR", "", 1);
  EXPECT_EQ(zudere::ConfigDirectory(), "/etc/zudere");
  setenv("ZUDERE_CONFIG_DIR", "/srv/lab/zudere", 1);
  EXPECT_EQ(zudere::ConfigDirectory(), "/srv/lab/zudere");
  if (before != nullptr) {
    setenv("ZUDERE_CONFIG_DIR", saved.c_str(), 1);
  } else {
    unsetenv("ZUDERE_CONFIG_DIR");
  }
}

}  // namespace
