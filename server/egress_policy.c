#include "server/egress_policy.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

/* IPv4 a.b.c.d is kept as ::ffff:a.b.c.d, its prefix 96 longer. */
#define EGRESS_MAPPED_PREFIX 96

static const uint8_t egress__mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
static const uint8_t egress__nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
static const uint8_t egress__translated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0};
static const uint8_t egress__compatible[12] = {0};
static const uint8_t egress__6to4[2] = {0x20, 0x02};
static const uint8_t egress__teredo[4] = {0x20, 0x01, 0, 0};

/* What no client may reach unless the operator says otherwise. */
static const char* const egress__closed[] = {
    "0.0.0.0/8",      /* this network: 0.0.0.0 reaches the host itself */
    "127.0.0.0/8",    /* loopback */
    "10.0.0.0/8",     /* private */
    "172.16.0.0/12",  /* private */
    "192.168.0.0/16", /* private */
    "100.64.0.0/10",  /* shared address space of carrier NAT */
    "169.254.0.0/16", /* link-local, the cloud metadata address among them */
    "224.0.0.0/4",    /* multicast */
    "240.0.0.0/4",    /* reserved, and the broadcast address */
    "::/128",         /* unspecified */
    "::1/128",        /* loopback */
    "::/96",          /* IPv4-compatible, deprecated: ::a.b.c.d may still reach a.b.c.d */
    "64:ff9b:1::/48", /* local-use NAT64: reaches whatever the operator's own translator does */
    "fe80::/10",      /* link-local */
    "fec0::/10",      /* site-local, deprecated but still routed by some */
    "fc00::/7",       /* unique-local */
    "ff00::/8",       /* multicast */
};

/* Clears the bits of `addr` past `prefix`. */
static void egress__mask(uint8_t addr[16], int prefix) {
  int i;

  for (i = 0; i < 16; i++) {
    int keep = prefix - i * 8;
    if (keep >= 8) continue;
    addr[i] &= keep <= 0 ? 0 : (uint8_t)(0xff << (8 - keep));
  }
}

/* The address of an IPv4 or IPv6 socket address in the policy's form. Returns 0, or -1 for
 * another family. */
static int egress__key(const struct sockaddr* addr, uint8_t key[16]) {
  if (addr->sa_family == AF_INET) {
    memcpy(key, egress__mapped, sizeof(egress__mapped));
    memcpy(key + 12, &((const struct sockaddr_in*)addr)->sin_addr, 4);
    return 0;
  }
  if (addr->sa_family == AF_INET6) {
    memcpy(key, &((const struct sockaddr_in6*)addr)->sin6_addr, 16);
    return 0;
  }
  return -1;
}

/* Reads "ADDR" or "ADDR/PREFIX" into a rule's address and prefix. Returns 0 or UV_EINVAL. */
static int egress__parse(const char* cidr, server_egress_rule_t* rule) {
  char text[INET6_ADDRSTRLEN];
  const char* slash = strchr(cidr, '/');
  size_t len = slash != NULL ? (size_t)(slash - cidr) : strlen(cidr);
  int max_prefix;
  long prefix;

  if (len == 0 || len >= sizeof(text)) return UV_EINVAL;
  memcpy(text, cidr, len);
  text[len] = '\0';
  memset(rule, 0, sizeof(*rule));
  if (inet_pton(AF_INET, text, rule->addr + 12) == 1) {
    memcpy(rule->addr, egress__mapped, sizeof(egress__mapped));
    max_prefix = 32;
  } else if (inet_pton(AF_INET6, text, rule->addr) == 1) {
    max_prefix = 128;
  } else {
    return UV_EINVAL;
  }
  prefix = max_prefix;
  if (slash != NULL) {
    char* end;
    const char* digits = slash + 1;
    size_t ndigits = strlen(digits);
    if (ndigits == 0 || ndigits > 3 || strspn(digits, "0123456789") != ndigits) return UV_EINVAL;
    prefix = strtol(digits, &end, 10);
    if (prefix > max_prefix) return UV_EINVAL;
  }
  rule->prefix = (uint8_t)(max_prefix == 32 ? prefix + EGRESS_MAPPED_PREFIX : prefix);
  egress__mask(rule->addr, rule->prefix);
  return 0;
}

static int egress__add(server_egress_policy_t* policy, const server_egress_rule_t* rule) {
  if (policy->count == SERVER_EGRESS_RULES_MAX) return UV_ENOBUFS;
  policy->rules[policy->count++] = *rule;
  return 0;
}

static int egress__matches(const server_egress_rule_t* rule, const uint8_t key[16]) {
  uint8_t masked[16];

  memcpy(masked, key, sizeof(masked));
  egress__mask(masked, rule->prefix);
  return memcmp(masked, rule->addr, sizeof(masked)) == 0;
}

/* Whether `rule` decides over `best`: the more specific, then the operator's, then a deny. */
static int egress__outranks(const server_egress_rule_t* rule, const server_egress_rule_t* best) {
  if (best == NULL) return 1;
  if (rule->prefix != best->prefix) return rule->prefix > best->prefix;
  if (rule->origin != best->origin) return rule->origin > best->origin;
  return !rule->allow && best->allow;
}

static int egress__permits_key(const server_egress_policy_t* policy, const uint8_t key[16]) {
  const server_egress_rule_t* best = NULL;
  int own = 0;
  int i;

  for (i = 0; i < policy->count; i++) {
    const server_egress_rule_t* rule = &policy->rules[i];
    if (!egress__matches(rule, key)) continue;
    if (rule->origin == SERVER_EGRESS_OWN) {
      own = 1;
    } else if (egress__outranks(rule, best)) {
      best = rule;
    }
  }
  if (best != NULL && best->origin == SERVER_EGRESS_OPERATOR) return best->allow;
  return !own && (best == NULL || best->allow);
}

/* Whether the built-in ranges or own addresses alone refuse `key`. */
static int egress__closed_by_default(const server_egress_policy_t* policy, const uint8_t key[16]) {
  int i;

  for (i = 0; i < policy->count; i++) {
    const server_egress_rule_t* rule = &policy->rules[i];
    if (rule->origin != SERVER_EGRESS_OPERATOR && egress__matches(rule, key)) return 1;
  }
  return 0;
}

void server_egress_policy_init(server_egress_policy_t* policy) {
  server_egress_rule_t rule;
  size_t i;
  int r;

  memset(policy, 0, sizeof(*policy));
  for (i = 0; i < sizeof(egress__closed) / sizeof(egress__closed[0]); i++) {
    r = egress__parse(egress__closed[i], &rule);
    /* The table is ours: a bad row is a programming error. */
    if (r != 0) abort();
    rule.allow = 0;
    rule.origin = SERVER_EGRESS_BUILTIN;
    egress__add(policy, &rule);
  }
}

int server_egress_policy_add_rule(server_egress_policy_t* policy, const char* cidr, int allow) {
  server_egress_rule_t rule;
  int r;

  r = egress__parse(cidr, &rule);
  if (r != 0) return r;
  rule.allow = allow ? 1 : 0;
  rule.origin = SERVER_EGRESS_OPERATOR;
  return egress__add(policy, &rule);
}

int server_egress_policy_replace_file_rules(server_egress_policy_t* policy,
                                            const server_egress_policy_t* file) {
  server_egress_policy_t next;
  int i;

  next.count = 0;
  for (i = 0; i < policy->count; i++) {
    if (!policy->rules[i].from_file) next.rules[next.count++] = policy->rules[i];
  }
  for (i = 0; i < file->count; i++) {
    if (egress__add(&next, &file->rules[i]) != 0) return UV_ENOBUFS;
    next.rules[next.count - 1].from_file = 1;
  }
  *policy = next;
  return 0;
}

int server_egress_policy_add_own(server_egress_policy_t* policy, const struct sockaddr* addr) {
  server_egress_rule_t rule;

  memset(&rule, 0, sizeof(rule));
  if (egress__key(addr, rule.addr) != 0) return 0;
  /* One closed already (loopback, say) follows the operator's rules for its range; one held
   * already is not held twice. */
  if (egress__closed_by_default(policy, rule.addr)) return 0;
  rule.prefix = 128;
  rule.origin = SERVER_EGRESS_OWN;
  return egress__add(policy, &rule);
}

int server_egress_policy_add_interfaces(server_egress_policy_t* policy) {
  uv_interface_address_t* addresses;
  int count;
  int i;
  int r;

  r = uv_interface_addresses(&addresses, &count);
  if (r != 0) return r;
  for (i = 0; i < count; i++) {
    server_egress_policy_add_own(policy, (const struct sockaddr*)&addresses[i].address);
  }
  uv_free_interface_addresses(addresses, count);
  return count;
}

/* Writes the IPv4 address at `ipv4` (four bytes, XORed with `flip`) in the policy's form. */
static void egress__embedded(const uint8_t* ipv4, uint8_t flip, uint8_t key[16]) {
  int i;

  memcpy(key, egress__mapped, sizeof(egress__mapped));
  for (i = 0; i < 4; i++) key[12 + i] = ipv4[i] ^ flip;
}

/* Whether `key` is :: or ::1, which are no IPv4-compatible addresses. */
static int egress__unspecified_or_loopback(const uint8_t key[16]) {
  return memcmp(key, egress__compatible, 12) == 0 && key[12] == 0 && key[13] == 0 && key[14] == 0 &&
         key[15] <= 1;
}

/* The IPv4 addresses an IPv6 address of `key` leads to, in the policy's form: the last four bytes
 * of a NAT64, IPv4-translated or IPv4-compatible address (:: and ::1 are none); the relay of a 6to4
 * one (bytes 2 to 5); a Teredo address's server (bytes 4 to 7) and its client (the last four bytes,
 * inverted). Returns how many it wrote into `out`. */
static int egress__embedded_ipv4(const uint8_t key[16], uint8_t out[2][16]) {
  if (memcmp(key, egress__nat64, 12) == 0 || memcmp(key, egress__translated, 12) == 0 ||
      (memcmp(key, egress__compatible, 12) == 0 && !egress__unspecified_or_loopback(key))) {
    egress__embedded(key + 12, 0, out[0]);
    return 1;
  }
  if (memcmp(key, egress__6to4, sizeof(egress__6to4)) == 0) {
    egress__embedded(key + 2, 0, out[0]);
    return 1;
  }
  if (memcmp(key, egress__teredo, sizeof(egress__teredo)) == 0) {
    egress__embedded(key + 4, 0, out[0]);
    egress__embedded(key + 12, 0xff, out[1]);
    return 2;
  }
  return 0;
}

int server_egress_policy_permits(const server_egress_policy_t* policy,
                                 const struct sockaddr* target) {
  uint8_t key[16];
  uint8_t embedded[2][16];
  int count;
  int i;

  if (egress__key(target, key) != 0) return 0;
  if (!egress__permits_key(policy, key)) return 0;
  /* An address that leads to IPv4 addresses passes only if they pass too. */
  count = egress__embedded_ipv4(key, embedded);
  for (i = 0; i < count; i++) {
    if (!egress__permits_key(policy, embedded[i])) return 0;
  }
  return 1;
}
