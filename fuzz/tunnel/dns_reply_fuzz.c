/* Feeds arbitrary bytes to the name reader and the reply walk: neither may read outside the
 * message, overrun a name buffer or report an unterminated name. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "doze/dns.h"

static void fuzz__record_cb(void* user_data, const char* question, const char* name, uint16_t type,
                            uint16_t klass, uint32_t ttl, const struct sockaddr* addr) {
  (void)user_data;
  (void)klass;
  (void)ttl;
  if (strlen(question) >= DOZE_DNS_NAME_CAPACITY || strlen(name) >= DOZE_DNS_NAME_CAPACITY) abort();
  if (type != DOZE_DNS_TYPE_A && type != DOZE_DNS_TYPE_AAAA) abort();
  if (addr->sa_family != (type == DOZE_DNS_TYPE_A ? AF_INET : AF_INET6)) abort();
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char text[DOZE_DNS_NAME_CAPACITY];

  for (size_t offset = 0; offset < size && offset <= DOZE_DNS_HEADER_SIZE; offset += 12) {
    size_t len = doze_dns_read_name(data, size, offset, text, sizeof(text));
    if (len > size - offset || strlen(text) >= sizeof(text)) abort();
  }
  doze_dns_walk_reply(NULL, data, size, fuzz__record_cb, NULL);
  return 0;
}
