/*
 * Keeps the books for a resolver benchmark: it counts sockets, builds the names with their
 * expected addresses, times and judges each lookup, and prints one result line. A client calls
 * bench_parse, bench_prepare and bench_begin, then bench_sent before each lookup and bench_done at
 * its end, asks bench_should_stop in its loop, and finishes with bench_report. With several
 * threads, bench_run_threads takes the place of bench_begin and bench_report_threads sums the
 * runs. A run's fields are updated without locks, so each run belongs to one thread, while the
 * socket census and the baseline in `base` cover the whole process.
 */
#define _GNU_SOURCE
#include "compare_common.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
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
/* One flag per descriptor, set while it is a counted internet socket, so that close() can tell it
   from files and pipes. Descriptors from 65536 up add to the opened count only, not to the current
   or peak one. */
static unsigned char census_open[CENSUS_FDS];
static long census_opened, census_now, census_peak;

static int (*real_socket)(int, int, int);
static int (*real_close)(int);

/* Stands in for the C library's socket(): it calls the real one, then adjusts the buffer and the
   census. Callers see the real result and errno. */
int socket(int domain, int type, int protocol) {
  /* RTLD_NEXT looks past this definition; a plain lookup could find this function again and
     recurse. */
  if (!real_socket) real_socket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  if (!real_socket) {
    errno = ENOSYS;
    return -1;
  }
  int fd = real_socket(domain, type, protocol);
  /* BENCH_CLIENT_RCVBUF: every UDP socket of the process gets this receive
   * buffer, for a library that never asks for one (adns). */
  const char *rcvbuf = getenv("BENCH_CLIENT_RCVBUF");
  /* The mask strips SOCK_NONBLOCK and SOCK_CLOEXEC, which callers may have joined to the type. */
  if (fd >= 0 && rcvbuf && (type & 0xf) == SOCK_DGRAM && (domain == AF_INET || domain == AF_INET6)) {
    /* errno is put back afterwards, so a refused setsockopt does not show through a successful
       socket(). */
    int room = atoi(rcvbuf), saved = errno;
    /* The forced form may exceed the system's limit but needs privilege; without it the plain
       request is made, which the kernel caps. */
    if (room > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    errno = saved;
  }
  if (fd >= 0 && (domain == AF_INET || domain == AF_INET6)) {
    __atomic_add_fetch(&census_opened, 1, __ATOMIC_RELAXED);
    if (fd < CENSUS_FDS) {
      census_open[fd] = 1;
      long now = __atomic_add_fetch(&census_now, 1, __ATOMIC_RELAXED);
      long peak = __atomic_load_n(&census_peak, __ATOMIC_RELAXED);
      /* Raises the peak without a lock. A failed exchange reloads `peak`, so the loop ends once
         this value is stored or another thread's is at least as high: with now 5 and peak 4 it
         tries to store 5, but stops if it finds 6. */
      while (now > peak && !__atomic_compare_exchange_n(&census_peak, &peak, now, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      }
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
    /* Cleared before the real close: once that returns, another thread's socket() may get the same
       number, and a later clear would wipe out its mark. */
    census_open[fd] = 0;
    __atomic_sub_fetch(&census_now, 1, __ATOMIC_RELAXED);
  }
  return real_close(fd);
}

long bench_sockets_opened(void) { return census_opened; }
long bench_sockets_peak(void) { return census_peak; }

/* ---- arguments ---- */

static void usage(const char *client, const char *client_options) {
  fprintf(stderr,
          "usage: %s --names N --window W [--port P] [--zone ORIGIN] [--bound S] [--time-bound S]\n"
          "       [--first K] [--threads T] [--require-all]%s%s\n"
          "Resolves n0.ORIGIN .. n(N-1).ORIGIN on 127.0.0.1 with W in flight; prints one result line.\n",
          client, client_options && *client_options ? " " : "", client_options ? client_options : "");
  exit(2);
}

/* Parses a whole argument as a number. A missing value, no digits, trailing text or a value out of
   range ends the process through usage(). Callers cast to int, so "2.7" counts as 2. */
static double number(const char *text, double low, double high, const char *client, const char *options) {
  char *end = NULL;
  double v = text ? strtod(text, &end) : 0;
  if (!text || end == text || *end || v < low || v > high) usage(client, options);
  return v;
}

/* Sets the defaults, then overrides them from the command line; an unknown option or a bad value
   exits with status 2. `a` keeps pointers into argv for the string options, so argv must outlive
   it. */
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
  a->threads = 1;
  a->lookup = "host";
  for (int i = 1; i < argc; i++) {
    const char *o = argv[i];
    /* Null for the last argument. number() rejects null itself, while the string options test for
       it and fall through to usage(). */
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
    if (!strcmp(o, "--names")) a->names = (int)number(v, 1, 1000000, client, client_options), i++;
    else if (!strcmp(o, "--window")) a->window = (int)number(v, 1, 1000000, client, client_options), i++;
    else if (!strcmp(o, "--port")) a->port = (uint16_t)number(v, 1, 65535, client, client_options), i++;
    else if (!strcmp(o, "--bound")) a->bound = number(v, 0.01, 600, client, client_options), i++;
    else if (!strcmp(o, "--time-bound")) a->time_bound = number(v, 0.1, 3600, client, client_options), i++;
    else if (!strcmp(o, "--drop-ms")) a->drop_ms = number(v, 1, 60000, client, client_options), i++;
    else if (!strcmp(o, "--zone") && v) a->zone = v, i++;
    else if (!strcmp(o, "--first")) a->first = (int)number(v, 0, 10000000, client, client_options), i++;
    else if (!strcmp(o, "--threads")) a->threads = (int)number(v, 1, 64, client, client_options), i++;
    else if (!strcmp(o, "--sockets")) a->sockets = (int)number(v, 1, 16, client, client_options), i++;
    else if (!strcmp(o, "--socket-max")) a->socket_max = (int)number(v, 1, 60000, client, client_options), i++;
    else if (!strcmp(o, "--retry-ms")) a->retry_ms = number(v, 1, 60000, client, client_options), i++;
    else if (!strcmp(o, "--lookup") && v && (!strcmp(v, "host") || !strcmp(v, "addresses") || !strcmp(v, "record"))) a->lookup = v, i++;
    else if (!strcmp(o, "--loop") && v) a->variant = v, i++;
    else if (!strcmp(o, "--keep-sockets")) a->keep_sockets = 1;
    else if (!strcmp(o, "--require-all")) a->require_all = 1;
    else usage(client, client_options);
  }
  if ((double)a->first + (double)a->names * a->threads > 16777216.0) usage(client, client_options);
}

/* ---- clock, resources, kernel counters ---- */

double bench_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* User and system time of all threads in the process, so a library's own threads are counted as
   well. */
static double cpu_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/* The kernel's high-water mark in KiB; it never falls, so it shows the peak even when read at the
   end. */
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
  /* statm counts pages: with 4096-byte pages, each is 4 KiB. */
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
    /* The colon keeps the "UdpLite:" lines out. */
    if (strncmp(head, "Udp:", 4) != 0) continue;
    /* The file gives each protocol two lines, names and then values, which are walked in step, so
       a counter is found by name whatever its column. */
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
  /* Skips the column headings; if even that line is missing, -1 also keeps the loop below from
     running. */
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

/* Copies the arguments and builds the tables, all indexed from 0 whatever --first says: index i
   stands for the name numbered first + i. The run keeps the zone's text only inside the names. */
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
    /* Room for "n", up to 8 digits, the dot and the terminator, 11 bytes beyond the zone. */
    run->names[i] = need(zone_len + 16);
    int number = args->first + i;
    snprintf(run->names[i], zone_len + 16, "n%d.%s", number, args->zone);
    /* In network order, to compare directly with an address from an answer: number 258 gives
       10.0.1.2. */
    run->expected[i] = htonl(0x0a000000u | ((uint32_t)number & 0xffffffu));
  }
  /* Touch every table now so that the baseline includes them. */
  memset(run->sent_at, 0, sizeof(double) * (size_t)n);
  memset(run->state, NAME_IDLE, (size_t)n);
}

/* ---- the process's baseline, system-call counting and heap ---- */

static struct {
  /* Readings from before the first lookup, which the report subtracts. A counter of -1 was
     unreadable, and its difference is then printed as -1. */
  long rss_before_kib;
  long udp_errors_before, udp_rcvbuf_before, server_drops_before;
  double cpu_start;
  long heap_before;
} base;

/* Heap bytes in use (small blocks and mmapped ones), from glibc. */
static long heap_in_use(void) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 m = mallinfo2();
  return (long)(m.uordblks + m.hblkhd);
#else
  /* A negative reading turns heap sampling off in bench_sample. */
  return -1;
#endif
}

/* With BENCH_PERF_CONTROL=CTL,ACK (perf stat --control fifo:CTL,ACK -D -1),
 * perf counts system calls only between the first lookup and the report,
 * not while the names are built. Each command waits for perf's ack. */
static void perf_command(const char *command) {
  const char *fifos = getenv("BENCH_PERF_CONTROL");
  if (!fifos || !*fifos) return;
  char ctl[512], ack[512];
  const char *comma = strchr(fifos, ',');
  /* A value without a comma or with a path too long for the buffers is ignored, and the run goes
     on without perf control. */
  if (!comma || (size_t)(comma - fifos) >= sizeof ctl || strlen(comma + 1) >= sizeof ack) return;
  memcpy(ctl, fifos, (size_t)(comma - fifos));
  ctl[comma - fifos] = 0;
  strcpy(ack, comma + 1);
  int c = open(ctl, O_WRONLY | O_CLOEXEC);
  int a = open(ack, O_RDONLY | O_CLOEXEC);
  if (c >= 0 && a >= 0 && write(c, command, strlen(command)) == (ssize_t)strlen(command)) {
    char reply[16];
    /* At most four reads, so a reply that never brings a newline cannot hold the loop for good. */
    for (int guard = 0; guard < 4; guard++) /* "ack\n", maybe in pieces */
      if (read(a, reply, sizeof reply) <= 0 || memchr(reply, '\n', sizeof reply)) break;
  }
  if (c >= 0) close(c);
  if (a >= 0) close(a);
}

/* The order matters: the /proc files are read before perf starts counting, and the CPU clock is
   read last, so neither figure includes this preparation. */
static void process_begin(void) {
  base.rss_before_kib = resident_kib();
  udp_counters(&base.udp_errors_before, &base.udp_rcvbuf_before);
  base.server_drops_before = server_drops();
  base.heap_before = heap_in_use();
  perf_command("enable\n");
  base.cpu_start = cpu_seconds();
}

static void run_begin(struct bench_run *run) {
  run->heap_peak = -1;
  /* The first heap sample waits until the window can be full, or all names are started if there
     are fewer. */
  run->next_sample = run->args.window < run->args.names ? run->args.window : run->args.names;
  /* All three start equal: the loss bound then runs from the start until something finishes, and a
     run with no answers has a wall time of 0. */
  run->start = run->last_answer = run->last_event = bench_now();
}

void bench_begin(struct bench_run *run) {
  process_begin();
  run_begin(run);
}

/* Call it after filling the window. It records the largest heap growth seen with the window full,
   at intervals, because asking the allocator for its totals costs time. */
void bench_sample(struct bench_run *run) {
  if (run->started < run->next_sample || run->in_flight < run->args.window || base.heap_before < 0) return;
  long heap = heap_in_use();
  if (heap >= 0 && heap - base.heap_before > run->heap_peak) run->heap_peak = heap - base.heap_before;
  /* About 16 samples over a run: 1000 names give a step of 62, and fewer than 32 give a step of 1. */
  int step = run->args.names / 16 > 1 ? run->args.names / 16 : 1;
  run->next_sample = run->started + step;
}

struct thread_start {
  struct bench_run *run;
  int (*body)(void *);
  void *arg;
  pthread_barrier_t *barrier;
};

/* Waits at the barrier before starting its run's clock, so thread creation is not timed. The
   body's return value is dropped; results travel through the run. */
static void *thread_main(void *p) {
  struct thread_start *t = p;
  pthread_barrier_wait(t->barrier);
  run_begin(t->run);
  t->body(t->arg);
  return NULL;
}

void bench_run_threads(struct bench_run **runs, int count, int (*body)(void *), void **args) {
  /* A single run stays on the calling thread, with no barrier or extra stack in its figures. */
  if (count == 1) {
    bench_begin(runs[0]);
    body(args[0]);
    return;
  }
  pthread_t *ids = need(sizeof *ids * (size_t)count);
  struct thread_start *starts = need(sizeof *starts * (size_t)count);
  pthread_barrier_t barrier;
  /* One place more than the threads, for this function: no run starts until the baseline is taken. */
  pthread_barrier_init(&barrier, NULL, (unsigned)count + 1);
  for (int k = 0; k < count; k++) {
    starts[k] = (struct thread_start){runs[k], body, args[k], &barrier};
    /* Exits rather than going on, since the barrier could never fill and the threads already made
       would wait forever. */
    if (pthread_create(&ids[k], NULL, thread_main, &starts[k]) != 0) {
      fprintf(stderr, "bench: cannot start thread %d\n", k);
      exit(1);
    }
  }
  process_begin(); /* threads made: their stacks are in the baseline */
  pthread_barrier_wait(&barrier);
  /* The threads use `starts` and the barrier, so both must last until every join returns. */
  for (int k = 0; k < count; k++) pthread_join(ids[k], NULL);
  pthread_barrier_destroy(&barrier);
  free(ids);
  free(starts);
}

void bench_sent(struct bench_run *run, int index) {
  run->sent_at[index] = bench_now();
  run->state[index] = NAME_SENT;
  run->started++;
  run->in_flight++;
}

/* Judges one finished lookup. Each lands in exactly one of failed, wrong, late or answered, and
   `finished` counts them all. */
void bench_done(struct bench_run *run, int index, int ok, uint32_t address) {
  /* Ignores an index out of range and a name not outstanding, so a second completion of the same
     name cannot lower in_flight twice. */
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
  /* Checked before lateness, so an answer both wrong and late counts as wrong. */
  if (address != run->expected[index]) {
    run->wrong++;
  } else if (latency > run->args.bound) {
    run->late++;
  } else {
    run->answered++;
    run->last_answer = now;
    /* Slow answers are still counted as answered; this marks those over a second but within the
       bound. */
    if (latency > 1.0) run->slow++;
    if (latency > run->max_latency) run->max_latency = latency;
  }
}

/* Completion is tested first, so a run that finishes just as a bound passes still counts as done.
   A client whose loop reaches its own limit sets stopped_by to 3 itself. */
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
  /* Ends a run that still makes progress but too slowly, which the loss bound does not catch. */
  if (now - run->start > run->args.time_bound) {
    run->stopped_by = 2;
    return 1;
  }
  return 0;
}

int bench_report(struct bench_run *run, const char *client, const char *extra) {
  return bench_report_threads(&run, 1, client, extra);
}

int bench_report_threads(struct bench_run **runs, int count, const char *client, const char *extra) {
  /* Read first, so the report's own work is not charged to the client. */
  double cpu = cpu_seconds() - base.cpu_start;
  perf_command("disable\n");
  long peak = peak_kib();
  long in_errors, rcvbuf_errors;
  udp_counters(&in_errors, &rcvbuf_errors);
  long server = server_drops();
  /* Needs both readings; without one, the difference is -1 and not a misleading number. */
  long server_delta = server >= 0 && base.server_drops_before >= 0 ? server - base.server_drops_before : -1;
  long rcvbuf_delta = rcvbuf_errors >= 0 && base.udp_rcvbuf_before >= 0 ? rcvbuf_errors - base.udp_rcvbuf_before : -1;
  /* the runs together: first start to last answer */
  double start = runs[0]->start, last = runs[0]->last_answer, max_latency = 0;
  long n = 0, answered = 0, wrong = 0, failed = 0, late = 0, finished = 0, slow = 0, heap_peak = -1;
  int stopped_by = 0;
  for (int k = 0; k < count; k++) {
    const struct bench_run *r = runs[k];
    if (r->start < start) start = r->start;
    if (r->last_answer > last) last = r->last_answer;
    if (r->max_latency > max_latency) max_latency = r->max_latency;
    n += r->args.names, answered += r->answered, wrong += r->wrong, failed += r->failed, late += r->late;
    finished += r->finished, slow += r->slow;
    if (r->heap_peak > heap_peak) heap_peak = r->heap_peak;
    /* The highest code wins: if one run is done (0) and another hit the time bound (2), the line
       says time-bound. */
    if (r->stopped_by > stopped_by) stopped_by = r->stopped_by;
  }
  /* Ends at the last correct answer, so waiting for lost names does not lower the rate. Runs
     starting at 10.0 and 10.1 with last answers at 12.0 and 12.6 give 2.6 s. */
  double wall = last - start;
  /* Everything not answered correctly in time: wrong, failed, late and unfinished names together. */
  long lost = n - answered;
  long grown = peak - base.rss_before_kib;
  int window = runs[0]->args.window;
  char heap_text[32] = "-1";
  /* Left at -1 with several runs, because the heap is shared and its growth cannot be assigned to
     one of them. */
  if (count == 1 && heap_peak >= 0) snprintf(heap_text, sizeof heap_text, "%.0f", (double)heap_peak / window);
  /* Memory growth is spread over all lookups in flight: 4000 KiB with a window of 100 and one
     thread is 40960 bytes each. Rates and per-name costs divide by the answered names and print 0
     where the divisor would be 0. */
  printf("result client=%s window=%d threads=%d names=%ld answered=%ld lost=%ld wrong=%ld failed=%ld late=%ld "
         "unfinished=%ld slow=%ld wall_s=%.4f names_per_s=%.1f cpu_s=%.4f cpu_us_per_name=%.3f max_latency_ms=%.1f "
         "peak_kib=%ld base_kib=%ld bytes_per_in_flight=%.0f heap_per_in_flight=%s sockets_peak=%ld sockets_opened=%ld "
         "udp_rcvbuf_errors=%ld server_drops=%ld client_drops=%ld udp_in_errors=%ld stopped_by=%s%s%s\n",
         client, window, count, n, answered, lost, wrong, failed, late, n - finished, slow, wall,
         wall > 0 ? answered / wall : 0.0, cpu, answered ? cpu * 1e6 / answered : 0.0, max_latency * 1e3, peak,
         base.rss_before_kib, grown > 0 ? (double)grown * 1024.0 / window / count : 0.0, heap_text,
         bench_sockets_peak(), bench_sockets_opened(), rcvbuf_delta, server_delta,
         rcvbuf_delta >= 0 && server_delta >= 0 ? rcvbuf_delta - server_delta : -1,
         in_errors >= 0 && base.udp_errors_before >= 0 ? in_errors - base.udp_errors_before : -1,
         stopped_by == 0 ? "done" : stopped_by == 1 ? "loss-bound" : stopped_by == 2 ? "time-bound" : "loop-count",
         extra && *extra ? " " : "", extra ? extra : "");
  fflush(stdout);
  /* Missing answers change the exit status only with --require-all; otherwise they show only in
     the result line. */
  if (runs[0]->args.require_all && (answered != n || wrong)) {
    fprintf(stderr, "%s: %ld of %ld names answered correctly within %.0f s (%ld wrong)\n", client, answered, n,
            runs[0]->args.bound, wrong);
    return 3;
  }
  return 0;
}
