// cpp_poll_loop: resolves host names with varo::channel from a poll loop;
// the loop adapter is the socket_watcher below.
//
//   cpp_poll_loop SERVER PORT < names
//
// Prints "name: address..." (IPv4) for each name as its answer arrives, and
// the reason on standard error for each name that fails. Exits 0 when every
// name resolved, 1 otherwise.
#include <varo.hpp>

#include <poll.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

// The channel's sockets as it reports them, kept as a poll set.
struct poll_watcher final : varo::socket_watcher {
  std::map<int, short> sockets;
  void watch(int fd, bool want_read, bool want_write) override {
    if (!want_read && !want_write) sockets.erase(fd);
    else sockets[fd] = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
  }
};

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cpp_poll_loop SERVER PORT < names\n");
    return 2;
  }
  std::vector<std::string> names;
  for (std::string line; std::getline(std::cin, line);)
    if (!line.empty()) names.push_back(line);

  // Declared before the channel, so it outlives it: the channel's shutdown
  // tells it of the sockets that close then.
  poll_watcher watcher;
  varo::options options;
  options.servers = std::string(argv[1]) + ":" + argv[2];
  auto made = varo::channel::create(options);
  if (!made) {
    std::fprintf(stderr, "channel: %s\n", made.error().message().c_str());
    return 1;
  }
  varo::channel channel = std::move(made.value());
  channel.set_socket_watcher(&watcher);

  std::size_t outstanding = names.size();
  int failures = 0;
  for (const std::string &name : names)
    channel.resolve(name, AF_INET, [&, name](std::error_code ec, varo::addresses found) {
      outstanding--;
      if (ec) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), ec.message().c_str());
        failures++;
        return;
      }
      std::string line = name + ":";
      for (const varo::address &a : found) line.append(" ").append(a.to_string());
      std::puts(line.c_str());
    });

  std::vector<pollfd> set;
  while (outstanding > 0) {
    int wait = channel.wait_ms();
    set.clear();
    for (const auto &entry : watcher.sockets) set.push_back({entry.first, entry.second, 0});
    if (poll(set.data(), set.size(), wait) < 0) return 1;
    for (const pollfd &p : set)
      if (p.revents) channel.process_socket(p.fd, (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0, (p.revents & POLLOUT) != 0);
    channel.process_timeouts();
  }
  return failures == 0 ? 0 : 1;
}
