/*
 * Appends formatted text to a heap buffer that starts at 4096 bytes, doubles as needed and is
 * capped at `max` plus the terminator. Each write is measured first, then room is reserved, then
 * it is written; once a write fails, every later one does nothing until the text is freed.
 */
#include "server/text.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TEXT_FIRST_CAPACITY 4096

/* Makes room for `more` bytes and the terminator. Returns 0 or -1. */
static int text__reserve(server_text_t* text, size_t more) {
  size_t needed = text->len + more + 1;
  size_t capacity = text->capacity != 0 ? text->capacity : TEXT_FIRST_CAPACITY;
  char* data;

  /* For example, with max 10, len 8 and more 3, needed is 12, which is over 11, so the write is
     refused. */
  if (needed > text->max + 1) return -1;
  if (needed <= text->capacity) return 0;
  while (capacity < needed) capacity *= 2;
  if (capacity > text->max + 1) capacity = text->max + 1;
  data = realloc(text->data, capacity);
  if (data == NULL) return -1;
  text->data = data;
  text->capacity = capacity;
  return 0;
}

void server_text_init(server_text_t* text, size_t max) {
  memset(text, 0, sizeof(*text));
  text->max = max;
}

void server_text_printf(server_text_t* text, const char* format, ...) {
  va_list args;
  int n;

  if (text->failed) return;
  va_start(args, format);
  n = vsnprintf(NULL, 0, format, args);
  va_end(args);
  if (n < 0 || text__reserve(text, (size_t)n) != 0) {
    text->failed = 1;
    return;
  }
  va_start(args, format);
  /* The arguments are walked a second time, so they are restarted with va_start. */
  vsnprintf(text->data + text->len, text->capacity - text->len, format, args);
  va_end(args);
  text->len += (size_t)n;
}

void server_text_free(server_text_t* text) {
  free(text->data);
  server_text_init(text, text->max);
}
