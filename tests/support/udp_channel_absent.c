/* The UDP channel is built beside the TCP connection and is not in the library yet; the client
 * object refers to it. These weak stand-ins let TCP-only tests and benchmarks link, abort if a
 * datagram ever reaches them, and give way to the real channel as soon as it is linked. */
#include "client/client_udp.h"

#include "common/log.h"

__attribute__((weak)) int doze_client_udp_init(doze_client_t* client, doze_client_udp_t* udp,
                                               const doze_client_channel_key_t* key,
                                               const doze_credential_t* credential,
                                               const struct sockaddr* server, const void* blob,
                                               size_t blob_len, int type) {
  (void)client, (void)udp, (void)key, (void)credential, (void)server, (void)blob, (void)blob_len,
      (void)type;
  DOZE_ASSERT(!"no UDP channel in TCP-only builds");
  return 0;
}

__attribute__((weak)) void doze_client_udp_send_hello(doze_client_udp_t* udp) {
  (void)udp;
  DOZE_ASSERT(!"no UDP channel in TCP-only builds");
}

__attribute__((weak)) void doze_client_udp_send(doze_client_udp_t* udp, doze_databuf_t* payload) {
  (void)udp, (void)payload;
  DOZE_ASSERT(!"no UDP channel in TCP-only builds");
}

__attribute__((weak)) void doze_client_udp_close(doze_client_udp_t* udp) {
  (void)udp;
  DOZE_ASSERT(!"no UDP channel in TCP-only builds");
}
