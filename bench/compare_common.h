/* Shared parts of the comparison clients (compare_varo, compare_adns,
 * compare_floor): arguments, the names, the clock, the census of sockets
 * and the one result line that scripts/bench-compare reads.
 *
 * Each client resolves names n0.ZONE .. n(N-1).ZONE (name i has the single
 * address 10.(i>>16).(i>>8).(i&255)) against one server on 127.0.0.1,
 * keeping W lookups in flight, and prints
 *
 *   result client=NAME window=W names=N answered=.. lost=.. wrong=.. ...
 *
 * Every loop is bounded in count and in wall time. */
#ifndef VARO_BENCH_COMPARE_COMMON_H
#define VARO_BENCH_COMPARE_COMMON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bench_args {
  const char *zone;      /* names live under this origin */
  uint16_t port;         /* server port, host order */
  int names;             /* N */
  int window;            /* W */
  double bound;          /* seconds: a name answered later than this is lost */
  double time_bound;     /* seconds: the whole run ends here at the latest */
  int require_all;       /* exit 3 unless every name was answered correctly */
  const char *variant;   /* client-specific: e.g. varo's driving loop */
  int keep_sockets;      /* varo: VARO_FLAG_KEEP_SOCKETS */
  double drop_ms;        /* unused; kept so that old command lines still parse */
  int first;             /* the names are n(first) .. n(first+names-1) */
  int threads;           /* threads, one channel (or one set of sockets) each, each over its own names */
  const char *lookup;    /* varo: host (varo_host_by_name), addresses (varo_get_addresses) or record (varo_lookup_record) */
  int sockets;           /* floor: sockets per thread (0: as varo opens them for W) */
  int socket_max;        /* floor: tries on the wire per socket at most (0: varo's 2048) */
  double retry_ms;       /* floor: a try unanswered this long goes again with a new identifier */
};

/* What happened to each name. */
enum { NAME_IDLE = 0, NAME_SENT, NAME_ANSWERED, NAME_FAILED };

struct bench_run {
  struct bench_args args;
  char **names;          /* names[i], prebuilt */
  uint32_t *expected;    /* network-order address of name i */
  double *sent_at;       /* seconds on the bench clock */
  unsigned char *state;  /* NAME_* */
  int started, finished, answered, wrong, late, failed;
  int slow;              /* answered within the bound but after 1 s: on loopback, a retry */
  int in_flight;
  int oldest;            /* lowest index that may still be outstanding */
  double start, last_answer, last_event, max_latency;
  long heap_peak;        /* most heap bytes in use above the baseline with W in flight, or -1 */
  int next_sample;       /* started count at which bench_sample looks again */
  int stopped_by;        /* 0 all finished, 1 loss bound, 2 time bound, 3 loop count */
};

/* Parses the common options and any client one; prints usage and exits on
 * error. client_options lists the client's own flags for the usage text. */
void bench_parse(struct bench_args *args, int argc, char **argv, const char *client, const char *client_options);

/* Builds the names and the per-name tables, then records the baseline
 * (resident memory, CPU, kernel counters) just before the first lookup. */
void bench_prepare(struct bench_run *run, const struct bench_args *args);
void bench_begin(struct bench_run *run);

double bench_now(void);  /* monotonic seconds */

/* Bookkeeping around one lookup; bench_done counts only the first report of
 * a sent name. */
void bench_sent(struct bench_run *run, int index);
void bench_done(struct bench_run *run, int index, int ok, uint32_t address);

/* Samples the heap in use when W are in flight, a few times over the run
 * (at the first full window and every names/16 started after it): the
 * largest excess over the baseline, divided by W, is what a lookup in
 * flight costs. Cheap enough for every loop round: most calls return at
 * once. */
void bench_sample(struct bench_run *run);

/* Runs body(args[k]) for each of count runs, each on a thread of its own
 * (count 1: on the calling thread), after taking the process's baseline;
 * each run's clock starts on its thread just before its body. */
void bench_run_threads(struct bench_run **runs, int count, int (*body)(void *), void **args);

/* The result line of count runs of one process together: names, answers and
 * losses summed, time from the first start to the last answer, the process's
 * CPU. threads=count is printed. */
int bench_report_threads(struct bench_run **runs, int count, const char *client, const char *extra);

/* Whether the run should stop now (all done, every outstanding name older
 * than the loss bound with nothing left to start, or the time bound); sets
 * stopped_by. */
int bench_should_stop(struct bench_run *run, double now);

/* Prints the result line (CPU and memory measured at this call) and returns
 * the process exit status. extra is appended verbatim (may be null). */
int bench_report(struct bench_run *run, const char *client, const char *extra);

/* Socket census: every socket() in the process (the library's included) is
 * counted, and the most open at once. */
long bench_sockets_opened(void);
long bench_sockets_peak(void);

#ifdef __cplusplus
}
#endif

#endif
