/* The answer cache under a crawler's load: L lookups of names drawn with
 * Zipf-like repeats (rank r with weight 1/r) from D distinct names of the
 * bench zone, W in flight, one channel on 127.0.0.1, with the cache and
 * shared queries on or off. Prints one line:
 *
 *   result mode=.. lookups=.. distinct=.. answered=.. wrong=.. packets=.. names_per_s=..
 *          cpu_us_per_name=.. peak_rss_mib=.. cache_bytes=.. cache_entries=.. hits=.. joined=..
 *
 *   cache_bench --port P [--lookups L] [--distinct D] [--window W] [--cache BYTES] [--coalesce]
 *               [--each-once]   (lookup i asks name i mod D: every name, no repeats first)
 *
 * Name i is n<i>.bench.test with the one address 10.(i>>16).(i>>8).(i&255),
 * as scripts/bench-compare's zone has it. Bounded: at most 60 s of wall time. */
#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <time.h>

#include "varo.h"

static int lookups = 100000, distinct = 10000, window = 100, coalesce = 0, each_once = 0;
static size_t cache_bytes = 0;
static int port = 53;
static int *draw;  /* the name of each lookup */
static int started, finished, answered, wrong, in_flight;
static varo_channel *channel;

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double cpu_s(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
         (double)u.ru_stime.tv_usec / 1e6;
}

/* A fixed-seed generator, so each mode asks the same sequence. */
static uint64_t seed = 0x9E3779B97F4A7C15ull;
static double uniform(void) {
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  return (double)(seed >> 11) / 9007199254740992.0;
}

/* Draws by the inverse of the cumulative weights, by binary search. */
static void make_draws(void) {
  double *cumulative = malloc(sizeof(double) * (size_t)distinct);
  draw = malloc(sizeof(int) * (size_t)lookups);
  if (!cumulative || !draw) exit(1);
  double total = 0;
  for (int r = 0; r < distinct; r++) cumulative[r] = total += 1.0 / (r + 1);
  for (int i = 0; i < lookups; i++) {
    double u = uniform() * total;
    int lo = 0, hi = distinct - 1;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (cumulative[mid] < u) lo = mid + 1; else hi = mid;
    }
    draw[i] = each_once ? i % distinct : lo;
  }
  free(cumulative);
}

static void on_answer(void *arg, int status, const unsigned char *answer, int length) {
  int name = draw[(intptr_t)arg];
  uint32_t expected = htonl(0x0a000000u | ((uint32_t)name & 0xffffffu)), got = 0;
  finished++;
  in_flight--;
  if (status != VARO_OK || !answer || length < 16) {
    wrong++;
    return;
  }
  memcpy(&got, answer + length - 4, 4);  /* the one A record's data ends the answer */
  if (got == expected) answered++; else wrong++;
}

static void top_up(void) {
  char name[64];
  while (in_flight < window && started < lookups) {
    intptr_t i = started++;
    in_flight++;
    snprintf(name, sizeof name, "n%d.bench.test", draw[i]);
    varo_lookup_record(channel, name, 1, 1, on_answer, (void *)i);
  }
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i], *v = i + 1 < argc ? argv[i + 1] : "0";
    if (!strcmp(a, "--lookups")) lookups = atoi(v), i++;
    else if (!strcmp(a, "--distinct")) distinct = atoi(v), i++;
    else if (!strcmp(a, "--window")) window = atoi(v), i++;
    else if (!strcmp(a, "--cache")) cache_bytes = (size_t)strtoull(v, NULL, 10), i++;
    else if (!strcmp(a, "--port")) port = atoi(v), i++;
    else if (!strcmp(a, "--coalesce")) coalesce = 1;
    else if (!strcmp(a, "--each-once")) each_once = 1;
    else {
      fprintf(stderr, "cache_bench: unknown argument %s\n", a);
      return 2;
    }
  }
  if (lookups <= 0 || distinct <= 0 || window <= 0) return 2;
  make_draws();
  uint32_t server = htonl(INADDR_LOOPBACK);
  varo_options options;
  memset(&options, 0, sizeof options);
  options.servers = &server;
  options.server_count = 1;
  options.udp_port = htons((uint16_t)port);
  options.tcp_port = htons((uint16_t)port);
  options.flags = VARO_FLAG_KEEP_SOCKETS | (coalesce ? VARO_FLAG_COALESCE : 0);
  if (varo_init_ex(&channel, &options, VARO_SET_SERVERS | VARO_SET_UDP_PORT | VARO_SET_TCP_PORT | VARO_SET_FLAGS) !=
      VARO_OK)
    return 1;
  if (cache_bytes && varo_set_cache(channel, cache_bytes, 0, 86400) != VARO_OK) return 1;

  double start = now_s(), cpu_start = cpu_s();
  for (long round = 0; finished < lookups && round < 100000000L && now_s() - start < 60; round++) {
    top_up();
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    int nfds = varo_select_sets(channel, &r, &w);
    struct timeval max_wait = {0, 100000}, buffer;
    struct timeval *wait = varo_wait_time(channel, &max_wait, &buffer);
    if (select(nfds, &r, &w, NULL, wait) < 0) {
      FD_ZERO(&r);
      FD_ZERO(&w);
    }
    varo_process(channel, &r, &w);
  }
  double elapsed = now_s() - start, cpu = cpu_s() - cpu_start;
  varo_stats s;
  memset(&s, 0, sizeof s);
  varo_get_stats(channel, &s, sizeof s);
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  const char *mode = !cache_bytes ? (coalesce ? "coalesce" : "off") : (coalesce ? "cache+coalesce" : "cache");
  printf("result mode=%s lookups=%d distinct=%d window=%d answered=%d wrong=%d packets=%llu names_per_s=%.0f "
         "cpu_us_per_name=%.2f peak_rss_mib=%.1f cache_bytes=%llu cache_entries=%llu hits=%llu joined=%llu\n",
         mode, lookups, distinct, window, answered, wrong, (unsigned long long)(s.udp_queries + s.tcp_queries),
         finished / elapsed, cpu * 1e6 / finished, u.ru_maxrss / 1024.0, (unsigned long long)s.cache_bytes,
         (unsigned long long)s.cache_entries, (unsigned long long)s.cache_hits, (unsigned long long)s.joined_lookups);
  varo_shutdown(channel);
  free(draw);
  return answered == lookups ? 0 : 3;
}
