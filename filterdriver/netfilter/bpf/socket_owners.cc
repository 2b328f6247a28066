#include "filterdriver/netfilter/bpf/socket_owners.h"

#include <bpf/libbpf.h>
#include <fcntl.h>
#include <mntent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "filterdriver/netfilter/bpf/socket_owners.skel.h"

namespace filterdriver::netfilter {
namespace {

// libbpf's own messages would repeat the one reason the backend gives, at length.
int Quiet(libbpf_print_level, const char*, va_list) {
  return 0;
}

std::string Failed(const std::string& what, int error) {
  return what + ": " + strerror(error);
}

// The kernel's name for a socket (`option` SO_COOKIE) or its network namespace
// (SO_NETNS_COOKIE); 0 with errno when it has none.
uint64_t Cookie(int fd, int option) {
  uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (getsockopt(fd, SOL_SOCKET, option, &cookie, &len) != 0) return 0;
  return cookie;
}

uint64_t NamespaceCookie(const NetworkNamespace& ns, std::string* error) {
  NetworkNamespace::Enter enter(ns);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Failed("no socket to name the network namespace by", errno);
    return 0;
  }
  uint64_t cookie = Cookie(fd, SO_NETNS_COOKIE);
  if (cookie == 0) *error = Failed("the kernel does not name network namespaces", errno);
  close(fd);
  return cookie;
}

// Where the cgroup v2 hierarchy is mounted; empty when it is not.
std::string CgroupRoot() {
  FILE* mounts = setmntent("/proc/self/mounts", "re");
  if (mounts == nullptr) return {};
  std::string root;
  while (mntent* m = getmntent(mounts)) {
    if (strcmp(m->mnt_type, "cgroup2") == 0) {
      root = m->mnt_dir;
      break;
    }
  }
  endmntent(mounts);
  return root;
}

// Links every hook of `program` to the cgroup at `root`; the links are destroyed with it.
bool AttachAll(socket_owners_bpf* program, const std::string& root, std::string* error) {
  int cgroup = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cgroup < 0) {
    *error = Failed("cannot open the cgroup hierarchy at " + root, errno);
    return false;
  }
  struct Hook {
    bpf_program* program;
    bpf_link** link;
  };
  const Hook hooks[] = {{program->progs.connect4, &program->links.connect4},
                        {program->progs.connect6, &program->links.connect6},
                        {program->progs.sendmsg4, &program->links.sendmsg4},
                        {program->progs.sendmsg6, &program->links.sendmsg6}};
  bool attached = true;
  for (const Hook& hook : hooks) {
    *hook.link = bpf_program__attach_cgroup(hook.program, cgroup);
    if (*hook.link == nullptr) {
      *error = Failed("cannot attach to the cgroup hierarchy at " + root, errno);
      attached = false;
      break;
    }
  }
  close(cgroup);
  return attached;
}

}  // namespace

std::unique_ptr<SocketOwners> SocketOwners::Attach(const NetworkNamespace& ns, std::string* error) {
  const uint64_t netns = NamespaceCookie(ns, error);
  if (netns == 0) return nullptr;
  const std::string root = CgroupRoot();
  if (root.empty()) {
    *error = "no cgroup v2 hierarchy is mounted";
    return nullptr;
  }
  libbpf_set_print(Quiet);
  socket_owners_bpf* program = socket_owners_bpf__open();
  if (program == nullptr) {
    *error = Failed("cannot open the recording program", errno);
    return nullptr;
  }
  std::unique_ptr<SocketOwners> owners(new SocketOwners(program));
  program->rodata->intercepted_netns = netns;
  if (int r = socket_owners_bpf__load(program); r != 0) {
    *error = Failed("the kernel refused the recording program", -r);
    return nullptr;
  }
  if (!AttachAll(program, root, error) || !owners->CheckRecording(ns, error)) return nullptr;
  return owners;
}

SocketOwners::~SocketOwners() {
  socket_owners_bpf__destroy(program_);
}

uint32_t SocketOwners::Find(uint64_t cookie) const {
  uint32_t process = 0;
  if (bpf_map__lookup_elem(program_->maps.owners, &cookie, sizeof cookie, &process, sizeof process,
                           0) != 0) {
    return 0;
  }
  return process;
}

bool SocketOwners::CheckRecording(const NetworkNamespace& ns, std::string* error) const {
  NetworkNamespace::Enter enter(ns);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Failed("no socket to check the recording with", errno);
    return false;
  }
  sockaddr_in discard{};
  discard.sin_family = AF_INET;
  discard.sin_port = htons(9);
  discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The hook runs before the kernel routes, so the check holds even with the loopback down.
  (void)connect(fd, reinterpret_cast<const sockaddr*>(&discard), sizeof discard);
  const uint32_t recorded = Find(Cookie(fd, SO_COOKIE));
  close(fd);
  if (recorded == 0) {
    *error = "the kernel recorded no socket of this process (its cgroup lies elsewhere)";
    return false;
  }
  if (recorded != static_cast<uint32_t>(getpid())) {
    *error = "the kernel sees this process under another id (a process id namespace)";
    return false;
  }
  return true;
}

}  // namespace filterdriver::netfilter
