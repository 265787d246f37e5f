/* trace_metrics: what a daemon logs and exports about its lookups, with
 * varo's trace callback and counters.
 *
 *   trace_metrics SERVER PORT NAME...
 *
 * Resolves the names from a poll loop and logs one line per try as it ends,
 * then the channel's counters, for example:
 *
 *   try server 0 udp id 48213 rtt 1 ms VARO_OK
 *   try server 0 udp id 5120 rtt 1 ms VARO_ERR_BAD_RESPONSE
 *   try server 0 tcp id 5120 rtt 2 ms VARO_OK
 *   stats udp_queries 2 tcp_queries 1 answers 2 timeouts 0 retries 1 tcp_fallbacks 1 truncations 1 dropped 0
 *   stats server 0 tries 3 answers 3 failures 0 rtt 1 ms
 *
 * (a truncated answer ends its UDP try, and the query goes on over TCP: a
 * retry, and an answer from the server the channel does not take). A
 * failed lookup is reported on standard error. Exits 0 when every name
 * resolved, 1 otherwise. */
#define _XOPEN_SOURCE 700
#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <varo.h>

#define MAX_SOCKETS 64 /* a channel holds a few per server */

static int outstanding; /* lookups whose callback has not run yet */
static int failures;

static struct pollfd watched[MAX_SOCKETS];
static int watched_count;

/* Keeps the poll set as the channel's sockets open, change and close. */
static void on_socket(void *arg, int fd, int want_read, int want_write) {
  (void)arg;
  int i = 0;
  while (i < watched_count && watched[i].fd != fd) i++;
  if (!want_read && !want_write) {
    if (i < watched_count) watched[i] = watched[--watched_count];
    return;
  }
  if (i == watched_count) {
    if (watched_count == MAX_SOCKETS) abort();
    watched_count++;
  }
  watched[i].fd = fd;
  watched[i].events = (short)((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
  watched[i].revents = 0;
}

/* Runs inside the varo call that ended the try. The record is lent for the
 * call only; like the socket callback this must not call into the channel
 * (those calls get VARO_ERR_BUSY), so it only logs. */
static void on_trace(void *arg, const varo_trace *trace) {
  FILE *log = arg;
  fprintf(log, "try server %d %s id %u rtt %d ms %s\n", trace->server, trace->via_tcp ? "tcp" : "udp",
          (unsigned)trace->id, trace->rtt_ms, varo_status_name(trace->outcome));
}

static void on_host(void *arg, int status, struct hostent *host) {
  const char *name = arg;
  (void)host;
  outstanding--;
  if (status != VARO_OK) {
    fprintf(stderr, "%s: %s\n", name, varo_strerror(status));
    failures++;
  }
}

/* The counters are a copy, taken at the moment of the call: a daemon would
 * call this from its metrics timer as well as on the way out. */
static void report_stats(varo_channel *channel, FILE *out) {
  varo_stats stats;
  int status = varo_get_stats(channel, &stats, sizeof stats);
  if (status != VARO_OK) {
    fprintf(stderr, "varo_get_stats: %s\n", varo_strerror(status));
    return;
  }
  fprintf(out,
          "stats udp_queries %" PRIu64 " tcp_queries %" PRIu64 " answers %" PRIu64 " timeouts %" PRIu64
          " retries %" PRIu64 " tcp_fallbacks %" PRIu64 " truncations %" PRIu64 " dropped %" PRIu64 "\n",
          stats.udp_queries, stats.tcp_queries, stats.answers, stats.timeouts, stats.retries, stats.tcp_fallbacks,
          stats.truncations, stats.dropped);
  for (int i = 0; i < stats.server_count; i++)
    fprintf(out, "stats server %d tries %" PRIu64 " answers %" PRIu64 " failures %" PRIu64 " rtt %" PRIu32 " ms\n", i,
            stats.servers[i].tries, stats.servers[i].answers, stats.servers[i].failures, stats.servers[i].rtt_ms);
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s SERVER PORT NAME...\n", argv[0]);
    return 2;
  }
  uint32_t server;
  int port = atoi(argv[2]);
  if (inet_pton(AF_INET, argv[1], &server) != 1 || port < 1 || port > 65535) {
    fprintf(stderr, "%s: need an IPv4 address and a port\n", argv[0]);
    return 2;
  }
  varo_options options;
  memset(&options, 0, sizeof options);
  options.servers = &server;
  options.server_count = 1;
  options.udp_port = htons((uint16_t)port);
  options.tcp_port = htons((uint16_t)port);
  options.timeout = 2;
  options.tries = 3;
  options.domain_count = 0;   /* ask exactly the names given */
  options.lookup_order = "b"; /* DNS only: every lookup makes a try */
  int mask = VARO_SET_SERVERS | VARO_SET_UDP_PORT | VARO_SET_TCP_PORT | VARO_SET_TIMEOUT | VARO_SET_TRIES |
             VARO_SET_DOMAINS | VARO_SET_LOOKUPS;
  varo_channel *channel;
  int status = varo_init_ex(&channel, &options, mask);
  if (status != VARO_OK) {
    fprintf(stderr, "varo_init_ex: %s\n", varo_strerror(status));
    return 1;
  }
  varo_set_socket_callback(channel, on_socket, NULL);
  varo_set_trace_callback(channel, on_trace, stdout);

  for (int i = 3; i < argc; i++) {
    outstanding++; /* before: the callback may run inside the call */
    varo_host_by_name(channel, argv[i], AF_INET, on_host, argv[i]);
  }

  while (outstanding > 0) {
    int ready = poll(watched, (nfds_t)watched_count, varo_wait_ms(channel, -1));
    if (ready < 0 && errno != EINTR) {
      perror("poll");
      break;
    }
    /* A snapshot: handling one socket may open or close others. */
    struct pollfd now[MAX_SOCKETS];
    int now_count = ready > 0 ? watched_count : 0;
    memcpy(now, watched, sizeof now[0] * (size_t)now_count);
    for (int i = 0; i < now_count; i++) {
      short r = now[i].revents;
      if (r)
        varo_process_socket(channel, now[i].fd, (r & (POLLIN | POLLERR | POLLHUP)) != 0,
                            (r & (POLLOUT | POLLERR | POLLHUP)) != 0);
    }
    varo_process_timeouts(channel);
  }

  /* Before shutdown, which ends the channel and its counters. */
  report_stats(channel, stdout);
  varo_shutdown(channel);
  return failures || outstanding ? 1 : 0;
}
