// The benchmark backend: a small single-threaded epoll HTTP/1.1 server with
// keep-alive and fixed answers, fast enough never to be the bottleneck.
//
//   backend PORT
//
// Routes (GET and HEAD):
//   /api/...                  200, a JSON body of 200 bytes
//   /static/backend-asset.js  200, a 16 KiB script only the backend has
//   /__stats                  200, JSON counters (see below)
//   anything else             404
//
// Request lines may end with CRLF or a bare LF. A request body framed by
// Content-Length is read and dropped. "Connection: close" and HTTP/1.0
// without "Connection: keep-alive" close the connection after the answer.
//
// /__stats reports, since start: requests, requests that carried the
// client-address header (X-Sup3r-Re4l-Ip) and the last value of it, the same
// for X-Forwarded-For, requests for the backend asset and for /api/, and
// connections accepted.
// The harness reads it to check that every server forwards the header and
// that a cache really answered.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// Checked in parse_input only while no blank line has been found, so it caps how much of an
// unfinished head is buffered.
#define MAX_HEAD (64 * 1024)
#define API_BODY_LEN 200
#define ASSET_BODY_LEN (16 * 1024)

// Allocated zeroed at accept, which is a valid idle state: no buffers, nothing pending,
// keep-alive. The epoll registration holds the pointer, and conn_close frees the struct with both
// buffers.
typedef struct {
  int fd;
  char *in;
  size_t in_len, in_cap;
  char *out;  // unsent answer bytes
  size_t out_len, out_off, out_cap;
  // Set from Content-Length by handle_request and counted down by parse_input, so a body may span
  // many reads.
  size_t body_left;  // request body bytes still to drop
  // Once set, parse_input takes no more requests, and flush_out asks for the close when all output
  // is sent.
  int close_after;
  // Mirrors whether EPOLLOUT is registered for fd, so epoll_ctl is called only when that changes.
  int want_out;
} conn_t;

static unsigned long long n_requests, n_with_client_addr, n_with_xff, n_asset, n_api, n_accepted;
static char last_client_addr[128], last_xff[128];

static char api_answer[512];
static size_t api_answer_len, api_head_len;
static char *asset_answer;
static size_t asset_answer_len, asset_head_len;
static const char not_found[] =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nnot found\n";

static void die(const char *what) {
  perror(what);
  exit(1);
}

static void build_answers(void) {
  char body[API_BODY_LEN + 1];
  // A JSON object padded to exactly API_BODY_LEN bytes.
  const char *start = "{\"message\":\"hello from the benchmark backend\",\"padding\":\"";
  const char *end = "\"}\n";
  // With 57 bytes in start and 3 in end, the fill is 200 - 57 - 3 = 140. The arithmetic is
  // unsigned: start and end together must not exceed API_BODY_LEN, or fill wraps to a huge value.
  size_t fill = API_BODY_LEN - strlen(start) - strlen(end);
  size_t n = 0;
  memcpy(body, start, strlen(start));
  n += strlen(start);
  memset(body + n, 'x', fill);
  n += fill;
  memcpy(body + n, end, strlen(end));
  n += strlen(end);
  // The head is printed straight into the answer buffer. Its length is both where the body goes,
  // over the terminating NUL, and how much a HEAD request is sent.
  api_head_len = (size_t)snprintf(api_answer, sizeof api_answer,
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Content-Length: %d\r\n\r\n",
                                  API_BODY_LEN);
  memcpy(api_answer + api_head_len, body, n);
  api_answer_len = api_head_len + n;

  char head[256];
  asset_head_len = (size_t)snprintf(head, sizeof head,
                                    "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n"
                                    "Cache-Control: public, max-age=3600\r\n"
                                    "Content-Length: %d\r\n\r\n",
                                    ASSET_BODY_LEN);
  asset_answer_len = asset_head_len + ASSET_BODY_LEN;
  // Sized exactly, without room for a NUL, and kept for the life of the process.
  asset_answer = malloc(asset_answer_len);
  if (!asset_answer) die("malloc");
  memcpy(asset_answer, head, asset_head_len);
  char *p = asset_answer + asset_head_len;
  size_t left = ASSET_BODY_LEN;
  const char *line = "console.log(\"benchmark backend asset, sixteen KiB of script\");\n";
  while (left > 0) {
    // The last copy is cut to fit: the line has 63 bytes, so 16384 bytes take 260 whole lines and
    // 4 bytes of another.
    size_t k = strlen(line) < left ? strlen(line) : left;
    memcpy(p, line, k);
    p += k;
    left -= k;
  }
}

// Queues bytes behind whatever is still unsent; nothing goes out until flush_out runs. The data
// must not point into c->out, because realloc may move that buffer.
static void out_append(conn_t *c, const char *data, size_t len) {
  if (c->out_len + len > c->out_cap) {
    // Capacity doubles from 4096 until the data fits. The 16501-byte asset answer on a fresh
    // connection goes 4096, 8192, 16384, 32768.
    size_t cap = c->out_cap ? c->out_cap : 4096;
    while (cap < c->out_len + len) cap *= 2;
    char *p = realloc(c->out, cap);
    if (!p) die("realloc");
    c->out = p;
    c->out_cap = cap;
  }
  memcpy(c->out + c->out_len, data, len);
  c->out_len += len;
}

// Case-insensitive header-name match at the start of a line "Name: value".
static const char *header_value(const char *line, size_t len, const char *name, size_t *vlen) {
  size_t nl = strlen(name);
  // The length test comes first so that line[nl] stays inside the line. The colon must directly
  // follow the name.
  if (len <= nl || line[nl] != ':' || strncasecmp(line, name, nl) != 0) return NULL;
  const char *v = line + nl + 1;
  const char *e = line + len;
  while (v < e && (*v == ' ' || *v == '\t')) v++;
  while (e > v && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r')) e--;
  *vlen = (size_t)(e - v);
  // An empty value still returns a non-NULL pointer, with *vlen 0, so callers can tell it from a
  // header that did not match.
  return v;
}

// Keeps a header value for /__stats, made safe inside a JSON string.
static void keep_value(char *dst, size_t cap, const char *v, size_t vlen) {
  // Longer values are cut to leave room for the NUL, so a 128-byte buffer keeps 127 bytes.
  if (vlen >= cap) vlen = cap - 1;
  memcpy(dst, v, vlen);
  dst[vlen] = '\0';
  for (size_t i = 0; i < vlen; i++) {
    // Replacing byte for byte keeps the length unchanged, which escaping would not; answer_stats
    // relies on that bound.
    if (dst[i] == '"' || dst[i] == '\\' || (unsigned char)dst[i] < 0x20) dst[i] = '?';
  }
}

static void answer_stats(conn_t *c, int head_only) {
  // The worst case fits: 110 bytes of fixed text, six counters of up to 20 digits and two values
  // of up to 127 bytes make 484. Recount when adding a field or enlarging the kept values.
  char body[512];
  int n = snprintf(body, sizeof body,
                   "{\"requests\":%llu,\"with_client_addr\":%llu,\"last_client_addr\":\"%s\","
                   "\"with_xff\":%llu,\"last_xff\":\"%s\","
                   "\"asset\":%llu,\"api\":%llu,\"accepted\":%llu}\n",
                   n_requests, n_with_client_addr, last_client_addr, n_with_xff, last_xff, n_asset,
                   n_api, n_accepted);
  char head[256];
  int h = snprintf(head, sizeof head,
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n",
                   n);
  out_append(c, head, (size_t)h);
  if (!head_only) out_append(c, body, (size_t)n);
}

// Handles one request head of len bytes (ending with its blank line).
static void handle_request(conn_t *c, const char *req, size_t len) {
  const char *line_end = memchr(req, '\n', len);
  if (!line_end) {
    c->close_after = 1;
    return;
  }
  // "METHOD SP TARGET SP VERSION"
  const char *sp1 = memchr(req, ' ', (size_t)(line_end - req));
  const char *sp2 = sp1 ? memchr(sp1 + 1, ' ', (size_t)(line_end - sp1 - 1)) : NULL;
  if (!sp1 || !sp2) {
    // This path returns before n_requests is raised, so a malformed request line is answered but
    // not counted.
    c->close_after = 1;
    static const char bad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    out_append(c, bad, sizeof bad - 1);
    return;
  }
  int head_only = (sp1 - req == 4 && memcmp(req, "HEAD", 4) == 0);
  const char *path = sp1 + 1;
  size_t path_len = (size_t)(sp2 - path);
  const char *q = memchr(path, '?', path_len);
  // The query is cut off before routing, so /static/backend-asset.js?v=1 still has the path length
  // 24 compared below.
  if (q) path_len = (size_t)(q - path);
  // The 9 is the space plus the 8 bytes of the version, so memcmp cannot run past the line.
  int http10 = (line_end - sp2 >= 9 && memcmp(sp2 + 1, "HTTP/1.0", 8) == 0);
  int keep_alive_asked = 0, close_asked = 0;

  // Counted before routing, so a /__stats answer includes the request that asked for it.
  n_requests++;
  const char *p = line_end + 1;
  const char *end = req + len;
  while (p < end) {
    const char *e = memchr(p, '\n', (size_t)(end - p));
    if (!e) break;
    size_t l = (size_t)(e - p);
    size_t vlen;
    const char *v;
    if ((v = header_value(p, l, "x-sup3r-re4l-ip", &vlen))) {
      n_with_client_addr++;
      keep_value(last_client_addr, sizeof last_client_addr, v, vlen);
    } else if ((v = header_value(p, l, "x-forwarded-for", &vlen))) {
      n_with_xff++;
      keep_value(last_xff, sizeof last_xff, v, vlen);
    } else if ((v = header_value(p, l, "content-length", &vlen))) {
      c->body_left = strtoull(v, NULL, 10);
    } else if ((v = header_value(p, l, "connection", &vlen))) {
      if (vlen == 5 && strncasecmp(v, "close", 5) == 0) close_asked = 1;
      if (vlen == 10 && strncasecmp(v, "keep-alive", 10) == 0) keep_alive_asked = 1;
    }
    p = e + 1;
  }
  // Close wins when a request carries both options.
  if (close_asked || (http10 && !keep_alive_asked)) c->close_after = 1;

  if (path_len >= 5 && memcmp(path, "/api/", 5) == 0) {
    n_api++;
    out_append(c, api_answer, head_only ? api_head_len : api_answer_len);
  } else if (path_len == 24 && memcmp(path, "/static/backend-asset.js", 24) == 0) {
    n_asset++;
    out_append(c, asset_answer, head_only ? asset_head_len : asset_answer_len);
  } else if (path_len == 8 && memcmp(path, "/__stats", 8) == 0) {
    answer_stats(c, head_only);
  } else {
    out_append(c, not_found, sizeof not_found - 1);
  }
}

// Frees c, so the caller must not touch it afterwards. Each socket is registered once and appears
// at most once in a batch from epoll_wait, so no later event in the batch still points to it.
static void conn_close(int ep, conn_t *c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  free(c->in);
  free(c->out);
  free(c);
}

// Sends what is pending; returns -1 when the connection must go.
static int flush_out(int ep, conn_t *c) {
  // A send may take only part of the data; out_off remembers how far it got, across calls too.
  while (c->out_off < c->out_len) {
    ssize_t n = send(c->fd, c->out + c->out_off, c->out_len - c->out_off, MSG_NOSIGNAL);
    if (n > 0) {
      c->out_off += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket buffer is full. EPOLLOUT is requested so that the main loop calls back here
      // once there is room.
      if (!c->want_out) {
        struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        c->want_out = 1;
      }
      return 0;
    }
    return -1;
  }
  // Everything is sent, so the buffer is reused from its start without being freed.
  c->out_len = c->out_off = 0;
  // Epoll is level-triggered here: leaving EPOLLOUT on would wake the loop constantly for a
  // writable socket with nothing to send.
  if (c->want_out) {
    struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    c->want_out = 0;
  }
  return c->close_after ? -1 : 0;
}

// Parses every complete request in the input buffer.
static void parse_input(conn_t *c) {
  size_t off = 0;
  while (off < c->in_len && !c->close_after) {
    if (c->body_left > 0) {
      // With body_left 1000 and 300 bytes buffered, 300 are dropped and 700 remain for later
      // reads.
      size_t k = c->in_len - off < c->body_left ? c->in_len - off : c->body_left;
      off += k;
      c->body_left -= k;
      continue;
    }
    // Skip blank lines between requests.
    while (off < c->in_len && (c->in[off] == '\r' || c->in[off] == '\n')) off++;
    const char *start = c->in + off;
    size_t avail = c->in_len - off;
    size_t head_len = 0;
    // A head ends at a newline followed by LF or CRLF. If the input stops after "\n\r", neither
    // test matches and the search starts again when more bytes arrive.
    for (size_t i = 0; i + 1 < avail; i++) {
      if (start[i] != '\n') continue;
      if (start[i + 1] == '\n') {
        head_len = i + 2;
        break;
      }
      if (start[i + 1] == '\r' && i + 2 < avail && start[i + 2] == '\n') {
        head_len = i + 3;
        break;
      }
    }
    if (head_len == 0) {
      if (avail > MAX_HEAD) c->close_after = 1;
      break;
    }
    handle_request(c, start, head_len);
    off += head_len;
  }
  // An unfinished head moves to the front, where the next recv appends to it. The regions may
  // overlap, hence memmove.
  memmove(c->in, c->in + off, c->in_len - off);
  c->in_len -= off;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  build_answers();

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (lfd < 0) die("socket");
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1])),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(lfd, (struct sockaddr *)&addr, sizeof addr) < 0) die("bind");
  if (listen(lfd, 4096) < 0) die("listen");

  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) die("epoll_create1");
  // The NULL pointer marks the listening socket; connections carry their conn_t.
  struct epoll_event lev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);

  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; i++) {
      conn_t *c = events[i].data.ptr;
      if (c == NULL) {
        for (;;) {
          int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          // Normally EAGAIN, meaning the queue is empty, which is why the listening socket must be
          // non-blocking.
          if (fd < 0) break;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conn_t *nc = calloc(1, sizeof *nc);
          if (!nc) die("calloc");
          nc->fd = fd;
          struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = nc};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
          n_accepted++;
        }
        continue;
      }
      if (events[i].events & EPOLLOUT) {
        if (flush_out(ep, c) < 0) {
          conn_close(ep, c);
          // The same event may also report input, and c is already freed.
          continue;
        }
      }
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        int gone = 0;
        for (;;) {
          // Keeps at least 4096 bytes free for each recv, which the short-read test below depends
          // on.
          if (c->in_cap - c->in_len < 4096) {
            size_t cap = c->in_cap ? c->in_cap * 2 : 8192;
            char *p = realloc(c->in, cap);
            if (!p) die("realloc");
            c->in = p;
            c->in_cap = cap;
          }
          ssize_t r = recv(c->fd, c->in + c->in_len, c->in_cap - c->in_len, 0);
          if (r > 0) {
            c->in_len += (size_t)r;
            // Stopping early saves a recv that would probably return EAGAIN. If bytes do remain,
            // level-triggered epoll reports the socket again.
            if ((size_t)r < 4096) break;  // drained, most likely
            continue;
          }
          if (r < 0 && errno == EINTR) continue;
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          gone = 1;  // EOF or error
          break;
        }
        // Runs even after EOF, so complete requests that arrived before it are still parsed and
        // their answers get one flush attempt.
        parse_input(c);
        if (c->out_len > c->out_off && flush_out(ep, c) < 0) gone = 1;
        // Covers a close with nothing to send, such as an oversized head, where flush_out is not
        // called.
        if (c->close_after && c->out_len == c->out_off) gone = 1;
        if (gone) conn_close(ep, c);
      }
    }
  }
}
