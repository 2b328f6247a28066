/*
 * Bounds-checked readers for the parts of a DNS message: the header, compressed names, and the
 * fixed parts after a question or record name. Each reader copies bytes out and returns how many
 * it consumed, so a caller steps through a message by adding returns to its offset. Field helpers
 * then decode the copies in network order.
 */
#include "doze/dns.h"

#include <string.h>
#include <uv.h>

#include "tunnel/common/byteorder.h"

#define DNS_LABEL_POINTER 0xC0
#define DNS_LABEL_MAX_LENGTH 0x3F
#define DNS_POINTER_OFFSET_MASK 0x3FFF

int doze_dns_read_header(const uint8_t* msg, size_t len, uint8_t header[DOZE_DNS_HEADER_SIZE]) {
  if (len < DOZE_DNS_HEADER_SIZE) return UV_ENOBUFS;
  memcpy(header, msg, DOZE_DNS_HEADER_SIZE);
  return DOZE_DNS_HEADER_SIZE;
}

/* The response code is the low four bits of header byte 3, and the answer count is big-endian at
   bytes 6 and 7. Always returns 0. */
int doze_dns_header_status(const uint8_t header[DOZE_DNS_HEADER_SIZE], uint8_t* rcode,
                           uint16_t* ancount) {
  *rcode = header[3] & 0x0F;
  *ancount = doze__load_be16(header + 6);
  return 0;
}

/* Returns the bytes the name occupies at offset, not the bytes walked: up to its zero byte, or up
   to and including its first pointer. For example, 01 'a' C0 0C at offset 20 gives text "a"
   followed by the labels at 12, and returns 4. A malformed or too long name returns 0. */
size_t doze_dns_read_name(const uint8_t* msg, size_t len, size_t offset, char* text,
                          size_t capacity) {
  size_t pos = offset;
  size_t written = 0;
  size_t walked = 0;
  size_t consumed = 0; /* set once the first pointer is followed */

  if (capacity == 0) return 0;
  text[0] = '\0';
  while (pos < len) {
    size_t n = msg[pos];

    if (n == 0) return consumed != 0 ? consumed : pos - offset + 1;
    if (n <= DNS_LABEL_MAX_LENGTH) {
      /* A label is followed by at least one more byte, and its text and the NUL must fit. */
      if (n + 1 >= len - pos || written + n + 1 >= capacity) return 0;
      if (written > 0) text[written++] = '.';
      memcpy(text + written, msg + pos + 1, n);
      written += n;
      text[written] = '\0';
      pos += n + 1;
      walked += n + 1;
      continue;
    }
    /* Bytes 0x40 to 0xBF are neither label lengths nor pointers, and a pointer needs its second
       byte. */
    if (n < DNS_LABEL_POINTER || len - pos < 2) return 0;
    /* Every pointer counts against the message length, which ends compression loops. */
    walked += 2;
    if (walked > len) return 0;
    if (consumed == 0) consumed = pos - offset + 2;
    pos = doze__load_be16(msg + pos) & DNS_POINTER_OFFSET_MASK;
  }
  return 0;
}

/* A name at `offset` followed by a fixed part of `fixed_size` bytes. */
static int dns__read_named(const uint8_t* msg, size_t len, size_t offset, char* text,
                           size_t capacity, uint8_t* fixed, size_t fixed_size) {
  size_t name_len = doze_dns_read_name(msg, len, offset, text, capacity);

  if (name_len == 0) return UV_EINVAL;
  /* The fixed part must lie wholly after the name. The return counts the name and the fixed part,
     so adding it to offset reaches what follows. */
  if (offset + name_len > len || len - offset - name_len < fixed_size) return UV_ENOBUFS;
  memcpy(fixed, msg + offset + name_len, fixed_size);
  return (int)(name_len + fixed_size);
}

int doze_dns_read_question(const uint8_t* msg, size_t len, char* text, size_t capacity,
                           uint8_t fixed[DOZE_DNS_QUESTION_FIXED_SIZE]) {
  return dns__read_named(msg, len, DOZE_DNS_HEADER_SIZE, text, capacity, fixed,
                         DOZE_DNS_QUESTION_FIXED_SIZE);
}

int doze_dns_question_fields(const uint8_t fixed[DOZE_DNS_QUESTION_FIXED_SIZE], uint16_t* qtype,
                             uint16_t* qclass) {
  *qtype = doze__load_be16(fixed);
  *qclass = doze__load_be16(fixed + 2);
  return 0;
}

int doze_dns_read_record(const uint8_t* msg, size_t len, size_t offset, char* text, size_t capacity,
                         uint8_t fixed[DOZE_DNS_RECORD_FIXED_SIZE]) {
  return dns__read_named(msg, len, offset, text, capacity, fixed, DOZE_DNS_RECORD_FIXED_SIZE);
}

int doze_dns_record_fields(const uint8_t fixed[DOZE_DNS_RECORD_FIXED_SIZE], uint16_t* type,
                           uint16_t* klass, uint32_t* ttl, uint16_t* rdlength) {
  *type = doze__load_be16(fixed);
  *klass = doze__load_be16(fixed + 2);
  *ttl = doze__load_be32(fixed + 4);
  *rdlength = doze__load_be16(fixed + 8);
  return 0;
}
