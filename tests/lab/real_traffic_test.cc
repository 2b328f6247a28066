// Interception under real traffic, in a lab of its own per test: thousands of connections from
// reused ports to two ports of one host, restarts in the middle, a long-lived UDP flow across
// starts and stops, a socket per datagram, a flow that a look-up selects while it runs, an
// IPv4-mapped answer, the signals that stop a run, and lockdown after the program is killed.
// Every flow is judged by the peer the destination saw: the client's own address means it went
// direct.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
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
using testing_support::RunningProgram;

constexpr char kPrefix[] = "zdr";
constexpr char kTraffic[] = TESTS_LAB_DIR "/traffic.py";
constexpr char kEchoHost[] = "198.51.100.10";

// The counts a traffic.py run printed ("ok=3 reset=0 ..."), by name.
std::map<std::string, int> Counts(const std::string& line) {
  std::map<std::string, int> counts;
  const std::regex pair("(\\w+)=(\\d+)");
  for (std::sregex_iterator m(line.begin(), line.end(), pair), end; m != end; ++m) {
    counts[(*m)[1]] = std::stoi((*m)[2]);
  }
  return counts;
}

// What a destination saw: how many exchanges came from the client itself and how many from
// anyone else, a location server.
struct Seen {
  int direct = 0;
  int tunnel = 0;
};

class RealTrafficTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the lab makes network namespaces";
    if (RunCommand({"ip", "netns", "list"}).exit_code != 0) {
      GTEST_SKIP() << "'ip netns' does not work here";
    }
    lab_testing::RemoveLabsOfEndedRuns(kPrefix);
    brought_up_ = true;
    const ChildOutput up = pair_.Script("up.sh");
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
    rules_before_ = Rules();
    char folder[] = "/tmp/zudere-traffic-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    // The program preset 3 selects, as a copy of python3: the system knows it by its image.
    chrome_ = folder_ + "/chrome.exe";
    std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), chrome_);
    std::filesystem::permissions(chrome_, std::filesystem::perms::owner_all);
  }

  void TearDown() override {
    system_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
    if (!brought_up_) return;
    // Nothing of the system's stays behind: no rule, no connection it marked as decided.
    EXPECT_EQ(Rules(), rules_before_);
    const ChildOutput marked = InClient({"conntrack", "-L", "-m", "0x100/0x100"});
    EXPECT_EQ(marked.out, "") << "connections marked as decided are left";
    const ChildOutput down = pair_.Script("down.sh");
    EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
    const std::string namespaces = RunCommand({"ip", "netns", "list"}).out;
    EXPECT_EQ(namespaces.find(pair_.client), std::string::npos);
  }

  ChildOutput InClient(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", pair_.client});
    return RunCommand(argv);
  }

  std::string Rules() const {
    const ChildOutput rules =
        InClient({"bash", "-c", "nft list ruleset; iptables-nft-save; ip6tables-nft-save"});
    std::string kept;
    std::istringstream lines(rules.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind('#', 0) != 0) kept += line + "\n";
    }
    return kept;
  }

  std::string ServicesLog() const { return pair_.RunDirectory() + "/services.log"; }

  void Start(const std::string& preset, const std::string& location,
             const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(),
                {"ip", "netns", "exec", pair_.client, ZUDERE_TEST_BINARY, preset, location});
    system_ = std::make_unique<RunningProgram>(argv);
    ASSERT_TRUE(system_->WaitForError("Press enter key to stop...", 20s)) << system_->output().err;
  }

  // Ends the run with Enter, or with `signal`, and checks it stopped cleanly.
  void Stop(int signal = 0) {
    if (signal != 0) system_->Signal(signal);
    const ChildOutput stopped = system_->Finish(signal != 0 ? "" : "\n", 30s);
    system_.reset();
    // What the system said of a run in which a flow failed.
    if (HasFailure()) std::cout << "the system's standard error:\n" << stopped.err;
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(stopped.err.find("Stopping...\n"), std::string::npos) << stopped.err;
    for (const char* fault : {"Sanitizer", "runtime error:", "FATAL"}) {
      EXPECT_EQ(stopped.err.find(fault), std::string::npos) << stopped.err;
    }
  }

  // The exchanges of `service` ("tcp-echo", "udp-echo") on the echo host's `port` that the
  // services logged after `offset`.
  Seen SeenSince(size_t offset, const std::string& service, int port,
                 const std::string& host = kEchoHost) const {
    const std::regex line(" " + service + " " + std::regex_replace(host, std::regex("\\."), "\\.") +
                          ":" + std::to_string(port) + " peer \\[?([^ \\]\\n]+)\\]?:[0-9]+");
    const std::string text = ReadFrom(ServicesLog(), offset);
    Seen seen;
    for (std::sregex_iterator m(text.begin(), text.end(), line), end; m != end; ++m) {
      const std::string peer = (*m)[1];
      ++(peer == "192.0.2.2" || peer == "2001:db8:ff::2" ? seen.direct : seen.tunnel);
    }
    return seen;
  }

  // The same once the services logged at least `count` exchanges there, or 5 s passed: they log
  // a connection as it starts, a moment after its client may have finished.
  Seen SeenAtLeast(int count, size_t offset, const std::string& service, int port,
                   const std::string& host = kEchoHost) const {
    Seen seen;
    for (int i = 0; i < 50; ++i) {
      seen = SeenSince(offset, service, port, host);
      if (seen.direct + seen.tunnel >= count) break;
      std::this_thread::sleep_for(100ms);
    }
    return seen;
  }

  // Runs traffic.py as chrome.exe in the client; its counts.
  std::map<std::string, int> Traffic(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {chrome_, kTraffic};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ChildOutput run = InClient(argv);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return Counts(run.out);
  }

  // A UDP stream of one socket, one datagram a millisecond, running until Finish.
  std::unique_ptr<RunningProgram> StartStream(const std::string& target) const {
    return std::make_unique<RunningProgram>(
        std::vector<std::string>{"/usr/bin/env", "ip", "netns", "exec", pair_.client,
                                 "/usr/bin/python3", kTraffic, "udp", target, "--seconds", "120"});
  }

  // What the destination sees of the stream for `span`, from now on.
  Seen Watch(std::chrono::milliseconds span, int port = 7,
             const std::string& host = kEchoHost) const {
    const size_t offset = SizeOf(ServicesLog());
    std::this_thread::sleep_for(span);
    return SeenSince(offset, "udp-echo", port, host);
  }

  const Pair pair_{kPrefix, std::to_string(getpid())};
  bool brought_up_ = false;
  std::string rules_before_;
  std::string folder_;
  std::string chrome_;
  std::unique_ptr<RunningProgram> system_;
};

// A burst of connections to two ports of one host, one by one from the ports the kernel picks
// (with TIME_WAIT reuse on), and in pairs from one local port at once; then the same right after
// a restart. Every connection is answered, through the tunnel.
TEST_F(RealTrafficTest, ConnectionsFromReusedPortsAreAllTunnelledAcrossARestart) {
  ASSERT_EQ(InClient({"sysctl", "-qw", "net.ipv4.tcp_tw_reuse=1"}).exit_code, 0);
  const std::string port7 = std::string(kEchoHost) + ":7";
  const std::string port25 = std::string(kEchoHost) + ":25";
  ASSERT_NO_FATAL_FAILURE(Start("3", "7"));
  for (const char* run : {"first run", "after a restart"}) {
    SCOPED_TRACE(run);
    if (std::string(run) != "first run") {
      Stop();
      ASSERT_NO_FATAL_FAILURE(Start("3", "7"));
    }
    const size_t offset = SizeOf(ServicesLog());
    std::map<std::string, int> one_by_one =
        Traffic({"tcp", port7, port25, "--count", "20000", "--seconds", "6"});
    std::map<std::string, int> pairs = Traffic(
        {"tcp", port7, port25, "--pair-ports", "61000-64999", "--count", "5000", "--seconds", "3"});
    for (auto* counts : {&one_by_one, &pairs}) {
      EXPECT_GT((*counts)["ok"], 100);
      for (const char* failure : {"reset", "refused", "timeout", "other"}) {
        EXPECT_EQ((*counts)[failure], 0) << failure;
      }
    }
    std::cout << run << ": one by one " << one_by_one["ok"] << " answered, in pairs " << pairs["ok"]
              << " answered and " << pairs["busy"] << " without a port\n";
    // Each port's echoes: its connections took turns, and the pairs had one each.
    const int answered = one_by_one["ok"] + pairs["ok"];
    const Seen on7 = SeenAtLeast((answered + 1) / 2, offset, "tcp-echo", 7);
    const Seen on25 = SeenAtLeast(answered / 2, offset, "tcp-echo", 25);
    EXPECT_EQ(on7.direct + on25.direct, 0);
    EXPECT_GE(on7.tunnel + on25.tunnel, answered);
  }
  Stop();
}

// One UDP socket sends every millisecond while the system starts and stops three times. Each
// datagram is judged by when it was sent, through its echo, which tells the peer the destination
// saw: those sent during the second that begins a second after a start take the tunnel, those
// sent after the program ended go direct. No decision outlives the run that made it. Datagrams in
// flight while a run starts or stops are not judged: one still waiting for its decision when the
// stop begins is let through as it is, one in the tunnel arrives late or not at all; the stop
// begins a quarter of a second after the judged second, which none waits for.
TEST_F(RealTrafficTest, ALongLivedUdpFlowFollowsEveryStartAndStop) {
  // The stream tells when it sent each datagram by CLOCK_MONOTONIC, the steady clock here.
  using Clock = std::chrono::steady_clock;
  const auto nanoseconds = [](Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  };
  struct Run {
    int64_t running_from, running_until, stopped_from, stopped_until;
  };
  const std::string echoes = folder_ + "/echoes";
  RunningProgram stream({"/usr/bin/env", "ip", "netns", "exec", pair_.client, "/usr/bin/python3",
                         kTraffic, "udp", std::string(kEchoHost) + ":7", "--seconds", "120",
                         "--echoes", echoes});
  std::vector<Run> runs;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_NO_FATAL_FAILURE(Start("2", "12"));
    std::this_thread::sleep_for(1s);
    Run times{};
    times.running_from = nanoseconds(Clock::now());
    std::this_thread::sleep_for(1s);
    times.running_until = nanoseconds(Clock::now());
    std::this_thread::sleep_for(250ms);
    Stop();
    times.stopped_from = nanoseconds(Clock::now());
    std::this_thread::sleep_for(500ms);
    times.stopped_until = nanoseconds(Clock::now());
    runs.push_back(times);
  }
  const ChildOutput streamed = stream.Finish("", 10s);
  ASSERT_EQ(streamed.exit_code, 0) << streamed.err;

  std::vector<Seen> running(runs.size()), stopped(runs.size());
  // A datagram counts where it was certainly sent: the whole span of its send in the window.
  std::ifstream lines(echoes);
  int64_t from = 0, until = 0;
  for (std::string peer; lines >> from >> until >> peer;) {
    const bool direct = peer == "192.0.2.2" || peer == "2001:db8:ff::2";
    for (size_t i = 0; i < runs.size(); ++i) {
      Seen* seen = nullptr;
      if (from >= runs[i].running_from && until < runs[i].running_until) seen = &running[i];
      if (from >= runs[i].stopped_from && until < runs[i].stopped_until) seen = &stopped[i];
      if (seen != nullptr) ++(direct ? seen->direct : seen->tunnel);
    }
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    EXPECT_EQ(running[i].direct, 0);
    EXPECT_GT(running[i].tunnel, 100);
    EXPECT_EQ(stopped[i].tunnel, 0);
    EXPECT_GT(stopped[i].direct, 50);
  }
}

// A program that sends each datagram from a socket of its own, as a stub resolver sends its
// look-ups: every one is answered through the tunnel, and the system's sockets for them go with
// the program's, instead of piling up until each idles out.
TEST_F(RealTrafficTest, ASocketPerDatagramIsTunnelledAndLeavesNoSocketBehind) {
  constexpr int kSockets = 500;
  ASSERT_NO_FATAL_FAILURE(Start("3", "7"));
  const size_t offset = SizeOf(ServicesLog());
  std::map<std::string, int> counts = Traffic(
      {"udp-sockets", std::string(kEchoHost) + ":7", "--count", std::to_string(kSockets),
       "--seconds", "20"});
  EXPECT_EQ(counts["ok"], kSockets);
  EXPECT_EQ(counts["timeout"], 0);
  const Seen seen = SeenAtLeast(kSockets, offset, "udp-echo", 7);
  EXPECT_EQ(seen.direct, 0);
  EXPECT_EQ(seen.tunnel, kSockets);
  // The kernel's own count of the system's UDP sockets in the namespace.
  int held = 0;
  for (int i = 0; i < 50; ++i) {
    const ChildOutput sockets = InClient({"bash", "-c", "ss -Huanp | grep -c zudere-test"});
    held = std::stoi("0" + sockets.out);
    if (held <= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(held, 2) << "sockets of closed sockets' channels are left";
  Stop();
}

// Under preset 1 a flow to an address is direct until a tunnelled look-up answers with it, and
// tunnelled from then on, on the same socket.
TEST_F(RealTrafficTest, AUdpFlowIsTunnelledFromTheLookUpThatSelectsItsAddress) {
  constexpr char kBbc[] = "198.51.100.20";
  ASSERT_NO_FATAL_FAILURE(Start("1", "7"));
  std::unique_ptr<RunningProgram> stream = StartStream(std::string(kBbc) + ":7");
  std::this_thread::sleep_for(500ms);
  const Seen before = Watch(500ms, 7, kBbc);
  EXPECT_EQ(before.tunnel, 0);
  EXPECT_GT(before.direct, 50);
  const ChildOutput lookup = InClient({"dig", "+short", "+time=2", "+tries=1", "www.bbc.co.uk"});
  EXPECT_NE(lookup.out.find(kBbc), std::string::npos) << lookup.out << lookup.err;
  std::this_thread::sleep_for(200ms);
  const Seen after = Watch(500ms, 7, kBbc);
  EXPECT_EQ(after.direct, 0);
  EXPECT_GT(after.tunnel, 50);
  (void)stream->Finish("", 10s);
  Stop();
}

// An IPv4-mapped AAAA answer to a tunnelled look-up selects its IPv4 address too: the kernel
// carries a connection to either form as IPv4. Before the look-up both go direct.
TEST_F(RealTrafficTest, AnIpv4MappedAnswerSelectsBothWaysOfConnecting) {
  constexpr char kMapped[] = "198.51.100.24";
  const std::string by_ipv4 = std::string(kMapped) + ":7";
  const std::string by_mapped = std::string("[::ffff:") + kMapped + "]:7";
  ASSERT_NO_FATAL_FAILURE(Start("1", "7"));
  for (const bool learned : {false, true}) {
    SCOPED_TRACE(learned ? "after the look-up" : "before the look-up");
    if (learned) {
      const ChildOutput lookup =
          InClient({"dig", "+short", "+time=2", "+tries=1", "mapped.bbc.co.uk", "AAAA"});
      EXPECT_EQ(lookup.out, std::string("::ffff:") + kMapped + "\n") << lookup.err;
    }
    for (const std::string& target : {by_ipv4, by_mapped}) {
      const size_t offset = SizeOf(ServicesLog());
      EXPECT_EQ(Traffic({"tcp", target, "--count", "1", "--workers", "1"})["ok"], 1) << target;
      const Seen seen = SeenAtLeast(1, offset, "tcp-echo", 7, kMapped);
      EXPECT_EQ(learned ? seen.tunnel : seen.direct, 1) << target;
    }
  }
  Stop();
}

// SIGINT, SIGTERM and SIGHUP stop a run as Enter does: its rules go (checked after each) and the
// traffic it tunnelled goes direct.
TEST_F(RealTrafficTest, StopSignalsEndTheRunAsEnterDoes) {
  const std::string port7 = std::string(kEchoHost) + ":7";
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ASSERT_NO_FATAL_FAILURE(Start("3", "7"));
    size_t offset = SizeOf(ServicesLog());
    EXPECT_EQ(Traffic({"tcp", port7, "--count", "3"})["ok"], 3);
    EXPECT_EQ(SeenAtLeast(3, offset, "tcp-echo", 7).tunnel, 3);
    Stop(signal);
    EXPECT_EQ(Rules(), rules_before_);
    offset = SizeOf(ServicesLog());
    EXPECT_EQ(Traffic({"tcp", port7, "--count", "3"})["ok"], 3);
    EXPECT_EQ(SeenAtLeast(3, offset, "tcp-echo", 7).direct, 3);
  }
}

// In lockdown, a killed program leaves its rules, and new connections and datagrams reach
// nothing until the next run starts and stops.
TEST_F(RealTrafficTest, LockdownKeepsTrafficInAfterTheProgramIsKilled) {
  const std::string port7 = std::string(kEchoHost) + ":7";
  ASSERT_NO_FATAL_FAILURE(Start("3", "7", {"ZUDERE_LOCKDOWN=1"}));
  system_->Signal(SIGKILL);
  (void)system_->Finish("", 10s);
  system_.reset();

  size_t offset = SizeOf(ServicesLog());
  std::map<std::string, int> tcp = Traffic({"tcp", port7, "--count", "1", "--workers", "1"});
  EXPECT_EQ(tcp["ok"], 0);
  EXPECT_EQ(tcp["timeout"], 1);
  const ChildOutput udp = InClient({chrome_, kTraffic, "udp", port7, "--seconds", "1"});
  EXPECT_NE(udp.out.find(" answered=0"), std::string::npos) << udp.out << udp.err;
  const Seen locked_tcp = SeenSince(offset, "tcp-echo", 7);
  const Seen locked_udp = SeenSince(offset, "udp-echo", 7);
  EXPECT_EQ(locked_tcp.direct + locked_tcp.tunnel + locked_udp.direct + locked_udp.tunnel, 0);

  ASSERT_NO_FATAL_FAILURE(Start("3", "7"));
  Stop();
  offset = SizeOf(ServicesLog());
  EXPECT_EQ(Traffic({"tcp", port7, "--count", "1", "--workers", "1"})["ok"], 1);
  EXPECT_EQ(SeenAtLeast(1, offset, "tcp-echo", 7).direct, 1);
}

}  // namespace
