/* The system-call floor of the comparison: one connected UDP socket,
 * queries prebuilt before the clock starts, sendmmsg and recvmmsg of 64,
 * an answer matched by its identifier only (no parsing) and no
 * retransmission: a query unanswered after --drop-ms counts as dropped and
 * frees its place in the window.
 *
 *   compare_floor --names N --window W [--port P] [--drop-ms MS] ... */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "compare_common.h"

#define BATCH 64
#define QUERY_MAX 300

static struct bench_run run;
static unsigned char *queries; /* QUERY_MAX bytes per name */
static uint16_t *query_len;
static int by_id[65536];       /* name index + 1 of the query holding the identifier, or 0 */
static long drops;

static int build_query(unsigned char *out, int id, const char *name) {
  unsigned char *p = out;
  const unsigned char header[12] = {(unsigned char)(id >> 8), (unsigned char)id, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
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

/* Oldest first: names are sent in index order with one drop time, so the
 * ones due are always at the front. */
static void expire(double now) {
  double limit = run.args.drop_ms / 1e3;
  for (int guard = 0; run.oldest < run.started && guard < 1000000; guard++) {
    int i = run.oldest;
    if (run.state[i] == NAME_SENT) {
      if (now - run.sent_at[i] < limit) return;
      by_id[i & 0xffff] = 0;
      drops++;
      bench_done(&run, i, 0, 0);
    }
    run.oldest++;
  }
}

static int send_some(int fd) {
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH];
  for (int guard = 0; guard < 100000; guard++) {
    int n = 0;
    while (n < BATCH && run.in_flight + n < run.args.window && run.started + n < run.args.names) {
      int i = run.started + n;
      iov[n].iov_base = queries + (size_t)i * QUERY_MAX;
      iov[n].iov_len = query_len[i];
      memset(&msgs[n], 0, sizeof msgs[n]);
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      n++;
    }
    if (n == 0) return 0;
    int sent = sendmmsg(fd, msgs, (unsigned)n, 0);
    if (sent < 0) return errno == EAGAIN || errno == ENOBUFS || errno == EINTR ? 0 : -1;
    for (int k = 0; k < sent; k++) {
      int i = run.started;
      int holder = by_id[i & 0xffff];
      if (holder) { /* an old query still holds the identifier: it is dropped */
        by_id[i & 0xffff] = 0;
        drops++;
        bench_done(&run, holder - 1, 0, 0);
      }
      by_id[i & 0xffff] = i + 1;
      bench_sent(&run, i);
    }
    if (sent < n) return 0;
  }
  return 0;
}

static void receive_some(int fd) {
  static unsigned char buffers[BATCH][512];
  struct mmsghdr msgs[BATCH];
  struct iovec iov[BATCH];
  for (int k = 0; k < BATCH; k++) {
    iov[k].iov_base = buffers[k];
    iov[k].iov_len = sizeof buffers[k];
    memset(&msgs[k], 0, sizeof msgs[k]);
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  for (int round = 0; round < 64; round++) { /* bounded: up to 4096 answers per wake-up */
    int got = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, NULL);
    if (got <= 0) return;
    for (int k = 0; k < got; k++) {
      if (msgs[k].msg_len < 12) continue;
      int id = buffers[k][0] << 8 | buffers[k][1];
      int holder = by_id[id];
      if (!holder) continue; /* late, after it was counted as dropped */
      by_id[id] = 0;
      /* No parsing: the expected address stands in for the answer's. */
      bench_done(&run, holder - 1, 1, run.expected[holder - 1]);
    }
    if (got < BATCH) return;
  }
}

int main(int argc, char **argv) {
  struct bench_args args;
  bench_parse(&args, argc, argv, "compare_floor", "[--drop-ms MS]");
  bench_prepare(&run, &args);
  queries = malloc((size_t)args.names * QUERY_MAX);
  query_len = malloc(sizeof(uint16_t) * (size_t)args.names);
  if (!queries || !query_len) return 1;
  for (int i = 0; i < args.names; i++) {
    int len = build_query(queries + (size_t)i * QUERY_MAX, i & 0xffff, run.names[i]);
    if (len < 0) return 1;
    query_len[i] = (uint16_t)len;
  }

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_in server;
  memset(&server, 0, sizeof server);
  server.sin_family = AF_INET;
  server.sin_port = htons(args.port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr *)&server, sizeof server) != 0) {
    perror("compare_floor: socket");
    return 1;
  }

  bench_begin(&run);
  long round;
  for (round = 0; round < 200000000L; round++) {
    if (send_some(fd) < 0) {
      perror("compare_floor: sendmmsg");
      break;
    }
    double now = bench_now();
    expire(now);
    if (bench_should_stop(&run, now)) break;
    int wait_ms = 100;
    if (run.oldest < run.started) {
      double due = run.sent_at[run.oldest] + args.drop_ms / 1e3 - now;
      wait_ms = due <= 0 ? 0 : due < 0.1 ? (int)(due * 1e3) + 1 : 100;
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) > 0) receive_some(fd);
  }
  if (round == 200000000L) run.stopped_by = 3;
  char extra[64];
  snprintf(extra, sizeof extra, "drops=%ld", drops);
  int exit_status = bench_report(&run, "floor", extra);
  close(fd);
  return exit_status;
}
