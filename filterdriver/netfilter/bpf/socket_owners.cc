#include "filterdriver/netfilter/bpf/socket_owners.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <mntent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "filterdriver/netfilter/bpf/kernel_layout.h"
#include "filterdriver/netfilter/bpf/socket_owners.skel.h"
#include "filterdriver/netfilter/log.h"
#include "filterdriver/netfilter/marks.h"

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

// Where the cgroup v2 hierarchy is mounted in this process's mount namespace; empty when not.
std::string CgroupMount() {
  FILE* table = setmntent("/proc/self/mounts", "re");
  if (table == nullptr) return {};
  std::string dir;
  while (mntent* m = getmntent(table)) {
    if (strcmp(m->mnt_type, "cgroup2") == 0) {
      dir = m->mnt_dir;
      break;
    }
  }
  endmntent(table);
  return dir;
}

// Mounts the cgroup v2 hierarchy in a mount namespace of a passing thread's own, which no
// other thread or process sees, and opens it; -1 with errno when it cannot.
int OpenPrivateMount() {
  int fd = -1;
  int error = 0;
  std::thread([&] {
    // Private first: a mount on a shared mount would show on its peers outside.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("cgroup2", "/sys", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      error = errno;
      return;
    }
    fd = open("/sys", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) error = errno;
  }).join();
  errno = error;
  return fd;
}

// The root of the cgroup v2 hierarchy, where this process's mount namespace has it, or else
// mounted privately (`ip netns exec` mounts a /sys of its own without it); -1 when neither.
int OpenCgroupRoot(std::string* error) {
  const std::string mounted = CgroupMount();
  int fd = mounted.empty() ? -1 : open(mounted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fd = OpenPrivateMount();
  if (fd < 0) *error = Failed("cannot open or mount the cgroup v2 hierarchy", errno);
  return fd;
}

// Links every hook of `program` to the cgroup `root`; the links are destroyed with it.
bool AttachAll(socket_owners_bpf* program, int root, std::string* error) {
  struct Hook {
    bpf_program* program;
    bpf_link** link;
  };
  const Hook hooks[] = {{program->progs.connect4, &program->links.connect4},
                        {program->progs.connect6, &program->links.connect6},
                        {program->progs.sendmsg4, &program->links.sendmsg4},
                        {program->progs.sendmsg6, &program->links.sendmsg6},
                        {program->progs.mark_exempt, &program->links.mark_exempt}};
  for (const Hook& hook : hooks) {
    *hook.link = bpf_program__attach_cgroup(hook.program, root);
    if (*hook.link == nullptr) {
      *error = Failed("cannot attach to the cgroup hierarchy", errno);
      return false;
    }
  }
  return true;
}

// The running kernel's own type information, as a descriptor of a file of this process that holds
// it; -1 when the kernel has none. The loader reads it from /sys, which a mount namespace may
// lack (`ip netns exec` mounts a /sys of its own), while the kernel hands it out by id too.
int KernelTypesFile() {
  __u32 id = 0;
  while (bpf_btf_get_next_id(id, &id) == 0) {
    const int fd = bpf_btf_get_fd_by_id(id);
    if (fd < 0) continue;
    char name[16] = {};
    bpf_btf_info info{};
    info.name = reinterpret_cast<__u64>(name);
    info.name_len = sizeof name;
    __u32 length = sizeof info;
    const bool vmlinux = bpf_obj_get_info_by_fd(fd, &info, &length) == 0 && info.kernel_btf &&
                         strcmp(name, "vmlinux") == 0;
    close(fd);
    if (!vmlinux) continue;
    btf* types = btf__load_from_kernel_by_id(id);
    if (types == nullptr) return -1;
    __u32 size = 0;
    const void* raw = btf__raw_data(types, &size);
    int file = memfd_create("vmlinux-types", MFD_CLOEXEC);
    if (file >= 0 && (raw == nullptr || write(file, raw, size) != static_cast<ssize_t>(size))) {
      close(file);
      file = -1;
    }
    btf__free(types);
    return file;
  }
  return -1;
}

// Opens and loads the program, with processes named or not; null with errno when it cannot.
socket_owners_bpf* Load(uint64_t netns, uint32_t exempt_process, bool read_names) {
  // The loader finds the kernel's type information in /sys, or else in the file made here, which
  // it reads when the program loads.
  const int types = access("/sys/kernel/btf/vmlinux", R_OK) == 0 ? -1 : KernelTypesFile();
  const std::string types_path = "/proc/self/fd/" + std::to_string(types);
  LIBBPF_OPTS(bpf_object_open_opts, options,
              .btf_custom_path = types >= 0 ? types_path.c_str() : nullptr);
  socket_owners_bpf* program = socket_owners_bpf__open_opts(&options);
  int error = errno;
  if (program != nullptr) {
    program->rodata->intercepted_netns = netns;
    program->rodata->exempt_process = exempt_process;
    program->rodata->exempt_mark = kExemptMark;
    program->rodata->read_names = read_names ? 1 : 0;
    error = -socket_owners_bpf__load(program);
    if (error != 0) {
      socket_owners_bpf__destroy(program);
      program = nullptr;
    }
  }
  if (types >= 0) close(types);
  errno = error;
  return program;
}

}  // namespace

std::unique_ptr<SocketOwners> SocketOwners::Attach(const NetworkNamespace& ns,
                                                   uint32_t exempt_process, std::string* error) {
  const uint64_t netns = NamespaceCookie(ns, error);
  if (netns == 0) return nullptr;
  libbpf_set_print(Quiet);
  socket_owners_bpf* program = Load(netns, exempt_process, true);
  if (program == nullptr) {
    // Reading process names needs CAP_PERFMON; the rest does not.
    const int named_error = errno;
    program = Load(netns, exempt_process, false);
    if (program == nullptr) {
      *error = Failed("the kernel refused the recording program", errno);
      return nullptr;
    }
    LogNote(std::string("the kernel cannot name processes (") + strerror(named_error) +
            "): every flow a program name could select is presented");
  }
  std::unique_ptr<SocketOwners> owners(new SocketOwners(program));
  owners->selection_ = std::make_unique<SelectionMaps>(SelectionMaps::Fds{
      bpf_map__fd(program->maps.selection), bpf_map__fd(program->maps.selection_names),
      bpf_map__fd(program->maps.selection_ports), bpf_map__fd(program->maps.selection_ranges4),
      bpf_map__fd(program->maps.selection_ranges6)});
  const int root = OpenCgroupRoot(error);
  if (root < 0) return nullptr;
  const bool attached = AttachAll(program, root, error);
  close(root);
  if (!attached || !owners->CheckRecording(ns, error)) return nullptr;
  return owners;
}

SocketOwners::~SocketOwners() {
  socket_owners_bpf__destroy(program_);
}

uint32_t SocketOwners::Find(uint64_t cookie) const {
  zd_owner owner{};
  if (bpf_map__lookup_elem(program_->maps.owners, &cookie, sizeof cookie, &owner, sizeof owner,
                           0) != 0) {
    return 0;
  }
  return owner.process;
}

std::optional<SocketOwners::Flow> SocketOwners::FindFlow(int protocol, const sockaddr* source,
                                                         const sockaddr* destination) const {
  zd_flow_key key{};
  key.protocol = static_cast<__u8>(protocol);
  if (source->sa_family == AF_INET && destination->sa_family == AF_INET) {
    const auto* from = reinterpret_cast<const sockaddr_in*>(source);
    const auto* to = reinterpret_cast<const sockaddr_in*>(destination);
    key.family = 4;
    key.source_port = from->sin_port;
    key.destination_port = to->sin_port;
    memcpy(key.source, &from->sin_addr, 4);
    memcpy(key.destination, &to->sin_addr, 4);
  } else if (source->sa_family == AF_INET6 && destination->sa_family == AF_INET6) {
    const auto* from = reinterpret_cast<const sockaddr_in6*>(source);
    const auto* to = reinterpret_cast<const sockaddr_in6*>(destination);
    key.family = 6;
    key.source_port = from->sin6_port;
    key.destination_port = to->sin6_port;
    memcpy(key.source, &from->sin6_addr, 16);
    memcpy(key.destination, &to->sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  zd_flow flow{};
  if (bpf_map__lookup_elem(program_->maps.flows, &key, sizeof key, &flow, sizeof flow, 0) != 0) {
    return std::nullopt;
  }
  return Flow{flow.cookie, flow.owner.process, flow.owner.exe};
}

int SocketOwners::ClassifierFd() const {
  return bpf_program__fd(program_->progs.classify);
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
