#define _GNU_SOURCE
#include "compare_common.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* ---- socket census ----
 * socket() and close() are interposed for the whole process (the static
 * library binds to these definitions, shared ones through the executable's
 * exported symbols), so sockets a library opens internally are counted too. */

#define CENSUS_FDS 65536
static unsigned char census_open[CENSUS_FDS];
static long census_opened, census_now, census_peak;

static int (*real_socket)(int, int, int);
static int (*real_close)(int);

int socket(int domain, int type, int protocol) {
  if (!real_socket) real_socket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  if (!real_socket) {
    errno = ENOSYS;
    return -1;
  }
  int fd = real_socket(domain, type, protocol);
  if (fd >= 0 && (domain == AF_INET || domain == AF_INET6)) {
    census_opened++;
    if (fd < CENSUS_FDS) {
      census_open[fd] = 1;
      if (++census_now > census_peak) census_peak = census_now;
    }
  }
  return fd;
}

int close(int fd) {
  if (!real_close) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  if (!real_close) {
    errno = ENOSYS;
    return -1;
  }
  if (fd >= 0 && fd < CENSUS_FDS && census_open[fd]) {
    census_open[fd] = 0;
    census_now--;
  }
  return real_close(fd);
}

long bench_sockets_opened(void) { return census_opened; }
long bench_sockets_peak(void) { return census_peak; }

/* ---- arguments ---- */

static void usage(const char *client, const char *client_options) {
  fprintf(stderr,
          "usage: %s --names N --window W [--port P] [--zone ORIGIN] [--bound S] [--time-bound S]\n"
          "       [--require-all]%s%s\n"
          "Resolves n0.ORIGIN .. n(N-1).ORIGIN on 127.0.0.1 with W in flight; prints one result line.\n",
          client, client_options && *client_options ? " " : "", client_options ? client_options : "");
  exit(2);
}

static double number(const char *text, double low, double high, const char *client, const char *options) {
  char *end = NULL;
  double v = text ? strtod(text, &end) : 0;
  if (!text || end == text || *end || v < low || v > high) usage(client, options);
  return v;
}

void bench_parse(struct bench_args *a, int argc, char **argv, const char *client, const char *client_options) {
  memset(a, 0, sizeof *a);
  a->zone = "bench.test";
  a->port = 53;
  a->names = 1000;
  a->window = 1;
  a->bound = 20;
  a->time_bound = 120;
  a->drop_ms = 1000;
  a->variant = "";
  for (int i = 1; i < argc; i++) {
    const char *o = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
    if (!strcmp(o, "--names")) a->names = (int)number(v, 1, 1000000, client, client_options), i++;
    else if (!strcmp(o, "--window")) a->window = (int)number(v, 1, 60000, client, client_options), i++;
    else if (!strcmp(o, "--port")) a->port = (uint16_t)number(v, 1, 65535, client, client_options), i++;
    else if (!strcmp(o, "--bound")) a->bound = number(v, 0.01, 600, client, client_options), i++;
    else if (!strcmp(o, "--time-bound")) a->time_bound = number(v, 0.1, 3600, client, client_options), i++;
    else if (!strcmp(o, "--drop-ms")) a->drop_ms = number(v, 1, 60000, client, client_options), i++;
    else if (!strcmp(o, "--zone") && v) a->zone = v, i++;
    else if (!strcmp(o, "--loop") && v) a->variant = v, i++;
    else if (!strcmp(o, "--keep-sockets")) a->keep_sockets = 1;
    else if (!strcmp(o, "--require-all")) a->require_all = 1;
    else usage(client, client_options);
  }
}

/* ---- clock, resources, kernel counters ---- */

double bench_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double cpu_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static long peak_kib(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

static long resident_kib(void) {
  FILE *f = fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (!f) return 0;
  if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/* The namespace's UDP counters (/proc/net/snmp is per network namespace):
 * InErrors and RcvbufErrors, or -1 where unreadable. */
static void udp_counters(long *in_errors, long *rcvbuf_errors) {
  *in_errors = *rcvbuf_errors = -1;
  FILE *f = fopen("/proc/net/snmp", "r");
  if (!f) return;
  char head[1024], values[1024];
  while (fgets(head, sizeof head, f)) {
    if (strncmp(head, "Udp:", 4) != 0) continue;
    if (!fgets(values, sizeof values, f)) break;
    char *hs = NULL, *vs = NULL;
    char *h = strtok_r(head, " \n", &hs), *v = strtok_r(values, " \n", &vs);
    while (h && v) {
      if (!strcmp(h, "InErrors")) *in_errors = atol(v);
      if (!strcmp(h, "RcvbufErrors")) *rcvbuf_errors = atol(v);
      h = strtok_r(NULL, " \n", &hs);
      v = strtok_r(NULL, " \n", &vs);
    }
    break;
  }
  fclose(f);
}

/* Receive-buffer drops of the server's sockets (local port 53 on
 * 127.0.0.1) from /proc/net/udp: the rest of RcvbufErrors is the client's
 * (whose sockets may be closed by the time of asking). -1 where unreadable. */
static long server_drops(void) {
  FILE *f = fopen("/proc/net/udp", "r");
  if (!f) return -1;
  char line[512];
  long total = 0;
  if (!fgets(line, sizeof line, f)) total = -1;
  while (total >= 0 && fgets(line, sizeof line, f)) {
    char local[64];
    unsigned long drops = 0;
    /* sl local rem st queues tr retrnsmt uid timeout inode ref pointer drops */
    if (sscanf(line, " %*s %63s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %lu", local, &drops) == 2 &&
        !strcmp(local, "0100007F:0035"))
      total += (long)drops;
  }
  fclose(f);
  return total;
}

/* ---- the run ---- */

static void *need(size_t n) {
  void *p = calloc(1, n ? n : 1);
  if (!p) {
    fprintf(stderr, "out of memory\n");
    exit(1);
  }
  return p;
}

void bench_prepare(struct bench_run *run, const struct bench_args *args) {
  memset(run, 0, sizeof *run);
  run->args = *args;
  int n = args->names;
  run->names = need(sizeof(char *) * (size_t)n);
  run->expected = need(sizeof(uint32_t) * (size_t)n);
  run->sent_at = need(sizeof(double) * (size_t)n);
  run->state = need((size_t)n);
  size_t zone_len = strlen(args->zone);
  for (int i = 0; i < n; i++) {
    run->names[i] = need(zone_len + 16);
    snprintf(run->names[i], zone_len + 16, "n%d.%s", i, args->zone);
    run->expected[i] = htonl(0x0a000000u | ((uint32_t)i & 0xffffffu));
  }
  /* Touch every table now so that the baseline includes them. */
  memset(run->sent_at, 0, sizeof(double) * (size_t)n);
  memset(run->state, NAME_IDLE, (size_t)n);
}

void bench_begin(struct bench_run *run) {
  run->rss_before_kib = resident_kib();
  udp_counters(&run->udp_errors_before, &run->udp_rcvbuf_before);
  run->server_drops_before = server_drops();
  run->cpu_start = cpu_seconds();
  run->start = run->last_answer = run->last_event = bench_now();
}

void bench_sent(struct bench_run *run, int index) {
  run->sent_at[index] = bench_now();
  run->state[index] = NAME_SENT;
  run->started++;
  run->in_flight++;
}

void bench_done(struct bench_run *run, int index, int ok, uint32_t address) {
  if (index < 0 || index >= run->args.names || run->state[index] != NAME_SENT) return;
  double now = bench_now();
  double latency = now - run->sent_at[index];
  run->finished++;
  run->in_flight--;
  run->last_event = now;
  if (!ok) {
    run->state[index] = NAME_FAILED;
    run->failed++;
    return;
  }
  run->state[index] = NAME_ANSWERED;
  if (address != run->expected[index]) {
    run->wrong++;
  } else if (latency > run->args.bound) {
    run->late++;
  } else {
    run->answered++;
    run->last_answer = now;
    if (latency > run->max_latency) run->max_latency = latency;
  }
}

int bench_should_stop(struct bench_run *run, double now) {
  if (run->finished >= run->args.names) {
    run->stopped_by = 0;
    return 1;
  }
  /* Lookups start only as others finish, so when nothing has finished for
   * longer than the loss bound every outstanding name is past it. */
  if (run->in_flight > 0 && now - run->last_event > run->args.bound) {
    run->stopped_by = 1;
    return 1;
  }
  if (now - run->start > run->args.time_bound) {
    run->stopped_by = 2;
    return 1;
  }
  return 0;
}

int bench_report(struct bench_run *run, const char *client, const char *extra) {
  double cpu = cpu_seconds() - run->cpu_start;
  long peak = peak_kib();
  long in_errors, rcvbuf_errors;
  udp_counters(&in_errors, &rcvbuf_errors);
  long server = server_drops();
  long server_delta = server >= 0 && run->server_drops_before >= 0 ? server - run->server_drops_before : -1;
  long rcvbuf_delta = rcvbuf_errors >= 0 && run->udp_rcvbuf_before >= 0 ? rcvbuf_errors - run->udp_rcvbuf_before : -1;
  double wall = run->last_answer - run->start;
  int n = run->args.names;
  int lost = n - run->answered;
  long grown = peak - run->rss_before_kib;
  printf("result client=%s window=%d names=%d answered=%d lost=%d wrong=%d failed=%d late=%d "
         "unfinished=%d wall_s=%.4f names_per_s=%.1f cpu_s=%.4f cpu_us_per_name=%.3f max_latency_ms=%.1f "
         "peak_kib=%ld base_kib=%ld bytes_per_in_flight=%.0f sockets_peak=%ld sockets_opened=%ld "
         "udp_rcvbuf_errors=%ld server_drops=%ld client_drops=%ld udp_in_errors=%ld stopped_by=%s%s%s\n",
         client, run->args.window, n, run->answered, lost, run->wrong, run->failed, run->late,
         n - run->finished, wall, wall > 0 ? run->answered / wall : 0.0, cpu,
         run->answered ? cpu * 1e6 / run->answered : 0.0, run->max_latency * 1e3, peak, run->rss_before_kib,
         grown > 0 ? (double)grown * 1024.0 / run->args.window : 0.0, bench_sockets_peak(), bench_sockets_opened(),
         rcvbuf_delta, server_delta, rcvbuf_delta >= 0 && server_delta >= 0 ? rcvbuf_delta - server_delta : -1,
         in_errors >= 0 && run->udp_errors_before >= 0 ? in_errors - run->udp_errors_before : -1,
         run->stopped_by == 0 ? "done" : run->stopped_by == 1 ? "loss-bound" : run->stopped_by == 2 ? "time-bound"
                                                                                                 : "loop-count",
         extra && *extra ? " " : "", extra ? extra : "");
  fflush(stdout);
  if (run->args.require_all && (run->answered != n || run->wrong)) {
    fprintf(stderr, "%s: %d of %d names answered correctly within %.0f s (%d wrong)\n", client, run->answered, n,
            run->args.bound, run->wrong);
    return 3;
  }
  return 0;
}
