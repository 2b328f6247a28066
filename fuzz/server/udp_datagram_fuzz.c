/* The location server's UDP side on a sequence of datagrams from a few loopback clients: raw
 * bytes, hellos built here (so that channels open), and datagrams sealed with a channel's keys
 * under counters of the input's choosing (so that the replay window is driven). A fresh server
 * per input; every address it may send to is on loopback: targets and resolver are port 9 of
 * 127.0.0.1, and clients are 127.0.0.1 ports 40000 to 40007. */
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

#include "doze/credential.h"
#include "doze/crypto.h"
#include "doze/hello.h"
#include "doze/session_keys.h"
#include "server/udp_server.h"
#include "server/udp_server_internal.h"

static doze_credential_t credential;
static uv_loop_t loop;
static struct sockaddr_in listen_addr;
static struct sockaddr_in discard_addr;
static server_udp_t server;
static server_egress_policy_t egress;
static server_credentials_t credentials;
static server_replay_memory_t replay;
static server_stats_t stats;
static server_udp_config_t config;

typedef struct fuzz_input_s {
  const uint8_t* data;
  size_t size;
} fuzz_input_t;

static int fuzz__byte(fuzz_input_t* in) {
  if (in->size == 0) return -1;
  in->size--;
  return *in->data++;
}

/* Session keys as a seed makes them, so a later record can seal for the same channel. */
static void fuzz__keys(int seed, doze_session_keys_t* keys, int flag) {
  doze_session_keys_init(keys, 0);
  keys->flag = flag;
  for (int i = 0; i < DOZE_CRYPTO_KEY_SIZE; i++) {
    keys->key_up[i] = (uint8_t)(seed ^ i);
    keys->key_down[i] = (uint8_t)(seed ^ i ^ 0x55);
  }
}

static void fuzz__hello(fuzz_input_t* in, const struct sockaddr* from) {
  uint8_t wire[DOZE_HELLO_WIRE_CAPACITY + 1];
  doze_session_keys_t keys;
  doze_hello_t hello;
  int type = fuzz__byte(in);
  int seed = fuzz__byte(in);
  int len;

  if (type < 0 || seed < 0) return;
  fuzz__keys(seed, &keys, type & 0x10 ? 0 : 1);
  if (type % 3 == 0) {
    doze_hello_init_target(&hello, &credential, &keys, (const struct sockaddr*)&discard_addr);
  } else {
    doze_hello_init(&hello, &credential, &keys, DOZE_HELLO_CONNECT + type % 3);
  }
  doze_hello_serialize(&hello, wire, DOZE_HELLO_WIRE_CAPACITY);
  len = type % 3 == 0 ? doze_hello_append_target(&hello, wire, DOZE_HELLO_WIRE_CAPACITY)
                      : DOZE_HELLO_SIZE;
  if (type & 0x80) wire[len++] = 0; /* one byte too many */
  if (type & 0x40) len--;           /* one byte short */
  server_udp__datagram(&server, wire, (size_t)len, from);
}

static void fuzz__sealed(fuzz_input_t* in, const struct sockaddr* from) {
  static uint8_t packet[256 + DOZE_CRYPTO_OVERHEAD + 8];
  uint8_t plain[256];
  doze_session_keys_t keys;
  doze_crypto_t up;
  int seed = fuzz__byte(in);
  int low = fuzz__byte(in);
  int high = fuzz__byte(in);
  int len = fuzz__byte(in);
  int r;

  if (seed < 0 || low < 0 || high < 0 || len < 0) return;
  if ((size_t)len > in->size) len = (int)in->size;
  memcpy(plain, in->data, (size_t)len);
  in->data += len;
  in->size -= (size_t)len;
  fuzz__keys(seed, &keys, 1);
  doze_crypto_init(&up, keys.key_up);
  up.counter = (uint64_t)(high << 8 | low); /* the next seal uses this plus one */
  r = doze_crypto_encode(&up, plain, (size_t)len, packet, sizeof(packet));
  if (r > 0) server_udp__datagram(&server, packet, (size_t)r, from);
}

static void fuzz__raw(fuzz_input_t* in, const struct sockaddr* from) {
  int len = fuzz__byte(in);

  if (len <= 0) return;
  if ((size_t)len > in->size) len = (int)in->size;
  if (len > 0) server_udp__datagram(&server, in->data, (size_t)len, from);
  in->data += len;
  in->size -= (size_t)len;
}

static void fuzz__closed(server_udp_t* closed) {
  (void)closed;
}

int LLVMFuzzerInitialize(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
  if (doze_crypto_startup() != 0) abort();
  if (doze_credential_parse(doze_credential_builtin, doze_credential_builtin_len, &credential) !=
      DOZE_CREDENTIAL_SIZE)
    abort();
  if (uv_loop_init(&loop) != 0) abort();
  uv_ip4_addr("127.0.0.1", 0, &listen_addr);
  uv_ip4_addr("127.0.0.1", 9, &discard_addr);
  /* Channels reach the discard port on loopback, which a deployed server refuses. */
  server_egress_policy_init(&egress);
  if (server_egress_policy_add_rule(&egress, "127.0.0.0/8", 1) != 0) abort();
  server_credentials_init(&credentials);
  server_udp_config_init(&config, &egress, &credentials, &replay, &stats);
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input_t in = {data, size};
  struct sockaddr_in from;
  int op;

  /* A fresh memory per input, as the server is fresh. */
  server_replay_memory_init(&replay, 60000, 1 << 20);
  if (server_udp_init(&server, &loop, (const struct sockaddr*)&listen_addr,
                      (const struct sockaddr*)&discard_addr, &config) != 0)
    abort();
  while ((op = fuzz__byte(&in)) >= 0) {
    uv_ip4_addr("127.0.0.1", 40000 + ((op >> 2) & 7), &from);
    switch (op & 3) {
      case 0:
        fuzz__raw(&in, (const struct sockaddr*)&from);
        break;
      case 1:
        fuzz__hello(&in, (const struct sockaddr*)&from);
        break;
      case 2:
        fuzz__sealed(&in, (const struct sockaddr*)&from);
        break;
      default:
        uv_run(&loop, UV_RUN_NOWAIT);
        break;
    }
  }
  server_udp_close(&server, fuzz__closed);
  if (uv_run(&loop, UV_RUN_DEFAULT) != 0) abort();
  server_replay_memory_clear(&replay);
  return 0;
}
