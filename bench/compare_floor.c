/* The floor of the comparison: only what a stub resolver must do, with the
 * sockets varo opens. Connected UDP sockets, as many as varo's transport
 * opens for W in flight (a new one once every open one carries 64, at most
 * 16), each with its own identifiers and its receive buffer grown as varo
 * grows it; queries prebuilt before the clock starts; sendmmsg and recvmmsg
 * of 64; epoll; an answer matched by socket and identifier only (no
 * parsing); a try unanswered after --retry-ms is sent again with a new
 * identifier, so nothing is lost while the server answers at all.
 *
 *   compare_floor --names N --window W [--sockets S] [--socket-max M] [--retry-ms MS] ... */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "compare_common.h"

#define BATCH 64
#define QUERY_MAX 300
#define SOCKETS_MAX 16
#define SPREAD_AT 64          /* varo's transport: a new socket once all carry this many */
#define RECEIVE_BATCHES 8     /* per ready socket and wake-up, as varo reads */

struct floor_socket {
  int fd;
  int in_flight;
  uint32_t id_state;          /* xorshift: identifiers a stranger cannot guess in order */
  int32_t holder[65536];      /* name index + 1 of the try holding each identifier, or 0 */
};

/* Each try in the order sent; one timeout for all, so the due ones are at
 * the front. An entry whose name was answered or sent again is stale. */
struct try_entry {
  int32_t name;
  uint32_t serial;
};

struct floor_thread {
  struct bench_run run;
  int socket_count, socket_max;
  struct floor_socket *sockets;
  int epoll_fd;
  uint32_t *serial;           /* per name: its current try's serial */
  uint16_t *id_of;            /* per name: its current try's identifier */
  uint8_t *socket_of;         /* per name: its current try's socket */
  double *try_at;             /* per name: when its current try left */
  struct try_entry *log;
  size_t log_head, log_tail, log_size;
  int32_t *resend;            /* names whose try timed out, waiting to go again */
  int resend_count;
  long retries, unmatched;
};

static unsigned char *queries; /* all queries, back to back, identifier 0 */
static uint32_t *query_at;     /* offset of query i; it ends where i+1 starts */
static double retry_s = 1.0;

static int build_query(unsigned char *out, const char *name) {
  unsigned char *p = out;
  const unsigned char header[12] = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  memcpy(p, header, sizeof header);
  p += sizeof header;
  const char *label = name;
  while (*label) {
    const char *dot = strchr(label, '.');
    size_t len = dot ? (size_t)(dot - label) : strlen(label);
    if (len == 0 || len > 63 || (p - out) + len + 6 > QUERY_MAX) return -1;
    *p++ = (unsigned char)len;
    memcpy(p, label, len);
    p += len;
    label += len + (dot ? 1 : 0);
  }
  *p++ = 0;
  *p++ = 0, *p++ = 1; /* A */
  *p++ = 0, *p++ = 1; /* IN */
  return (int)(p - out);
}

static int next_id(struct floor_socket *s) {
  for (int guard = 0; guard < 65536; guard++) {
    uint32_t x = s->id_state;
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s->id_state = x;
    int id = (int)(x & 0xffff);
    if (!s->holder[id]) return id;
  }
  return -1;
}

static void log_push(struct floor_thread *t, int name) {
  if (t->log_tail - t->log_head == t->log_size) { /* full: double, keeping the order */
    size_t n = t->log_size;
    struct try_entry *bigger = malloc(sizeof *bigger * n * 2);
    if (!bigger) {
      fprintf(stderr, "compare_floor: out of memory\n");
      exit(1);
    }
    for (size_t i = 0; i < n; i++) bigger[i] = t->log[(t->log_head + i) % n];
    free(t->log);
    t->log = bigger;
    t->log_head = 0;
    t->log_tail = n;
    t->log_size = n * 2;
  }
  struct try_entry *e = &t->log[t->log_tail++ % t->log_size];
  e->name = name;
  e->serial = t->serial[name];
}

/* Tries due for another go leave their identifier and wait in resend. */
static void expire(struct floor_thread *t, double now) {
  struct bench_run *run = &t->run;
  while (t->log_head < t->log_tail) {
    struct try_entry e = t->log[t->log_head % t->log_size];
    int i = e.name;
    if (run->state[i] == NAME_SENT && t->serial[i] == e.serial) {
      if (now - t->try_at[i] < retry_s) return;
      struct floor_socket *s = &t->sockets[t->socket_of[i]];
      s->holder[t->id_of[i]] = 0;
      s->in_flight--;
      t->serial[i]++;
      t->resend[t->resend_count++] = i;
      t->retries++;
    }
    t->log_head++;
  }
}

static int least_loaded(const struct floor_thread *t) {
  int best = 0;
  for (int k = 1; k < t->socket_count; k++)
    if (t->sockets[k].in_flight < t->sockets[best].in_flight) best = k;
  return best;
}

/* Sends resends first, then new names until W are in flight; each batch on
 * the socket with the fewest in flight, none past --socket-max. */
static int send_some(struct floor_thread *t, double now) {
  struct bench_run *run = &t->run;
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH];
  int32_t batch[BATCH];
  static __thread unsigned char out[BATCH][QUERY_MAX];
  for (int guard = 0; guard < 100000; guard++) {
    int k = least_loaded(t);
    struct floor_socket *s = &t->sockets[k];
    int limit = t->socket_max - s->in_flight;
    if (s->in_flight < SPREAD_AT && t->socket_count > 1 && limit > SPREAD_AT - s->in_flight)
      limit = SPREAD_AT - s->in_flight;
    if (limit > BATCH) limit = BATCH;
    int n = 0, resends = 0;
    while (n < limit) {
      int i;
      if (resends < t->resend_count) {
        i = t->resend[t->resend_count - 1 - resends];
        resends++;
      } else if (run->in_flight + (n - resends) < run->args.window && run->started + (n - resends) < run->args.names) {
        i = run->started + (n - resends);
      } else {
        break;
      }
      int id = next_id(s);
      if (id < 0) break;
      s->holder[id] = i + 1; /* held now, so the next pick in this batch differs */
      t->id_of[i] = (uint16_t)id;
      batch[n] = i;
      n++;
    }
    if (n == 0) return 0;
    for (int m = 0; m < n; m++) {
      int q = run->args.first + batch[m]; /* queries are numbered by name, a run's names from its first */
      size_t len = query_at[q + 1] - query_at[q];
      memcpy(out[m], queries + query_at[q], len);
      int id = t->id_of[batch[m]];
      out[m][0] = (unsigned char)(id >> 8);
      out[m][1] = (unsigned char)id;
      iov[m].iov_base = out[m];
      iov[m].iov_len = len;
      memset(&msgs[m], 0, sizeof msgs[m]);
      msgs[m].msg_hdr.msg_iov = &iov[m];
      msgs[m].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(s->fd, msgs, (unsigned)n, 0);
    if (sent < 0) sent = 0;
    for (int m = sent; m < n; m++) s->holder[t->id_of[batch[m]]] = 0; /* not sent: identifier back */
    int resent = sent < resends ? sent : resends;
    for (int m = 0; m < sent; m++) {
      int i = batch[m];
      t->socket_of[i] = (uint8_t)k;
      t->try_at[i] = now;
      s->in_flight++;
      if (m >= resends) bench_sent(run, i);
      log_push(t, i);
    }
    /* resends were taken from the top of the stack, the sent ones first */
    t->resend_count -= resent;
    if (sent < n) return 0; /* send queue full: the rest goes on the next round */
  }
  return 0;
}

static void receive_socket(struct floor_thread *t, int k) {
  static __thread unsigned char buffers[BATCH][512];
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH];
  struct floor_socket *s = &t->sockets[k];
  for (int m = 0; m < BATCH; m++) {
    iov[m].iov_base = buffers[m];
    iov[m].iov_len = sizeof buffers[m];
    memset(&msgs[m], 0, sizeof msgs[m]);
    msgs[m].msg_hdr.msg_iov = &iov[m];
    msgs[m].msg_hdr.msg_iovlen = 1;
  }
  for (int round = 0; round < RECEIVE_BATCHES; round++) {
    int got = recvmmsg(s->fd, msgs, BATCH, MSG_DONTWAIT, NULL);
    if (got <= 0) return;
    for (int m = 0; m < got; m++) {
      if (msgs[m].msg_len < 12) continue;
      int id = buffers[m][0] << 8 | buffers[m][1];
      int holder = s->holder[id];
      if (!holder) {
        t->unmatched++; /* an answer to a try already sent again */
        continue;
      }
      s->holder[id] = 0;
      s->in_flight--;
      t->serial[holder - 1]++;
      /* No parsing: the expected address stands in for the answer's. */
      bench_done(&t->run, holder - 1, 1, t->run.expected[holder - 1]);
    }
    if (got < BATCH) return; /* a short count: the socket is empty */
  }
}

static int open_sockets(struct floor_thread *t) {
  struct sockaddr_in server;
  memset(&server, 0, sizeof server);
  server.sin_family = AF_INET;
  server.sin_port = htons(t->run.args.port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  t->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (t->epoll_fd < 0) return -1;
  for (int k = 0; k < t->socket_count; k++) {
    struct floor_socket *s = &t->sockets[k];
    s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->fd < 0 || connect(s->fd, (struct sockaddr *)&server, sizeof server) != 0) return -1;
    /* varo asks for this once a socket carries more than a default buffer holds */
    if (t->socket_max > SPREAD_AT) {
      int room = 8 << 20;
      if (setsockopt(s->fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    s->id_state = 0x9E3779B9u ^ (uint32_t)(k * 2654435761u) ^ (uint32_t)getpid();
    if (!s->id_state) s->id_state = 1;
    struct epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.u32 = (uint32_t)k;
    if (epoll_ctl(t->epoll_fd, EPOLL_CTL_ADD, s->fd, &event) != 0) return -1;
  }
  return 0;
}

static void *calloc_or_die(size_t n, size_t size) {
  void *p = calloc(n ? n : 1, size);
  if (!p) {
    fprintf(stderr, "compare_floor: out of memory\n");
    exit(1);
  }
  return p;
}

static void thread_prepare(struct floor_thread *t, const struct bench_args *args, int sockets, int socket_max) {
  memset(t, 0, sizeof *t);
  bench_prepare(&t->run, args);
  int n = args->names;
  t->socket_count = sockets;
  t->socket_max = socket_max;
  t->sockets = calloc_or_die((size_t)sockets, sizeof *t->sockets);
  t->serial = calloc_or_die((size_t)n, sizeof *t->serial);
  t->id_of = calloc_or_die((size_t)n, sizeof *t->id_of);
  t->socket_of = calloc_or_die((size_t)n, sizeof *t->socket_of);
  t->try_at = calloc_or_die((size_t)n, sizeof *t->try_at);
  t->resend = calloc_or_die((size_t)n, sizeof *t->resend);
  t->log_size = (size_t)n + 1024;
  t->log = calloc_or_die(t->log_size, sizeof *t->log);
}

static int thread_loop(struct floor_thread *t) {
  struct bench_run *run = &t->run;
  long round;
  for (round = 0; round < 200000000L; round++) {
    double now = bench_now();
    expire(t, now);
    send_some(t, now);
    bench_sample(run);
    if (bench_should_stop(run, now)) break;
    int wait_ms = 100;
    if (t->resend_count) {
      wait_ms = 1; /* a full send queue or a resend waiting: come back soon */
    } else if (t->log_head < t->log_tail) {
      int i = t->log[t->log_head % t->log_size].name;
      double due = t->try_at[i] + retry_s - now;
      wait_ms = due <= 0 ? 0 : due < 0.1 ? (int)(due * 1e3) + 1 : 100;
    }
    struct epoll_event events[SOCKETS_MAX];
    int ready = epoll_wait(t->epoll_fd, events, SOCKETS_MAX, wait_ms);
    for (int r = 0; r < ready; r++) receive_socket(t, (int)events[r].data.u32);
  }
  if (round == 200000000L) run->stopped_by = 3;
  return 0;
}

static int thread_body(void *arg) { return thread_loop(arg); }

int main(int argc, char **argv) {
  struct bench_args args;
  bench_parse(&args, argc, argv, "compare_floor", "[--sockets S] [--socket-max M] [--retry-ms MS]");
  if (args.retry_ms > 0) retry_s = args.retry_ms / 1e3;
  /* varo's rule: a new socket once every open one carries 64, at most 16. */
  int sockets = args.sockets > 0 ? args.sockets : (args.window + SPREAD_AT - 1) / SPREAD_AT;
  if (sockets > SOCKETS_MAX) sockets = SOCKETS_MAX;
  if (sockets < 1) sockets = 1;
  int socket_max = args.socket_max > 0 ? args.socket_max : 2048;

  int total = args.first + args.names * args.threads; /* queries for n0 .. n(total-1) */
  size_t room = 0;
  char name[300];
  for (int i = 0; i < total; i++) room += (size_t)snprintf(name, sizeof name, "n%d.%s", i, args.zone) + 18;
  queries = malloc(room);
  query_at = malloc(sizeof(uint32_t) * ((size_t)total + 1));
  if (!queries || !query_at || room > UINT32_MAX) return 1;
  uint32_t at = 0;
  for (int i = 0; i < total; i++) {
    query_at[i] = at;
    snprintf(name, sizeof name, "n%d.%s", i, args.zone);
    int len = build_query(queries + at, name);
    if (len < 0) return 1;
    at += (uint32_t)len;
  }
  query_at[total] = at;

  struct floor_thread *threads = calloc_or_die((size_t)args.threads, sizeof *threads);
  for (int k = 0; k < args.threads; k++) {
    struct bench_args mine = args;
    mine.first = args.first + k * args.names;
    thread_prepare(&threads[k], &mine, sockets, socket_max);
    if (open_sockets(&threads[k]) != 0) {
      perror("compare_floor: socket");
      return 1;
    }
  }
  struct bench_run **runs = calloc_or_die((size_t)args.threads, sizeof *runs);
  void **bodies = calloc_or_die((size_t)args.threads, sizeof *bodies);
  for (int k = 0; k < args.threads; k++) runs[k] = &threads[k].run, bodies[k] = &threads[k];
  bench_run_threads(runs, args.threads, thread_body, bodies);
  long retries = 0, unmatched = 0;
  for (int k = 0; k < args.threads; k++) retries += threads[k].retries, unmatched += threads[k].unmatched;
  char extra[96];
  snprintf(extra, sizeof extra, "retries=%ld unmatched=%ld sockets_per_thread=%d", retries, unmatched, sockets);
  return bench_report_threads(runs, args.threads, "floor", extra);
}
