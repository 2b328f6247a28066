/* location-server --listen ADDR[:PORT] [--listen ...] [options]: see usage below. */
#include <getopt.h>
#include <signal.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "doze/credential_file.h"
#include "doze/errors.h"
#include "doze/log.h"
#include "server/address.h"
#include "server/credential_files.h"
#include "server/descriptor_limit.h"
#include "server/egress_file.h"
#include "server/reload.h"
#include "server/server.h"
#include "server/server_log.h"

/* This is the size of options.listen; take_option refuses a 33rd --listen before writing. */
#define MAX_LISTEN 32
/* This port is used when --metrics gives an address without one. */
#define METRICS_DEFAULT_PORT 9108
/* A day: a longer time limit is a mistake, not a choice. */
#define MAX_TIMEOUT_MS 86400000
/* Beyond this many sessions or channels no host has the descriptors. */
#define MAX_COUNT 1000000
/* 64 GB: more memory than a relay host has. */
#define MAX_REPLAY_MEMORY_MB 65536
/* A look-up that may wait longer than this holds greetings too long to be of use. */
#define MAX_REPLAY_STORE_TIMEOUT_MS 10000

/* Printed to standard output on --help, and to standard error after a command-line error. Its
   limits restate MAX_LISTEN and the MAX_ constants above, as do the bad_value messages in
   take_option, so all three change together. */
static const char usage[] =
    "Usage: location-server --listen ADDR[:PORT] [--listen ADDR[:PORT] ...] [OPTION...]\n"
    "       location-server --new-credential FILE\n"
    "\n"
    "The far end of the tunnel: accepts tunnel connections and channels on every --listen\n"
    "address (TCP and UDP, port 1080 by default) and relays them to the destinations their\n"
    "greetings name, from that address. Write IPv6 addresses with a port in brackets:\n"
    "[::1]:1080. Stops on SIGINT or SIGTERM. On SIGHUP reads the --credential files, the\n"
    "--credential-dir and the --egress-file again, ends what was opened under a credential\n"
    "that is gone or reaches a target now refused, and keeps the old ones when a file is\n"
    "bad.\n"
    "\n"
    "  -l, --listen ADDR[:PORT]         listen here (up to 32 addresses)\n"
    "  -d, --dns ADDR[:PORT]            resolver of DNS channels (port 53 by default);\n"
    "                                   without it DNS channels are refused\n"
    "  -c, --credential FILE            open greetings, hellos and pings of this credential\n"
    "                                   only (repeatable: old and new side by side); without\n"
    "                                   it or --credential-dir, the built-in one that every\n"
    "                                   client holds\n"
    "      --credential-dir DIR         the same for every *.cred file in DIR\n"
    "      --new-credential FILE        write a fresh credential to FILE (mode 0600; an\n"
    "                                   existing file is never overwritten) and exit\n"
    "      --allow CIDR                 let clients reach this range (repeatable)\n"
    "      --deny CIDR                  keep clients from this range (repeatable)\n"
    "      --egress-file FILE           more of these, one a line: \"allow CIDR\" or\n"
    "                                   \"deny CIDR\" (# starts a comment); read again on\n"
    "                                   SIGHUP\n"
    "      --public-address ADDR        an address that reaches this host from outside\n"
    "                                   without being on any of its interfaces (a cloud\n"
    "                                   machine's 1:1 NAT): closed as the server's own, like\n"
    "                                   its interfaces' (repeatable)\n"
    "      --hello-timeout MS           time a connection has to greet (10000, and up\n"
    "                                   to a quarter more at random)\n"
    "      --connect-timeout MS         time a session has to reach its target (15000)\n"
    "      --hello-sessions-max N       connections waiting for their greeting (1024);\n"
    "                                   a new one beyond closes the oldest\n"
    "      --sessions-max N             TCP sessions in all (4096)\n"
    "      --sessions-per-client-max N  TCP sessions of one client (1024)\n"
    "      --channels-max N             UDP channels of each listen address (4096)\n"
    "      --channels-per-client-max N  UDP channels of one client, per listen address\n"
    "                                   (1024)\n"
    "      --channel-idle-timeout MS    a UDP channel without traffic closes (60000)\n"
    "      --replay-memory MB           memory for greetings, hellos and pings seen in the\n"
    "                                   last 10 minutes, which are refused as replays (256:\n"
    "                                   some 14 bytes each, 18 million, 30,000 a second for\n"
    "                                   10 minutes); once it is full nothing is forgotten\n"
    "                                   early: new ones are refused, first from the networks\n"
    "                                   that filled it\n"
    "      --replay-store URL           share the replay memory with the other servers of a\n"
    "                                   location through this Redis store:\n"
    "                                   redis://HOST[:PORT][/DB] (6379, 0) or unix:PATH;\n"
    "                                   while it cannot be reached, the own memory alone\n"
    "                                   decides\n"
    "      --replay-store-timeout MS    a greeting waits this long for the store at most,\n"
    "                                   which is then taken as gone (50)\n"
    "      --metrics ADDR[:PORT]        serve metrics in the Prometheus text format on\n"
    "                                   http://ADDR:PORT/metrics (port 9108 by default;\n"
    "                                   keep it on loopback or a network of your own)\n"
    "  -q, --quiet                      no \"relay\" line for each connection and channel\n"
    "  -h, --help                       this text\n"
    "  -V, --version                    the version\n"
    "\n"
    "Targets on loopback, unspecified, private, shared, link-local, site-local, multicast,\n"
    "reserved and broadcast addresses and on the server's own addresses are refused, and so\n"
    "is every IPv6 form that leads to such an IPv4 address (mapped, NAT64, 6to4, Teredo).\n"
    "--allow and --deny change that: the most specific range decides, an operator's range\n"
    "before a built-in one of the same length, a deny before an allow; the server's own\n"
    "addresses open only to an --allow that covers them. A CIDR is ADDR or\n"
    "ADDR/PREFIX. The --dns resolver is not judged.\n"
    "\n"
    "A client is an IPv4 address or an IPv6 /64. Where a cap is reached, a new connection or\n"
    "channel closes the idlest one of its client, when that client is over its own cap, else\n"
    "of the client holding the most (of the IPv6 /48 holding the most): one at or under an\n"
    "even share of the cap is never closed for a newcomer from elsewhere. At\n"
    "start the descriptor limit is raised to the hard limit, and caps that would need more\n"
    "descriptors than it allows are lowered to fit.\n"
    "\n"
    "Log lines go to standard error, with syslog priorities when it is the journal. Exit\n"
    "codes: 0 stopped by a signal, 1 failed, 2 a bad command line or credential file.\n";

/* Long options without a short letter get codes from 256 up, above any single character
   getopt_long returns, so they never clash with 'l', 'd', '?' or ':'. */
enum {
  OPTION_NEW_CREDENTIAL = 256,
  OPTION_ALLOW,
  OPTION_DENY,
  OPTION_PUBLIC_ADDRESS,
  OPTION_HELLO_TIMEOUT,
  OPTION_CONNECT_TIMEOUT,
  OPTION_HELLO_SESSIONS_MAX,
  OPTION_SESSIONS_MAX,
  OPTION_SESSIONS_PER_CLIENT_MAX,
  OPTION_CHANNELS_MAX,
  OPTION_CHANNELS_PER_CLIENT_MAX,
  OPTION_CHANNEL_IDLE_TIMEOUT,
  OPTION_REPLAY_MEMORY,
  OPTION_REPLAY_STORE,
  OPTION_REPLAY_STORE_TIMEOUT,
  OPTION_METRICS,
  OPTION_EGRESS_FILE,
  OPTION_CREDENTIAL_DIR,
};

/* Every flag is NULL, so getopt_long returns the val column, a letter or an OPTION_ code, and sets
   index to the entry for option_name; the all-zero entry ends the table. */
static const struct option long_options[] = {
    {"listen", required_argument, NULL, 'l'},
    {"dns", required_argument, NULL, 'd'},
    {"credential", required_argument, NULL, 'c'},
    {"new-credential", required_argument, NULL, OPTION_NEW_CREDENTIAL},
    {"allow", required_argument, NULL, OPTION_ALLOW},
    {"deny", required_argument, NULL, OPTION_DENY},
    {"public-address", required_argument, NULL, OPTION_PUBLIC_ADDRESS},
    {"hello-timeout", required_argument, NULL, OPTION_HELLO_TIMEOUT},
    {"connect-timeout", required_argument, NULL, OPTION_CONNECT_TIMEOUT},
    {"hello-sessions-max", required_argument, NULL, OPTION_HELLO_SESSIONS_MAX},
    {"sessions-max", required_argument, NULL, OPTION_SESSIONS_MAX},
    {"sessions-per-client-max", required_argument, NULL, OPTION_SESSIONS_PER_CLIENT_MAX},
    {"channels-max", required_argument, NULL, OPTION_CHANNELS_MAX},
    {"channels-per-client-max", required_argument, NULL, OPTION_CHANNELS_PER_CLIENT_MAX},
    {"channel-idle-timeout", required_argument, NULL, OPTION_CHANNEL_IDLE_TIMEOUT},
    {"replay-memory", required_argument, NULL, OPTION_REPLAY_MEMORY},
    {"replay-store", required_argument, NULL, OPTION_REPLAY_STORE},
    {"replay-store-timeout", required_argument, NULL, OPTION_REPLAY_STORE_TIMEOUT},
    {"metrics", required_argument, NULL, OPTION_METRICS},
    {"egress-file", required_argument, NULL, OPTION_EGRESS_FILE},
    {"credential-dir", required_argument, NULL, OPTION_CREDENTIAL_DIR},
    {"quiet", no_argument, NULL, 'q'},
    {"help", no_argument, NULL, 'h'},
    {"version", no_argument, NULL, 'V'},
    {NULL, 0, NULL, 0},
};

/* main keeps this static, so it starts zeroed. The family-0 test on metrics and the null test on
   new_credential rely on that. */
typedef struct options_s {
  struct sockaddr_storage listen[MAX_LISTEN];
  int listen_count;
  struct sockaddr_storage metrics; /* family 0 without --metrics */
  const char* new_credential;      /* the file to write, or null to serve */
  /* Every option except --new-credential raises this, -q included; any count above zero alongside
     --new-credential is refused. */
  int serving_options;             /* options other than --new-credential */
  server_config_t config;
} options_t;

/* These are file-scope so that shut_down can close them from a signal callback; handle->data
   carries the server. */
static uv_signal_t sigint_handle;
static uv_signal_t sigterm_handle;
static uv_signal_t sighup_handle;

/* The option as the user wrote it, for messages: "--sessions-max" or "-l". */
static void option_name(int index, int short_name, char* out, size_t size) {
  /* index stays -1 for a short option, because parse_options resets it before each call. For
     example, --listen gives "--listen" and -l gives "-l". */
  if (index >= 0) {
    snprintf(out, size, "--%s", long_options[index].name);
  } else {
    snprintf(out, size, "-%c", short_name);
  }
}

/* Reads a whole decimal number from 1 to `max`. Returns 0 or -1. */
static int parse_count(const char* text, unsigned long max, unsigned long* out) {
  size_t len = strlen(text);

  /* A limit of nine digits keeps the value at most 999999999, within unsigned long, so strtoul
     cannot overflow. strspn refuses signs, spaces and units: for example, "-5", " 5" and "10ms"
     all give -1. */
  if (len == 0 || len > 9 || strspn(text, "0123456789") != len) return -1;
  *out = strtoul(text, NULL, 10);
  /* Zero fails the range test: "0" and "000" give -1, and so does "86400001" against a max of
     86400000. */
  return *out >= 1 && *out <= max ? 0 : -1;
}

static int bad_value(const char* option, const char* value, const char* expected) {
  fprintf(stderr, "location-server: bad %s value \"%s\": %s\n", option, value, expected);
  /* 2 is the exit code for a bad command line, so callers return this result as it is. */
  return 2;
}

/* Takes one option's value into `options`. Returns -1 to go on, else the exit code. */
static int take_option(int opt, const char* option, const char* value, options_t* options) {
  server_config_t* config = &options->config;
  unsigned long n;

  /* Each case returns either -1 after storing the value or 2 after printing why the value was
     refused. */
  switch (opt) {
    case 'l':
      /* The check comes before the write, so listen[listen_count] always names a slot that exists. */
      if (options->listen_count == MAX_LISTEN) {
        fprintf(stderr, "location-server: at most %d --listen addresses\n", MAX_LISTEN);
        return 2;
      }
      /* The text is parsed straight into the next slot, with SERVER_DEFAULT_PORT when it names no
         port. */
      if (server_address_parse(value, SERVER_DEFAULT_PORT,
                               &options->listen[options->listen_count++]) != 0) {
        return bad_value(option, value, "give ADDR, ADDR:PORT or [IPv6]:PORT");
      }
      return -1;
    case 'd':
      if (server_address_parse(value, SERVER_DNS_DEFAULT_PORT, &config->dns) != 0) {
        return bad_value(option, value, "give ADDR, ADDR:PORT or [IPv6]:PORT");
      }
      return -1;
    case OPTION_METRICS:
      if (server_address_parse(value, METRICS_DEFAULT_PORT, &options->metrics) != 0) {
        return bad_value(option, value, "give ADDR, ADDR:PORT or [IPv6]:PORT");
      }
      return -1;
    case 'c':
      if (config->credential_file_count == SERVER_CREDENTIALS_MAX) {
        fprintf(stderr, "location-server: at most %d --credential files\n", SERVER_CREDENTIALS_MAX);
        return 2;
      }
      /* Only the path is kept; optarg points into argv, which lasts as long as main. read_files
         opens the files once all options are parsed. */
      config->credential_files[config->credential_file_count++] = value;
      return -1;
    case OPTION_CREDENTIAL_DIR:
      /* A second directory is refused, not put in place of the first. */
      if (config->credential_dir != NULL) {
        fprintf(stderr, "location-server: one --credential-dir at most\n");
        return 2;
      }
      /* The same rule holds as for --credential: the path is kept and read later. */
      config->credential_dir = value;
      return -1;
    case OPTION_EGRESS_FILE:
      if (config->egress_file != NULL) {
        fprintf(stderr, "location-server: one --egress-file at most\n");
        return 2;
      }
      config->egress_file = value;
      return -1;
    case OPTION_ALLOW:
    case OPTION_DENY:
      /* Ranges enter config->egress in command-line order. UV_ENOBUFS means the policy has no room
         left; any other code is a range that does not parse. */
      switch (server_egress_policy_add_rule(&config->egress, value, opt == OPTION_ALLOW)) {
        case 0:
          return -1;
        case UV_ENOBUFS:
          fprintf(stderr, "location-server: too many --allow and --deny ranges\n");
          return 2;
        default:
          return bad_value(option, value, "give ADDR or ADDR/PREFIX");
      }
    case OPTION_PUBLIC_ADDRESS: {
      struct sockaddr_storage address;
      /* Port 0 is passed because only the address matters to the egress policy. */
      if (server_address_parse(value, 0, &address) != 0) {
        return bad_value(option, value, "give an IPv4 or IPv6 address");
      }
      /* The address joins the policy's own addresses; any failure is reported as the shared room
         being full. */
      if (server_egress_policy_add_own(&config->egress, (const struct sockaddr*)&address) != 0) {
        fprintf(stderr, "location-server: too many --allow, --deny and --public-address values\n");
        return 2;
      }
      return -1;
    }
    case OPTION_HELLO_TIMEOUT:
    case OPTION_CONNECT_TIMEOUT:
    case OPTION_CHANNEL_IDLE_TIMEOUT:
      /* The three timeouts share one range and message; the ifs below store n only in the field of
         the option that was given. */
      if (parse_count(value, MAX_TIMEOUT_MS, &n) != 0) {
        return bad_value(option, value, "give milliseconds from 1 to 86400000");
      }
      if (opt == OPTION_HELLO_TIMEOUT) config->hello_timeout_ms = n;
      if (opt == OPTION_CONNECT_TIMEOUT) config->connect_timeout_ms = n;
      if (opt == OPTION_CHANNEL_IDLE_TIMEOUT) config->channel_idle_timeout_ms = n;
      return -1;
    case OPTION_REPLAY_MEMORY:
      if (parse_count(value, MAX_REPLAY_MEMORY_MB, &n) != 0) {
        return bad_value(option, value, "give megabytes from 1 to 65536");
      }
      /* Megabytes become bytes by a shift of 20, done in size_t after the cast; for example, 256
         gives 268435456. */
      config->replay_memory_bytes = (size_t)n << 20;
      return -1;
    case OPTION_REPLAY_STORE:
      if (server_store_address_parse(value, &config->replay_store) != 0) {
        return bad_value(option, value, "give redis://HOST[:PORT][/DB] or unix:PATH");
      }
      /* This flag tells a given store from none, since replay_store has no empty value of its own. */
      config->replay_store_used = 1;
      return -1;
    case OPTION_REPLAY_STORE_TIMEOUT:
      if (parse_count(value, MAX_REPLAY_STORE_TIMEOUT_MS, &n) != 0) {
        return bad_value(option, value, "give milliseconds from 1 to 10000");
      }
      config->replay_store_timeout_ms = n;
      return -1;
    /* The default case covers the five count options, which share the range 1 to MAX_COUNT; n is
       at most 1000000, so it fits an int. */
    default:
      if (parse_count(value, MAX_COUNT, &n) != 0) {
        return bad_value(option, value, "give a whole number from 1 to 1000000");
      }
      if (opt == OPTION_HELLO_SESSIONS_MAX) config->hello_sessions_max = (int)n;
      if (opt == OPTION_SESSIONS_MAX) config->sessions_max = (int)n;
      if (opt == OPTION_SESSIONS_PER_CLIENT_MAX) config->sessions_per_client_max = (int)n;
      if (opt == OPTION_CHANNELS_MAX) config->channels_max = (int)n;
      if (opt == OPTION_CHANNELS_PER_CLIENT_MAX) config->channels_per_client_max = (int)n;
      return -1;
  }
}

/* The message for what getopt_long refused: `opt` is ':' for an option without its value, '?'
 * for an unknown one. */
static int refused_option(int opt, char** argv) {
  /* For '?', a non-zero optopt is an unknown short option's letter, shown as "-x"; otherwise the
     last word getopt_long read is named as written. */
  char unknown[3] = {'-', (char)optopt, '\0'};
  /* Past an unknown short option optind may still point at its group ("-qx"): name the option. */
  const char* arg = opt == '?' && optopt != 0 ? unknown : argv[optind - 1];

  /* The usage text follows the message, so the user sees which options are accepted. */
  if (opt == ':') {
    fprintf(stderr, "location-server: option \"%s\" needs a value\n\n%s", arg, usage);
  } else {
    fprintf(stderr, "location-server: unknown option \"%s\"\n\n%s", arg, usage);
  }
  return 2;
}

/* Returns -1 to go on, else the exit code. */
static int parse_options(int argc, char** argv, options_t* options) {
  char option[64];
  int index;
  int opt;
  int r;

  /* Defaults are set first, so that each option given writes over its own field only. */
  server_config_init(&options->config);
  options->listen_count = 0;
  /* A value of 0 silences getopt_long's own messages; refused_option prints its own instead. */
  opterr = 0;
  for (;;) {
    /* index is reset each round because getopt_long sets it only for a long option, and
       option_name reads -1 as a short one. */
    index = -1;
    /* "+": stop at the first argument that is not an option, which is then refused; ":": a
     * missing value is told from an unknown option. */
    opt = getopt_long(argc, argv, "+:l:d:c:qhV", long_options, &index);
    if (opt == -1) break;
    if (opt != OPTION_NEW_CREDENTIAL) options->serving_options++;
    switch (opt) {
      case 'h':
        /* A reader that has seen enough (`--help | grep -q`) may go before the text ends, which
         * is longer than one pipe write: that is no failure. */
        signal(SIGPIPE, SIG_IGN);
        fputs(usage, stdout);
        /* Exit code 0 without serving; the options after --help are never looked at. */
        return 0;
      case 'V':
        printf("location-server %s\n", LOCATION_SERVER_VERSION);
        /* This returns at once too, so later options, even bad ones, go unchecked. */
        return 0;
      case 'q':
        options->config.quiet = 1;
        break;
      case OPTION_NEW_CREDENTIAL:
        /* A second --new-credential is refused here; the check for other options waits until the
           loop ends. */
        if (options->new_credential != NULL) {
          fprintf(stderr, "location-server: --new-credential writes one file at a time\n");
          return 2;
        }
        options->new_credential = optarg;
        break;
      case '?':
      case ':':
        return refused_option(opt, argv);
      default:
        option_name(index, opt, option, sizeof(option));
        /* r >= 0 is an exit code from take_option; -1 goes on to the next option. */
        r = take_option(opt, option, optarg, options);
        if (r >= 0) return r;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "location-server: unexpected argument \"%s\"\n\n%s", argv[optind], usage);
    return 2;
  }
  if (options->new_credential != NULL) {
    /* Returning -1 with new_credential set makes main write the file instead of serving. */
    if (options->serving_options == 0) return -1;
    fprintf(stderr, "location-server: --new-credential FILE takes no other option\n");
    return 2;
  }
  /* This check comes after the --new-credential branch, which needs no listen address. */
  if (options->listen_count == 0) {
    fprintf(stderr, "location-server: give at least one --listen address\n\n%s", usage);
    return 2;
  }
  return -1;
}

/* Writes the fresh credential that --new-credential asked for. Returns the exit code. */
static int write_new_credential(const char* path) {
  int r = doze_credential_file_create(path);

  /* UV_EEXIST is told apart from other failures so that the user knows the existing file was kept. */
  if (r == UV_EEXIST) {
    fprintf(stderr, "location-server: %s exists already: a credential is never overwritten\n",
            path);
    return 1;
  }
  if (r != 0) {
    fprintf(stderr, "location-server: cannot write the credential file %s: %s\n", path,
            doze_credential_file_strerror(r));
    return 1;
  }
  /* Standard output carries the one success message of this mode. */
  printf("location-server: wrote a fresh credential to %s (mode 0600)\n", path);
  return 0;
}

/* Puts the credentials of the --credential files and the rules of the --egress-file in `config`.
 * Returns -1 to go on, else the exit code. */
static int read_files(server_config_t* config, int* from_dir) {
  server_egress_policy_t file;
  char why[512];

  /* from_dir receives how many files the directory gave, for log_credentials; on failure, why
     holds the reason printed below. */
  if (server_credential_files_read(config->credential_files, config->credential_file_count,
                                   config->credential_dir, &config->credentials, from_dir, why,
                                   sizeof(why)) != 0) {
    fprintf(stderr, "location-server: %s\n", why);
    return 2;
  }
  /* Without --egress-file, only the --allow, --deny and --public-address values apply. */
  if (config->egress_file == NULL) return -1;
  /* The file's rules are read into a zeroed policy of their own, then handed to config->egress as
     a whole. */
  memset(&file, 0, sizeof(file));
  if (server_egress_file_read(config->egress_file, &file, why, sizeof(why)) != 0) {
    fprintf(stderr, "location-server: %s\n", why);
    return 2;
  }
  /* A failure here means that the command-line and file rules together do not fit. */
  if (server_egress_policy_replace_file_rules(&config->egress, &file) != 0) {
    fprintf(stderr, "location-server: too many --allow, --deny and --egress-file rules\n");
    return 2;
  }
  return -1;
}

/* One line on whose hellos open: an operator must know when anyone at all may use the server. */
static void log_credentials(const options_t* options, int from_dir) {
  int i;

  /* builtin_only set means no credential file or directory was read, so the warning goes out at
     WARN level. */
  if (options->config.credentials.builtin_only) {
    DOZE_LOG_WARN("accepting the built-in credential: anyone with the client can use this server");
    return;
  }
  for (i = 0; i < options->config.credential_file_count; i++) {
    SERVER_LOG_INFO("Accepting the credential of %s", options->config.credential_files[i]);
  }
  if (options->config.credential_dir != NULL) {
    /* from_dir is the count read_files reported. */
    SERVER_LOG_INFO("Accepting the credentials of %d *.cred files in %s", from_dir,
                    options->config.credential_dir);
  }
}

/* Closes the signal handles and the server; the loop then drains and server_run returns. */
static void shut_down(server_t* server) {
  /* Every handle must close, or the active signal handles would keep the loop running and
     server_run would not return. */
  uv_close((uv_handle_t*)&sigint_handle, NULL);
  uv_close((uv_handle_t*)&sigterm_handle, NULL);
  uv_close((uv_handle_t*)&sighup_handle, NULL);
  server_close(server);
}

static void on_signal(uv_signal_t* handle, int signum) {
  (void)signum;
  /* handle->data is the server set by install_signal; SIGINT and SIGTERM end the run the same way. */
  shut_down(handle->data);
}

static void on_reload(uv_signal_t* handle, int signum) {
  (void)signum;
  /* The loop keeps running; server_reload re-reads the files for the server. */
  server_reload(handle->data);
}

static void install_signal(server_t* server, uv_signal_t* handle, uv_signal_cb cb, int signum) {
  /* The handles join server->loop, so server_init must have run before this. */
  uv_signal_init(&server->loop, handle);
  handle->data = server;
  uv_signal_start(handle, cb, signum);
}

int main(int argc, char** argv) {
  /* These are static so that they start zeroed and stay off the stack, which the tests on
     options.metrics and options.new_credential rely on. */
  static options_t options;
  static server_t server;
  /* systemd sets JOURNAL_STREAM when standard error is connected to the journal. */
  const char* journal = getenv("JOURNAL_STREAM");
  int from_dir = 0;
  int exit_code;
  int i;
  int r;

  /* The journal reads a line's priority from its start when standard error is connected to it. */
  doze_log_use_priorities(journal != NULL && journal[0] != '\0');
  exit_code = parse_options(argc, argv, &options);
  /* exit_code is 0 after --help or --version, 2 after a refused option, and -1 to go on. */
  if (exit_code >= 0) return exit_code;
  /* The new credential is written before any file is read or limit is changed. */
  if (options.new_credential != NULL) return write_new_credential(options.new_credential);
  exit_code = read_files(&options.config, &from_dir);
  if (exit_code >= 0) return exit_code;
  /* This runs before server_init, so the server starts with the lowered caps; listen_count is
     passed because channel caps count per listen address. */
  server_fit_descriptors(&options.config, options.listen_count);
  log_credentials(&options, from_dir);

  r = server_init(&server, &options.config);
  /* A failure here is exit 1, not 2, since the command line itself was good. */
  if (r != 0) {
    fprintf(stderr, "location-server: cannot start: %s\n", doze_strerror(r));
    return 1;
  }
  /* Handlers first: whoever sees "Listening on" may signal at once. */
  install_signal(&server, &sigint_handle, on_signal, SIGINT);
  install_signal(&server, &sigterm_handle, on_signal, SIGTERM);
  install_signal(&server, &sighup_handle, on_reload, SIGHUP);
  /* The loop stops at the first listen that fails, and r keeps its code. */
  for (i = 0; i < options.listen_count && r == 0; i++) {
    r = server_listen(&server, (const struct sockaddr*)&options.listen[i], NULL);
  }
  /* Family 0, left by the zeroed static options, means no --metrics was given. */
  if (r == 0 && options.metrics.ss_family != 0) {
    r = server_serve_metrics(&server, (const struct sockaddr*)&options.metrics, NULL);
  }
  /* After a failed listen or metrics start, the handles are closed and the loop runs until they
     have closed, then the program exits with 1. */
  if (r != 0) {
    shut_down(&server);
    server_run(&server);
    return 1;
  }

  /* This blocks until a signal's shut_down closes everything; a non-zero result means the loop
     still had handles. */
  r = server_run(&server);
  if (r != 0) {
    fprintf(stderr, "location-server: the loop did not close: (%s) %s\n", uv_err_name(r),
            uv_strerror(r));
    return 1;
  }
  return 0;
}
