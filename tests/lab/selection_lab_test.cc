// The kernel's share of the selection, in one lab: for each kind of filter (process name, domain
// with the addresses its look-ups teach, including a CNAME's and an IPv4-mapped one, destination
// port, address range, everything), the flows a filter selects are queued for the system and take
// the tunnel, and every other flow leaves without ever being queued. That holds from a start, and
// again after a restart; after the stop every flow goes direct.
//
// Whether a flow was queued is read from the packet counters of the queue rules; where it went,
// from what the destination saw (the echo and web services answer with the peer they saw, the DNS
// server logs the source of each query).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/lab/lab_pair.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using lab_testing::Pair;
using lab_testing::ReadFrom;
using lab_testing::RunCommand;
using lab_testing::SizeOf;
using testing_support::ChildOutput;

constexpr char kPrefix[] = "zds";
constexpr char kWaitSeconds[] = "2";

enum class Request { kWeb, kTcp, kUdp, kUnconnectedUdp, kDnsA, kDnsAaaa };
enum class Path { kDirect, kTunnel };

struct Flow {
  const char* program;  // the process image's file name: a copy of the program that asks
  Request request;
  const char* destination;
  int port;
  Path path;
  bool queued;  // whether the flow's first packet waits for the system
};

struct Kind {
  const char* name;
  std::vector<std::string> arguments;  // of zudere-test
  std::vector<Flow> flows;             // in order: a look-up before what follows it
};

constexpr Path D = Path::kDirect;
constexpr Path T = Path::kTunnel;

// clang-format off
const Kind kKinds[] = {
    {"ProcessName", {"3", "7"}, {
        {"chrome.exe", Request::kWeb, "198.51.100.10", 80, T, true},
        {"curl", Request::kWeb, "198.51.100.10", 80, D, false},
        {"Chrome.EXE", Request::kTcp, "2001:db8:1::10", 7, T, true},
        {"python3", Request::kTcp, "2001:db8:1::10", 7, D, false},
        {"chrome.exe", Request::kUnconnectedUdp, "198.51.100.10", 7, T, true},
        {"python3", Request::kUnconnectedUdp, "198.51.100.10", 7, D, false},
        {"python3", Request::kUdp, "2001:db8:1::10", 7, D, false},
        // Look-ups are decided by domain, and this preset names none.
        {"dig", Request::kDnsA, "web.lab", 53, D, false}}},
    {"DomainAndTheAddressesItsLookUpsTeach", {"1", "7"}, {
        {"curl", Request::kWeb, "198.51.100.20", 80, D, false},
        {"dig", Request::kDnsA, "www.bbc.co.uk", 53, T, true},
        {"curl", Request::kWeb, "198.51.100.20", 80, T, true},
        {"dig", Request::kDnsAaaa, "cdn.bbc.co.uk", 53, T, true},
        {"python3", Request::kTcp, "2001:db8:1::25", 7, T, true},
        {"dig", Request::kDnsAaaa, "mapped.bbc.co.uk", 53, T, true},
        {"python3", Request::kTcp, "::ffff:198.51.100.24", 7, T, true},
        {"python3", Request::kUnconnectedUdp, "198.51.100.24", 7, T, true},
        // Every look-up waits for the system while a domain is selected.
        {"dig", Request::kDnsA, "news.lab", 53, D, true},
        {"curl", Request::kWeb, "198.51.100.30", 80, D, false}}},
    {"DestinationPort", {"9", "7"}, {
        {"python3", Request::kTcp, "198.51.100.10", 587, T, true},
        {"python3", Request::kTcp, "2001:db8:1::10", 465, T, true},
        {"python3", Request::kTcp, "198.51.100.10", 25, D, false},
        {"python3", Request::kUdp, "198.51.100.10", 7, D, false}}},
    // Preset 2 takes everything but its address ranges and port 25; the programs and ports of
    // presets 7 and 9 go ahead of those exceptions.
    {"EverythingButRangesAndAPort", {"2", "12"}, {
        {"curl", Request::kWeb, "198.51.100.10", 80, T, true},
        {"python3", Request::kUnconnectedUdp, "2001:db8:1::10", 7, T, true},
        {"curl", Request::kWeb, "10.1.2.3", 80, D, false},
        {"python3", Request::kUdp, "192.168.7.7", 7, D, false},
        {"python3", Request::kTcp, "198.51.100.10", 25, D, false},
        {"qbittorrent.exe", Request::kWeb, "10.1.2.3", 80, T, true},
        {"python3", Request::kTcp, "10.1.2.3", 587, T, true},
        {"dig", Request::kDnsA, "news.lab", 53, T, true}}},
};
// clang-format on

bool IsDns(Request request) {
  return request == Request::kDnsA || request == Request::kDnsAaaa;
}

bool IsClientAddress(const std::string& address) {
  for (const char* own : {"192.0.2.2", "2001:db8:ff::2", "::ffff:192.0.2.2"}) {
    if (address == own) return true;
  }
  return false;
}

// A datagram sent with sendto on a socket never connected: the process is known to the kernel
// only from the send itself.
constexpr char kUnconnectedExchange[] = R"(
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
info = socket.getaddrinfo(host, port, type=socket.SOCK_DGRAM)[0]
s = socket.socket(info[0], info[1])
s.settimeout(float(sys.argv[3]))
s.sendto(b"unconnected", info[4])
sys.stdout.write(s.recvfrom(65535)[0].decode())
)";

class SelectionLabTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || RunCommand({"ip", "netns", "list"}).exit_code != 0) return;
    lab_testing::RemoveLabsOfEndedRuns(kPrefix);
    pair_ = new Pair(kPrefix, std::to_string(getpid()));
    const ChildOutput up = pair_->Script("up.sh");
    up_ = up.exit_code == 0;
    if (!up_) std::cerr << up.out << up.err;
    char folder[] = "/tmp/zudere-selection-XXXXXX";
    if (mkdtemp(folder) != nullptr) programs_ = folder;
  }

  static void TearDownTestSuite() {
    if (pair_ == nullptr) return;
    pair_->Script("down.sh");
    delete pair_;
    pair_ = nullptr;
    if (!programs_.empty()) std::filesystem::remove_all(programs_);
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the lab makes network namespaces";
    if (pair_ == nullptr) GTEST_SKIP() << "'ip netns' does not work here";
    ASSERT_TRUE(up_) << "the lab did not come up";
  }

  void TearDown() override { system_.reset(); }

  static std::string Log(const char* name) { return pair_->RunDirectory() + "/" + name; }

  // The file the image of `flow` runs from: a copy of the program that makes its request, under
  // the name the flow gives.
  static std::string ProgramFor(const Flow& flow) {
    const std::string base = flow.request == Request::kWeb ? "curl"
                             : IsDns(flow.request)         ? "dig"
                                                           : "python3";
    if (base == flow.program) return base;
    const std::filesystem::path copy = std::filesystem::path(programs_) / base / flow.program;
    std::error_code error;
    if (!std::filesystem::exists(copy, error)) {
      std::filesystem::create_directories(copy.parent_path(), error);
      std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/" + base), copy, error);
      std::filesystem::permissions(copy, std::filesystem::perms::owner_all, error);
    }
    return copy;
  }

  static std::vector<std::string> Command(const Flow& flow) {
    const std::string program = ProgramFor(flow);
    const std::string port = std::to_string(flow.port);
    const std::string destination = flow.destination;
    switch (flow.request) {
      case Request::kWeb:
        return {program, "-sS", "--max-time", kWaitSeconds,
                "http://" + destination + ":" + port + "/"};
      case Request::kTcp:
      case Request::kUdp:
        return {program,
                LAB_DIR "/probe.py",
                "--timeout",
                kWaitSeconds,
                flow.request == Request::kTcp ? "tcp" : "udp",
                destination,
                port};
      case Request::kUnconnectedUdp:
        return {program, "-c", kUnconnectedExchange, destination, port, kWaitSeconds};
      case Request::kDnsA:
      case Request::kDnsAaaa:
        return {program,    "+short",    std::string("+time=") + kWaitSeconds,
                "+tries=1", destination, flow.request == Request::kDnsA ? "A" : "AAAA"};
    }
    return {};
  }

  // Packets the queue rules of both families have queued so far; -1 when they are not installed.
  static long Queued() {
    long total = -1;
    for (const char* tool : {"iptables-nft", "ip6tables-nft"}) {
      const ChildOutput listing = RunCommand(
          {"ip", "netns", "exec", pair_->client, tool, "-t", "mangle", "-L", "ZUDERE", "-vnx"});
      if (listing.exit_code != 0) continue;
      std::istringstream lines(listing.out);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("NFQUEUE") == std::string::npos) continue;
        total = std::max(total, 0L) + std::stol(line);
      }
    }
    return total;
  }

  // Who the destination saw: the services answer with it; the DNS server logs it.
  static std::string Peer(const Flow& flow, const ChildOutput& result, size_t dns_log_at) {
    std::smatch match;
    if (!IsDns(flow.request)) {
      static const std::regex kPeer("peer (\\S+) port");
      return std::regex_search(result.out, match, kPeer) ? match[1].str() : "";
    }
    const std::regex query(
        std::string("query\\[") + (flow.request == Request::kDnsA ? "A" : "AAAA") + "\\] " +
        std::regex_replace(flow.destination, std::regex("\\."), "\\.") + " from (\\S+)");
    for (int i = 0; i < 20; ++i) {
      const std::string text = ReadFrom(Log("dnsmasq.log"), dns_log_at);
      if (std::regex_search(text, match, query)) return match[1].str();
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  void Check(const Flow& flow, Path path, bool queued) {
    SCOPED_TRACE(std::string(flow.program) + " to " + flow.destination + " port " +
                 std::to_string(flow.port));
    const long queued_before = Queued();
    const size_t dns_log_at = SizeOf(Log("dnsmasq.log"));
    std::vector<std::string> argv = {"ip", "netns", "exec", pair_->client};
    const std::vector<std::string> command = Command(flow);
    argv.insert(argv.end(), command.begin(), command.end());
    const ChildOutput result = RunCommand(argv);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const std::string peer = Peer(flow, result, dns_log_at);
    ASSERT_FALSE(peer.empty()) << "the destination saw nothing\n" << result.out;
    EXPECT_EQ(IsClientAddress(peer) ? "direct" : "tunnel", path == D ? "direct" : "tunnel")
        << "the destination saw " << peer;
    EXPECT_EQ(Queued() > queued_before, queued) << "queued before: " << queued_before;
  }

  void StartSystem(const Kind& kind) {
    std::vector<std::string> argv = {"/usr/bin/env", "ip",          "netns",
                                     "exec",         pair_->client, ZUDERE_TEST_BINARY};
    argv.insert(argv.end(), kind.arguments.begin(), kind.arguments.end());
    system_ = std::make_unique<testing_support::RunningProgram>(argv);
    ASSERT_TRUE(system_->WaitForError("Press enter key to stop...", 20s)) << system_->output().err;
  }

  void StopSystem() {
    const ChildOutput stopped = system_->Finish("\n", 30s);
    system_.reset();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    // The queue rules ran the classifier throughout: nothing fell back to queuing every flow.
    EXPECT_EQ(stopped.err.find("every new flow is presented"), std::string::npos) << stopped.err;
    for (const char* fault : {"Sanitizer", "runtime error:", "FATAL", "ERROR: "}) {
      EXPECT_EQ(stopped.err.find(fault), std::string::npos) << stopped.err;
    }
  }

  static inline Pair* pair_ = nullptr;
  static inline bool up_ = false;
  static inline std::string programs_;
  std::unique_ptr<testing_support::RunningProgram> system_;
};

TEST_F(SelectionLabTest, EachKindQueuesOnlyWhatItSelectsAcrossARestart) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    for (const char* run : {"start", "restart"}) {
      SCOPED_TRACE(run);
      ASSERT_NO_FATAL_FAILURE(StartSystem(kind));
      for (const Flow& flow : kind.flows)
        ASSERT_NO_FATAL_FAILURE(Check(flow, flow.path, flow.queued));
      StopSystem();
    }
    for (const Flow& flow : kind.flows) {
      if (flow.path == T) {
        ASSERT_NO_FATAL_FAILURE(Check(flow, D, false));
      }
    }
  }
}

}  // namespace
