// The packages as a user installs them: unpacked from their .debs into scratch roots with
// dpkg -x and run from there, on namespaces that stand for separate machines joined by a routed
// network (lab/hosts.sh): client hosts on a home network, the server host at a public address,
// and a web site behind the router that reports the address it saw. The client runs as its unit
// runs it: through the unit's wrapper, with the unit's capabilities only and no new privileges,
// in a named namespace entered as systemd enters one (the cgroup hierarchy stays mounted), and
// stopped with SIGTERM. Applications run as another user. Flows are judged by what the web site
// saw: the client host's own address means direct, the server host's that it came through the
// tunnel.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
using lab_testing::ReadFrom;
using lab_testing::RunCommand;
using lab_testing::SizeOf;
using testing_support::ChildOutput;
using testing_support::RunningProgram;

constexpr char kPrefix[] = "zdo";
constexpr char kHostsScript[] = LAB_DIR "/hosts.sh";
constexpr char kWebSite[] = "198.18.0.80";
constexpr char kNobody[] = "65534";

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The network of this test process: `<prefix><pid>-home`, `-home2`... , `-vps` and `-net`.
class Hosts {
 public:
  explicit Hosts(const std::string& id) : prefix_(kPrefix + id) {}

  ChildOutput Script(const std::string& command, int clients = 1) const {
    return RunCommand({"ZD_HOSTS=" + prefix_, "ZD_HOSTS_CLIENTS=" + std::to_string(clients), "bash",
                       kHostsScript, command});
  }
  std::string Home(int n = 1) const {
    return prefix_ + "-home" + (n == 1 ? "" : std::to_string(n));
  }
  std::string Vps() const { return prefix_ + "-vps"; }
  std::string WebLog() const { return "/run/zudere-lab/" + prefix_ + "-net/services.log"; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

// A run killed on its time-out could not take its hosts down: the next run does.
void RemoveHostsOfEndedRuns() {
  const std::regex net(std::string("^") + kPrefix + "([0-9]+)-net\\b");
  std::istringstream names(RunCommand({"ip", "netns", "list"}).out);
  for (std::string line; std::getline(names, line);) {
    std::smatch m;
    if (std::regex_search(line, m, net) && !lab_testing::Running(std::stoi(m[1]))) {
      Hosts(m[1]).Script("down");
    }
  }
}

// setpriv's form of the unit's CapabilityBoundingSet line: "-all,+net_admin,...".
std::string BoundingSet(const std::string& unit) {
  const std::regex line("^CapabilityBoundingSet=(.*)$", std::regex::multiline);
  std::smatch m;
  if (!std::regex_search(unit, m, line)) return {};
  std::string set = "-all";
  std::istringstream names(m[1].str());
  for (std::string name; names >> name;) {
    if (name.rfind("CAP_", 0) != 0) return {};
    std::string lower = name.substr(4);
    for (char& c : lower) c = static_cast<char>(tolower(c));
    set += ",+" + lower;
  }
  return set;
}

class OwnServerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the hosts are network namespaces";
    if (RunCommand({"ip", "netns", "list"}).exit_code != 0) {
      GTEST_SKIP() << "'ip netns' does not work here";
    }
    RemoveHostsOfEndedRuns();
    char folder[] = "/tmp/zudere-own-server-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    // The applications run as another user, who must reach them.
    ASSERT_EQ(chmod(folder, 0755), 0);
    client_root_ = Unpack("zudere");
    server_root_ = Unpack("location-server");
    ASSERT_FALSE(HasFailure());

    // The wrapper names the programs where the package installs them; this copy names them in
    // the scratch root.
    wrapper_ = folder_ + "/zudere-service";
    std::string wrapper = ReadFile(client_root_ + "/usr/libexec/zudere/zudere-service");
    wrapper = std::regex_replace(wrapper, std::regex("=/usr/"), "=" + client_root_ + "/usr/");
    std::ofstream(wrapper_) << wrapper;
    bounding_set_ = BoundingSet(ReadFile(client_root_ + "/usr/lib/systemd/system/zudere@.service"));
    ASSERT_NE(bounding_set_, "") << "the unit names no capabilities";

    // The program preset 3 selects, as a copy of curl: the system knows it by its image.
    chrome_ = folder_ + "/chrome.exe";
    std::filesystem::copy_file("/usr/bin/curl", chrome_);
    std::filesystem::permissions(chrome_, std::filesystem::perms(0755));
  }

  void TearDown() override {
    clients_.clear();
    server_.reset();
    if (brought_up_) {
      for (int n = 1; n <= clients_up_; ++n) {
        EXPECT_EQ(Rules(hosts_.Home(n)), "") << "rules are left on " << hosts_.Home(n);
      }
      const ChildOutput down = hosts_.Script("down");
      EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
      EXPECT_EQ(RunCommand({"ip", "netns", "list"}).out.find(hosts_.prefix()), std::string::npos);
    }
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  void BringUp(int clients) {
    brought_up_ = true;
    clients_up_ = clients;
    const ChildOutput up = hosts_.Script("up", clients);
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  }

  // The package `name` unpacked into a scratch root of its own.
  std::string Unpack(const std::string& name) {
    const std::string root = folder_ + "/" + name;
    std::vector<std::filesystem::path> debs;
    for (const auto& entry : std::filesystem::directory_iterator(PACKAGES_DIR)) {
      if (entry.path().filename().string().rfind(name + "_", 0) == 0) debs.push_back(entry.path());
    }
    EXPECT_EQ(debs.size(), 1u) << "no single " << name << " package in " << PACKAGES_DIR
                               << " (ctest builds it: fixture debs)";
    if (debs.size() != 1) return root;
    const ChildOutput unpacked = RunCommand({"dpkg-deb", "-x", debs[0], root});
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
    return root;
  }

  ChildOutput In(const std::string& host, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", host});
    return RunCommand(argv);
  }

  // Everything but the comments of the host's rules; empty when there are none.
  std::string Rules(const std::string& host) const {
    const ChildOutput rules = In(host, {"nft", "list", "ruleset"});
    std::string kept;
    std::istringstream lines(rules.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind('#', 0) != 0) kept += line + "\n";
    }
    return kept;
  }

  // The client on `host` as zudere@<instance>.service runs it, with `env` added (NAME=value) and
  // its files in `config` (the package's own by default); LaunchClient does not wait for it,
  // StartClient waits until it waits to be stopped.
  RunningProgram* LaunchClient(const std::string& host, const std::string& instance,
                               const std::vector<std::string>& env = {}, std::string config = {}) {
    if (config.empty()) config = client_root_ + "/etc/zudere";
    std::vector<std::string> argv = {"/usr/bin/env", "ZUDERE_CONFIG_DIR=" + config};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(),
                {"nsenter", "--net=/run/netns/" + host, "setpriv", "--bounding-set", bounding_set_,
                 "--inh-caps", "-all", "--no-new-privs", "sh", wrapper_, "start", instance});
    clients_.push_back(std::make_unique<RunningProgram>(argv));
    return clients_.back().get();
  }
  static bool Started(RunningProgram* client) {
    const bool started = client->WaitForError("Press enter key to stop...", 20s);
    EXPECT_TRUE(started) << client->output().err;
    return started;
  }
  RunningProgram* StartClient(const std::string& host, const std::string& instance,
                              const std::vector<std::string>& env = {}) {
    RunningProgram* client = LaunchClient(host, instance, env);
    Started(client);
    return client;
  }

  // Stops a client as systemctl stop does; what it printed.
  ChildOutput StopClient(RunningProgram* client, int signal = SIGTERM) {
    client->Signal(signal);
    const ChildOutput stopped = client->Finish("", 30s);
    if (signal == SIGTERM) {
      EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
      EXPECT_NE(stopped.err.find("Stopping...\n"), std::string::npos) << stopped.err;
    }
    for (const char* fault : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(stopped.err.find(fault), std::string::npos) << stopped.err;
    }
    return stopped;
  }

  // What the unit runs after a stop, with systemd's account of how the run ended.
  ChildOutput AfterStop(const std::string& host, const std::string& result, bool lockdown) const {
    std::vector<std::string> env = {"SERVICE_RESULT=" + result};
    if (lockdown) env.push_back("ZUDERE_LOCKDOWN=1");
    env.insert(env.end(), {"nsenter", "--net=/run/netns/" + host, "sh", wrapper_, "stopped"});
    return RunCommand(env);
  }

  // A fresh credential made on the server host, in its scratch root's credential folder.
  std::string MakeCredential(const std::string& name) const {
    const std::string path = server_root_ + "/etc/location-server/" + name;
    const ChildOutput made =
        In(hosts_.Vps(), {server_root_ + "/usr/bin/location-server", "--new-credential", path});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  }

  // The server on its host as its unit runs it: OPTIONS from its options file, which gets
  // `options`; once it listens.
  RunningProgram* StartServer(const std::string& options) {
    const std::string file = server_root_ + "/etc/default/location-server";
    std::ofstream(file, std::ios::app) << "OPTIONS=\"" << options << "\"\n";
    server_ = std::make_unique<RunningProgram>(std::vector<std::string>{
        "/usr/bin/env", "ip", "netns", "exec", hosts_.Vps(), "sh", "-c",
        ". " + file + " && exec " + server_root_ + "/usr/bin/location-server $OPTIONS"});
    EXPECT_TRUE(server_->WaitForError("Listening on 198.51.100.20:1080", 10s))
        << server_->output().err;
    return server_.get();
  }

  // A client host's own files: the package's locations file with `lines` added, and the
  // credential at `credential` when one is given.
  std::string ClientConfig(const std::string& host, const std::string& lines,
                           const std::string& credential) const {
    const std::string config = folder_ + "/" + host;
    std::filesystem::create_directories(config);
    std::ofstream(config + "/locations")
        << ReadFile(client_root_ + "/etc/zudere/locations") << lines;
    if (!credential.empty()) {
      std::filesystem::copy_file(credential, config + "/credential");
      std::filesystem::permissions(config + "/credential", std::filesystem::perms(0600));
    }
    return config;
  }

  // curl on `host`, run by root, asks the web site for /<tag>; the peers the site saw for it.
  std::vector<std::string> FetchDirect(const std::string& host, const std::string& tag) const {
    return Fetch(host, tag, "3", "curl");
  }

  // chrome.exe on `host`, run by nobody, asks the web site for /<tag>, waiting `seconds` at most;
  // the peers the site saw for it (none when it got no answer).
  std::vector<std::string> Fetch(const std::string& host, const std::string& tag,
                                 const std::string& seconds = "3",
                                 const std::string& program = {}) const {
    const size_t offset = SizeOf(hosts_.WebLog());
    std::vector<std::string> argv = {"setpriv", "--reuid",        kNobody, "--regid",
                                     kNobody,   "--clear-groups", chrome_};
    if (!program.empty()) argv = {program};
    argv.insert(argv.end(), {"-s", "-o", "/dev/null", "-m", seconds,
                             std::string("http://") + kWebSite + "/" + tag});
    const ChildOutput fetched = In(host, argv);
    std::vector<std::string> peers;
    const std::regex line(" web [^ ]+ peer ([^ ]+):[0-9]+ [^ ]+/" + tag + "\n");
    // The site logs a request as it answers it, a moment after the program may have finished.
    for (int i = 0; i < 20 && fetched.exit_code == 0 && peers.empty(); ++i) {
      const std::string text = ReadFrom(hosts_.WebLog(), offset);
      for (std::sregex_iterator m(text.begin(), text.end(), line), end; m != end; ++m) {
        peers.push_back((*m)[1]);
      }
      if (peers.empty()) std::this_thread::sleep_for(100ms);
    }
    return peers;
  }

  Hosts hosts_{std::to_string(getpid())};
  bool brought_up_ = false;
  int clients_up_ = 0;
  std::string folder_;
  std::string client_root_;
  std::string server_root_;
  std::string wrapper_;
  std::string bounding_set_;
  std::string chrome_;
  std::vector<std::unique_ptr<RunningProgram>> clients_;
  std::unique_ptr<RunningProgram> server_;
};

// A stop as systemctl stop makes it leaves no rule. After a kill, what the unit runs after every
// stop removes the rules the run left, unless it ran in lockdown: then they stay and keep
// traffic in until removed by hand, which may be done twice.
TEST_F(OwnServerTest, TheServiceLeavesNoRulesAfterAStopOrAKillUnlessLockedDown) {
  ASSERT_NO_FATAL_FAILURE(BringUp(1));
  const std::string home = hosts_.Home();
  const std::vector<std::string> direct = {"192.0.2.10"};

  RunningProgram* client = StartClient(home, "3-7");
  EXPECT_NE(client->output().err.find("processes are attributed in the kernel"), std::string::npos)
      << client->output().err;
  EXPECT_NE(Rules(home), "");
  StopClient(client);
  EXPECT_EQ(Rules(home), "");

  for (const bool lockdown : {false, true}) {
    SCOPED_TRACE(lockdown ? "lockdown" : "fail-open");
    std::vector<std::string> env;
    if (lockdown) env.push_back("ZUDERE_LOCKDOWN=1");
    StopClient(StartClient(home, "3-7", env), SIGKILL);
    ASSERT_NE(Rules(home), "") << "the killed run left nothing to remove";

    const ChildOutput after = AfterStop(home, "signal", lockdown);
    EXPECT_EQ(after.exit_code, 0) << after.err;
    if (!lockdown) {
      EXPECT_EQ(Rules(home), "");
      EXPECT_EQ(In(home, {"conntrack", "-L", "-m", "0x100/0x100"}).out, "");
      EXPECT_EQ(Fetch(home, "after-kill"), direct);
      continue;
    }
    EXPECT_NE(after.err.find("lockdown: the run ended with 'signal'"), std::string::npos)
        << after.err;
    EXPECT_NE(Rules(home), "");
    EXPECT_EQ(Fetch(home, "locked-down", "1"), std::vector<std::string>());
    for (int time = 1; time <= 2; ++time) {
      const ChildOutput removed =
          In(home, {client_root_ + "/usr/libexec/zudere/zudere-remove-rules"});
      EXPECT_EQ(removed.exit_code, 0) << "time " << time << ": " << removed.err;
    }
    EXPECT_EQ(Rules(home), "");
    EXPECT_EQ(Fetch(home, "removed-by-hand"), direct);
  }
}

// The server host makes two credentials and serves them both. Client hosts name its address in
// their locations file under a new id (100) and under a built-in one (7): those holding either
// credential get chrome.exe tunnelled (the site sees the server host) and their pings answered;
// one with the built-in credential and one with a fresh credential of its own get nothing, and
// the server writes little of them. curl goes direct everywhere.
TEST_F(OwnServerTest, ClientsOfItsCredentialsAreTunnelledAndNoOneElseGetsAnything) {
  ASSERT_NO_FATAL_FAILURE(BringUp(4));
  const std::string first = MakeCredential("first.cred");
  const std::string second = MakeCredential("second.cred");
  const std::string stranger = MakeCredential("not-given.cred");
  RunningProgram* server =
      StartServer("--listen 198.51.100.20:1080 --credential " + first + " --credential " + second);
  const std::string lines =
      "100  198.51.100.20  Home, my server\n7  198.51.100.20:1080  UK, London (my server)\n";

  struct Client {
    std::string credential;  // empty: the built-in one
    std::string instance;
    bool served;
    RunningProgram* run = nullptr;
  };
  std::vector<Client> clients = {{first, "3-100", true},
                                 {second, "3-7", true},
                                 {"", "3-100", false},
                                 {stranger, "3-100", false}};
  // All at once, each on its own host.
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string host = hosts_.Home(static_cast<int>(i) + 1);
    clients[i].run = LaunchClient(host, clients[i].instance, {},
                                  ClientConfig(host, lines, clients[i].credential));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    const Client& client = clients[i];
    const std::string host = hosts_.Home(static_cast<int>(i) + 1);
    SCOPED_TRACE(host + " with " +
                 (client.credential.empty() ? "the built-in credential" : client.credential));
    ASSERT_TRUE(Started(client.run));
    // One ping, answered within its second or given up as -1; a line is written whole.
    ASSERT_TRUE(client.run->WaitForError("Ping: ", 5s)) << client.run->output().err;
    const bool answered = client.run->output().err.find("Ping: -1\n") == std::string::npos;
    EXPECT_EQ(answered, client.served) << client.run->output().err;
    const std::vector<std::string> tunnelled = {"198.51.100.20"};
    EXPECT_EQ(Fetch(host, host + "-chrome"),
              client.served ? tunnelled : std::vector<std::string>());
    EXPECT_EQ(FetchDirect(host, host + "-curl"),
              std::vector<std::string>{"192.0.2." + std::to_string(10 + i)});
  }
  for (const Client& client : clients) StopClient(client.run);

  server->Signal(SIGTERM);
  const std::string log = server->Finish("", 10s).err;
  for (size_t i = 0; i < clients.size(); ++i) {
    const std::string from = "192.0.2." + std::to_string(10 + i) + ":";
    const bool relayed = log.find("relay tcp from=" + from) != std::string::npos;
    EXPECT_EQ(relayed, clients[i].served) << log;
    if (clients[i].served) continue;
    // Its refused ping and greeting, a line each at most.
    size_t lines_of_it = 0;
    for (size_t at = log.find(from); at != std::string::npos; at = log.find(from, at + 1)) {
      ++lines_of_it;
    }
    EXPECT_LE(lines_of_it, 2u) << log;
  }
}

}  // namespace
