/*
 * Builds the set of accepted credentials from files named one by one and from a folder's "*.cred"
 * files. server_credential_files_read starts from the built-in set and adds each named file
 * through credential_files__add. It then lists the folder, keeping the names
 * credential_files__wanted passes and sorting them, and adds those files the same way. The first
 * failure stops all adding, writes its reason into `why` and leaves the result wiped.
 */
#include "server/credential_files.h"

#include <dirent.h>
#include <errno.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <uv.h>

#include "doze/credential_file.h"

/* Room for a folder's path, its file's name and the separator. */
#define CREDENTIAL_PATH_MAX 4096

/* Adds the credential of the file `path`. Returns 0 or a negative code, with `why`. */
static int credential_files__add(const char* path, server_credentials_t* out, char* why,
                                 size_t size) {
  uint8_t blob[DOZE_CREDENTIAL_SIZE];
  int r;

  r = doze_credential_file_read(path, blob);
  if (r == 0) r = server_credentials_add(out, blob);
  /* The blob holds a secret key, so it is wiped on every path, whether it was parsed into `out` or
     not. */
  sodium_memzero(blob, sizeof(blob));
  if (r == UV_EEXIST) {
    snprintf(why, size, "the credential file %s holds a credential given already", path);
  } else if (r == UV_ENOBUFS) {
    snprintf(why, size, "the credential file %s is one more than the %d a server accepts", path,
             SERVER_CREDENTIALS_MAX);
  } else if (r < 0) {
    snprintf(why, size, "cannot use the credential file %s: %s", path,
             doze_credential_file_strerror(r));
  }
  /* server_credentials_add returns a slot index on success, so any non-negative result becomes 0. */
  return r < 0 ? r : 0;
}

static int credential_files__by_name(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

/* Whether `name` in `folder` is a credential file: "*.cred", not hidden, a regular file. */
static int credential_files__wanted(const char* folder, const char* name) {
  size_t len = strlen(name);
  size_t suffix = strlen(SERVER_CREDENTIAL_FILE_SUFFIX);
  char path[CREDENTIAL_PATH_MAX];
  struct stat st;

  /* Hidden names, other suffixes and a name that is ".cred" alone (len equal to suffix) are
     skipped before any stat. */
  if (name[0] == '.' || len <= suffix ||
      strcmp(name + len - suffix, SERVER_CREDENTIAL_FILE_SUFFIX) != 0) {
    return 0;
  }
  /* A path that would be cut short is treated as not wanted, rather than statted under a wrong
     name. */
  if (snprintf(path, sizeof(path), "%s/%s", folder, name) >= (int)sizeof(path)) return 0;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* The names of the folder's credential files, sorted, in `*names` (to be freed, each and all).
 * Returns how many, or a negative code with `why`. */
static int credential_files__list(const char* folder, char*** names, char* why, size_t size) {
  DIR* dir = opendir(folder);
  struct dirent* entry;
  char** list = NULL;
  int count = 0;
  int r = 0;

  *names = NULL;
  if (dir == NULL) {
    r = -errno;
    snprintf(why, size, "cannot read the credential folder %s: %s", folder, uv_strerror(r));
    return r;
  }
  while ((entry = readdir(dir)) != NULL) {
    char** longer;
    if (!credential_files__wanted(folder, entry->d_name)) continue;
    /* One past the most a server accepts is enough to say there are too many. */
    if (count > SERVER_CREDENTIALS_MAX) break;
    /* With the stop above, the list holds at most SERVER_CREDENTIALS_MAX + 1 names, and adding the
       last of them fails with UV_ENOBUFS. */
    longer = realloc(list, (size_t)(count + 1) * sizeof(*list));
    if (longer == NULL || (longer[count] = strdup(entry->d_name)) == NULL) {
      /* On a failed realloc the old block is kept; on a failed strdup the grown one is. Either way
         the cleanup below frees the `count` names already copied. */
      list = longer != NULL ? longer : list;
      r = UV_ENOMEM;
      snprintf(why, size, "reading the credential folder %s: out of memory", folder);
      break;
    }
    list = longer;
    count++;
  }
  closedir(dir);
  /* An empty folder is an error rather than an empty set, because it would leave the built-in
     credential in force. */
  if (r == 0 && count == 0) {
    r = UV_ENOENT;
    snprintf(why, size,
             "the credential folder %s holds no *" SERVER_CREDENTIAL_FILE_SUFFIX
             " file: the server would open to anyone with the client",
             folder);
  }
  if (r != 0) {
    while (count > 0) free(list[--count]);
    free(list);
    return r;
  }
  qsort(list, (size_t)count, sizeof(*list), credential_files__by_name);
  *names = list;
  return count;
}

static int credential_files__add_folder(const char* folder, server_credentials_t* out,
                                        int* from_folder, char* why, size_t size) {
  char path[CREDENTIAL_PATH_MAX];
  char** names;
  int count = credential_files__list(folder, &names, why, size);
  int r = 0;
  int i;

  if (count < 0) return count;
  for (i = 0; i < count; i++) {
    /* After the first failure the loop still runs to the end, only to free every name. */
    if (r == 0) {
      snprintf(path, sizeof(path), "%s/%s", folder, names[i]);
      r = credential_files__add(path, out, why, size);
    }
    free(names[i]);
  }
  free(names);
  if (from_folder != NULL) *from_folder = count;
  return r;
}

int server_credential_files_read(const char* const* paths, int count, const char* folder,
                                 server_credentials_t* out, int* from_folder, char* why,
                                 size_t size) {
  int r = 0;
  int i;

  /* With no paths and a null folder, the built-in credential stays in force. */
  server_credentials_init(out);
  if (from_folder != NULL) *from_folder = 0;
  for (i = 0; i < count && r == 0; i++) r = credential_files__add(paths[i], out, why, size);
  if (r == 0 && folder != NULL)
    r = credential_files__add_folder(folder, out, from_folder, why, size);
  /* The wipe also zeroes the count, so a failed read leaves no credential, and no secret key that
     was read stays in memory. */
  if (r != 0) sodium_memzero(out, sizeof(*out));
  return r;
}
