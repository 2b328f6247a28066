// The location-server program: its command line, a clean exit on SIGINT and SIGTERM, and both
// of its sides on every listen address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "doze/credential.h"
#include "doze/credential_file.h"
#include "doze/crypto.h"
#include "doze/hello.h"
#include "doze/pinger.h"

#include "tests/server/server_program.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/udp_socket.h"

namespace {

using server_testing::BuiltinCredential;
using server_testing::Contents;
using server_testing::HelloOf;
using server_testing::HelloTo;
using server_testing::ListenPort;
using server_testing::RunningServer;
using server_testing::ScratchDir;

// One command line and what it must produce: the program path is put in front of `args`, and
// `output` only has to appear somewhere in the chosen stream, not match it whole.
struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  // Every shown case expects 0 (help, version) or 2 (a command line the program rejects before
  // doing anything).
  int exit_code;
  const char* output;  // part of standard output (exit 0) or standard error
};

class LocationServerArgs : public testing::TestWithParam<ArgsCase> {};

// Runs the program to completion with no server side; `output` is looked for in standard output
// when `exit_code` is 0 and in standard error otherwise.
TEST_P(LocationServerArgs, ExitsWithItsCodeAndMessage) {
  const ArgsCase& c = GetParam();
  std::vector<std::string> argv{LOCATION_SERVER_PATH};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const auto result = testing_support::RunProgram(argv);
  EXPECT_EQ(result.exit_code, c.exit_code);
  // For example, "--help" expects 0, so its usage text is looked for in `out`; "--verbose" expects
  // 2, so "unknown option" is looked for in `err`.
  const std::string& text = c.exit_code == 0 ? result.out : result.err;
  // Printing `text` on failure shows the whole stream the message was expected in.
  EXPECT_NE(text.find(c.output), std::string::npos) << text;
}

// HelpBeforeABadOne shows --help wins over a later value that alone exits 2 (compare
// ZeroSessions), OnlyDns shows --dns does not count as a listen address, and UnknownShortOption
// shows -q is accepted before -x is rejected. Range cases sit just outside the stated bounds:
// 86400001 is one over the 86400000 ms maximum and 65537 one over 65536 megabytes.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, LocationServerArgs,
    testing::Values(
        ArgsCase{"Help", {"--help"}, 0, "Usage: location-server --listen ADDR[:PORT]"},
        ArgsCase{"HelpShort", {"-h"}, 0, "--channel-idle-timeout MS"},
        ArgsCase{"HelpBeforeABadOne", {"--help", "--sessions-max", "0"}, 0, "Usage:"},
        ArgsCase{"Version", {"--version"}, 0, "location-server "},
        ArgsCase{"NoListen", {}, 2, "give at least one --listen address"},
        ArgsCase{"OnlyDns", {"--dns", "127.0.0.1"}, 2, "give at least one --listen address"},
        ArgsCase{"BadListen",
                 {"--listen", "127.0.0.1:99999"},
                 2,
                 "bad --listen value \"127.0.0.1:99999\""},
        ArgsCase{"BadListenShort", {"-l", "name"}, 2, "bad -l value \"name\""},
        ArgsCase{"BadDns",
                 {"--listen", "127.0.0.1:0", "--dns", "resolver"},
                 2,
                 "bad --dns value \"resolver\""},
        ArgsCase{"MissingValue", {"--listen"}, 2, "option \"--listen\" needs a value"},
        ArgsCase{"MissingValueLast",
                 {"--listen", "127.0.0.1:0", "--sessions-max"},
                 2,
                 "option \"--sessions-max\" needs a value"},
        ArgsCase{"MissingValueShort", {"-d"}, 2, "option \"-d\" needs a value"},
        ArgsCase{"UnknownOption", {"--verbose"}, 2, "unknown option \"--verbose\""},
        ArgsCase{"UnknownShortOption", {"-q", "-x"}, 2, "unknown option \"-x\""},
        ArgsCase{"ExtraArgument",
                 {"--listen", "127.0.0.1:0", "extra"},
                 2,
                 "unexpected argument \"extra\""},
        ArgsCase{"ZeroSessions",
                 {"--listen", "127.0.0.1:0", "--sessions-max", "0"},
                 2,
                 "bad --sessions-max value \"0\": give a whole number from 1 to 1000000"},
        ArgsCase{"SignedCount",
                 {"--listen", "127.0.0.1:0", "--channels-max", "-5"},
                 2,
                 "bad --channels-max value \"-5\""},
        ArgsCase{"TimeoutNotANumber",
                 {"--listen", "127.0.0.1:0", "--hello-timeout", "10s"},
                 2,
                 "bad --hello-timeout value \"10s\": give milliseconds from 1 to 86400000"},
        ArgsCase{"TimeoutTooLong",
                 {"--listen", "127.0.0.1:0", "--connect-timeout", "86400001"},
                 2,
                 "bad --connect-timeout value \"86400001\""},
        ArgsCase{"BadRange",
                 {"--listen", "127.0.0.1:0", "--allow", "10.0.0.0/33"},
                 2,
                 "bad --allow value \"10.0.0.0/33\": give ADDR or ADDR/PREFIX"},
        ArgsCase{"ReplayMemoryTooLarge",
                 {"--listen", "127.0.0.1:0", "--replay-memory", "65537"},
                 2,
                 "bad --replay-memory value \"65537\": give megabytes from 1 to 65536"},
        ArgsCase{"BadPublicAddress",
                 {"--listen", "127.0.0.1:0", "--public-address", "203.0.113.0/24"},
                 2,
                 "bad --public-address value \"203.0.113.0/24\": give an IPv4 or IPv6 address"},
        ArgsCase{"BadReplayStore",
                 {"--listen", "127.0.0.1:0", "--replay-store", "127.0.0.1:6379"},
                 2,
                 "bad --replay-store value \"127.0.0.1:6379\": give redis://HOST[:PORT][/DB] or "
                 "unix:PATH"},
        ArgsCase{"ReplayStoreTimeoutZero",
                 {"--listen", "127.0.0.1:0", "--replay-store-timeout", "0"},
                 2,
                 "bad --replay-store-timeout value \"0\": give milliseconds from 1 to 10000"},
        ArgsCase{"BadMetrics",
                 {"--listen", "127.0.0.1:0", "--metrics", "localhost:9108"},
                 2,
                 "bad --metrics value \"localhost:9108\": give ADDR, ADDR:PORT or [IPv6]:PORT"},
        ArgsCase{"MissingEgressFile",
                 {"--listen", "127.0.0.1:0", "--egress-file", "/nonexistent/egress"},
                 2,
                 "cannot read the egress rules file /nonexistent/egress: no such file or "
                 "directory"},
        ArgsCase{"TwoEgressFiles",
                 {"--listen", "127.0.0.1:0", "--egress-file", "a", "--egress-file", "b"},
                 2,
                 "one --egress-file at most"},
        ArgsCase{"BadDenyRange",
                 {"--listen", "127.0.0.1:0", "--deny", "intranet"},
                 2,
                 "bad --deny value \"intranet\""}),
    testing_support::CaseName());

// Scripts ask the help text whether an option exists; a reader that stops at the first match
// must not make the program fail.
TEST(LocationServer, HelpReadPartlyStillSucceeds) {
  // pipefail makes the pipeline's status fail if the server's exits non-zero, and grep -q exits at
  // its first match, so the server may find its output pipe closed before all of its help text is
  // written; the test expects that still to end in 0.
  const auto result = testing_support::RunProgram(
      {"/bin/bash", "-c",
       std::string("set -o pipefail; ") + LOCATION_SERVER_PATH + " --help | grep -q -- --allow"});
  // Printing `err` shows what the server or bash wrote if the pipeline failed.
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A running process has to hold the port for the whole run, so the server's second --listen finds
// it taken while its first, on port 0, succeeds; this failure comes after parsing, which is why
// the expected code is 1 and not 2.
TEST(LocationServer, AnAddressInUseEndsTheRunWithCode1) {
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // `addr` has port 0, so the kernel picks a free loopback port; getsockname below reads back
  // which one.
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Listening as well as binding makes the address in use for the server's own listen on it.
  ASSERT_EQ(listen(busy, 1), 0);
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const auto result = testing_support::RunProgram(
      {LOCATION_SERVER_PATH, "--listen", "127.0.0.1:0", "--listen", taken});
  // Closed only after RunProgram has returned, so the port stays taken for the whole of the
  // server's run.
  close(busy);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("Cannot listen on " + taken + ": (EADDRINUSE)"), std::string::npos)
      << result.err;
}

// One stopping signal; both SIGINT and SIGTERM are expected to give the same clean exit.
struct SignalCase {
  const char* name;
  int signum;
};

class LocationServerSignal : public testing::TestWithParam<SignalCase> {};

// Two listeners, IPv4 and IPv6 loopback, must both be reported before the signal so the stop
// covers a server fully started on each.
TEST_P(LocationServerSignal, StopsCleanly) {
  RunningServer server({"--listen", "127.0.0.1:0", "--listen", "[::1]:0", "--dns", "127.0.0.1"});
  ASSERT_EQ(server.WaitListening(2).size(), 2u) << server.log();
  // Stop sends the signal and returns the wait status; WIFEXITED fails if the process died of the
  // signal instead of exiting by itself.
  const int status = server.Stop(GetParam().signum);
  ASSERT_TRUE(WIFEXITED(status)) << server.log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << server.log();
  EXPECT_NE(server.log().find("Stopping"), std::string::npos) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Signals, LocationServerSignal,
                         testing::Values(SignalCase{"Interrupt", SIGINT},
                                         SignalCase{"Terminate", SIGTERM}),
                         testing_support::CaseName());

// Command lines that start the server: it listens, writes its lines as asked, relays (or not)
// one connection to a loopback target the command line opened, and stops cleanly.
struct RunCase {
  const char* name;
  std::vector<std::string> args;
  // Passed to RunningServer; null leaves it out, and the UnderTheJournal case shows that giving it
  // makes every log line start with a "<6>" prefix.
  const char* journal_stream;
  const char* first_line;  // how the log starts
  bool relay_line;
};

class LocationServerRuns : public testing::TestWithParam<RunCase> {};

// Each case adds its options after one IPv4 listener, relays one echoed "ping" through it, stops
// the server and then checks the whole log, which is complete only once the process has exited.
TEST_P(LocationServerRuns, ServesAsItsCommandLineSays) {
  const RunCase& c = GetParam();
  testing_support::TcpPeer target(testing_support::Echo);
  std::vector<std::string> args{"--listen", "127.0.0.1:0"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunningServer server(args, c.journal_stream);
  const std::vector<std::string> listening = server.WaitListening(1);
  ASSERT_EQ(listening.size(), 1u) << server.log();
  const uint16_t port =
      static_cast<uint16_t>(std::stoi(listening[0].substr(listening[0].rfind(':') + 1)));

  const int fd = testing_support::ConnectTo(testing_support::Loopback4(port));
  ASSERT_GE(fd, 0);
  // The greeting and the first payload go in one write, so the server must keep bytes that arrive
  // after the greeting and relay them to the target.
  const std::string wire = HelloTo(target.address()) + "ping";
  ASSERT_TRUE(testing_support::SendAll(fd, wire.data(), wire.size()));
  // The expected answer is the fixed greeting reply followed by the echo of the 4 bytes of "ping",
  // DOZE_HELLO_REPLY_SIZE + 4 bytes in all.
  std::string got(DOZE_HELLO_REPLY_SIZE + 4, '\0');
  ASSERT_TRUE(testing_support::RecvExactly(fd, got.data(), got.size()));
  EXPECT_EQ(got, std::string(DOZE_HELLO_REPLY) + "ping");
  close(fd);

  const int status = server.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.log();
  // rfind with position 0 only matches at the start, so this checks that the log begins with
  // `first_line`.
  EXPECT_EQ(server.log().rfind(c.first_line, 0), 0u) << server.log();
  EXPECT_EQ(server.log().find("relay tcp from=127.0.0.1:") != std::string::npos, c.relay_line)
      << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, LocationServerRuns,
    testing::Values(
        RunCase{"LoopbackAllowed", {"--allow", "127.0.0.0/8"}, nullptr, "[INFO]", true},
        RunCase{"EveryLimit",
                {"--allow=127.0.0.1",
                 "--deny",
                 "10.0.0.0/8",
                 "--dns",
                 "127.0.0.1:53",
                 "--hello-timeout",
                 "5000",
                 "--connect-timeout",
                 "2000",
                 "--hello-sessions-max",
                 "10",
                 "--sessions-max",
                 "20",
                 "--channels-max",
                 "30",
                 "--channel-idle-timeout",
                 "40000",
                 "--replay-memory",
                 "16",
                 "--public-address",
                 "203.0.113.9"},
                nullptr,
                "[INFO]",
                true},
        RunCase{"Quiet", {"-q", "--allow", "127.0.0.0/8"}, nullptr, "[INFO]", false},
        RunCase{"UnderTheJournal", {"--allow", "127.0.0.0/8"}, "8:12345", "<6>[INFO]", true}),
    testing_support::CaseName());

// Under a low descriptor limit, far more connections than it allows that never greet: the server
// raised its limit and fitted its caps to it, so it closes the idlest, and a real client is
// served.
struct DescriptorCase {
  const char* name;
  // Soft and hard RLIMIT_NOFILE passed to RunningServer for the server process; both cases start
  // from a soft limit of 256.
  rlimit nofile;
  // Part of the server's startup line about its descriptor limit, which differs by case: raised to
  // the hard limit of 1024, or left at 256 with lowered caps.
  const char* logged;
};

class LocationServerDescriptors : public testing::TestWithParam<DescriptorCase> {};

// 300 silent connections are more than the soft limit of 256 that the server starts with, so the
// real client after them is served only if the server raises its limit or closes idle connections
// to make room.
TEST_P(LocationServerDescriptors, IdleConnectionsDoNotLockAClientOut) {
  const DescriptorCase& c = GetParam();
  testing_support::TcpPeer target(testing_support::Echo);
  RunningServer server({"--listen", "127.0.0.1:0", "--allow", "127.0.0.0/8"}, nullptr, c.nofile);
  const std::vector<std::string> listening = server.WaitListening(1);
  ASSERT_EQ(listening.size(), 1u) << server.log();
  const sockaddr_storage address = testing_support::Loopback4(
      static_cast<uint16_t>(std::stoi(listening[0].substr(listening[0].rfind(':') + 1))));
  std::vector<int> idle;
  // These connections send nothing, so each stays in the greeting phase; they are only closed
  // after the real client has been answered.
  for (int i = 0; i < 300; i++) idle.push_back(testing_support::ConnectTo(address));

  const int fd = testing_support::ConnectTo(address);
  ASSERT_GE(fd, 0);
  const std::string wire = HelloTo(target.address()) + "ping";
  ASSERT_TRUE(testing_support::SendAll(fd, wire.data(), wire.size()));
  std::string got(DOZE_HELLO_REPLY_SIZE + 4, '\0');
  // A failed or short read here means no room was made for the client, hence the message.
  ASSERT_TRUE(testing_support::RecvExactly(fd, got.data(), got.size()))
      << "the client was locked out";
  EXPECT_EQ(got, std::string(DOZE_HELLO_REPLY) + "ping");
  close(fd);
  for (int idle_fd : idle) close(idle_fd);

  const int status = server.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.log();
  // `logged` is matched as a substring, so a startup line may carry more text after it.
  EXPECT_NE(server.log().find(c.logged), std::string::npos) << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LocationServerDescriptors,
    testing::Values(DescriptorCase{"RaisedToTheHardLimit",
                                   {256, 1024},
                                   "Descriptors: 1024 (soft limit was 256), too few for the caps"},
                    DescriptorCase{"HardLimitTooLow",
                                   {256, 256},
                                   "Descriptors: 256 (soft limit was 256), too few for the caps, "
                                   "which are lowered; at most 63 TCP sessions"}),
    testing_support::CaseName());

// Pinger callback: `user` is the promise passed to doze_pinger_ping, and the measured round trip
// is handed to the waiting test through it; the token and address go unused because only one ping
// is sent.
void OnPong(uint64_t /*token*/, const sockaddr* /*address*/, int32_t rtt_ms, void* user) {
  static_cast<std::promise<int32_t>*>(user)->set_value(rtt_ms);
}

// Every listen address serves UDP on the port its TCP listener got: the pinger gets its answer.
TEST(LocationServer, AnswersAPingOnItsListenAddress) {
  RunningServer server({"--listen", "127.0.0.1:0"});
  const std::vector<std::string> listening = server.WaitListening(1);
  ASSERT_EQ(listening.size(), 1u) << server.log();
  const std::string& text = listening[0];
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The UDP ping goes to the port reported for the TCP listener, which is the claim being tested.
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(text.rfind(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // The pinger is set up, started and only then asked to ping; it is closed once the answer has
  // been received.
  doze_pinger_t pinger;
  ASSERT_EQ(doze_pinger_init(&pinger), 0);
  ASSERT_EQ(doze_pinger_run(&pinger), 0);
  std::promise<int32_t> rtt;
  ASSERT_EQ(doze_pinger_ping(&pinger, 1, reinterpret_cast<sockaddr*>(&addr), OnPong, &rtt), 0);
  // Blocks until OnPong fires; nothing here limits that wait, so a server that never answers
  // leaves the test hanging.
  const int32_t result = rtt.get_future().get();
  doze_pinger_close(&pinger);
  EXPECT_GE(result, 0);
  // Between 0 and 999 ms on loopback: a negative value or a full second counts as a failure.
  EXPECT_LT(result, 1000);
  const int status = server.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.log();
}

// Three runs share one scratch folder: a first --new-credential creates the file, a second on the
// same path must refuse and leave it untouched, and a third that adds another option must exit 2
// without creating its file.
TEST(LocationServerCredentials, ANewCredentialIsWrittenOnceAndReadableByItsOwnerOnly) {
  ScratchDir dir;
  const std::string path = dir.File("server.cred");
  const auto made = testing_support::RunProgram({LOCATION_SERVER_PATH, "--new-credential", path});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  EXPECT_NE(made.out.find(path), std::string::npos) << made.out;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits so only the permission bits are compared: read and
  // write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string written = Contents(path);
  ASSERT_EQ(written.size(), static_cast<size_t>(DOZE_CREDENTIAL_SIZE));
  // The 160 bytes from offset 24 must differ from the built-in credential's, so the written file
  // is not a copy of it.
  EXPECT_NE(
      written.compare(24, 160, reinterpret_cast<const char*>(doze_credential_builtin) + 24, 160),
      0);

  const auto again = testing_support::RunProgram({LOCATION_SERVER_PATH, "--new-credential", path});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find(path + " exists already: a credential is never overwritten"),
            std::string::npos)
      << again.err;
  // The second run must not have changed a single byte of the first credential.
  EXPECT_EQ(Contents(path), written);

  const std::string other = dir.File("other.cred");
  const auto mixed = testing_support::RunProgram(
      {LOCATION_SERVER_PATH, "--new-credential", other, "--listen", "127.0.0.1:0"});
  EXPECT_EQ(mixed.exit_code, 2);
  EXPECT_NE(mixed.err.find("--new-credential FILE takes no other option"), std::string::npos)
      << mixed.err;
  EXPECT_FALSE(std::filesystem::exists(other));
}

// A credential file that cannot be used stops the server before it listens, naming the file and
// what is wrong with it.
struct BadFileCase {
  const char* name;
  // kMissing creates nothing; kShort and kLong write 191 and 193 bytes, one either side of the 192
  // the messages name; kDirectory puts a folder at the path; kGivenTwice writes a valid credential
  // and names it twice.
  enum Kind { kMissing, kShort, kLong, kDirectory, kGivenTwice } kind;
  // Appended directly to the path when searching, so each message starts with its own separator
  // (": " or a space).
  const char* says;
};

class LocationServerBadCredential : public testing::TestWithParam<BadFileCase> {};

TEST_P(LocationServerBadCredential, StopsTheStartNamingTheFile) {
  const BadFileCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.File("server.cred");
  std::vector<std::string> argv{LOCATION_SERVER_PATH, "--listen", "127.0.0.1:0", "--credential",
                                path};
  switch (c.kind) {
    case BadFileCase::kMissing:
      break;
    case BadFileCase::kShort:
    case BadFileCase::kLong:
      // The temporary stream is flushed and closed at the end of this statement, before the
      // program reads the file.
      std::ofstream(path, std::ios::binary)
          << std::string(c.kind == BadFileCase::kShort ? 191 : 193, 'x');
      break;
    case BadFileCase::kDirectory:
      std::filesystem::create_directory(path);
      break;
    case BadFileCase::kGivenTwice:
      ASSERT_EQ(doze_credential_file_create(path.c_str()), 0);
      // The same valid file named a second time must be refused on its own account, not for its
      // contents.
      argv.insert(argv.end(), {"--credential", path});
      break;
  }
  const auto result = testing_support::RunProgram(argv);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find(path + c.says), std::string::npos) << result.err;
  // No "Listening on" line on standard error confirms the program stopped before it listened.
  EXPECT_EQ(result.err.find("Listening on"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, LocationServerBadCredential,
    testing::Values(
        BadFileCase{"Missing", BadFileCase::kMissing, ": no such file or directory"},
        BadFileCase{"Short", BadFileCase::kShort, ": holds fewer than 192 bytes"},
        BadFileCase{"Long", BadFileCase::kLong, ": holds more than 192 bytes"},
        BadFileCase{"Directory", BadFileCase::kDirectory, ": illegal operation on a directory"},
        BadFileCase{"GivenTwice", BadFileCase::kGivenTwice, " holds a credential given already"}),
    testing_support::CaseName());

// One holder's TCP greeting, UDP channel hello and ping to a server started with or without
// credential files: all three served, or all three met with what a probe meets.
struct HolderCase {
  const char* name;
  // When true the server accepts exactly old.cred and new.cred; when false it is given no
  // --credential and accepts the built-in one, as BuiltinOnADefaultServer and
  // AFileOnADefaultServer show.
  bool files;          // --credential old.cred --credential new.cred
  const char* holder;  // the client's credential file in the scratch folder; null: built-in
  // Whether all three of the holder's exchanges are answered; false means none is.
  bool served;
};

class LocationServerCredentialHolders : public testing::TestWithParam<HolderCase> {};

// Three distinct credentials are created each run; other.cred is never given to the server, so it
// stands for a real credential the server does not know.
TEST_P(LocationServerCredentialHolders, ServesTheGivenCredentialsOnly) {
  const HolderCase& c = GetParam();
  ScratchDir dir;
  for (const char* name : {"old.cred", "new.cred", "other.cred"}) {
    ASSERT_EQ(doze_credential_file_create(dir.File(name).c_str()), 0);
  }
  // The built-in credential is used unless the case names a file, whose 192 bytes then replace it.
  doze_credential_t credential = BuiltinCredential();
  if (c.holder != nullptr) {
    uint8_t blob[DOZE_CREDENTIAL_SIZE];
    ASSERT_EQ(doze_credential_file_read(dir.File(c.holder).c_str(), blob), 0);
    doze_credential_parse(blob, sizeof(blob), &credential);
  }
  // A greeting time limit of 300 ms keeps the wait for a refused TCP greeting to close short.
  std::vector<std::string> args{"--listen",    "127.0.0.1:0",     "--allow",
                                "127.0.0.0/8", "--hello-timeout", "300"};
  if (c.files) {
    args.insert(args.end(),
                {"--credential", dir.File("old.cred"), "--credential", dir.File("new.cred")});
  }
  testing_support::TcpPeer target(testing_support::Echo);
  testing_support::UdpSocket udp_target;
  RunningServer server(args);
  const std::vector<std::string> listening = server.WaitListening(1);
  ASSERT_EQ(listening.size(), 1u) << server.log();
  const sockaddr_storage address = testing_support::Loopback4(ListenPort(listening[0]));

  testing_support::UdpSocket channel;
  testing_support::UdpSocket pinger;
  sockaddr_storage udp_target_address{};
  // Only the sockaddr_in part is copied, as the UDP target is bound on IPv4.
  std::memcpy(&udp_target_address, udp_target.address(), sizeof(sockaddr_in));
  // The channel hello carries token 1 and the UDP target; the ping carries token 0 and no target.
  const std::string channel_hello = HelloOf(credential, DOZE_HELLO_CONNECT, 1, &udp_target_address);
  const std::string ping = HelloOf(credential, DOZE_HELLO_PING, 0, nullptr);
  // Both datagrams go out before the TCP exchange, so their answers can arrive while it runs.
  channel.SendTo(testing_support::Sa(address),
                 std::vector<uint8_t>(channel_hello.begin(), channel_hello.end()));
  pinger.SendTo(testing_support::Sa(address), std::vector<uint8_t>(ping.begin(), ping.end()));

  const int fd = testing_support::ConnectTo(address);
  ASSERT_GE(fd, 0);
  const std::string wire = HelloOf(credential, DOZE_HELLO_CONNECT, 0, &target.address()) + "ping";
  ASSERT_TRUE(testing_support::SendAll(fd, wire.data(), wire.size()));
  if (c.served) {
    std::string got(DOZE_HELLO_REPLY_SIZE + 4, '\0');
    ASSERT_TRUE(testing_support::RecvExactly(fd, got.data(), got.size())) << server.log();
    EXPECT_EQ(got, std::string(DOZE_HELLO_REPLY) + "ping");
  } else {
    // Closed at the greeting time limit without a byte, as a probe is.
    bool eof = false;
    // An empty read ending in EOF is what a refused holder gets: no reply byte, then a close once
    // the greeting time limit has passed.
    EXPECT_EQ(testing_support::RecvToEnd(fd, &eof), "");
    EXPECT_TRUE(eof);
  }
  close(fd);
  // The refused ones have had the greeting time limit to answer.
  const int wait_ms = c.served ? 2000 : 0;
  EXPECT_EQ(channel.Receive(wait_ms).has_value(), c.served) << "UDP channel hello";
  EXPECT_EQ(pinger.Receive(wait_ms).has_value(), c.served) << "ping";

  const int status = server.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.log();
  // The built-in warning must appear only on a server given no files, and the "Accepting the
  // credential of" line for new.cred only on one given them.
  const bool builtin_line =
      server.log().find(
          "accepting the built-in credential: anyone with the client can use this "
          "server") != std::string::npos;
  EXPECT_EQ(builtin_line, !c.files) << server.log();
  EXPECT_EQ(
      server.log().find("Accepting the credential of " + dir.File("new.cred")) != std::string::npos,
      c.files)
      << server.log();
}

INSTANTIATE_TEST_SUITE_P(
    Holders, LocationServerCredentialHolders,
    testing::Values(HolderCase{"BuiltinOnADefaultServer", false, nullptr, true},
                    HolderCase{"BuiltinOnAServerGivenFiles", true, nullptr, false},
                    HolderCase{"OldFile", true, "old.cred", true},
                    HolderCase{"NewFile", true, "new.cred", true},
                    HolderCase{"AFileNotGiven", true, "other.cred", false},
                    HolderCase{"AFileOnADefaultServer", false, "new.cred", false}),
    testing_support::CaseName());

}  // namespace
