#include "filterdriver/netfilter/bpf/pinned_program.h"

#include <bpf/bpf.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace filterdriver::netfilter {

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
  return pinned;
}

}  // namespace filterdriver::netfilter
