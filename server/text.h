/* Text that grows as it is written, up to a bound: the body of a metrics page. */
#ifndef SERVER_TEXT_H_
#define SERVER_TEXT_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct server_text_s {
  char* data; /* null until the first write; always terminated after one */
  size_t len;
  size_t capacity;
  size_t max; /* bytes at most */
  int failed; /* a write did not fit in `max` or in memory: the text is incomplete */
} server_text_t;

/* An empty text of at most `max` bytes. */
void server_text_init(server_text_t* text, size_t max);

/* Appends the formatted text; on failure `failed` is set and the text stays as it was. */
void server_text_printf(server_text_t* text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

void server_text_free(server_text_t* text);

#ifdef __cplusplus
}
#endif

#endif /* SERVER_TEXT_H_ */
