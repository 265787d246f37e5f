// Resolves N distinct names with W queries in flight on one channel against
// knotd on a 127.0.0.1 port, and prints names per second, CPU microseconds
// per name and peak memory for each W. A driver with a table, not a timed
// test: every run is bounded in count and in wall time.
//
//   engine_bench [names] [seconds-per-row]     (defaults 20000 and 60)
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/host_view.h"
#include "support/fake_server.h"
#include "support/knot_fixture.h"
#include "varo.h"

namespace {

// Drives one channel per window size through the same set of names and prints a row for each. main
// serves the names from a generated zone, starts a first window of lookups, then runs select
// rounds until the names finish or a bound stops the row. From there the callback keeps the load
// up: on_answer counts a result and calls start_next, which passes the same run_state back as the
// callback argument. That state must therefore outlive the channel.
struct run_state {
  varo_channel *channel = nullptr;
  int total = 0;
  int started = 0;
  int finished = 0;
  int ok = 0;
  int timeouts = 0;
  int other = 0;
};

std::string name_of(int i) { return "n" + std::to_string(i) + ".bench.test"; }

// Declared early because start_next and on_answer refer to each other.
void on_answer(void *arg, int status, const unsigned char *, int);

void start_next(run_state *s) {
  // The index is taken before the lookup begins, so a callback that ran inside the call would
  // already see the next one.
  std::string name = name_of(s->started++);
  varo_lookup_record(s->channel, name.c_str(), 1, 1, on_answer, s);
}

void on_answer(void *arg, int status, const unsigned char *, int) {
  run_state *s = static_cast<run_state *>(arg);
  s->finished++;
  if (status == VARO_OK)
    s->ok++;
  else if (status == VARO_ERR_TIMEOUT)
    s->timeouts++;
  else
    s->other++;
  // One finished lookup starts at most one other, which keeps the number in flight at the window
  // until the names run out.
  if (s->started < s->total) start_next(s);
}

// User plus system time of this process over all its threads; RUSAGE_SELF leaves out child
// processes.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A high-water mark for the whole process that never falls, so a row also carries the peak of the
// rows before it.
long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
  int names = argc > 1 ? std::atoi(argv[1]) : 20000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  // atoi gives 0 for text that is not a number, so the lower bounds reject that too.
  if (names < 1 || names > 200000 || seconds < 1 || seconds > 600) {
    std::fprintf(stderr, "usage: engine_bench [names 1..200000] [seconds 1..600]\n");
    return 2;
  }
  if (!knot_fixture::available()) {
    std::fprintf(stderr, "knotd is not installed\n");
    return 1;
  }
  std::string zone = "@ SOA ns hostmaster 1 3600 600 86400 60\n@ NS ns\nns A 127.0.0.1\n";
  for (int i = 0; i < names; i++)
    zone += name_of(i).substr(0, name_of(i).size() - 11) + " A 10." + std::to_string((i >> 16) & 255) + "." +
            std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + "\n";
  knot_fixture knot({{"bench.test", zone}});
  if (!knot.running()) {
    std::fprintf(stderr, "knotd did not start: %s\n", knot.error().c_str());
    return 1;
  }

  std::printf("%d distinct names per row, knotd on 127.0.0.1:%u, one channel, time-out 1 s, 4 tries\n", names,
              knot.port());
  std::printf("%8s %8s %8s %8s %10s %12s %12s %12s\n", "in-flight", "ok", "timeout", "other", "seconds", "names/s",
              "cpu-us/name", "peak-KiB");
  for (int window : {1, 100, 1000, 10000}) {
    fake_channel_options o;
    o.timeout = 1;
    o.tries = 4;
    varo_channel *channel = make_loopback_channel({htonl(INADDR_LOOPBACK)}, knot.port(), knot.port(), o);
    if (!channel) return 1;
    run_state s;
    s.channel = channel;
    s.total = names;
    // Read after the channel is made, so its setup is not charged to the names.
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    auto until = t0 + std::chrono::seconds(seconds);
    for (int i = 0; i < window && s.started < s.total; i++) start_next(&s);
    long rounds = 0;
    while (s.finished < s.total && std::chrono::steady_clock::now() < until && rounds < 100000000L) {
      select_round(channel, {0, 100000});
      rounds++;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    // Copied before the shutdown, so callbacks made during it cannot raise the rate or hide the
    // time bound note.
    int finished = s.finished;
    varo_shutdown(channel);  // whatever the time bound left outstanding ends here
    std::printf("%8d %8d %8d %8d %10.2f %12.0f %12.1f %12ld%s\n", window, s.ok, s.timeouts, s.other, wall,
                finished / wall, finished ? cpu * 1e6 / finished : 0.0, peak_kib(),
                finished < names ? "  (time bound hit)" : "");
    std::fflush(stdout);
  }
  return 0;
}
