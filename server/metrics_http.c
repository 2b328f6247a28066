/*
 * Serves the metrics page over HTTP on a libuv loop, one request per connection. Each accepted
 * connection gets a heap-allocated metrics_connection_t with a TCP handle and a timer handle. Its
 * bytes are read into a fixed buffer until a blank line ends the request head. The first line is
 * then checked, the page is rendered through the render callback, and one response is written. The
 * connection's write side is shut down after the write, and the connection is closed after the
 * shutdown. Every way of ending a connection goes through connection__close, and the memory is
 * freed only after both handles report closed.
 */
#include "server/metrics_http.h"

#include <stdlib.h>
#include <string.h>

#include "doze/log.h"

/* Handles of a connection: its socket and its timer. */
#define METRICS_CONNECTION_HANDLES 2

typedef struct metrics_connection_s {
  doze_queue_t link; /* in http.connections while open */
  server_metrics_http_t* http;
  uv_tcp_t tcp;
  uv_timer_t timer;
  /* Both requests live inside the connection, so the connection must outlive their callbacks. */
  uv_write_t write_req;
  uv_shutdown_t shutdown_req;
  /* Holds the bytes passed to uv_write, which must stay valid until the write callback runs; freed
     only when the connection is freed. */
  server_text_t response;
  /* Handles not yet reported closed; the connection is freed when this reaches zero. */
  int open_handles;
  /* Set on the first close, so later close requests from the timer, the write callback or the
     shutdown callback do nothing. */
  int closing;
  size_t request_len;
  /* One byte more than the read limit, so the NUL terminator fits even when the buffer is full. */
  char request[SERVER_METRICS_REQUEST_MAX + 1];
} metrics_connection_t;

/* Runs once for each of the two handles; only the last call frees the response and the connection. */
static void connection__close_cb(uv_handle_t* handle) {
  metrics_connection_t* connection = handle->data;

  if (--connection->open_handles > 0) return;
  server_text_free(&connection->response);
  free(connection);
}

/* Takes the connection out of the list and the count at once, so the connection cap counts only
   connections that are not yet closing. */
static void connection__close(metrics_connection_t* connection) {
  if (connection->closing) return;
  connection->closing = 1;
  doze_queue_remove(&connection->link);
  connection->http->connection_count--;
  uv_close((uv_handle_t*)&connection->tcp, connection__close_cb);
  uv_close((uv_handle_t*)&connection->timer, connection__close_cb);
}

/* Started once at accept and never stopped, so the limit covers the whole exchange, writing
   included. */
static void connection__timer_cb(uv_timer_t* timer) {
  connection__close(timer->data);
}

static void connection__shutdown_cb(uv_shutdown_t* req, int status) {
  (void)status;
  connection__close(req->data);
}

/* After a good write, shuts down the write side so the client sees the end of the page. A failed
   write, or a shutdown that cannot start, closes the connection at once. */
static void connection__write_cb(uv_write_t* req, int status) {
  metrics_connection_t* connection = req->data;

  if (connection->closing) return;
  connection->shutdown_req.data = connection;
  if (status < 0 || uv_shutdown(&connection->shutdown_req, (uv_stream_t*)&connection->tcp,
                                connection__shutdown_cb) != 0) {
    connection__close(connection);
  }
}

/* The answer and its end: the client sees the whole page, then the connection's end. */
static void connection__answer(metrics_connection_t* connection, const char* status,
                               const char* extra_header, const server_text_t* body) {
  /* Reading stops first, so no request bytes arrive during the answer. The buffer is sized for the
     largest body plus 1024 bytes of head. Without a body, the status text and a newline become the
     body: for "404 Not Found" (13 characters) that is Content-Length 14. */
  server_text_t* response = &connection->response;
  uv_buf_t buf;

  uv_read_stop((uv_stream_t*)&connection->tcp);
  server_text_init(response, SERVER_METRICS_BODY_MAX + 1024);
  server_text_printf(
      response,
      "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%sConnection: "
      "close\r\n\r\n%s",
      status, body != NULL ? SERVER_METRICS_CONTENT_TYPE : "text/plain; charset=utf-8",
      body != NULL ? body->len : strlen(status) + 1, extra_header, body != NULL ? "" : status);
  if (body == NULL) server_text_printf(response, "\n");
  if (body != NULL && body->len > 0) server_text_printf(response, "%s", body->data);
  /* If building the response failed, nothing is sent and the connection just closes. */
  if (response->failed) {
    connection__close(connection);
    return;
  }
  buf = uv_buf_init(response->data, (unsigned int)response->len);
  connection->write_req.data = connection;
  if (uv_write(&connection->write_req, (uv_stream_t*)&connection->tcp, &buf, 1,
               connection__write_cb) != 0) {
    connection__close(connection);
  }
}

/* A whole request head is in: "METHOD TARGET HTTP/1.x" and headers, which are not needed. */
static void connection__respond(metrics_connection_t* connection) {
  /* read_cb calls this only once "\r\n\r\n" is in the buffer, so strstr below always finds the end
     of the first line. */
  server_metrics_http_t* http = connection->http;
  char* line = connection->request;
  char* end = strstr(line, "\r\n");
  char* method;
  char* target;
  char* version;
  char* query;
  server_text_t body;

  *end = '\0';
  /* With the line ended at its first CRLF, strtok splits it at runs of spaces. Exactly three
     tokens are needed, and the third must start with "HTTP/1."; anything else gets 400. */
  method = strtok(line, " ");
  target = method != NULL ? strtok(NULL, " ") : NULL;
  version = target != NULL ? strtok(NULL, " ") : NULL;
  if (version == NULL || strtok(NULL, " ") != NULL || strncmp(version, "HTTP/1.", 7) != 0) {
    connection__answer(connection, "400 Bad Request", "", NULL);
    return;
  }
  /* The query is dropped before the path is compared, so "/metrics?x=1" matches. The path is
     checked before the method, so "POST /other" gets 404 rather than 405. */
  query = strchr(target, '?');
  if (query != NULL) *query = '\0';
  if (strcmp(target, SERVER_METRICS_PATH) != 0) {
    connection__answer(connection, "404 Not Found", "", NULL);
    return;
  }
  if (strcmp(method, "GET") != 0) {
    connection__answer(connection, "405 Method Not Allowed", "Allow: GET\r\n", NULL);
    return;
  }
  /* The body is capped at SERVER_METRICS_BODY_MAX. A page that does not fit sets `failed` and is
     answered with 500. */
  server_text_init(&body, SERVER_METRICS_BODY_MAX);
  http->render(http->render_data, &body);
  if (body.failed) {
    DOZE_LOG_WARN_LIMITED("The metrics page does not fit in %d bytes", SERVER_METRICS_BODY_MAX);
    connection__answer(connection, "500 Internal Server Error", "", NULL);
  } else {
    connection__answer(connection, "200 OK", "", &body);
  }
  /* Safe to free here, because connection__answer has already copied the body into the response. */
  server_text_free(&body);
}

/* Offers libuv only the unused part of the request buffer, always leaving the last byte for the
   NUL terminator. */
static void connection__alloc_cb(uv_handle_t* handle, size_t suggested_size, uv_buf_t* buf) {
  metrics_connection_t* connection = handle->data;
  (void)suggested_size;
  *buf = uv_buf_init(connection->request + connection->request_len,
                     (unsigned int)(SERVER_METRICS_REQUEST_MAX - connection->request_len));
}

static void connection__read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  metrics_connection_t* connection = stream->data;
  (void)buf;

  /* A read of zero bytes carries no data and is ignored. A negative result, the end of the stream
     included, closes the connection. */
  if (nread == 0) return;
  if (nread < 0) {
    connection__close(connection);
    return;
  }
  connection->request_len += (size_t)nread;
  connection->request[connection->request_len] = '\0';
  if (strstr(connection->request, "\r\n\r\n") != NULL) {
    connection__respond(connection);
  } else if (connection->request_len == SERVER_METRICS_REQUEST_MAX) {
    connection__answer(connection, "431 Request Header Fields Too Large", "", NULL);
  }
}

static void http__connection_cb(uv_stream_t* listener, int status) {
  server_metrics_http_t* http = listener->data;
  metrics_connection_t* connection;

  if (status < 0) {
    DOZE_LOG_WARN_LIMITED("Accepting a metrics connection: (%s) %s", uv_err_name(status),
                          uv_strerror(status));
    return;
  }
  /* calloc leaves closing, request_len and the response zeroed. */
  connection = calloc(1, sizeof(*connection));
  if (connection == NULL) return;
  connection->http = http;
  /* Both handles are set up before anything can fail, so connection__close can close them on every
     later path. */
  uv_tcp_init(http->loop, &connection->tcp);
  uv_timer_init(http->loop, &connection->timer);
  connection->tcp.data = connection;
  connection->timer.data = connection;
  connection->open_handles = METRICS_CONNECTION_HANDLES;
  doze_queue_insert_tail(&http->connections, &connection->link);
  http->connection_count++;
  /* The newest connection joins the tail first. With 16 open, a 17th raises the count to 17, and
     the oldest connection at the head is closed, bringing the count back to 16. */
  if (http->connection_count > SERVER_METRICS_CONNECTIONS_MAX) {
    connection__close(
        DOZE_CONTAINER_OF(doze_queue_head(&http->connections), metrics_connection_t, link));
  }
  if (uv_accept(listener, (uv_stream_t*)&connection->tcp) != 0 ||
      uv_read_start((uv_stream_t*)&connection->tcp, connection__alloc_cb, connection__read_cb) !=
          0 ||
      uv_timer_start(&connection->timer, connection__timer_cb, SERVER_METRICS_TIMEOUT_MS, 0) != 0) {
    connection__close(connection);
  }
}

int server_metrics_http_init(server_metrics_http_t* http, uv_loop_t* loop,
                             const struct sockaddr* addr, server_metrics_render_cb render,
                             void* render_data) {
  int namelen = sizeof(http->addr);
  int r;

  /* The listener handle is set up before the bind, so the listener can be closed even when init
     fails. */
  memset(http, 0, sizeof(*http));
  http->loop = loop;
  http->render = render;
  http->render_data = render_data;
  doze_queue_init(&http->connections);
  uv_tcp_init(loop, &http->listener);
  http->listener.data = http;
  /* An IPv6 address is bound IPv6-only. After listening (backlog 64), the bound address is read
     back, which fills in the real port when port 0 was asked. */
  r = uv_tcp_bind(&http->listener, addr, addr->sa_family == AF_INET6 ? UV_TCP_IPV6ONLY : 0);
  if (r == 0) r = uv_listen((uv_stream_t*)&http->listener, 64, http__connection_cb);
  if (r == 0) r = uv_tcp_getsockname(&http->listener, (struct sockaddr*)&http->addr, &namelen);
  return r;
}

void server_metrics_http_close(server_metrics_http_t* http) {
  /* Each close takes its connection out of the list, so the loop ends once all connections are
     closing. */
  while (!doze_queue_empty(&http->connections)) {
    connection__close(
        DOZE_CONTAINER_OF(doze_queue_head(&http->connections), metrics_connection_t, link));
  }
  uv_close((uv_handle_t*)&http->listener, NULL);
}
