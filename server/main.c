/* location-server --listen ADDR[:PORT] [--listen ...] [--dns ADDR[:PORT]] */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "address.h"
#include "server.h"

#define MAX_LISTEN 32

static const char usage[] =
    "Usage: location-server --listen ADDR[:PORT] [--listen ADDR[:PORT] ...] [--dns ADDR[:PORT]]\n"
    "\n"
    "The far end of the tunnel: accepts tunnel connections and channels on every --listen\n"
    "address (TCP and UDP, port 1080 by default) and relays them to the destinations their\n"
    "greetings name. --dns is the resolver for DNS channels (port 53 by default).\n"
    "Targets on loopback, private, link-local, multicast and the server's own addresses are\n"
    "refused; --allow CIDR and --deny CIDR (repeatable, the most specific wins) change that.\n"
    "Write IPv6 addresses with a port in brackets: [::1]:1080. Stops on SIGINT or SIGTERM.\n";

typedef struct options_s {
  struct sockaddr_storage listen[MAX_LISTEN];
  int listen_count;
  server_config_t config;
} options_t;

static uv_signal_t sigint_handle;
static uv_signal_t sigterm_handle;

/* Returns -1 to go on, else the exit code. */
static int parse_options(int argc, char** argv, options_t* options) {
  int i;

  server_config_init(&options->config);
  options->listen_count = 0;
  for (i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      fputs(usage, stdout);
      return 0;
    }
    if ((strcmp(arg, "--allow") == 0 || strcmp(arg, "--deny") == 0) && i + 1 < argc) {
      if (server_egress_policy_add_rule(&options->config.egress, argv[++i],
                                        strcmp(arg, "--allow") == 0) != 0) {
        fprintf(stderr, "location-server: bad %s range \"%s\"\n", arg, argv[i]);
        return 2;
      }
      continue;
    }
    if ((strcmp(arg, "--listen") != 0 && strcmp(arg, "--dns") != 0) || i + 1 == argc) {
      fprintf(stderr, "location-server: unexpected argument \"%s\"\n\n%s", arg, usage);
      return 2;
    }
    if (strcmp(arg, "--dns") == 0) {
      if (server_address_parse(argv[++i], SERVER_DNS_DEFAULT_PORT, &options->config.dns) != 0) {
        fprintf(stderr, "location-server: bad --dns address \"%s\"\n", argv[i]);
        return 2;
      }
      continue;
    }
    if (options->listen_count == MAX_LISTEN) {
      fprintf(stderr, "location-server: at most %d --listen addresses\n", MAX_LISTEN);
      return 2;
    }
    if (server_address_parse(argv[++i], SERVER_DEFAULT_PORT,
                             &options->listen[options->listen_count++]) != 0) {
      fprintf(stderr, "location-server: bad --listen address \"%s\"\n", argv[i]);
      return 2;
    }
  }
  if (options->listen_count == 0) {
    fprintf(stderr, "location-server: give at least one --listen address\n\n%s", usage);
    return 2;
  }
  return -1;
}

/* Closes the signal handles and the server; the loop then drains and server_run returns. */
static void shut_down(server_t* server) {
  uv_close((uv_handle_t*)&sigint_handle, NULL);
  uv_close((uv_handle_t*)&sigterm_handle, NULL);
  server_close(server);
}

static void on_signal(uv_signal_t* handle, int signum) {
  (void)signum;
  shut_down(handle->data);
}

static void install_signal(server_t* server, uv_signal_t* handle, int signum) {
  uv_signal_init(&server->loop, handle);
  handle->data = server;
  uv_signal_start(handle, on_signal, signum);
}

int main(int argc, char** argv) {
  static options_t options;
  static server_t server;
  int exit_code;
  int i;
  int r;

  exit_code = parse_options(argc, argv, &options);
  if (exit_code >= 0) return exit_code;

  r = server_init(&server, &options.config);
  if (r != 0) {
    fprintf(stderr, "location-server: cannot start: %d\n", r);
    return 1;
  }
  /* Handlers first: whoever sees "Listening on" may signal at once. */
  install_signal(&server, &sigint_handle, SIGINT);
  install_signal(&server, &sigterm_handle, SIGTERM);
  for (i = 0; i < options.listen_count && r == 0; i++) {
    r = server_listen(&server, (const struct sockaddr*)&options.listen[i], NULL);
  }
  if (r != 0) {
    shut_down(&server);
    server_run(&server);
    return 1;
  }

  r = server_run(&server);
  if (r != 0) {
    fprintf(stderr, "location-server: the loop did not close: (%s) %s\n", uv_err_name(r),
            uv_strerror(r));
    return 1;
  }
  return 0;
}
