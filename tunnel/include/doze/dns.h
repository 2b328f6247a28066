/* An allocation-free reader for DNS messages in wire format. It never builds messages and
 * follows nothing but name compression. Errors are libuv codes (UV_EINVAL for a name that cannot
 * be read, UV_ENOBUFS for a message too short for a fixed part), printed with uv_strerror. */
#ifndef DOZE_DNS_H_
#define DOZE_DNS_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DOZE_DNS_HEADER_SIZE 12
#define DOZE_DNS_QUESTION_FIXED_SIZE 4 /* QTYPE, QCLASS */
#define DOZE_DNS_RECORD_FIXED_SIZE 10  /* TYPE, CLASS, TTL, RDLENGTH */
/* Name text buffers: 255 characters and the NUL. */
#define DOZE_DNS_NAME_CAPACITY 256
#define DOZE_DNS_TYPE_A 1
#define DOZE_DNS_TYPE_AAAA 28

/* Copies the 12-byte header: returns 12, or UV_ENOBUFS when `len` is below 12. */
int doze_dns_read_header(const uint8_t* msg, size_t len, uint8_t header[DOZE_DNS_HEADER_SIZE]);

/* RCODE (low 4 bits of the flags) and ANCOUNT of a header. Returns 0. */
int doze_dns_header_status(const uint8_t header[DOZE_DNS_HEADER_SIZE], uint8_t* rcode,
                           uint16_t* ancount);

/* Reads the name at `offset` as dot-joined labels into `text` (NUL-terminated, bytes as they
 * are) and returns the bytes the name occupies at `offset`, or 0 when it cannot be read: it
 * leaves the message, uses label types 01 or 10, needs `capacity` or more bytes of text, or
 * follows more pointers than the message has bytes. */
size_t doze_dns_read_name(const uint8_t* msg, size_t len, size_t offset, char* text,
                          size_t capacity);

/* Reads the question at offset 12: name into `text`, QTYPE and QCLASS into `fixed`. Returns the
 * question's length, UV_EINVAL or UV_ENOBUFS. */
int doze_dns_read_question(const uint8_t* msg, size_t len, char* text, size_t capacity,
                           uint8_t fixed[DOZE_DNS_QUESTION_FIXED_SIZE]);

int doze_dns_question_fields(const uint8_t fixed[DOZE_DNS_QUESTION_FIXED_SIZE], uint16_t* qtype,
                             uint16_t* qclass);

/* Reads the record at `offset` up to its RDATA: owner name into `text`, the fixed part into
 * `fixed`. Returns the length read (RDATA excluded), UV_EINVAL or UV_ENOBUFS. */
int doze_dns_read_record(const uint8_t* msg, size_t len, size_t offset, char* text, size_t capacity,
                         uint8_t fixed[DOZE_DNS_RECORD_FIXED_SIZE]);

int doze_dns_record_fields(const uint8_t fixed[DOZE_DNS_RECORD_FIXED_SIZE], uint16_t* type,
                           uint16_t* klass, uint32_t* ttl, uint16_t* rdlength);

/* One A or AAAA answer: the walker's `user_data`, then question name, record owner name, TYPE,
 * CLASS, TTL and the address (port 0). The same shape as the client host's dns_record callback,
 * which gets the ops' user_data. */
typedef void (*doze_dns_record_cb)(void* user_data, const char* question, const char* name,
                                   uint16_t type, uint16_t klass, uint32_t ttl,
                                   const struct sockaddr* addr);

/* Reports every A and AAAA answer of the reply through `cb` with `user_data`, on the calling
 * thread. A reply that
 * cannot be read is logged as a warning naming `channel` and its answers from there on are not
 * reported; an error reply or one without answers is passed over silently. The message is never
 * changed. */
void doze_dns_walk_reply(const void* channel, const uint8_t* msg, size_t len, doze_dns_record_cb cb,
                         void* user_data);

#ifdef __cplusplus
}
#endif

#endif /* DOZE_DNS_H_ */
