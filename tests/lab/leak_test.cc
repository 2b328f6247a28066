// Leak tests: the system runs in a lab of its own while real programs make requests from the
// client, and each flow must take the path its preset gives it. The destination tells the path
// by the peer it saw (the client's own address: direct; any other: through a location server),
// and the location server's log, where it names its relays, must hold one relay per tunnelled
// flow and no more. After the system stops, every flow goes direct and no rule of its own is left.
//
// One lab per setup (a preset with a location, or the engine with blocking filters); the cases of
// a setup run in table order, so a name look-up comes before the connection that follows it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

constexpr char kPrefix[] = "zdk";

// How long a flow that gets no answer is waited for.
constexpr char kWaitSeconds[] = "2";

enum class Path { kDirect, kTunnel, kRefused, kNoAnswer };

const char* Name(Path path) {
  switch (path) {
    case Path::kDirect:
      return "direct";
    case Path::kTunnel:
      return "tunnel";
    case Path::kRefused:
      return "refused";
    case Path::kNoAnswer:
      return "no answer";
  }
  return "?";
}

enum class Request { kWeb, kTcpEcho, kUdpEcho, kDnsA, kDnsAaaa };

// What runs in the client while the cases are tried: zudere-test with a preset and a location,
// or, with no arguments, the engine with filters that block.
struct Setup {
  const char* name;
  std::vector<std::string> arguments;
  const char* locations_down;  // location ids the lab leaves without a server
};

const Setup kChrome{"ChromeThroughLocation7", {"3", "7"}, ""};
const Setup kAll{"AllComputerThroughLocation12", {"2", "12"}, ""};
const Setup kIplayer{"IplayerThroughItsOwnLocation", {"1", "7"}, ""};
const Setup kBlocking{"EngineThatBlocksTrackerLab", {}, ""};
const Setup kAllDown{"AllComputerWithLocation12Down", {"2", "12"}, "12"};

struct LeakCase {
  const Setup* setup;
  // The name of the process image: a copy of curl (web), python3 (echo) or dig (names).
  const char* program;
  Request request;
  const char* destination;  // an address, or a name
  int port;
  Path expected;
};

// clang-format off
const LeakCase kCases[] = {
    // Preset 3 takes chrome.exe through the tunnel, whatever it reaches, and nothing else.
    {&kChrome, "curl", Request::kWeb, "198.51.100.10", 80, Path::kDirect},
    {&kChrome, "chrome.exe", Request::kWeb, "198.51.100.10", 80, Path::kTunnel},
    {&kChrome, "curl", Request::kWeb, "2001:db8:1::10", 80, Path::kDirect},
    {&kChrome, "chrome.exe", Request::kWeb, "2001:db8:1::10", 80, Path::kTunnel},
    {&kChrome, "Chrome.EXE", Request::kWeb, "198.51.100.30", 80, Path::kTunnel},
    {&kChrome, "chrome.exe", Request::kWeb, "web.lab", 80, Path::kTunnel},
    {&kChrome, "chrome.exe", Request::kTcpEcho, "10.1.2.3", 7, Path::kTunnel},
    {&kChrome, "python3", Request::kUdpEcho, "198.51.100.10", 7, Path::kDirect},
    {&kChrome, "chrome.exe", Request::kUdpEcho, "198.51.100.10", 7, Path::kTunnel},
    {&kChrome, "chrome.exe", Request::kUdpEcho, "2001:db8:1::10", 7, Path::kTunnel},
    // Its look-ups are decided by name, and preset 3 names none.
    {&kChrome, "chrome.exe", Request::kDnsA, "web.lab", 53, Path::kDirect},
    // Loopback is never taken, not even for chrome.exe.
    {&kChrome, "chrome.exe", Request::kTcpEcho, "127.0.0.1", 7, Path::kDirect},
    {&kChrome, "chrome.exe", Request::kTcpEcho, "::1", 7, Path::kDirect},
    {&kChrome, "chrome.exe", Request::kUdpEcho, "127.0.0.1", 7, Path::kDirect},
    {&kChrome, "chrome.exe", Request::kUdpEcho, "::1", 7, Path::kDirect},

    // Preset 2 takes everything but the private ranges, the discovery group, broadcasts and
    // port 25; the mail submission ports and torrent programs go ahead of those exceptions.
    {&kAll, "curl", Request::kWeb, "198.51.100.10", 80, Path::kTunnel},
    {&kAll, "curl", Request::kWeb, "2001:db8:1::10", 80, Path::kTunnel},
    {&kAll, "curl", Request::kWeb, "web.lab", 80, Path::kTunnel},
    {&kAll, "curl", Request::kWeb, "10.1.2.3", 80, Path::kDirect},
    {&kAll, "curl", Request::kWeb, "172.16.5.5", 80, Path::kDirect},
    {&kAll, "curl", Request::kWeb, "192.168.7.7", 80, Path::kDirect},
    {&kAll, "qbittorrent.exe", Request::kWeb, "10.1.2.3", 80, Path::kTunnel},
    {&kAll, "python3", Request::kTcpEcho, "198.51.100.10", 25, Path::kDirect},
    {&kAll, "python3", Request::kTcpEcho, "2001:db8:1::10", 25, Path::kDirect},
    {&kAll, "python3", Request::kTcpEcho, "198.51.100.10", 465, Path::kTunnel},
    {&kAll, "python3", Request::kTcpEcho, "198.51.100.10", 587, Path::kTunnel},
    {&kAll, "python3", Request::kTcpEcho, "2001:db8:1::10", 587, Path::kTunnel},
    {&kAll, "python3", Request::kUdpEcho, "198.51.100.10", 7, Path::kTunnel},
    {&kAll, "python3", Request::kUdpEcho, "2001:db8:1::40", 7, Path::kTunnel},
    {&kAll, "python3", Request::kUdpEcho, "10.1.2.3", 7, Path::kDirect},
    {&kAll, "python3", Request::kUdpEcho, "239.255.255.250", 1900, Path::kDirect},
    {&kAll, "python3", Request::kUdpEcho, "255.255.255.255", 1900, Path::kDirect},
    {&kAll, "dig", Request::kDnsA, "news.lab", 53, Path::kTunnel},
    {&kAll, "dig", Request::kDnsAaaa, "news.lab", 53, Path::kTunnel},
    {&kAll, "python3", Request::kTcpEcho, "127.0.0.1", 7, Path::kDirect},
    {&kAll, "python3", Request::kTcpEcho, "::1", 7, Path::kDirect},
    {&kAll, "python3", Request::kUdpEcho, "127.0.0.1", 7, Path::kDirect},
    {&kAll, "python3", Request::kUdpEcho, "::1", 7, Path::kDirect},

    // Preset 1 takes the look-ups of its domains and then the connections to their answers;
    // an address that no look-up gave yet, and other names, stay direct.
    {&kIplayer, "curl", Request::kWeb, "198.51.100.21", 80, Path::kDirect},
    {&kIplayer, "dig", Request::kDnsA, "www.bbc.co.uk", 53, Path::kTunnel},
    {&kIplayer, "curl", Request::kWeb, "www.bbc.co.uk", 80, Path::kTunnel},
    {&kIplayer, "dig", Request::kDnsA, "bbci.co.uk", 53, Path::kTunnel},
    {&kIplayer, "curl", Request::kWeb, "198.51.100.21", 80, Path::kTunnel},
    {&kIplayer, "dig", Request::kDnsAaaa, "static.bbci.co.uk", 53, Path::kTunnel},
    {&kIplayer, "curl", Request::kWeb, "2001:db8:1::21", 80, Path::kTunnel},
    {&kIplayer, "dig", Request::kDnsA, "vod-dash-uk-live.akamaized.net", 53, Path::kTunnel},
    {&kIplayer, "curl", Request::kWeb, "198.51.100.22", 80, Path::kTunnel},
    {&kIplayer, "dig", Request::kDnsA, "akamaized.net", 53, Path::kDirect},
    {&kIplayer, "curl", Request::kWeb, "198.51.100.23", 80, Path::kDirect},
    {&kIplayer, "dig", Request::kDnsA, "news.lab", 53, Path::kDirect},
    {&kIplayer, "curl", Request::kWeb, "198.51.100.30", 80, Path::kDirect},
    {&kIplayer, "curl", Request::kWeb, "web.lab", 80, Path::kDirect},

    // A blocked name gets no answer, a blocked address refuses connections and drops datagrams.
    {&kBlocking, "dig", Request::kDnsA, "tracker.lab", 53, Path::kNoAnswer},
    {&kBlocking, "dig", Request::kDnsAaaa, "www.tracker.lab", 53, Path::kNoAnswer},
    {&kBlocking, "curl", Request::kWeb, "198.51.100.40", 80, Path::kRefused},
    {&kBlocking, "curl", Request::kWeb, "2001:db8:1::40", 80, Path::kRefused},
    {&kBlocking, "python3", Request::kTcpEcho, "198.51.100.40", 7, Path::kRefused},
    {&kBlocking, "python3", Request::kUdpEcho, "198.51.100.40", 7, Path::kNoAnswer},
    {&kBlocking, "dig", Request::kDnsA, "web.lab", 53, Path::kDirect},
    {&kBlocking, "curl", Request::kWeb, "web.lab", 80, Path::kDirect},

    // With its location down, what was to be tunnelled fails and none of it goes direct; the
    // mail submission ports have a location of their own, which is up.
    {&kAllDown, "curl", Request::kWeb, "198.51.100.10", 80, Path::kNoAnswer},
    {&kAllDown, "curl", Request::kWeb, "2001:db8:1::10", 80, Path::kNoAnswer},
    {&kAllDown, "python3", Request::kUdpEcho, "198.51.100.10", 7, Path::kNoAnswer},
    {&kAllDown, "dig", Request::kDnsA, "news.lab", 53, Path::kNoAnswer},
    {&kAllDown, "python3", Request::kTcpEcho, "198.51.100.10", 465, Path::kTunnel},
    {&kAllDown, "curl", Request::kWeb, "10.1.2.3", 80, Path::kDirect},
};
// clang-format on

const Setup* const kSetups[] = {&kChrome, &kAll, &kIplayer, &kBlocking, &kAllDown};

bool IsDns(Request request) {
  return request == Request::kDnsA || request == Request::kDnsAaaa;
}

// The addresses the client's own flows leave from: a destination that saw one of them was
// reached directly.
bool IsClientAddress(const std::string& address) {
  for (const char* own : {"192.0.2.2", "2001:db8:ff::2", "127.0.0.1", "::1"}) {
    if (address == own) return true;
  }
  return false;
}

std::string Describe(const LeakCase& c) {
  static const char* const kRequests[] = {"web", "tcp echo", "udp echo", "dns A", "dns AAAA"};
  return std::string(c.program) + " " + kRequests[static_cast<int>(c.request)] + " " +
         c.destination + (IsDns(c.request) ? "" : " port " + std::to_string(c.port));
}

int CountLines(const std::string& text, const std::string& start) {
  int count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) count += line.rfind(start, 0) == 0 ? 1 : 0;
  return count;
}

// The rules of the namespace's firewall, without the tools' comment lines (they carry dates).
std::string Rules(const std::string& client) {
  const ChildOutput rules = RunCommand({"ip", "netns", "exec", client, "bash", "-c",
                                        "nft list ruleset; iptables-nft-save; ip6tables-nft-save"});
  std::string kept;
  std::istringstream lines(rules.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind('#', 0) != 0) kept += line + "\n";
  }
  return kept;
}

// The programs under the names the cases give, each a copy of the program that makes the
// request; the system knows a process by its image's file name.
class Programs {
 public:
  Programs() {
    char folder[] = "/tmp/zudere-leaks-XXXXXX";
    if (mkdtemp(folder) != nullptr) folder_ = folder;
  }
  ~Programs() {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;

  std::string For(const LeakCase& c) {
    const std::string base = c.request == Request::kWeb ? "curl"
                             : IsDns(c.request)         ? "dig"
                                                        : "python3";
    if (base == c.program) return base;
    const std::filesystem::path original =
        std::filesystem::canonical(std::filesystem::path("/usr/bin") / base);
    const std::filesystem::path copy = std::filesystem::path(folder_) / base / c.program;
    std::error_code error;
    if (!std::filesystem::exists(copy, error)) {
      std::filesystem::create_directories(copy.parent_path(), error);
      std::filesystem::copy_file(original, copy, error);
      std::filesystem::permissions(copy, std::filesystem::perms::owner_all, error);
    }
    return copy;
  }

 private:
  std::string folder_;
};

class LeakTest : public testing::TestWithParam<const Setup*> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the lab makes network namespaces";
    if (RunCommand({"ip", "netns", "list"}).exit_code != 0) {
      GTEST_SKIP() << "'ip netns' does not work here";
    }
    lab_testing::RemoveLabsOfEndedRuns(kPrefix);
    brought_up_ = true;
    const ChildOutput up =
        pair_.Script("up.sh", {std::string("ZD_LAB_LOCATIONS_DOWN=") + GetParam()->locations_down});
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
    ASSERT_NO_FATAL_FAILURE(StartLoopbackServices());
    relay_lines_ = ServerWritesRelayLines();
  }

  void TearDown() override {
    system_.reset();
    if (!brought_up_) return;
    const ChildOutput down = pair_.Script("down.sh", {"ZD_LAB_KEEP_LOGS=1"});
    EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
    server_log_ = ReadFrom(Log("location-server.log"), 0);
    std::filesystem::remove_all(pair_.RunDirectory());
    rmdir("/run/zudere-lab");
    const std::string namespaces = RunCommand({"ip", "netns", "list"}).out;
    for (const std::string& name : {pair_.client, pair_.world}) {
      EXPECT_EQ(namespaces.find(name), std::string::npos) << name << " is left";
    }
    if (relay_lines_ && !HasFailure()) CheckRelayCount();
  }

  std::string Log(const char* name) const { return pair_.RunDirectory() + "/" + name; }

  // The echo and web services on the client's loopback addresses, logging with the world's.
  void StartLoopbackServices() {
    const std::string ready = Log("loopback.ready");
    const ChildOutput started = RunCommand(
        {"ip", "netns", "exec", pair_.client, "bash", "-c",
         "/usr/bin/python3 " LAB_DIR "/services.py --web 80 --tcp-echo 7 --udp-echo 7 --ready " +
             ready + " 127.0.0.1 ::1 </dev/null >>" + Log("services.log") + " 2>&1 &"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    for (int i = 0; i < 100 && SizeOf(ready) == 0; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GT(SizeOf(ready), 0u) << ReadFrom(Log("services.log"), 0);
  }

  // A location-server that names its relays in its log is checked against it too.
  static bool ServerWritesRelayLines() {
    const std::string binary = ReadFrom(lab_testing::LocationServer(), 0);
    const bool writes = binary.find("relay tcp from=") != std::string::npos;
    if (!writes) std::cout << "location-server names no relays: its log is not checked\n";
    return writes;
  }

  void StartSystem() {
    std::vector<std::string> argv = {"/usr/bin/env", "ip", "netns", "exec", pair_.client};
    if (GetParam()->arguments.empty()) {
      argv.push_back(BLOCKING_ENGINE_BINARY);
    } else {
      argv.push_back(ZUDERE_TEST_BINARY);
      argv.insert(argv.end(), GetParam()->arguments.begin(), GetParam()->arguments.end());
    }
    system_ = std::make_unique<testing_support::RunningProgram>(argv);
    ASSERT_TRUE(system_->WaitForError("Press enter key to stop...", 20s)) << system_->output().err;
  }

  void StopSystem() {
    const ChildOutput stopped = system_->Finish("\n", 30s);
    system_.reset();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(stopped.err.find("Stopping...\n"), std::string::npos) << stopped.err;
    for (const char* fault : {"Sanitizer", "runtime error:", "FATAL"}) {
      EXPECT_EQ(stopped.err.find(fault), std::string::npos) << stopped.err;
    }
  }

  std::vector<std::string> Command(const LeakCase& c) {
    const std::string program = programs_.For(c);
    const std::string port = std::to_string(c.port);
    const bool v6 = std::strchr(c.destination, ':') != nullptr;
    switch (c.request) {
      case Request::kWeb:
        return {program, "-sS", "--max-time", kWaitSeconds,
                "http://" + (v6 ? "[" + std::string(c.destination) + "]" : c.destination) + ":" +
                    port + "/"};
      case Request::kTcpEcho:
      case Request::kUdpEcho:
        return {program,
                LAB_DIR "/probe.py",
                "--timeout",
                kWaitSeconds,
                c.request == Request::kTcpEcho ? "tcp" : "udp",
                c.destination,
                port};
      case Request::kDnsA:
      case Request::kDnsAaaa:
        return {program,    "+short",      std::string("+time=") + kWaitSeconds,
                "+tries=1", c.destination, c.request == Request::kDnsA ? "A" : "AAAA"};
    }
    return {};
  }

  // The peers the destination saw in its log's `text`: the services log one line per exchange
  // ("web 198.51.100.10:80 peer 192.0.2.2:41000"), the DNS server one per question ("query[A]
  // web.lab from 192.0.2.2").
  static std::vector<std::string> Peers(const LeakCase& c, const std::string& text) {
    static const char* const kServices[] = {"web", "tcp-echo", "udp-echo"};
    const std::regex pattern =
        IsDns(c.request)
            ? std::regex(std::string("query\\[") + (c.request == Request::kDnsA ? "A" : "AAAA") +
                         "\\] " + std::regex_replace(c.destination, std::regex("\\."), "\\.") +
                         " from (\\S+)")
            : std::regex(std::string(" ") + kServices[static_cast<int>(c.request)] +
                         " \\S+:" + std::to_string(c.port) + " peer \\[?([^ \\]\\n]+)\\]?:[0-9]+");
    std::vector<std::string> peers;
    for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m) {
      peers.push_back((*m)[1]);
    }
    return peers;
  }

  // The path a flow took: direct when the destination saw the client, tunnel when it saw anyone
  // else, refused or no answer when it saw nothing.
  static Path Judge(const LeakCase& c, const std::vector<std::string>& peers,
                    const ChildOutput& result) {
    for (const std::string& peer : peers) {
      if (IsClientAddress(peer)) return Path::kDirect;
    }
    if (!peers.empty()) return Path::kTunnel;
    // curl says "Couldn't connect to server" (code 7) for a refused connection.
    const bool refused = result.err.find("refused") != std::string::npos ||
                         (c.request == Request::kWeb && result.exit_code == 7);
    return refused ? Path::kRefused : Path::kNoAnswer;
  }

  void Check(const LeakCase& c, Path expected) {
    SCOPED_TRACE(Describe(c) + ", expected " + Name(expected));
    const std::string evidence = Log(IsDns(c.request) ? "dnsmasq.log" : "services.log");
    const size_t evidence_at = SizeOf(evidence);
    const size_t server_at = SizeOf(Log("location-server.log"));
    std::vector<std::string> argv = {"ip", "netns", "exec", pair_.client};
    const std::vector<std::string> command = Command(c);
    argv.insert(argv.end(), command.begin(), command.end());
    const ChildOutput result = RunCommand(argv);

    std::vector<std::string> peers = Peers(c, ReadFrom(evidence, evidence_at));
    // The DNS server may write its line a moment after it answered.
    for (int i = 0; i < 10 && peers.empty() && result.exit_code == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      peers = Peers(c, ReadFrom(evidence, evidence_at));
    }
    const Path path = Judge(c, peers, result);
    EXPECT_EQ(Name(path), std::string(Name(expected)))
        << "peers seen: " << testing::PrintToString(peers) << "\n"
        << result.out << result.err;
    const bool answered = expected == Path::kDirect || expected == Path::kTunnel;
    EXPECT_EQ(result.exit_code == 0 && !result.out.empty(), answered) << result.out << result.err;
    if (path == Path::kTunnel && relay_lines_ && !IsDns(c.request) &&
        c.request != Request::kUdpEcho) {
      EXPECT_TRUE(WaitForRelay(server_at, c.port)) << ReadFrom(Log("location-server.log"), 0);
    }
  }

  // The location server writes a connection's line when the relay ends.
  bool WaitForRelay(size_t from, int port) const {
    const std::regex line("relay tcp from=\\S+ to=\\S+:" + std::to_string(port) + " ");
    for (int i = 0; i < 40; ++i) {
      const std::string text = ReadFrom(Log("location-server.log"), from);
      if (std::regex_search(text, line)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // One relay line per tunnelled connection and datagram exchange, and none for anything else;
  // look-ups made by curl itself add DNS channels of their own.
  void CheckRelayCount() const {
    int tcp = 0, udp = 0, dns = 0;
    for (const LeakCase& c : kCases) {
      if (c.setup != GetParam() || c.expected != Path::kTunnel) continue;
      if (IsDns(c.request)) {
        ++dns;
      } else {
        ++(c.request == Request::kUdpEcho ? udp : tcp);
      }
    }
    EXPECT_EQ(CountLines(server_log_, "relay tcp "), tcp) << server_log_;
    EXPECT_EQ(CountLines(server_log_, "relay udp "), udp) << server_log_;
    EXPECT_GE(CountLines(server_log_, "relay dns "), dns) << server_log_;
  }

  const Pair pair_{kPrefix, std::to_string(getpid())};
  bool brought_up_ = false;
  bool relay_lines_ = false;
  std::string server_log_;
  Programs programs_;
  std::unique_ptr<testing_support::RunningProgram> system_;
};

TEST_P(LeakTest, EveryFlowTakesItsPathAndNoneAfterTheSystemStops) {
  const std::string rules_before = Rules(pair_.client);
  ASSERT_NO_FATAL_FAILURE(StartSystem());
  for (const LeakCase& c : kCases) {
    if (c.setup == GetParam()) Check(c, c.expected);
  }
  StopSystem();

  EXPECT_EQ(Rules(pair_.client), rules_before);
  for (const LeakCase& c : kCases) {
    if (c.setup == GetParam()) Check(c, Path::kDirect);
  }
}

INSTANTIATE_TEST_SUITE_P(Lab, LeakTest, testing::ValuesIn(kSetups),
                         [](const testing::TestParamInfo<const Setup*>& row) {
                           return std::string(row.param->name);
                         });

}  // namespace
