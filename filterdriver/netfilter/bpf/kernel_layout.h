/* The values that the kernel programs (socket_owners.bpf.c) and their loader share: the maps'
 * value layouts and the hash that names a process by its executable. C, for both compilers. */
#ifndef FILTERDRIVER_NETFILTER_BPF_KERNEL_LAYOUT_H_
#define FILTERDRIVER_NETFILTER_BPF_KERNEL_LAYOUT_H_

#include <linux/types.h>

/* What the kernel recorded of a socket's process, by socket cookie. */
struct zd_owner {
  __u32 process; /* the last to connect it or send on it to an address */
  __u32 flags;   /* ZD_OWNER_* */
  __u64 exe;     /* the executable file of that process, as the kernel names it */
  __u64 name;    /* ZD_NAME_* or the hash of the executable's name */
};
/* Processes of different names used the socket: which one the system takes it for is not known. */
#define ZD_OWNER_MIXED 1u

/* A flow the classifier queued, by its addresses and ports as the packet carries them, and the
 * socket that sent it with what was recorded of its process then: the backend finds both without
 * asking the kernel's socket tables. */
struct zd_flow_key {
  __u8 family; /* 4 or 6 */
  __u8 protocol;
  __be16 source_port;
  __be16 destination_port;
  __u16 zero;
  __u8 source[16]; /* an IPv4 address in the first 4 bytes, the rest zero */
  __u8 destination[16];
};
struct zd_flow {
  __u64 cookie;
  struct zd_owner owner; /* all zero when none was recorded */
};

/* A name the kernel could not read: any name filter could hold. */
#define ZD_NAME_UNKNOWN 0ull
/* A name the system cannot express (bytes outside ASCII): it takes the process as unnamed, and
 * no name filter holds. */
#define ZD_NAME_INEXPRESSIBLE 1ull

/* 64-bit FNV-1a over the lower-cased bytes of the name after its last backslash. */
#define ZD_NAME_HASH_BASIS 0xcbf29ce484222325ull
#define ZD_NAME_HASH_PRIME 0x100000001b3ull
#define ZD_NAME_MAX 256
/* Keeps a hash off the two values above. */
#define ZD_NAME_HASH_FINISH(hash) ((hash) <= ZD_NAME_INEXPRESSIBLE ? (hash) + 2 : (hash))

/* The hash of a name as given (the kernel program lower-cases and cuts it first). */
static inline __u64 zd_name_hash(const char* name, unsigned long length) {
  __u64 hash = ZD_NAME_HASH_BASIS;
  for (unsigned long i = 0; i < length; i++) {
    hash = (hash ^ (unsigned char)name[i]) * ZD_NAME_HASH_PRIME;
  }
  return ZD_NAME_HASH_FINISH(hash);
}

/* The masks of the selection (see filterdriver/selection.h), at index 0. */
struct zd_selection {
  __u64 live;
  __u64 ignoring;
  __u64 any_name;
  __u64 any_port;
  __u64 any_address;
  __u32 compiled; /* 0: every flow is a candidate */
  __u32 lookups;  /* name look-ups are candidates */
};

struct zd_range4 {
  __u32 prefix;
  __u8 network[4];
};
struct zd_range6 {
  __u32 prefix;
  __u8 network[16];
};

#define ZD_MAX_NAMES 4096
#define ZD_MAX_RANGES 65536

#endif /* FILTERDRIVER_NETFILTER_BPF_KERNEL_LAYOUT_H_ */
