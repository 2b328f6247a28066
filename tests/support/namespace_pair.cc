/*
 * Sets up and tears down two network namespaces joined by a veth link, by running the ip tool. It
 * also lets a thread switch into one of them for a scope. Create first removes namespaces left by
 * dead processes, then any earlier pair with this pid. It then runs the setup steps in order and
 * stops at the first failure, with `error` set. The pair object already exists at that point, so
 * its destructor deletes whatever part was made. Enter saves the thread's own namespace and
 * switches back to it when destroyed.
 */
#include "tests/support/namespace_pair.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tests/support/child_process.h"

namespace testing_support {
namespace {

constexpr char kPrefix[] = "zdnf-";
// The MACs are fixed so that the permanent neighbour entries in Create can name them without
// querying the links.
constexpr char kClientMac[] = "02:00:00:00:00:01";
constexpr char kWorldMac[] = "02:00:00:00:00:02";

bool Ip(const std::vector<std::string>& args, std::string* error) {
  // /usr/sbin/ip is used when it is executable, /sbin/ip otherwise.
  std::vector<std::string> argv = {access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOutput r = RunProgram(argv);
  if (r.exit_code == 0) return true;
  std::string command;
  for (const std::string& a : argv) command += a + " ";
  *error = command + ": " + r.err;
  return false;
}

// "zdnf-<c|w>-<pid>" of a process that no longer runs.
void RemoveStale() {
  DIR* dir = opendir("/run/netns");
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // `sizeof kPrefix` counts the terminating NUL, which gives 6. Offset 7 therefore skips "zdnf-"
    // and "c-" or "w-": "zdnf-c-1234" yields atoi("1234"). The length check ensures at least one
    // character follows.
    if (name.rfind(kPrefix, 0) != 0 || name.size() < sizeof kPrefix + 2) continue;
    pid_t pid = atoi(name.c_str() + sizeof kPrefix + 1);
    // Signal 0 only tests whether the process exists. ESRCH means it is gone; EPERM means it still
    // runs under another user, and its namespaces stay.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  closedir(dir);
  std::string ignored;
  for (const std::string& name : stale) Ip({"netns", "delete", name}, &ignored);
}

}  // namespace

std::unique_ptr<NamespacePair> NamespacePair::Create(std::string* error) {
  RemoveStale();
  std::string pid = std::to_string(getpid());
  std::unique_ptr<NamespacePair> pair(
      new NamespacePair(std::string(kPrefix) + "c-" + pid, std::string(kPrefix) + "w-" + pid));
  const std::string& c = pair->client_;
  const std::string& w = pair->world_;
  std::string ignored;
  // Deletion errors are ignored: usually there is nothing to delete.
  Ip({"netns", "delete", c}, &ignored);
  Ip({"netns", "delete", w}, &ignored);
  bool ok =
      Ip({"netns", "add", c}, error) && Ip({"netns", "add", w}, error) &&
      Ip({"-n", c, "link", "add", "veth0", "address", kClientMac, "type", "veth", "peer", "name",
          "veth1", "address", kWorldMac, "netns", w},
         error) &&
      Ip({"-n", c, "addr", "add", std::string(kClient4) + "/24", "dev", "veth0"}, error) &&
      Ip({"-n", w, "addr", "add", std::string(kWorld4) + "/24", "dev", "veth1"}, error) &&
      Ip({"-n", c, "addr", "add", std::string(kClient6) + "/64", "dev", "veth0", "nodad"}, error) &&
      Ip({"-n", w, "addr", "add", std::string(kWorld6) + "/64", "dev", "veth1", "nodad"}, error) &&
      Ip({"-n", c, "link", "set", "lo", "up"}, error) &&
      Ip({"-n", w, "link", "set", "lo", "up"}, error) &&
      Ip({"-n", c, "link", "set", "veth0", "up"}, error) &&
      Ip({"-n", w, "link", "set", "veth1", "up"}, error) &&
      // IPv6 neighbour discovery on fresh links loses the first packet for a second; known
      // neighbours make the first connection as quick as the others.
      Ip({"-n", c, "neigh", "replace", kWorld6, "lladdr", kWorldMac, "dev", "veth0", "nud",
          "permanent"},
         error) &&
      Ip({"-n", w, "neigh", "replace", kClient6, "lladdr", kClientMac, "dev", "veth1", "nud",
          "permanent"},
         error);
  if (!ok) return nullptr;  // the destructor removes what was made
  return pair;
}

NamespacePair::~NamespacePair() {
  std::string ignored;
  Ip({"netns", "delete", client_}, &ignored);
  Ip({"netns", "delete", world_}, &ignored);
}

NamespacePair::Enter::Enter(const std::string& name) {
  // If the namespace cannot be opened, `previous_` stays -1 and `ok_` false, so the destructor
  // does nothing.
  int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) return;
  // thread-self saves this thread's namespace, which is the one setns changes, not the process's.
  previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ok_ = previous_ >= 0 && setns(target, CLONE_NEWNET) == 0;
  close(target);
}

NamespacePair::Enter::~Enter() {
  if (previous_ < 0) return;
  // The thread switches back only if it actually switched.
  if (ok_) (void)setns(previous_, CLONE_NEWNET);
  close(previous_);
}

sockaddr_storage SocketAddress(const std::string& ip, uint16_t port) {
  sockaddr_storage s{};
  // Any colon selects IPv6.
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
  }
  return s;
}

uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

}  // namespace testing_support
