// The kernel's half of the netfilter backend.
//
// Records which process a socket of the intercepted network namespace belongs to, and the name
// of its executable, when the socket connects or sends a datagram to an address, so that the
// backend need not search /proc for it; and marks the sockets that the exempt process (the one
// the device is never to present) makes there, so that the queue rules let their packets pass
// without asking. The hooks let every call go on, and sockets of any other namespace (the
// machine's own) are left alone.
//
// `classify` is run by the queue rules on each new flow: it tells whether the system's filters
// could select it (see filterdriver/selection.h for the form it evaluates), and only such flows
// are queued; any other passes at once. What it cannot tell (an unknown process, a packet it
// cannot read) it queues.
#include <linux/bpf.h>
// The helpers' declarations need the kernel's types first, and the readers need the helpers.
#include <bpf/bpf_helpers.h>
// (kept apart so that the order stays)
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>

#include "filterdriver/netfilter/bpf/kernel_layout.h"

#define ALLOW 1
#define CANDIDATE 1
#define PASS 0
#define TCP 6
#define UDP 17
#define LOOKUP_PORT 53

// The few kernel structures read to name a process's executable. Only the fields used are
// declared: the loader finds their offsets in the running kernel's type information.
struct qstr___zd {
  const unsigned char* name;
} __attribute__((preserve_access_index));
struct dentry___zd {
  struct qstr___zd d_name;
} __attribute__((preserve_access_index));
struct path___zd {
  struct dentry___zd* dentry;
} __attribute__((preserve_access_index));
struct file___zd {
  struct path___zd f_path;
} __attribute__((preserve_access_index));
struct mm_struct___zd {
  struct file___zd* exe_file;
} __attribute__((preserve_access_index));
struct task_struct___zd {
  struct mm_struct___zd* mm;
} __attribute__((preserve_access_index));

// Set by the loader before loading: the namespace whose sockets are recorded, the process whose
// sockets there are marked (0: none), and the mark; and whether processes are named, which
// reading the kernel's task structures allows (CAP_PERFMON): without it the code that reads them
// is never reached, so the kernel loads the program all the same, and every name is unknown.
const volatile __u64 intercepted_netns = 0;
const volatile __u32 exempt_process = 0;
const volatile __u32 exempt_mark = 0;
const volatile __u32 read_names = 0;

// Socket cookie -> its process. Cookies are never reused, so the oldest entries go first; a
// socket whose entry went is queued as one of an unknown process.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, __u64);
  __type(value, struct zd_owner);
} owners SEC(".maps");

// The flows queued lately, so that the backend learns their socket and process at once.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 16384);
  __type(key, struct zd_flow_key);
  __type(value, struct zd_flow);
} flows SEC(".maps");

struct name_buffer {
  unsigned char bytes[ZD_NAME_MAX];
};
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct name_buffer);
} scratch SEC(".maps");

// The compiled selection, written by the loader.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct zd_selection);
} selection SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, ZD_MAX_NAMES);
  __type(key, __u64);  // name hash
  __type(value, __u64);
} selection_names SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 65536);
  __type(key, __u32);  // host order
  __type(value, __u64);
} selection_ports SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LPM_TRIE);
  __uint(max_entries, ZD_MAX_RANGES);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct zd_range4);
  __type(value, __u64);
} selection_ranges4 SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LPM_TRIE);
  __uint(max_entries, ZD_MAX_RANGES);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct zd_range6);
  __type(value, __u64);
} selection_ranges6 SEC(".maps");

static __always_inline __u64 current_exe(void) {
  struct task_struct___zd* task = (struct task_struct___zd*)bpf_get_current_task();
  return (__u64)BPF_CORE_READ(task, mm, exe_file);
}

// The name the system gives the process: its executable's file name after the last backslash,
// lower-cased, as a hash.
static __u64 name_of(__u64 exe) {
  if (!read_names) return ZD_NAME_UNKNOWN;
  __u32 zero = 0;
  struct name_buffer* buffer = bpf_map_lookup_elem(&scratch, &zero);
  if (exe == 0 || buffer == 0) return ZD_NAME_UNKNOWN;
  const unsigned char* name = BPF_CORE_READ((struct file___zd*)exe, f_path.dentry, d_name.name);
  if (name == 0 || bpf_probe_read_kernel_str(buffer->bytes, ZD_NAME_MAX, name) <= 0) {
    return ZD_NAME_UNKNOWN;
  }
  __u64 hash = ZD_NAME_HASH_BASIS;
  int plain = 1;
  for (int i = 0; i < ZD_NAME_MAX; i++) {
    unsigned char c = buffer->bytes[i];
    if (c == 0) break;
    if (c == '\\') {
      hash = ZD_NAME_HASH_BASIS;
      plain = 1;
      continue;
    }
    if (c >= 0x80) plain = 0;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    hash = (hash ^ c) * ZD_NAME_HASH_PRIME;
  }
  if (!plain) return ZD_NAME_INEXPRESSIBLE;
  return ZD_NAME_HASH_FINISH(hash);
}

static __always_inline void record(struct bpf_sock_addr* ctx) {
  if (bpf_get_netns_cookie(ctx) != intercepted_netns) return;
  __u64 cookie = bpf_get_socket_cookie(ctx);
  __u32 process = bpf_get_current_pid_tgid() >> 32;
  __u64 exe = read_names ? current_exe() : 0;
  // An unconnected socket passes here with every datagram; most find themselves known.
  struct zd_owner* known = bpf_map_lookup_elem(&owners, &cookie);
  if (known != 0 && known->process == process && known->exe == exe) return;
  struct zd_owner owner = {process, 0, exe, 0};
  owner.name = known != 0 && known->exe == exe ? known->name : name_of(exe);
  if (known != 0) owner.flags = known->flags | (known->name != owner.name ? ZD_OWNER_MIXED : 0);
  bpf_map_update_elem(&owners, &cookie, &owner, BPF_ANY);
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

static __always_inline __u64 bits_at(void* map, const void* key) {
  __u64* bits = bpf_map_lookup_elem(map, key);
  return bits != 0 ? *bits : 0;
}

// A flow about to be queued: what the backend will want to know of it.
static __always_inline int queued(struct __sk_buff* skb, struct zd_flow_key* key) {
  struct zd_flow flow = {0};
  flow.cookie = bpf_get_socket_cookie(skb);
  if (flow.cookie != 0) {
    struct zd_owner* owner = bpf_map_lookup_elem(&owners, &flow.cookie);
    if (owner != 0) flow.owner = *owner;
    bpf_map_update_elem(&flows, key, &flow, BPF_ANY);
  }
  return CANDIDATE;
}

// Run by the queue rules on the packet (from its IP header on) that opens a flow: 1 to queue it.
SEC("socket")
int classify(struct __sk_buff* skb) {
  __u8 ip[40];
  if (bpf_skb_load_bytes(skb, 0, ip, 20) != 0) return CANDIDATE;
  struct zd_flow_key key = {0};
  __u32 transport;
  __u64 address_bits = 0;
  if (ip[0] >> 4 == 4) {
    // A later fragment carries no ports.
    if ((ip[6] & 0x1f) != 0 || ip[7] != 0) return CANDIDATE;
    key.family = 4;
    key.protocol = ip[9];
    transport = (ip[0] & 0xf) * 4;
    __builtin_memcpy(key.source, &ip[12], 4);
    __builtin_memcpy(key.destination, &ip[16], 4);
  } else if (ip[0] >> 4 == 6) {
    if (bpf_skb_load_bytes(skb, 0, ip, 40) != 0) return CANDIDATE;
    // Behind extension headers the ports are not where this looks.
    key.family = 6;
    key.protocol = ip[6];
    transport = 40;
    __builtin_memcpy(key.source, &ip[8], 16);
    __builtin_memcpy(key.destination, &ip[24], 16);
  } else {
    return CANDIDATE;
  }
  if (key.protocol != TCP && key.protocol != UDP) return CANDIDATE;
  __be16 ports[2];
  if (bpf_skb_load_bytes(skb, transport, ports, sizeof ports) != 0) return CANDIDATE;
  key.source_port = ports[0];
  key.destination_port = ports[1];

  __u32 zero = 0;
  struct zd_selection* s = bpf_map_lookup_elem(&selection, &zero);
  if (s == 0 || !s->compiled) return queued(skb, &key);
  __u32 port = bpf_ntohs(key.destination_port);
  if (key.protocol == UDP && port == LOOKUP_PORT) return s->lookups ? queued(skb, &key) : PASS;
  if (key.family == 4) {
    struct zd_range4 range = {32, {0}};
    __builtin_memcpy(range.network, key.destination, 4);
    address_bits = bits_at(&selection_ranges4, &range);
  } else {
    struct zd_range6 range = {128, {0}};
    __builtin_memcpy(range.network, key.destination, 16);
    address_bits = bits_at(&selection_ranges6, &range);
  }

  __u64 matched =
      (bits_at(&selection_ports, &port) | s->any_port) & (address_bits | s->any_address) & s->live;
  __u64 certain = matched & s->ignoring;
  __u64 selecting = matched & ~s->ignoring;
  // Only the groups before the first ignoring group that holds can decide.
  if (certain != 0) selecting &= (certain & -certain) - 1;
  if (selecting == 0) return PASS;

  __u64 cookie = bpf_get_socket_cookie(skb);
  struct zd_owner* owner = cookie != 0 ? bpf_map_lookup_elem(&owners, &cookie) : 0;
  if (owner == 0 || (owner->flags & ZD_OWNER_MIXED) != 0 || owner->name == ZD_NAME_UNKNOWN) {
    return queued(skb, &key);
  }
  __u64 name = owner->name;
  __u64 names = bits_at(&selection_names, &name) | s->any_name;
  return (selecting & names) != 0 ? queued(skb, &key) : PASS;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
