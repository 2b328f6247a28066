// Records which process a socket of the intercepted network namespace belongs to, when the
// socket connects or sends a datagram to an address, so that the backend need not search /proc
// for it; and marks the sockets that the exempt process (the one the device is never to present)
// makes there, so that the queue rules let their packets pass without asking. The hooks let every
// call go on, and sockets of any other namespace (the machine's own) are left alone.
#include <linux/bpf.h>
// The helpers' declarations need the kernel's types first.
#include <bpf/bpf_helpers.h>

#define ALLOW 1

// Set by the loader before loading: the namespace whose sockets are recorded, the process whose
// sockets there are marked (0: none), and the mark.
const volatile __u64 intercepted_netns = 0;
const volatile __u32 exempt_process = 0;
const volatile __u32 exempt_mark = 0;

// Socket cookie -> process id. Cookies are never reused, so the oldest entries go first.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, __u64);
  __type(value, __u32);
} owners SEC(".maps");

static __always_inline void record(struct bpf_sock_addr* ctx) {
  if (bpf_get_netns_cookie(ctx) != intercepted_netns) return;
  __u64 cookie = bpf_get_socket_cookie(ctx);
  __u32 process = bpf_get_current_pid_tgid() >> 32;
  // An unconnected socket passes here with every datagram; most find themselves known.
  __u32* known = bpf_map_lookup_elem(&owners, &cookie);
  if (known != 0 && *known == process) return;
  bpf_map_update_elem(&owners, &cookie, &process, BPF_ANY);
}

SEC("cgroup/connect4")
int connect4(struct bpf_sock_addr* ctx) {
  record(ctx);
  return ALLOW;
}

SEC("cgroup/connect6")
int connect6(struct bpf_sock_addr* ctx) {
  record(ctx);
  return ALLOW;
}

// Unconnected UDP sends only; a connected socket was recorded when it connected.
SEC("cgroup/sendmsg4")
int sendmsg4(struct bpf_sock_addr* ctx) {
  record(ctx);
  return ALLOW;
}

SEC("cgroup/sendmsg6")
int sendmsg6(struct bpf_sock_addr* ctx) {
  record(ctx);
  return ALLOW;
}

SEC("cgroup/sock_create")
int mark_exempt(struct bpf_sock* sk) {
  if (exempt_process != 0 && bpf_get_current_pid_tgid() >> 32 == exempt_process &&
      bpf_get_netns_cookie(sk) == intercepted_netns) {
    sk->mark = exempt_mark;
  }
  return ALLOW;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
