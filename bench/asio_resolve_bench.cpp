// Asio's own resolver (asio::ip::tcp::resolver::async_resolve, the system's
// getaddrinfo on a private thread) against varo::asio::resolver, each on one
// io_context, resolving the same names with a number of lookups in flight.
//
//   asio_resolve_bench asio|varo IN_FLIGHT SERVER PORT < names
//
// Prints one line: client, in flight, names, answered, seconds, names/s,
// CPU microseconds per name (user + system, every thread of the process),
// most threads seen. Asio's resolver reads the machine's resolver
// configuration: run it only where that names a loopback server
// (bench/asio_resolve_bench.sh runs both inside a private namespace).
#include <varo_asio.hpp>

#include <asio/ip/tcp.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

static int thread_count() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

static double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct run_state {
  std::vector<std::string> names;
  std::size_t next = 0, done = 0, answered = 0;
  int most_threads = 1;
  void finished(bool ok) {
    done++;
    if (ok) answered++;
    if (done % 100 == 0) most_threads = std::max(most_threads, thread_count());
  }
};

// Keeps one lookup going per slot: each completion starts the next name.
template <class Start>
static void keep_going(run_state &run, Start &start) {
  if (run.next < run.names.size()) start(run.names[run.next++]);
}

int main(int argc, char **argv) {
  if (argc != 5 || (std::strcmp(argv[1], "asio") != 0 && std::strcmp(argv[1], "varo") != 0)) {
    std::fprintf(stderr, "usage: asio_resolve_bench asio|varo IN_FLIGHT SERVER PORT < names\n");
    return 2;
  }
  const bool with_varo = std::strcmp(argv[1], "varo") == 0;
  const int in_flight = std::max(1, std::atoi(argv[2]));
  run_state run;
  for (std::string line; std::getline(std::cin, line);)
    if (!line.empty()) run.names.push_back(line);

  asio::io_context context(1);
  double cpu_start = cpu_seconds();
  auto start_time = std::chrono::steady_clock::now();
  if (with_varo) {
    varo::options options;
    options.servers = std::string(argv[3]) + ":" + argv[4];
    options.lookup_order = "b";
    auto channel = varo::channel::create(options);
    if (!channel) return std::fprintf(stderr, "channel: %s\n", channel.error().message().c_str()), 1;
    varo::asio::resolver resolver(context, std::move(channel.value()));
    std::function<void(const std::string &)> start = [&](const std::string &name) {
      resolver.async_resolve(name, AF_INET, [&](std::error_code ec, varo::addresses a) {
        run.finished(!ec && !a.empty());
        keep_going(run, start);
      });
    };
    for (int i = 0; i < in_flight; i++) keep_going(run, start);
    context.run();
  } else {
    asio::ip::tcp::resolver resolver(context);
    std::function<void(const std::string &)> start = [&](const std::string &name) {
      resolver.async_resolve(asio::ip::tcp::v4(), name, "",
                             [&](std::error_code ec, asio::ip::tcp::resolver::results_type results) {
                               run.finished(!ec && !results.empty());
                               keep_going(run, start);
                             });
    };
    for (int i = 0; i < in_flight; i++) keep_going(run, start);
    context.run();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
  double cpu = cpu_seconds() - cpu_start;
  std::printf("%s %d %zu %zu %.3f %.0f %.1f %d\n", argv[1], in_flight, run.names.size(), run.answered, seconds,
              static_cast<double>(run.done) / seconds, cpu * 1e6 / static_cast<double>(run.done), run.most_threads);
  return run.answered == run.names.size() ? 0 : 1;
}
