/* Where the location server may connect and send on a client's behalf. Anyone may hold the
 * built-in credential, so without a policy anyone could reach, through the server, its own
 * loopback services, its private network and the cloud metadata address. Closed by default to
 * loopback, unspecified, link-local, private and unique-local, shared (100.64/10), multicast,
 * reserved and broadcast ranges, to deprecated site-local and IPv4-compatible IPv6, to local-use
 * NAT64 and to the server's own addresses (its interfaces', its listen addresses and the public
 * addresses the operator names); the operator's --allow and --deny rules change it. Among the
 * ranges the most specific prefix decides; at equal prefixes an operator's rule beats a built-in
 * one, and a deny beats an allow. The server's own addresses (outside the closed ranges) stay
 * closed unless an operator's rule covers them, since the host may also be what the operator means
 * to reach. IPv4 rules and targets are judged in their mapped form (::ffff:a.b.c.d), so that a
 * mapped target is judged as the IPv4 address it reaches; an IPv6 target that leads to IPv4
 * addresses (NAT64 64:ff9b::/96, IPv4-translated ::ffff:0:0:0/96, IPv4-compatible ::/96, 6to4
 * 2002::/16, Teredo 2001::/32) is judged by its own form and as each of them: it passes only if
 * all pass. Pure: no I/O but server_egress_policy_add_interfaces. */
#ifndef SERVER_EGRESS_POLICY_H_
#define SERVER_EGRESS_POLICY_H_

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rules held at most: the built-in ones, the server's own addresses and the operator's. */
#define SERVER_EGRESS_RULES_MAX 512

enum {
  SERVER_EGRESS_OWN = 0,      /* one of the server's own addresses */
  SERVER_EGRESS_BUILTIN = 1,  /* the closed default */
  SERVER_EGRESS_OPERATOR = 2, /* --allow and --deny */
};

typedef struct server_egress_rule_s {
  uint8_t addr[16];  /* IPv6, or IPv4 mapped; bits past the prefix are zero */
  uint8_t prefix;    /* 0 to 128 */
  uint8_t allow;     /* 1 allow, 0 deny */
  uint8_t origin;    /* SERVER_EGRESS_* */
  uint8_t from_file; /* an operator's rule from the egress file (egress_file.h), which a reload
                        replaces */
} server_egress_rule_t;

typedef struct server_egress_policy_s {
  server_egress_rule_t rules[SERVER_EGRESS_RULES_MAX];
  int count;
} server_egress_policy_t;

/* The closed default, with no own addresses yet. */
void server_egress_policy_init(server_egress_policy_t* policy);

/* Adds an operator's rule: "ADDR" (a single address) or "ADDR/PREFIX", IPv4 or IPv6; bits past
 * the prefix are cleared. Returns 0, UV_EINVAL for a text that is not such a range, or UV_ENOBUFS
 * when the policy is full. */
int server_egress_policy_add_rule(server_egress_policy_t* policy, const char* cidr, int allow);

/* Puts the rules of `file` (a policy filled from empty by server_egress_file_read: operator rules
 * only) in place of those an egress file gave `policy` before. Returns 0, or UV_ENOBUFS when they
 * do not fit (then nothing changed). */
int server_egress_policy_replace_file_rules(server_egress_policy_t* policy,
                                            const server_egress_policy_t* file);

/* Closes the address of `addr` (IPv4 or IPv6; port ignored) as one of the server's own, unless
 * a built-in range closes it already (then it follows that range). Returns 0 or UV_ENOBUFS. */
int server_egress_policy_add_own(server_egress_policy_t* policy, const struct sockaddr* addr);

/* Adds every address of the host's interfaces as the server's own. Returns how many addresses
 * the host has, or a negative libuv code when they cannot be listed. */
int server_egress_policy_add_interfaces(server_egress_policy_t* policy);

/* Whether the address of `target` (IPv4 or IPv6; port ignored) may be reached. Any other family
 * is refused. */
int server_egress_policy_permits(const server_egress_policy_t* policy,
                                 const struct sockaddr* target);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_EGRESS_POLICY_H_ */
