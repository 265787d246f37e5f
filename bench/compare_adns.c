/* GNU adns in the comparison: one state from "nameserver 127.0.0.1" (never
 * the machine's files or environment), adns_submit of an A query per name,
 * W in flight, driven by adns_beforeselect / select / adns_afterselect and
 * adns_check.
 *
 *   compare_adns --names N --window W [--port P] ... */
#include <adns.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

#include "compare_common.h"

static struct bench_run run;
static adns_state state;

/* Fills the window. A refused submit finishes its name at once and frees the slot, so the loop
   goes straight on to the next name. */
static void top_up(void) {
  for (int guard = 0; run.in_flight < run.args.window && run.started < run.args.names && guard < 1000000; guard++) {
    int index = run.started;
    adns_query query;
    /* Must precede the submit: it starts the latency clock and marks the name as sent, without
       which bench_done ignores it. */
    bench_sent(&run, index);
    if (adns_submit(state, run.names[index], adns_r_a, adns_qf_none, (void *)(intptr_t)index, &query) != 0)
      bench_done(&run, index, 0, 0);
  }
  bench_sample(&run);
}

/* Drains finished queries without blocking. The guard allows one pass more than the window, enough
   to take every outstanding answer and then see that none is left. */
static void collect(void) {
  for (int guard = 0; guard <= run.args.window; guard++) {
    /* A null query asks adns for any finished one; the context it hands back is the name's index. */
    adns_query query = NULL;
    adns_answer *answer = NULL;
    void *context = NULL;
    if (adns_check(state, &query, &answer, &context) != 0) return; /* EAGAIN: none done; ESRCH: none left */
    uint32_t address = 0;
    int ok = answer && answer->status == adns_s_ok && answer->nrrs > 0;
    /* Only the first address is compared; it is in network order, like the expected one. */
    if (ok) memcpy(&address, &answer->rrs.inaddr[0], sizeof address);
    bench_done(&run, (int)(intptr_t)context, ok, address);
    free(answer);
  }
}

int main(int argc, char **argv) {
  struct bench_args args;
  bench_parse(&args, argc, argv, "compare_adns", "");
  bench_prepare(&run, &args);
  signal(SIGPIPE, SIG_IGN);

  char config[64];
  if (args.port == 53)
    snprintf(config, sizeof config, "nameserver 127.0.0.1\n");
  else {
    fprintf(stderr, "compare_adns: adns queries port 53 only\n");
    return 2;
  }
  /* adns_if_nosigpipe relies on the SIGPIPE setting above. With adns_if_noautosys, adns leaves its
     socket work to the select calls in the loop. */
  int flags = adns_if_noenv | adns_if_noerrprint | adns_if_noserverwarn | adns_if_nosigpipe | adns_if_noautosys;
  int status = adns_init_strcfg(&state, (adns_initflags)flags, stderr, config);
  if (status != 0) {
    fprintf(stderr, "compare_adns: adns_init_strcfg: %s\n", strerror(status));
    return 1;
  }

  bench_begin(&run);
  long round;
  for (round = 0; round < 200000000L; round++) {
    top_up();
    /* Checked before select, so a finished run does not sit through another wait. */
    if (bench_should_stop(&run, bench_now())) break;
    fd_set read_set, write_set, except_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&except_set);
    int maxfd = 0;
    /* Caps the wait at 100 ms, so the stop bounds are checked even when no packet arrives; adns
       may shorten it. */
    struct timeval max_wait = {0, 100000}, buffer;
    struct timeval *wait = &max_wait;
    adns_beforeselect(state, &maxfd, &read_set, &write_set, &except_set, &wait, &buffer, NULL);
    /* After a failed select the sets are unspecified; cleared, they report nothing as ready. */
    if (select(maxfd, &read_set, &write_set, &except_set, wait) < 0) {
      FD_ZERO(&read_set);
      FD_ZERO(&write_set);
      FD_ZERO(&except_set);
    }
    adns_afterselect(state, maxfd, &read_set, &write_set, &except_set, NULL);
    collect();
  }
  if (round == 200000000L) run.stopped_by = 3;
  /* Reported before adns_finish, so teardown stays out of the CPU figure. */
  int exit_status = bench_report(&run, "adns", NULL);
  adns_finish(state); /* cancels whatever the bounds left outstanding */
  return exit_status;
}
