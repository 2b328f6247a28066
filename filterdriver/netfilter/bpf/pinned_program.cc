#include "filterdriver/netfilter/bpf/pinned_program.h"

#include <bpf/bpf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace filterdriver::netfilter {

namespace {

// Where the machine mounts its BPF file system, for a program that may not mount one.
constexpr char kSharedFileSystem[] = "/sys/fs/bpf";
constexpr int64_t kBpfMagic = 0xcafe4a11;

// Pins in the machine's BPF file system, visible to all while `action` runs; false when there is
// none this process may write to.
bool WithSharedPin(int fd, const std::function<void(const std::string&)>& action) {
  struct statfs info;
  if (statfs(kSharedFileSystem, &info) != 0 || static_cast<int64_t>(info.f_type) != kBpfMagic ||
      access(kSharedFileSystem, W_OK) != 0) {
    return false;
  }
  static std::atomic<int> pins{0};
  const std::string path = std::string(kSharedFileSystem) + "/zudere-classify-" +
                           std::to_string(getpid()) + "-" + std::to_string(pins++);
  if (bpf_obj_pin(fd, path.c_str()) != 0) return false;
  action(path);
  unlink(path.c_str());
  return true;
}

}  // namespace

bool WithPinnedProgram(int fd, const std::function<void(const std::string&)>& action,
                       std::string* error) {
  // The directory is the machine's; only the thread's own mount namespace mounts on it.
  char dir[] = "/tmp/zudere-bpf-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    *error = std::string("no directory to pin the classifier in: ") + strerror(errno);
    return false;
  }
  const std::string path = std::string(dir) + "/classify";
  bool pinned = false;
  std::thread([&] {
    // Private first: a mount on a shared mount would show on its peers outside.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("bpf", dir, "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      *error = std::string("cannot mount a BPF file system: ") + strerror(errno);
      return;
    }
    if (bpf_obj_pin(fd, path.c_str()) != 0) {
      *error = std::string("cannot pin the classifier: ") + strerror(errno);
      return;
    }
    pinned = true;
    action(path);
    unlink(path.c_str());
    // The mount goes with the thread's namespace when the thread ends.
  }).join();
  rmdir(dir);
  // A program that may not mount (no CAP_SYS_ADMIN, or no new namespaces allowed) may still
  // write to the machine's own, as a service that is given it does.
  if (!pinned && WithSharedPin(fd, action)) {
    error->clear();
    return true;
  }
  return pinned;
}

}  // namespace filterdriver::netfilter
