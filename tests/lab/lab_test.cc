// The lab: a private pair of namespaces comes up, serves the client from the world (names,
// location servers that relay, echo and web services that see the client's own address, IPv4
// and IPv6), and goes again without leaving a namespace, a process or a file behind.
#include "doze/crypto.h"
#include "doze/hello.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/lab/lab_pair.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"

namespace {

using lab_testing::Pair;
using lab_testing::RemoveLabsOfEndedRuns;
using lab_testing::RunCommand;
using lab_testing::Running;
using testing_support::ChildOutput;

// kMachine runs with the lab's names in ZD_LAB_CLIENT and ZD_LAB_WORLD, as a user would.
enum class Where { kClient, kWorld, kMachine };

struct LabCase {
  const char* name;
  Where where;
  // Run by bash in the namespace; $LAB is the lab's folder.
  const char* command;
  const char* expected;  // part of the output
};

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

sockaddr_storage Address(const char* text, uint16_t port) {
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
  }
  return address;
}

// A type-2 hello for `target` under the built-in credential; empty if it could not be made.
std::vector<uint8_t> Hello(const sockaddr_storage& target) {
  doze_credential_t credential;
  doze_session_keys_t keys;
  doze_hello_t hello;
  std::vector<uint8_t> wire(DOZE_HELLO_WIRE_CAPACITY);
  if (doze_crypto_startup() != 0 ||
      doze_credential_parse(doze_credential_builtin, doze_credential_builtin_len, &credential) !=
          DOZE_CREDENTIAL_SIZE ||
      doze_session_keys_init(&keys, 0) != 0 ||
      doze_hello_init_target(&hello, &credential, &keys, testing_support::Sa(target)) != 0 ||
      doze_hello_serialize(&hello, wire.data(), wire.size()) != DOZE_HELLO_SIZE) {
    return {};
  }
  wire.resize(doze_hello_append_target(&hello, wire.data(), wire.size()));
  return wire;
}

constexpr char kPrefix[] = "zdt";

class LabFixture : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the lab makes network namespaces";
    if (RunCommand({"ip", "netns", "list"}).exit_code != 0) {
      GTEST_SKIP() << "'ip netns' does not work here";
    }
    RemoveLabsOfEndedRuns(kPrefix);
    brought_up_ = true;
    const ChildOutput up = pair_.Script("up.sh");
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
    pids_ = NamespacePids();
    ASSERT_EQ(pids_.size(), 3u) << "expected location-server, dnsmasq and the services";
  }

  void TearDown() override {
    if (!brought_up_) return;
    const ChildOutput down = pair_.Script("down.sh");
    EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
    const std::string namespaces = RunCommand({"ip", "netns", "list"}).out;
    for (const std::string& name : {pair_.client, pair_.world}) {
      EXPECT_EQ(namespaces.find(name), std::string::npos) << name << " is left";
    }
    for (const pid_t pid : pids_) {
      EXPECT_FALSE(Running(pid)) << "process " << pid << " is left";
    }
    EXPECT_FALSE(Exists("/run/zudere-lab/" + pair_.world)) << "the run directory is left";
    EXPECT_FALSE(Exists("/etc/netns/" + pair_.client)) << "the client's resolver file is left";
  }

  std::vector<pid_t> NamespacePids() const {
    std::vector<pid_t> pids;
    for (const std::string& name : {pair_.client, pair_.world}) {
      std::istringstream lines(RunCommand({"ip", "netns", "pids", name}).out);
      for (pid_t pid; lines >> pid;) pids.push_back(pid);
    }
    return pids;
  }

  // Opens a tunnel connection through `location` to the destination from inside the client, as
  // the system will, and returns the server's reply followed by the destination's first line.
  std::string RelayThrough(const char* location, const char* destination, uint16_t port) const {
    return testing_support::RunInChild([&] {
             const int ns = open(("/run/netns/" + pair_.client).c_str(), O_RDONLY | O_CLOEXEC);
             if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
             const int fd = testing_support::ConnectTo(Address(location, 1080));
             const std::vector<uint8_t> hello = Hello(Address(destination, port));
             if (fd < 0 || !testing_support::SendAll(fd, hello.data(), hello.size())) return;
             std::string reply;
             char buffer[512];
             while (reply.find('\n') == std::string::npos) {
               const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
               if (n <= 0) break;
               reply.append(buffer, static_cast<size_t>(n));
             }
             std::cout << reply;
             close(fd);
           })
        .out;
  }

  const std::string& client() const { return pair_.client; }

  ChildOutput RunIn(Where where, const std::string& command) const {
    if (where == Where::kMachine) {
      return RunCommand({"ZD_LAB_CLIENT=" + pair_.client, "ZD_LAB_WORLD=" + pair_.world,
                         "LAB=" LAB_DIR, "bash", "-c", command});
    }
    return RunCommand({"ip", "netns", "exec", where == Where::kClient ? pair_.client : pair_.world,
                       "env", "LAB=" LAB_DIR, "bash", "-c", command});
  }

 private:
  const Pair pair_{kPrefix, std::to_string(getpid())};
  bool brought_up_ = false;
  std::vector<pid_t> pids_;
};

class LabTest : public LabFixture, public testing::WithParamInterface<LabCase> {};

TEST_P(LabTest, AnswersFromTheWorld) {
  const LabCase& c = GetParam();
  const ChildOutput result = RunIn(c.where, c.command);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find(c.expected), std::string::npos) << result.out << result.err;
}

// Without the system every demo flow goes direct, and the table says so.
constexpr char kFlowsWithoutTheSystem[] =
    "rows=$(bash \"$LAB/flows.sh\" | tail -n +2);"
    "echo \"$(grep -c ' direct ' <<<\"$rows\") direct, $(grep -vc ' direct ' <<<\"$rows\") other\"";

constexpr char kEveryLocation[] =
    "n=0; for h in $(seq 1 22) 119 120; do"
    "  timeout 2 bash -c \"exec 3<>/dev/tcp/203.0.113.$h/1080\" && n=$((n + 1));"
    "done; echo \"$n open\"";

INSTANTIATE_TEST_SUITE_P(
    Lab, LabTest,
    testing::Values(
        LabCase{"DnsAnswersAPresetDomain", Where::kClient,
                "dig +short +time=2 +tries=1 www.bbc.co.uk A", "198.51.100.20"},
        LabCase{"DnsAnswersAPresetDomainIpv6", Where::kClient,
                "dig +short +time=2 +tries=1 bbci.co.uk AAAA", "2001:db8:1::21"},
        LabCase{"DnsRefusesNamesOutsideTheLab", Where::kClient,
                "dig +time=2 +tries=1 example.com A", "status: REFUSED"},
        LabCase{"TcpEchoSeesTheClient", Where::kClient, "$LAB/probe.py tcp 198.51.100.10 7",
                "peer 192.0.2.2 port"},
        LabCase{"UdpEchoSeesTheClient", Where::kClient, "$LAB/probe.py udp 198.51.100.10 7",
                "peer 192.0.2.2 port"},
        LabCase{"WebSeesTheClient", Where::kClient, "curl -4 -sS --max-time 5 http://web.lab/",
                "peer 192.0.2.2 port"},
        LabCase{"EveryLocationAnswersTcp1080", Where::kClient, kEveryLocation, "24 open"},
        // Load tests: a burst of connections all waits in the listen queue, and a large
        // datagram comes back whole.
        LabCase{"TcpEchoAnswersABurstOfConnections", Where::kClient,
                "$LAB/probe.py --count 300 tcp 198.51.100.10 7", "300 of 300 answered"},
        LabCase{"UdpEchoReturnsALargeDatagramWhole", Where::kClient,
                "$LAB/probe.py udp 198.51.100.10 7 $(printf 'x%.0s' {1..60000}) | tr -cd x | wc -c",
                "60000\n"},
        LabCase{"LocationIdsMapToTheirAddresses", Where::kMachine,
                "source $LAB/env.sh; for id in 19 1019 20 1020; do lab_location_address $id; done;"
                " lab_location_id 203.0.113.119; lab_location_id 2001:db8:113::120",
                "203.0.113.19\n203.0.113.119\n203.0.113.20\n203.0.113.120\n1019\n1020\n"},
        LabCase{"PrivateHostAnswersTcp", Where::kClient, "$LAB/probe.py tcp 192.168.7.7 25",
                "peer 192.0.2.2 port"},
        LabCase{"PrivateHostAnswersUdp", Where::kClient, "$LAB/probe.py udp 10.1.2.3 7",
                "peer 192.0.2.2 port"},
        LabCase{"WebSeesTheClientIpv6", Where::kClient, "curl -6 -sS --max-time 5 http://web.lab/",
                "peer 2001:db8:ff::2 port"},
        LabCase{"UdpEchoSeesTheClientIpv6", Where::kClient, "$LAB/probe.py udp 2001:db8:1::40 7",
                "peer 2001:db8:ff::2 port"},
        LabCase{"DemoFlowsGoDirectWithoutTheSystem", Where::kMachine, kFlowsWithoutTheSystem,
                "12 direct, 0 other"},
        // The world's only link is the one to the client: nothing goes further.
        LabCase{"WorldHasNoWayOut", Where::kWorld,
                "ip -o link | wc -l; ip route get 8.8.8.8 2>&1; ip -6 route get 2606:4700::1 2>&1;"
                " true",
                "2\nRTNETLINK answers: Network is unreachable\n"
                "RTNETLINK answers: Network is unreachable"}),
    testing_support::CaseName());

// The location servers relay: the destination answers through location 7, IPv4 or IPv6, and
// sees the world's side of the relay, not the client.
TEST_F(LabFixture, LocationRelaysToDestinations) {
  for (const char* destination : {"198.51.100.10", "2001:db8:1::10"}) {
    const std::string reply = RelayThrough("203.0.113.7", destination, 7);
    EXPECT_EQ(reply.rfind(DOZE_HELLO_REPLY "peer ", 0), 0u) << destination << ": " << reply;
    EXPECT_EQ(reply.find("peer 192.0.2.2 "), std::string::npos) << reply;
    EXPECT_EQ(reply.find("peer 2001:db8:ff::2 "), std::string::npos) << reply;
  }
}

// The system in the lab: zudere-test with preset 3 (Google Chrome) through location 7 sends a real
// program called chrome.exe through the tunnel and leaves curl alone, IPv4 and IPv6; the
// destination tells by the peer it saw. When it stops, no rule of its own is left.
TEST_F(LabFixture, PresetThreeTunnelsChromeAndLeavesCurlDirect) {
  char folder[] = "/tmp/zudere-chrome-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { std::filesystem::remove_all(path); }
  } remove_folder{folder};
  const std::string chrome = std::string(folder) + "/chrome.exe";
  std::filesystem::copy_file("/usr/bin/curl", chrome);
  std::filesystem::permissions(chrome, std::filesystem::perms::owner_all);

  testing_support::RunningProgram system(
      {"/usr/bin/env", "ip", "netns", "exec", client(), ZUDERE_TEST_BINARY, "3", "7"});
  ASSERT_TRUE(system.WaitForError("Press enter key to stop...", std::chrono::seconds(20)))
      << system.output().err;

  struct Flow {
    std::string program;
    const char* url;
    const char* client_address;
    bool tunnelled;
  };
  const Flow flows[] = {
      {"curl", "http://198.51.100.10/", "192.0.2.2", false},
      {chrome, "http://198.51.100.10/", "192.0.2.2", true},
      {"curl", "http://[2001:db8:1::10]/", "2001:db8:ff::2", false},
      {chrome, "http://[2001:db8:1::10]/", "2001:db8:ff::2", true},
  };
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.program + " " + flow.url);
    const ChildOutput answer =
        RunIn(Where::kClient, flow.program + " -sS --max-time 5 " + flow.url);
    ASSERT_EQ(answer.out.rfind("peer ", 0), 0u) << answer.out << answer.err;
    const bool saw_client =
        answer.out.find("peer " + std::string(flow.client_address) + " ") != std::string::npos;
    EXPECT_EQ(saw_client, !flow.tunnelled) << answer.out;
  }
  // Location 7 answers its pings.
  ASSERT_TRUE(system.WaitForError("Ping: ", std::chrono::seconds(20))) << system.output().err;
  EXPECT_EQ(system.output().err.find("Ping: -1"), std::string::npos) << system.output().err;

  const ChildOutput stopped = system.Finish("\n", std::chrono::seconds(30));
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_NE(stopped.err.find("Stopping...\n"), std::string::npos) << stopped.err;
  const ChildOutput rules =
      RunIn(Where::kClient, "nft list ruleset; iptables-nft-save; ip6tables-nft-save");
  EXPECT_EQ(rules.out.find("zudere"), std::string::npos) << rules.out;
  EXPECT_EQ(rules.out.find("ZUDERE"), std::string::npos) << rules.out;
}

}  // namespace
