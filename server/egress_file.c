/*
 * Reads an egress rules file into a policy line by line. egress_file__line splits each line into a
 * verb and one CIDR and passes them to server_egress_policy_add_rule, and the first bad line stops
 * reading.
 */
#include "server/egress_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <uv.h>

/* One line without its end: a rule, a comment or nothing. Returns 0 or a negative code, with
 * `what` saying why. */
static int egress_file__line(char* line, server_egress_policy_t* policy, const char** what) {
  const char* blanks = " \t\r";
  /* strtok cuts the line in place, and taking \r as a blank makes CRLF lines read like LF ones. A
     # begins a comment only as the first word, so text after the CIDR is refused. */
  char* verb = strtok(line, blanks);
  char* range;
  int allow;
  int r;

  if (verb == NULL || verb[0] == '#') return 0;
  if (strcmp(verb, "allow") == 0) {
    allow = 1;
  } else if (strcmp(verb, "deny") == 0) {
    allow = 0;
  } else {
    *what = "give \"allow CIDR\" or \"deny CIDR\"";
    return UV_EINVAL;
  }
  range = strtok(NULL, blanks);
  if (range == NULL || strtok(NULL, blanks) != NULL) {
    *what = "give one CIDR after the word";
    return UV_EINVAL;
  }
  r = server_egress_policy_add_rule(policy, range, allow);
  if (r == UV_ENOBUFS) *what = "too many rules";
  if (r == UV_EINVAL) *what = "give ADDR or ADDR/PREFIX";
  return r;
}

int server_egress_file_read(const char* path, server_egress_policy_t* policy, char* why,
                            size_t size) {
  /* Room for SERVER_EGRESS_FILE_LINE_MAX characters, the newline and the terminator. */
  char line[SERVER_EGRESS_FILE_LINE_MAX + 2];
  const char* what = NULL;
  FILE* file = fopen(path, "r");
  int number = 0;
  int r = 0;

  if (file == NULL) {
    r = -errno;
    snprintf(why, size, "cannot read the egress rules file %s: %s", path, uv_strerror(r));
    return r;
  }
  while (r == 0 && fgets(line, sizeof(line), file) != NULL) {
    size_t len = strlen(line);
    number++;
    if (len > 0 && line[len - 1] == '\n') {
      line[len - 1] = '\0';
    } else if (!feof(file)) {
      what = "the line is too long";
      r = UV_EINVAL;
      break;
    }
    r = egress_file__line(line, policy, &what);
  }
  if (r == 0 && ferror(file)) {
    r = UV_EIO;
    what = "read error";
  }
  fclose(file);
  if (r != 0) snprintf(why, size, "the egress rules file %s, line %d: %s", path, number, what);
  return r;
}
