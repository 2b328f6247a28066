// A reload of the location-server program (SIGHUP): credential files and the egress rules file
// read again; what was opened under a credential that is gone, or reaches a target now refused,
// ends; nothing else drops; a bad file keeps what is in force.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "doze/credential_file.h"
#include "tests/server/server_program.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/udp_socket.h"

namespace {

using server_testing::HelloOf;
using server_testing::ListenPort;
using server_testing::RunningServer;
using server_testing::ScratchDir;

// Passed to the reload and folder servers as --hello-timeout, in milliseconds.
constexpr int kHelloTimeoutMs = 300;

// Reads the whole fixed-size credential file and parses it into the credential a client greets
// with. A failed read is reported as a test failure, but the function still returns.
doze_credential_t Holder(const std::string& path) {
  uint8_t blob[DOZE_CREDENTIAL_SIZE];
  EXPECT_EQ(doze_credential_file_read(path.c_str(), blob), 0);
  doze_credential_t credential{};
  doze_credential_parse(blob, sizeof(blob), &credential);
  return credential;
}

// The temporary stream is flushed and closed at the end of this statement. The file is therefore
// complete before the next step, such as sending SIGHUP, lets the server read it.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An echo target on a loopback address of its own.
sockaddr_storage LoopbackAt(const char* ip) {
  sockaddr_storage address = testing_support::Loopback4(0);
  inet_pton(AF_INET, ip, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
  return address;
}

// A session through the server: greeted, then echoing while it lives.
class Session {
 public:
  // Connects, then sends the greeting and "ping" in one write, so the first payload travels with
  // the hello. served_ is true only when the send succeeds and exactly DOZE_HELLO_REPLY_SIZE + 4
  // bytes come back, equal to the fixed reply followed by the echoed "ping".
  Session(const sockaddr_storage& server, const doze_credential_t& credential,
          const sockaddr_storage& target) {
    fd_ = testing_support::ConnectTo(server);
    const std::string wire = HelloOf(credential, DOZE_HELLO_CONNECT, 0, &target) + "ping";
    std::string got(DOZE_HELLO_REPLY_SIZE + 4, '\0');
    served_ = testing_support::SendAll(fd_, wire.data(), wire.size()) &&
              testing_support::RecvExactly(fd_, got.data(), got.size()) &&
              got == std::string(DOZE_HELLO_REPLY) + "ping";
  }
  ~Session() { close(fd_); }

  bool served() const { return served_; }
  // Whether the target still echoes: the session still relays.
  bool Alive() {
    char got[4];
    return testing_support::SendAll(fd_, "more", 4) && testing_support::RecvExactly(fd_, got, 4) &&
           std::string(got, 4) == "more";
  }

 private:
  int fd_ = -1;
  bool served_ = false;
};

// The operator's files before and after the reload, and what that does.
struct ReloadCase {
  const char* name;
  const char* rules_after;    // the egress file's new text
  bool credential_replaced;   // server.cred now holds the new credential
  const char* logged;         // part of the reload's line
  bool old_session_alive;     // the old credential's session and channel, to 127.0.0.2
  bool old_holder_served;     // a new greeting of the old credential, to 127.0.0.1
  bool new_holder_served;     // a greeting of the new credential, to 127.0.0.1
  bool second_target_served;  // a greeting of the kept credential to 127.0.0.2
};

class LocationServerReload : public testing::TestWithParam<ReloadCase> {};

// Each case changes at most the credential and the rules for 127.0.0.2. The old holder's session
// and channel are the only things aimed at what a case takes away. The kept holder's session meets
// neither change, so it must survive every case.
TEST_P(LocationServerReload, PutsTheFilesInForceAndEndsOnlyWhatTheyRefuse) {
  const ReloadCase& c = GetParam();
  ScratchDir dir;
  for (const char* name : {"old.cred", "new.cred", "kept.cred"}) {
    ASSERT_EQ(doze_credential_file_create(dir.File(name).c_str()), 0);
  }
  // server.cred starts as a copy of old.cred. Overwriting it with new.cred later removes the old
  // credential, while kept.cred, the second --credential, stays in force.
  std::filesystem::copy_file(dir.File("old.cred"), dir.File("server.cred"));
  Write(dir.File("rules"), "# loopback targets for the test\nallow 127.0.0.0/8\n");
  testing_support::TcpPeer first(testing_support::Echo, LoopbackAt("127.0.0.1"));
  testing_support::TcpPeer second(testing_support::Echo, LoopbackAt("127.0.0.2"));
  RunningServer server({"--listen", "127.0.0.1:0", "--hello-timeout",
                        std::to_string(kHelloTimeoutMs), "--credential", dir.File("server.cred"),
                        "--credential", dir.File("kept.cred"), "--egress-file", dir.File("rules")});
  // Port 0 lets the system choose. The chosen port is read from the one "Listening on" line,
  // taking the digits after its last colon.
  const std::vector<std::string> listening = server.WaitListening(1);
  ASSERT_EQ(listening.size(), 1u) << server.log();
  const sockaddr_storage address = testing_support::Loopback4(ListenPort(listening[0]));
  const doze_credential_t old_holder = Holder(dir.File("old.cred"));
  const doze_credential_t new_holder = Holder(dir.File("new.cred"));
  const doze_credential_t kept_holder = Holder(dir.File("kept.cred"));

  Session old_session(address, old_holder, second.address());
  Session kept_session(address, kept_holder, first.address());
  ASSERT_TRUE(old_session.served()) << server.log();
  ASSERT_TRUE(kept_session.served()) << server.log();
  // A UDP channel under the old credential (hello flag 1) to a responder on 127.0.0.2. It is the
  // channel the reload line counts. An answer within 2000 ms shows it was open before the reload.
  testing_support::UdpResponder udp_target(nullptr, "127.0.0.2");
  testing_support::UdpSocket channel;
  sockaddr_storage udp_target_address{};
  // Only the sockaddr_in part is copied, since the responder is IPv4. The rest of the storage
  // stays zeroed.
  std::memcpy(&udp_target_address, udp_target.address(), sizeof(sockaddr_in));
  const std::string channel_hello = HelloOf(old_holder, DOZE_HELLO_CONNECT, 1, &udp_target_address);
  channel.SendTo(testing_support::Sa(address),
                 std::vector<uint8_t>(channel_hello.begin(), channel_hello.end()));
  ASSERT_TRUE(channel.Receive(2000).has_value()) << server.log();

  Write(dir.File("rules"), c.rules_after);
  if (c.credential_replaced) {
    // overwrite_existing is needed because server.cred already exists. Without it the copy fails
    // instead of replacing the credential.
    std::filesystem::copy_file(dir.File("new.cred"), dir.File("server.cred"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  server.Signal(SIGHUP);
  // Waits first for "Reload", then for the newline after where it starts. The whole reload line is
  // then in the log before c.logged, a part of that line, is searched for.
  ASSERT_TRUE(server.WaitFor("Reload", 5000)) << server.log();
  ASSERT_TRUE(server.WaitFor("\n", 5000, server.log().find("Reload"))) << server.log();
  EXPECT_NE(server.log().find(c.logged), std::string::npos) << server.log();

  EXPECT_EQ(old_session.Alive(), c.old_session_alive) << server.log();
  EXPECT_TRUE(kept_session.Alive()) << "nothing else drops\n" << server.log();
  // Each temporary Session closes its connection at the end of its statement, so these greetings
  // do not stay open.
  EXPECT_EQ(Session(address, old_holder, first.address()).served(), c.old_holder_served);
  EXPECT_EQ(Session(address, new_holder, first.address()).served(), c.new_holder_served);
  EXPECT_EQ(Session(address, kept_holder, second.address()).served(), c.second_target_served);

  // Stop reads standard error until it ends, then reaps the process. A clean SIGTERM shutdown must
  // exit with status 0.
  const int status = server.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.log();
}

// In BadRule the credential is replaced and the rules hold an IPv4 prefix of 40. The whole reload
// is refused, so the old holder is still served and the new one is not. In NothingChanged only the
// start of the line is matched.
INSTANTIATE_TEST_SUITE_P(
    Files, LocationServerReload,
    testing::Values(
        ReloadCase{"CredentialReplaced", "allow 127.0.0.0/8\n", true,
                   "ended for a credential that is gone 1 sessions and 1 channels, for a target "
                   "now refused 0 sessions and 0 channels",
                   false, false, true, true},
        ReloadCase{"TargetDenied", "allow 127.0.0.0/8\n  deny\t127.0.0.2  \n", false,
                   "ended for a credential that is gone 0 sessions and 0 channels, for a target "
                   "now refused 1 sessions and 1 channels",
                   false, true, false, false},
        ReloadCase{"NothingChanged", "allow 127.0.0.0/8\n", false,
                   "ended for a credential that is gone 0 sessions and 0 channels, for a target "
                   "now refused 0 sessions",
                   true, true, false, true},
        ReloadCase{"BadRule", "allow 127.0.0.0/8\ndeny 127.0.0.2/40\n", true,
                   "Reload refused, the credentials and egress rules in force stay: the egress "
                   "rules file ",
                   true, true, false, true},
        ReloadCase{"UnknownWord", "permit 127.0.0.0/8\n", false,
                   "line 1: give \"allow CIDR\" or \"deny CIDR\"", true, true, false, true}),
    testing_support::CaseName());

// A credential file that became unusable keeps the credentials in force, the old holder's
// included.
TEST(LocationServerReloadCredential, ABadFileKeepsTheCredentialsInForce) {
  ScratchDir dir;
  ASSERT_EQ(doze_credential_file_create(dir.File("server.cred").c_str()), 0);
  const doze_credential_t holder = Holder(dir.File("server.cred"));
  testing_support::TcpPeer target(testing_support::Echo);
  // --allow gives the egress rule on the command line, so only the credential file is reread here.
  RunningServer server({"--listen", "127.0.0.1:0", "--allow", "127.0.0.0/8", "--credential",
                        dir.File("server.cred")});
  const std::vector<std::string> listening = server.WaitListening(1);
  ASSERT_EQ(listening.size(), 1u) << server.log();
  const sockaddr_storage address = testing_support::Loopback4(ListenPort(listening[0]));
  Session session(address, holder, target.address());
  ASSERT_TRUE(session.served());

  // 100 bytes replace the credential. The server reports the file as shorter than 192 bytes and
  // keeps the credential it already holds.
  Write(dir.File("server.cred"), std::string(100, 'x'));
  server.Signal(SIGHUP);
  EXPECT_TRUE(server.WaitFor(dir.File("server.cred") + ": holds fewer than 192 bytes", 5000))
      << server.log();
  EXPECT_TRUE(session.Alive());
  // A fresh greeting under the same holder must still be served, not merely the session already
  // open.
  EXPECT_TRUE(Session(address, holder, target.address()).served()) << server.log();
  server.Stop(SIGTERM);
}

// A folder of credential files: a file added serves its holders after a reload, and the sessions
// of a file removed end; other files, and hidden or other names, count as before.
TEST(LocationServerReloadFolder, ANewFileServesItsHoldersAndARemovedOnesSessionsEnd) {
  ScratchDir dir;
  ScratchDir keys;
  for (const char* name : {"old.cred", "kept.cred", "new.cred"}) {
    ASSERT_EQ(doze_credential_file_create(keys.File(name).c_str()), 0);
  }
  // The hidden file sits in the folder itself, while the keys folder holds the originals outside
  // it. The notes file and the hidden file are the two names the count of 2 leaves out.
  ASSERT_EQ(doze_credential_file_create(dir.File(".hidden.cred").c_str()), 0);
  std::filesystem::copy_file(keys.File("old.cred"), dir.File("old.cred"));
  std::filesystem::copy_file(keys.File("kept.cred"), dir.File("kept.cred"));
  Write(dir.File("notes"), "not a credential");
  testing_support::TcpPeer target(testing_support::Echo);
  RunningServer server({"--listen", "127.0.0.1:0", "--allow", "127.0.0.0/8", "--hello-timeout",
                        std::to_string(kHelloTimeoutMs), "--credential-dir", dir.File("")});
  const std::vector<std::string> listening = server.WaitListening(1);
  ASSERT_EQ(listening.size(), 1u) << server.log();
  EXPECT_NE(server.log().find("Accepting the credentials of 2 *.cred files in"), std::string::npos)
      << server.log();
  const sockaddr_storage address = testing_support::Loopback4(ListenPort(listening[0]));
  const doze_credential_t old_holder = Holder(keys.File("old.cred"));
  Session old_session(address, old_holder, target.address());
  Session kept_session(address, Holder(keys.File("kept.cred")), target.address());
  ASSERT_TRUE(old_session.served()) << server.log();
  ASSERT_TRUE(kept_session.served()) << server.log();
  // A holder whose only file is hidden is never served.
  EXPECT_FALSE(Session(address, Holder(dir.File(".hidden.cred")), target.address()).served());

  std::filesystem::copy_file(keys.File("new.cred"), dir.File("new.cred"));
  std::filesystem::remove(dir.File("old.cred"));
  server.Signal(SIGHUP);
  // The wait ends once the reload line reports the removed file's session, so the checks below see
  // the reloaded state.
  ASSERT_TRUE(server.WaitFor("ended for a credential that is gone 1 sessions", 5000))
      << server.log();
  EXPECT_FALSE(old_session.Alive());
  EXPECT_TRUE(kept_session.Alive());
  EXPECT_TRUE(Session(address, Holder(keys.File("new.cred")), target.address()).served());
  EXPECT_FALSE(Session(address, old_holder, target.address()).served());

  // Emptied, the folder would open the server to anyone: the reload is refused.
  std::filesystem::remove(dir.File("new.cred"));
  // With both *.cred files gone, only the hidden file and the notes remain, and nothing counts.
  std::filesystem::remove(dir.File("kept.cred"));
  server.Signal(SIGHUP);
  EXPECT_TRUE(server.WaitFor("Reload refused", 5000)) << server.log();
  EXPECT_NE(server.log().find("holds no *.cred file: the server would open to anyone"),
            std::string::npos)
      << server.log();
  // The refused reload keeps the kept credential in force, so its session still relays.
  EXPECT_TRUE(kept_session.Alive());
  server.Stop(SIGTERM);

  // A folder that does not exist stops the program at start with exit code 2 and a message naming
  // the folder.
  const auto empty = testing_support::RunProgram(
      {LOCATION_SERVER_PATH, "--listen", "127.0.0.1:0", "--credential-dir", keys.File("none")});
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_NE(empty.err.find("cannot read the credential folder " + keys.File("none") +
                           ": no such file or directory"),
            std::string::npos)
      << empty.err;
}

}  // namespace
