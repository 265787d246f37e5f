// asio_coro_resolve: resolves host names from C++20 coroutines on one Asio
// io_context with varo::asio::resolver, 1,000 lookups in flight, and no
// thread besides the one running the context.
//
//   asio_coro_resolve SERVER PORT < names
//
// Prints "name: address..." (IPv4) for each name as its answer arrives, and
// the reason on standard error for each name that fails. Exits 0 when every
// name resolved and the process never had a second thread, 1 otherwise.
#include <varo_asio.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

constexpr int IN_FLIGHT = 1000;

// Threads of this process, as the kernel lists them.
static int thread_count() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

struct run_state {
  std::vector<std::string> names;
  std::size_t next = 0;
  int failures = 0;
  int most_threads = 0;
};

// One of IN_FLIGHT workers: takes the next name until none is left.
static asio::awaitable<void> worker(varo::asio::resolver &resolver, run_state &run) {
  while (run.next < run.names.size()) {
    const std::string &name = run.names[run.next++];
    std::error_code ec;
    varo::addresses found =
        co_await resolver.async_resolve(name, AF_INET, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), ec.message().c_str());
      run.failures++;
    } else {
      std::string line = name + ":";
      for (const varo::address &a : found) line.append(" ").append(a.to_string());
      std::puts(line.c_str());
    }
    if (run.next % 500 == 0) run.most_threads = std::max(run.most_threads, thread_count());
  }
}

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: asio_coro_resolve SERVER PORT < names\n");
    return 2;
  }
  run_state run;
  for (std::string line; std::getline(std::cin, line);)
    if (!line.empty()) run.names.push_back(line);

  varo::options options;
  options.servers = std::string(argv[1]) + ":" + argv[2];
  auto channel = varo::channel::create(options);
  if (!channel) {
    std::fprintf(stderr, "channel: %s\n", channel.error().message().c_str());
    return 1;
  }
  asio::io_context context(1);
  varo::asio::resolver resolver(context, std::move(channel.value()));
  for (int i = 0; i < IN_FLIGHT; i++) asio::co_spawn(context, worker(resolver, run), asio::detached);
  context.run();

  run.most_threads = std::max(run.most_threads, thread_count());
  std::fprintf(stderr, "%zu names, %d failed, at most %d thread(s)\n", run.names.size(), run.failures,
               run.most_threads);
  if (run.most_threads != 1) std::fprintf(stderr, "a second thread ran\n");
  return run.failures == 0 && run.most_threads == 1 ? 0 : 1;
}
