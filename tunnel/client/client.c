#include "doze/client.h"

#include <stdlib.h>
#include <string.h>

#include "doze/crypto.h"
#include "doze/errors.h"
#include "doze/hello.h"
#include "doze/log.h"
#include "doze/sockaddr.h"
#include "tunnel/client/client_conn.h"
#include "tunnel/client/client_internal.h"
#include "tunnel/client/client_udp.h"

/* A settings record as the library allocates it: the host sees the record only, and hands it back
 * with the connection's id, so that an answer for a connection that is gone finds nothing. */
typedef struct client__settings_s {
  doze_client_conn_settings_t settings; /* first: the host may free it as a record of its own */
  doze_qproc_item_t item;
  doze_client_t* client;
  uint64_t conn_id;
} client__settings_t;

_Static_assert(sizeof(doze_client_channel_key_t) == DOZE_CLIENT_CHANNEL_KEY_SIZE,
               "the channel key is compared bytewise and must have no padding");
_Static_assert(offsetof(client__settings_t, settings) == 0,
               "the host frees a record it never hands back as the record itself");

static void client__apply_settings(client__settings_t* record);

/* The peer's address for the settings record. A connection reset while it waited in the backlog
 * has none, which is the network's doing and no fault of ours: that connection is closed. */
static int client__fill_peer(doze_client_conn_t* conn, doze_client_conn_settings_t* settings) {
  int namelen = sizeof(settings->peer);
  int r = uv_tcp_getpeername(&conn->local, (struct sockaddr*)&settings->peer, &namelen);

  if (r != 0) {
    DOZE_LOG_WARN_LIMITED("Connection %p ended before it was accepted: (%s) %s", (void*)conn,
                          uv_err_name(r), uv_strerror(r));
  }
  return r;
}

/* Asks the host where the accepted connection goes. */
static void client__ask_settings(doze_client_t* client, doze_client_conn_t* conn) {
  client__settings_t* record;

  record = calloc(1, sizeof(*record));
  if (record == NULL) {
    doze_client_conn_close(conn);
    DOZE_LOG_ERROR("Couldn't allocate memory for connection settings.");
    return;
  }
  if (client__fill_peer(conn, &record->settings) != 0) {
    free(record);
    doze_client_conn_close(conn);
    return;
  }
  record->settings.user_data = client->ops.user_data;
  record->item.data = record;
  record->client = client;
  record->conn_id = conn->id;

  /* The connection waits in CONNECTING, without a timer, until the host hands the record back.
   * An answer from inside the call is applied once the call returned, so that the host is never
   * called back (conn_closed) while it is still in get_settings. */
  client->answer_in_call = NULL;
  client->in_get_settings = 1;
  client->ops.get_settings(conn, &record->settings);
  client->in_get_settings = 0;
  if (client->answer_in_call != NULL) {
    client__settings_t* answer = client->answer_in_call;
    client->answer_in_call = NULL;
    client__apply_settings(answer);
  }
}

static void client__connection_cb(uv_stream_t* listener, int status) {
  doze_client_t* client = listener->data;
  doze_client_conn_t* conn;
  int r;

  if (status < 0) {
    DOZE_LOG_WARN_LIMITED("Accepting connection: (%s) %s", uv_err_name(status),
                          uv_strerror(status));
    return;
  }
  if (client->lt.closing) return;

  conn = calloc(1, sizeof(*conn));
  if (conn == NULL) {
    DOZE_LOG_ERROR("Cannot allocate memory");
    return;
  }
  if (doze_client_conn_init(conn, client) != 0) {
    DOZE_LOG_ERROR("Cannot initialize connection handle");
    free(conn);
    return;
  }
  conn->id = ++client->next_conn_id;
  doze_queue_insert_tail(&client->connections, &conn->link);
  HASH_ADD(hh, client->conns_by_id, id, sizeof(conn->id), conn);
  client->lt.live++;

  r = uv_accept(listener, (uv_stream_t*)&conn->local);
  if (r != 0) {
    DOZE_LOG_ERROR("Cannot accept connection: (%s) %s", uv_err_name(r), uv_strerror(r));
    doze_client_conn_close(conn);
    return;
  }
  r = doze_client_conn_start(conn);
  if (r != 0) {
    DOZE_LOG_ERROR("Starting connection: (%s) %s", uv_err_name(r), uv_strerror(r));
    doze_client_conn_close(conn);
    return;
  }
  client__ask_settings(client, conn);
}

void doze__client_conn_closing(doze_client_t* client, doze_client_conn_t* conn) {
  HASH_DEL(client->conns_by_id, conn);
}

void doze__client_conn_gone(doze_client_t* client, doze_client_conn_t* conn) {
  doze_queue_remove(&conn->link);
  free(conn);
  client->lt.live--;
}

/* A settings record back on the loop thread: for its connection if that still waits for it. */
static void client__apply_settings(client__settings_t* record) {
  doze_client_t* client = record->client;
  doze_client_conn_t* conn;

  HASH_FIND(hh, client->conns_by_id, &record->conn_id, sizeof(record->conn_id), conn);
  if (conn == NULL) {
    free(record);
    return;
  }
  doze_client_conn_apply_settings(conn, &record->settings);
}

static void client__settings_process(doze_qproc_item_t* item) {
  client__apply_settings(item->data);
}

int doze_client_conn_set_settings(doze_client_conn_t* conn, doze_client_conn_settings_t* settings) {
  client__settings_t* record = (client__settings_t*)settings;
  doze_client_t* client = record->client;
  int r;

  /* The connection may be freed already: only the record says which one it was. */
  (void)conn;
  if (doze_loop_thread_is_current(&client->lt)) {
    if (client->in_get_settings && client->answer_in_call == NULL) {
      client->answer_in_call = record;
    } else {
      client__apply_settings(record);
    }
    return 0;
  }
  r = doze_qproc_push(&client->settings_qproc, &record->item);
  if (r != 0) free(record);
  return r;
}

/* The list of the token's channels, made when it has none. Null when memory runs out. */
static doze_client_token_t* client__token(doze_client_t* client, uint64_t token_id) {
  doze_client_token_t* token;

  HASH_FIND(hh, client->tokens, &token_id, sizeof(token_id), token);
  if (token != NULL) return token;
  token = malloc(sizeof(*token));
  if (token == NULL) return NULL;
  token->token = token_id;
  doze_queue_init(&token->channels);
  HASH_ADD(hh, client->tokens, token, sizeof(token->token), token);
  return token;
}

/* A new channel for the datagram's key, filed in the table and its token's list, its hello sent.
 * Null when memory runs out. */
static doze_client_udp_t* client__open_channel(doze_client_t* client,
                                               const doze_client_datagram_t* first) {
  doze_client_token_t* token = client__token(client, first->key.token);
  doze_client_udp_t* udp = token == NULL ? NULL : calloc(1, sizeof(*udp));

  if (udp == NULL) {
    if (token != NULL && doze_queue_empty(&token->channels)) {
      HASH_DEL(client->tokens, token);
      free(token);
    }
    DOZE_LOG_ERROR("Cannot allocate memory for UDP channel.");
    return NULL;
  }
  doze_client_udp_init(client, udp, first);
  doze_queue_insert_tail(&token->channels, &udp->token_link);
  HASH_ADD(hh, client->channels, key, sizeof(udp->key), udp);
  client->lt.live++;
  doze_client_udp_send_hello(udp);
  return udp;
}

void doze__client_channel_gone(doze_client_t* client, doze_client_udp_t* udp) {
  doze_client_token_t* token;

  HASH_DEL(client->channels, udp);
  doze_queue_remove(&udp->token_link);
  HASH_FIND(hh, client->tokens, &udp->key.token, sizeof(udp->key.token), token);
  DOZE_ASSERT(token != NULL);
  if (doze_queue_empty(&token->channels)) {
    HASH_DEL(client->tokens, token);
    free(token);
  }
  free(udp);
  client->lt.live--;
}

/* Closes every channel of the token; each leaves its list once its handles are closed. */
static void client__close_token(doze_client_t* client, uint64_t token_id) {
  doze_client_token_t* token;
  doze_queue_t* q;

  HASH_FIND(hh, client->tokens, &token_id, sizeof(token_id), token);
  if (token == NULL) return;
  for (q = doze_queue_head(&token->channels); q != &token->channels; q = q->next) {
    doze_client_udp_close(DOZE_CONTAINER_OF(q, doze_client_udp_t, token_link));
  }
}

static void client__handle_datagram(doze_client_t* client, doze_client_datagram_t* datagram) {
  doze_client_udp_t* udp;

  if (datagram->type == DOZE_CLIENT_CLOSE_TOKEN) {
    client__close_token(client, datagram->key.token);
    free(datagram);
    return;
  }
  HASH_FIND(hh, client->channels, &datagram->key, sizeof(datagram->key), udp);
  if (udp == NULL && !client->lt.closing &&
      HASH_COUNT(client->channels) >= DOZE_CLIENT_CHANNELS_MAX) {
    DOZE_LOG_WARN_LIMITED("%d UDP channels open, dropping a datagram for a new one",
                          DOZE_CLIENT_CHANNELS_MAX);
  } else if (udp == NULL && !client->lt.closing) {
    udp = client__open_channel(client, datagram);
  }

  if (udp != NULL) {
    doze_client_udp_send(udp, datagram);
  } else {
    free(datagram);
  }
}

static void client__udp_process(doze_qproc_item_t* item) {
  doze_client_datagram_t* datagram = item->data;
  doze_client_t* client;

  DOZE_ASSERT(datagram != NULL);
  client = datagram->client;
  DOZE_ASSERT(client != NULL);
  uv_mutex_lock(&client->channels_lock);
  client__handle_datagram(client, datagram);
  client->udp_unhandled--;
  uv_mutex_unlock(&client->channels_lock);
}

static void client__init_listener(doze_client_t* client, uv_tcp_t* listener,
                                  const struct sockaddr* addr) {
  int r;
  r = uv_tcp_init(&client->lt.loop, listener);
  DOZE_ASSERT_EQ(r, 0);
  listener->data = client;
  r = uv_tcp_bind(listener, addr, 0);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_listen((uv_stream_t*)listener, DOZE_CLIENT_LISTEN_BACKLOG, client__connection_cb);
  DOZE_ASSERT_EQ(r, 0);
}

int doze_client_init(doze_client_t* client, const doze_client_ops_t* ops) {
  struct sockaddr_in addr4;
  struct sockaddr_in6 addr6;
  int r;

  DOZE_ASSERT(client != NULL);
  memset(client, 0, sizeof(*client));
  client->ops = *ops;
  doze_queue_init(&client->connections);
  doze_databuf_pool_init(&client->pool);

  r = doze_crypto_startup();
  DOZE_ASSERT_EQ(r, 0);
  doze_loop_thread_init(&client->lt);
  r = uv_mutex_init(&client->channels_lock);
  DOZE_ASSERT_EQ(r, 0);
  r = doze_qproc_init(&client->lt.loop, &client->udp_qproc, client__udp_process);
  DOZE_ASSERT_EQ(r, 0);
  doze_qproc_set_limit(&client->udp_qproc, DOZE_CLIENT_UDP_QUEUE_MAX);
  r = doze_qproc_init(&client->lt.loop, &client->settings_qproc, client__settings_process);
  DOZE_ASSERT_EQ(r, 0);

  r = uv_ip4_addr("127.0.0.1", 0, &addr4);
  DOZE_ASSERT_EQ(r, 0);
  client__init_listener(client, &client->tcp4, (const struct sockaddr*)&addr4);
  r = uv_ip6_addr("::1", 0, &addr6);
  DOZE_ASSERT_EQ(r, 0);
  client__init_listener(client, &client->tcp6, (const struct sockaddr*)&addr6);
  return 0;
}

int doze_client_run_with_credential(doze_client_t* client, const uint8_t* blob, size_t len) {
  if (doze_credential_parse(blob, len, &client->credential) < 0) return DOZE_EACCES;
  return doze_loop_thread_run(&client->lt);
}

int doze_client_run(doze_client_t* client) {
  return doze_client_run_with_credential(client, doze_credential_builtin,
                                         doze_credential_builtin_len);
}

int doze_client_tcp4_getsockname(const doze_client_t* client, struct sockaddr* name, int* namelen) {
  return uv_tcp_getsockname(&client->tcp4, name, namelen);
}

int doze_client_tcp6_getsockname(const doze_client_t* client, struct sockaddr* name, int* namelen) {
  return uv_tcp_getsockname(&client->tcp6, name, namelen);
}

/* Hands an item to the loop, counted until the loop has handled it. */
static int client__push(doze_client_t* client, doze_client_datagram_t* item) {
  int r;

  uv_mutex_lock(&client->channels_lock);
  client->udp_unhandled++;
  uv_mutex_unlock(&client->channels_lock);
  r = doze_qproc_push(&client->udp_qproc, &item->item);
  if (r != 0) {
    uv_mutex_lock(&client->channels_lock);
    client->udp_unhandled--;
    uv_mutex_unlock(&client->channels_lock);
  }
  return r;
}

/* Seals and sends on the calling thread when the datagram's channel would send it at once and
 * nothing handed to the loop before it waits: it leaves in order, and the loop is not woken. 0
 * once sent. */
static int client__send_now(doze_client_t* client, const doze_client_channel_key_t* key,
                            const void* payload, size_t len) {
  doze_client_udp_t* udp = NULL;
  int r = UV_EAGAIN;

  uv_mutex_lock(&client->channels_lock);
  if (client->udp_unhandled == 0) HASH_FIND(hh, client->channels, key, sizeof(*key), udp);
  if (udp != NULL) r = doze_client_udp_send_now(udp, payload, len);
  uv_mutex_unlock(&client->channels_lock);
  return r;
}

static int client__queue_datagram(doze_client_t* client, int type, uint64_t token,
                                  const struct sockaddr* server, const struct sockaddr* target,
                                  const void* payload, size_t len, const void* blob,
                                  size_t blob_len) {
  doze_client_channel_key_t key;
  doze_client_datagram_t* datagram;
  int r;

  if (len > DOZE_DATABUF_SIZE || blob_len > DOZE_CLIENT_BLOB_MAX) return UV_EINVAL;
  /* The key is compared bytewise: zero-filled around the address. */
  memset(&key, 0, sizeof(key));
  key.token = token;
  doze_sockaddr_copy(&key.target, target);
  if (client__send_now(client, &key, payload, len) == 0) return 0;

  /* Sized by what it carries: a burst of small datagrams costs little. */
  datagram = malloc(sizeof(*datagram) + len + blob_len);
  if (datagram == NULL) {
    DOZE_LOG_ERROR("Cannot allocate memory for UDP work item");
    return UV_ENOMEM;
  }
  datagram->item.data = datagram;
  datagram->client = client;
  datagram->type = type;
  memcpy(&datagram->key, &key, sizeof(key));
  doze_sockaddr_copy(&datagram->server, server);
  datagram->len = len;
  datagram->blob_len = blob_len;
  /* An empty datagram or blob may come without a pointer, which memcpy must not be given. */
  if (len > 0) memcpy(datagram->data, payload, len);
  if (blob_len > 0) memcpy(datagram->data + len, blob, blob_len);

  r = client__push(client, datagram);
  if (r != 0) {
    if (r == UV_ENOBUFS) {
      DOZE_LOG_WARN_LIMITED("%d datagrams wait for the loop, dropping one of %zu bytes",
                            DOZE_CLIENT_UDP_QUEUE_MAX, len);
    }
    free(datagram);
  }
  return r;
}

int doze_client_send_udp(doze_client_t* client, uint64_t token, const struct sockaddr* server,
                         const struct sockaddr* target, const void* payload, size_t len,
                         const void* blob, size_t blob_len) {
  return client__queue_datagram(client, DOZE_HELLO_CONNECT, token, server, target, payload, len,
                                blob, blob_len);
}

int doze_client_send_dns(doze_client_t* client, uint64_t token, const struct sockaddr* server,
                         const struct sockaddr* target, const void* payload, size_t len,
                         const void* blob, size_t blob_len) {
  return client__queue_datagram(client, DOZE_HELLO_DNS, token, server, target, payload, len, blob,
                                blob_len);
}

int doze_client_close_channels(doze_client_t* client, uint64_t token) {
  doze_client_datagram_t* request;
  int r;

  /* Queued with the datagrams, so that it comes after those of the token sent before it. */
  request = calloc(1, sizeof(*request));
  if (request == NULL) return UV_ENOMEM;
  request->item.data = request;
  request->client = client;
  request->type = DOZE_CLIENT_CLOSE_TOKEN;
  request->key.token = token;
  r = client__push(client, request);
  if (r != 0) free(request);
  return r;
}

void doze_client_stop(doze_client_t* client) {
  doze_queue_t* q;
  doze_queue_t* next;
  doze_client_udp_t* udp;
  doze_client_udp_t* tmp;

  if (!doze_loop_thread_stop(&client->lt)) return;

  /* From here on the calling thread drives the loop. */
  for (q = doze_queue_head(&client->connections); q != &client->connections; q = next) {
    next = q->next;
    doze_client_conn_close(DOZE_CONTAINER_OF(q, doze_client_conn_t, link));
  }
  uv_mutex_lock(&client->channels_lock);
  HASH_ITER(hh, client->channels, udp, tmp) {
    doze_client_udp_close(udp);
  }
  uv_mutex_unlock(&client->channels_lock);
  doze_loop_thread_drain(&client->lt);
}

void doze_client_close(doze_client_t* client) {
  doze_client_stop(client);
  uv_close((uv_handle_t*)&client->tcp4, NULL);
  uv_close((uv_handle_t*)&client->tcp6, NULL);
  doze_qproc_close(&client->udp_qproc, NULL);
  doze_qproc_close(&client->settings_qproc, NULL);
  doze_loop_thread_close(&client->lt);
  doze_databuf_pool_close(&client->pool);
  uv_mutex_destroy(&client->channels_lock);
  memset(client, 0xFF, sizeof(*client));
}
