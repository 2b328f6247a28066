#include "client/client.h"

#include <stdlib.h>
#include <string.h>

#include "client/client_conn.h"
#include "client/client_internal.h"
#include "client/client_udp.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/hello.h"
#include "common/log.h"
#include "common/sockaddr.h"

/* One outgoing datagram on its way from a host thread to the loop thread. */
typedef struct doze_client_udp_work_s {
  uv_qproc_item_t item;
  doze_client_t* client;
  doze_client_channel_key_t key; /* token and the destination the application addressed */
  struct sockaddr_storage server;
  uint8_t blob[DOZE_CLIENT_BLOB_MAX];
  size_t blob_len;
  int type;                /* hello type of a new channel */
  doze_databuf_t* payload; /* copy of the datagram, kind 1 */
} doze_client_udp_work_t;

_Static_assert(sizeof(doze_client_channel_key_t) == DOZE_CLIENT_CHANNEL_KEY_SIZE,
               "the channel key is compared bytewise and must have no padding");

static void client__run(void* arg) {
  doze_client_t* client = arg;
  DOZE_ASSERT(client != NULL);
  uv_sem_post(&client->sem);
  uv_run(&client->loop, UV_RUN_DEFAULT);
}

static void client__stop_cb(uv_async_t* handle) {
  uv_stop(handle->loop);
}

static void client__connection_cb(uv_stream_t* listener, int status) {
  doze_client_t* client = listener->data;
  doze_client_conn_t* conn;
  doze_client_conn_settings_t* settings;
  int namelen;
  int r;

  if (status < 0) {
    DOZE_LOG_WARN("Accepting connection: (%s) %s", uv_err_name(status), uv_strerror(status));
    return;
  }
  if (client->closing) return;

  conn = calloc(1, sizeof(*conn));
  if (conn == NULL) {
    DOZE_LOG_ERROR("Cannot allocate memory");
    return;
  }
  if (doze_client_conn_init(conn, &client->loop, &client->credential, client->ops.conn_closed) !=
      0) {
    DOZE_LOG_ERROR("Cannot initialize connection handle");
    free(conn);
    return;
  }
  doze_queue_insert_tail(&client->connections, &conn->link);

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

  settings = calloc(1, sizeof(*settings));
  if (settings == NULL) {
    doze_client_conn_close(conn);
    DOZE_LOG_ERROR("Couldn't allocate memory for connection settings.");
    return;
  }
  namelen = sizeof(settings->peer);
  r = uv_tcp_getpeername(&conn->local, (struct sockaddr*)&settings->peer, &namelen);
  DOZE_ASSERT_EQ(r, 0);
  settings->user_data = client->ops.user_data;

  /* The connection waits in CONNECTING, without a timer, until the host hands the record back. */
  client->ops.get_settings(conn, settings);
}

static void client__udp_process(uv_qproc_item_t* item) {
  doze_client_udp_work_t* work = item->data;
  doze_client_t* client;
  doze_client_udp_t* udp;

  DOZE_ASSERT(work != NULL);
  client = work->client;
  DOZE_ASSERT(client != NULL);

  HASH_FIND(hh, client->channels, &work->key, sizeof(work->key), udp);
  if (udp == NULL && !client->closing) {
    udp = calloc(1, sizeof(*udp));
    if (udp == NULL) {
      DOZE_LOG_ERROR("Cannot allocate memory for UDP channel.");
    } else {
      doze_client_udp_init(client, udp, &work->key, &client->credential,
                           (const struct sockaddr*)&work->server, work->blob, work->blob_len,
                           work->type);
      HASH_ADD(hh, client->channels, key, sizeof(udp->key), udp);
      doze_client_udp_send_hello(udp);
    }
  }

  if (udp != NULL) {
    doze_client_udp_send(udp, work->payload);
  } else {
    doze_databuf_release(work->payload);
  }
  free(work);
}

static void client__init_listener(doze_client_t* client, uv_tcp_t* listener,
                                  const struct sockaddr* addr) {
  int r;
  r = uv_tcp_init(&client->loop, listener);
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
  client->closing = 1;
  client->ops = *ops;
  doze_queue_init(&client->connections);

  r = doze_crypto_startup();
  DOZE_ASSERT_EQ(r, 0);
  r = uv_sem_init(&client->sem, 0);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_loop_init(&client->loop);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_async_init(&client->loop, &client->stop_async, client__stop_cb);
  DOZE_ASSERT_EQ(r, 0);
  client->stop_async.data = client;
  r = uv_qproc_init(&client->loop, &client->udp_qproc, client__udp_process);
  DOZE_ASSERT_EQ(r, 0);

  r = uv_ip4_addr("127.0.0.1", 0, &addr4);
  DOZE_ASSERT_EQ(r, 0);
  client__init_listener(client, &client->tcp4, (const struct sockaddr*)&addr4);
  r = uv_ip6_addr("::1", 0, &addr6);
  DOZE_ASSERT_EQ(r, 0);
  client__init_listener(client, &client->tcp6, (const struct sockaddr*)&addr6);
  return 0;
}

int doze__client_run_with_credential(doze_client_t* client, const uint8_t* blob, size_t len) {
  int r;

  if (doze_credential_parse(blob, len, &client->credential) < 0) return VEVI_EACCES;
  client->closing = 0;
  r = uv_thread_create(&client->thread, client__run, client);
  if (r != 0) {
    /* Nothing runs: leave the client as init left it, so close does not wait for a thread. */
    client->closing = 1;
    return r;
  }
  uv_sem_wait(&client->sem);
  return 0;
}

int doze_client_run(doze_client_t* client) {
  return doze__client_run_with_credential(client, doze_credential_builtin,
                                          doze_credential_builtin_len);
}

int doze_client_tcp4_getsockname(const doze_client_t* client, struct sockaddr* name, int* namelen) {
  return uv_tcp_getsockname(&client->tcp4, name, namelen);
}

int doze_client_tcp6_getsockname(const doze_client_t* client, struct sockaddr* name, int* namelen) {
  return uv_tcp_getsockname(&client->tcp6, name, namelen);
}

static int client__queue_datagram(doze_client_t* client, int type, uint64_t token,
                                  const struct sockaddr* server, const struct sockaddr* target,
                                  const void* payload, size_t len, const void* blob,
                                  size_t blob_len) {
  doze_client_udp_work_t* work;

  /* Both are copied into fixed areas: larger ones would overrun them. */
  if (len > DOZE_DATABUF_SIZE || blob_len > DOZE_CLIENT_BLOB_MAX) return UV_EINVAL;

  work = calloc(1, sizeof(*work));
  if (work != NULL) work->payload = doze_databuf_new();
  if (work == NULL || work->payload == NULL) {
    free(work);
    DOZE_LOG_ERROR("Cannot allocate memory for UDP work item");
    return UV_ENOMEM;
  }

  work->item.data = work;
  work->client = client;
  work->type = type;
  work->key.token = token;
  doze_sockaddr_copy(&work->key.target, target);
  doze_sockaddr_copy(&work->server, server);
  /* An empty datagram or blob may come without a pointer, which memcpy must not be given. */
  if (blob_len > 0) memcpy(work->blob, blob, blob_len);
  work->blob_len = blob_len;
  if (len > 0) memcpy(work->payload->data, payload, len);
  work->payload->len = len;
  work->payload->kind = DOZE_DATABUF_KIND_UPSTREAM;
  return uv_qproc_push(&client->udp_qproc, &work->item);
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

void doze_client_stop(doze_client_t* client) {
  doze_queue_t* q;
  doze_queue_t* next;
  doze_client_udp_t* udp;
  doze_client_udp_t* tmp;

  if (client->closing) return;
  uv_async_send(&client->stop_async);
  uv_thread_join(&client->thread);
  client->closing = 1;

  /* From here on the calling thread drives the loop. */
  for (q = doze_queue_head(&client->connections); q != &client->connections; q = next) {
    next = q->next;
    doze_client_conn_close(DOZE_CONTAINER_OF(q, doze_client_conn_t, link));
  }
  HASH_ITER(hh, client->channels, udp, tmp) {
    doze_client_udp_close(udp);
  }
  while (!doze_queue_empty(&client->connections) || HASH_COUNT(client->channels) > 0) {
    uv_run(&client->loop, UV_RUN_NOWAIT);
  }
}

void doze_client_close(doze_client_t* client) {
  int r;

  doze_client_stop(client);
  uv_close((uv_handle_t*)&client->stop_async, NULL);
  uv_close((uv_handle_t*)&client->tcp4, NULL);
  uv_close((uv_handle_t*)&client->tcp6, NULL);
  uv_qproc_close(&client->udp_qproc, NULL);
  r = uv_run(&client->loop, UV_RUN_DEFAULT);
  DOZE_ASSERT_EQ(r, 0);
  r = uv_loop_close(&client->loop);
  DOZE_ASSERT_EQ(r, 0);
  uv_sem_destroy(&client->sem);
  memset(client, 0xFF, sizeof(*client));
}
