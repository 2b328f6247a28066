/* The reply walk: reports the A and AAAA answers of a tunnelled DNS reply. */
#include <netinet/in.h>
#include <string.h>
#include <uv.h>

#include "doze/dns.h"
#include "doze/log.h"

/* The RDATA of a record, once its framing is known to lie inside the message. */
typedef struct {
  uint16_t type;
  uint16_t klass;
  uint32_t ttl;
  const uint8_t* rdata;
  uint16_t rdlength;
} dns__answer_t;

/* Builds the address of an A or AAAA answer; returns 0 for any other record or an RDATA too
 * short to hold the address. */
static int dns__answer_address(const dns__answer_t* answer, struct sockaddr_storage* addr) {
  memset(addr, 0, sizeof(*addr));
  if (answer->type == DOZE_DNS_TYPE_A && answer->rdlength >= 4) {
    struct sockaddr_in* in4 = (struct sockaddr_in*)addr;
    in4->sin_family = AF_INET;
    memcpy(&in4->sin_addr, answer->rdata, 4);
    return 1;
  }
  if (answer->type == DOZE_DNS_TYPE_AAAA && answer->rdlength >= 16) {
    struct sockaddr_in6* in6 = (struct sockaddr_in6*)addr;
    in6->sin6_family = AF_INET6;
    memcpy(&in6->sin6_addr, answer->rdata, 16);
    return 1;
  }
  /* Other types (CNAME included) carry no address; a short A or AAAA is malformed but framed,
   * so it is skipped and the answers after it are still read. */
  return 0;
}

/* Reads the record at `*offset` and moves past it: 0, or a libuv code. */
static int dns__next_answer(const uint8_t* msg, size_t len, size_t* offset, char* name,
                            dns__answer_t* answer) {
  uint8_t fixed[DOZE_DNS_RECORD_FIXED_SIZE];
  int r;

  r = doze_dns_read_record(msg, len, *offset, name, DOZE_DNS_NAME_CAPACITY, fixed);
  if (r < 0) return r;
  doze_dns_record_fields(fixed, &answer->type, &answer->klass, &answer->ttl, &answer->rdlength);
  /* RDATA past the end means a truncated message: nothing after it can be read, so stop. */
  if (len - *offset - (size_t)r < answer->rdlength) return UV_ENOBUFS;
  answer->rdata = msg + *offset + r;
  *offset += (size_t)r + answer->rdlength;
  return 0;
}

void doze_dns_walk_reply(const void* channel, const uint8_t* msg, size_t len, doze_dns_record_cb cb,
                         void* user_data) {
  uint8_t header[DOZE_DNS_HEADER_SIZE];
  uint8_t question_fixed[DOZE_DNS_QUESTION_FIXED_SIZE];
  char question[DOZE_DNS_NAME_CAPACITY];
  char name[DOZE_DNS_NAME_CAPACITY];
  struct sockaddr_storage addr;
  dns__answer_t answer;
  uint8_t rcode;
  uint16_t ancount;
  size_t offset;
  int r;

  r = doze_dns_read_header(msg, len, header);
  if (r < 0) {
    DOZE_LOG_WARN("UDP channel %p error parsing DNS response: %d %s", channel, r, uv_strerror(r));
    return;
  }
  doze_dns_header_status(header, &rcode, &ancount);
  if (rcode != 0 || ancount == 0) return;

  r = doze_dns_read_question(msg, len, question, sizeof(question), question_fixed);
  if (r < 0) {
    DOZE_LOG_WARN("UDP channel %p error parsing DNS query response: %d %s", channel, r,
                  uv_strerror(r));
    return;
  }

  offset = DOZE_DNS_HEADER_SIZE + (size_t)r;
  for (uint16_t i = 0; i < ancount; i++) {
    r = dns__next_answer(msg, len, &offset, name, &answer);
    if (r < 0) {
      DOZE_LOG_WARN("UDP channel %p error parsing DNS record response: %d %s", channel, r,
                    uv_strerror(r));
      return;
    }
    if (dns__answer_address(&answer, &addr))
      cb(user_data, question, name, answer.type, answer.klass, answer.ttl,
         (const struct sockaddr*)&addr);
  }
}
