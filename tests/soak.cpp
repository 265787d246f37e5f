// Soak: many host lookups through a UDP proxy on loopback that drops,
// duplicates and delays (so reorders) datagrams each way, in front of knotd.
// Checks that every lookup reports exactly once, with the right address or a
// time-out, that none is lost, and that the descriptors in use come back to
// where they started. Prints its figures; exits 0 when every check held, 1
// when one failed, 77 when knotd is missing.
//
//   varo_soak [lookups] [in-flight] [seconds] [loss%] [dup%] [delay%] [max-delay-ms] [seed]
//
// Every loop is bounded in count and in time; every packet stays on 127.0.0.1.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/host_view.h"
#include "support/knot_fixture.h"
#include "varo.h"

namespace {

using steady = std::chrono::steady_clock;

// Counts the entries in /proc/self/fd, one for each descriptor the process holds. Opening the
// directory adds an entry of its own, which the subtraction removes. With 0, 1 and 2 open the loop
// counts six entries and the result is 3. Returns -1 when /proc cannot be opened.
int open_descriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) n++;
  closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// The proxy: clients send to front; the proxy relays each query to knotd from
// back and each answer to the client that last used the query's identifier.
class lossy_proxy {
 public:
  struct figures {
    long queries = 0, answers = 0, dropped = 0, duplicated = 0, delayed = 0;
  };

  // The order matters: sockets, port and client table must be ready before the thread starts,
  // since run() uses them at once. Port 0 in the bind lets the kernel choose a free one, which
  // getsockname then reads back for port().
  lossy_proxy(std::uint16_t server_port, double loss, double dup, double delay, int max_delay_ms, unsigned seed)
      : loss_(loss), dup_(dup), delay_(delay), max_delay_ms_(max_delay_ms), random_(seed) {
    front_ = socket(AF_INET, SOCK_DGRAM, 0);
    back_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Asks for 4 MiB of receive buffer on each side, so that bursts are less likely to be lost by
    // the kernel, where the proxy could not count them.
    int room = 4 << 20;
    setsockopt(front_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    setsockopt(back_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(front_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.sin_port = htons(server_port);
    // Connecting a UDP socket fixes its peer: send() then needs no address, and recv() takes in
    // only datagrams from knotd's port.
    connect(back_, reinterpret_cast<sockaddr *>(&s), sizeof s);
    // One entry for each 16-bit identifier, so indexing needs no bounds check. Entries start
    // zeroed, and a port of 0 means no query has used that identifier.
    clients_.resize(65536);
    thread_ = std::thread([this] { run(); });
  }
  // The thread must be joined before the sockets close, as it may still be polling them. It sees
  // stop_ within about one 20 ms wait. Datagrams still held back are discarded.
  ~lossy_proxy() {
    stop_ = true;
    thread_.join();
    close(front_);
    close(back_);
  }
  std::uint16_t port() const { return port_; }
  figures counts() const { return counts_; }

 private:
  // The field at is set only for delayed copies, and peer is read only when to_client is true,
  // since back_ has a fixed peer.
  struct datagram {
    steady::time_point at;
    bool to_client;
    sockaddr_in peer;
    std::vector<unsigned char> bytes;
    bool operator<(const datagram &o) const { return at > o.at; }  // earliest first
  };

  // Draws lie in [0, 1), so p = 0 is never true and p = 1 is true each time.
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  // Answers leave through front_, so the client sees them come from the port it sent its query to.
  void send_now(const datagram &d) {
    if (d.to_client)
      sendto(front_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&d.peer), sizeof d.peer);
    else
      send(back_, d.bytes.data(), d.bytes.size(), 0);
  }

  // Drops, delays or duplicates one datagram on its way.
  void pass(datagram d) {
    if (chance(loss_)) {
      counts_.dropped++;
      return;
    }
    // Loss was decided first, so a drop takes the datagram whole. Each copy then draws its own
    // delay: one may leave now and its twin a second later, and delayed can grow by two for one
    // datagram.
    int copies = chance(dup_) ? 2 : 1;
    if (copies == 2) counts_.duplicated++;
    for (int i = 0; i < copies; i++) {
      if (chance(delay_)) {
        counts_.delayed++;
        datagram later = d;
        later.at = steady::now() + std::chrono::milliseconds(
                                      std::uniform_int_distribution<int>(1, max_delay_ms_)(random_));
        waiting_.push(later);
      } else {
        send_now(d);
      }
    }
  }

  // One thread does all the relaying. After it starts, clients_, random_ and waiting_ are touched
  // only here and in the helpers it calls, so they need no lock.
  void run() {
    unsigned char buffer[65536];
    while (!stop_) {
      int wait = 20;
      if (!waiting_.empty()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waiting_.top().at - steady::now()).count();
        // Sleeps until the next held datagram is due, but no longer than 20 ms, so that stop_ is
        // noticed. Due in 7 ms gives 7, due in 300 ms gives 20, overdue gives 0.
        wait = ms < 0 ? 0 : ms < 20 ? static_cast<int>(ms) : 20;
      }
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      poll(fds, 2, wait);
      // The limit of 512 per pass keeps a flood on one side from starving the other side or the
      // held datagrams. MSG_DONTWAIT ends the loop early once the socket is empty.
      for (int burst = 0; burst < 512; burst++) {
        datagram d;
        socklen_t len = sizeof d.peer;
        ssize_t n = recvfrom(front_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&d.peer), &len);
        if (n <= 0) break;
        counts_.queries++;
        // The first two bytes of a DNS message are its identifier, high byte first: 0x12 0x34
        // selects entry 0x1234. The sender is noted even if pass() then drops the query, and a
        // later query with the same identifier replaces it.
        if (n >= 2) clients_[(buffer[0] << 8) | buffer[1]] = d.peer;
        d.to_client = false;
        d.bytes.assign(buffer, buffer + n);
        pass(std::move(d));
      }
      for (int burst = 0; burst < 512; burst++) {
        ssize_t n = recv(back_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        counts_.answers++;
        if (n < 2) continue;
        datagram d;
        d.to_client = true;
        d.peer = clients_[(buffer[0] << 8) | buffer[1]];
        if (d.peer.sin_port == 0) continue;
        d.bytes.assign(buffer, buffer + n);
        pass(std::move(d));
      }
      auto now = steady::now();
      while (!waiting_.empty() && waiting_.top().at <= now) {
        // Sent before the pop, because top() returns a reference into the queue.
        send_now(waiting_.top());
        waiting_.pop();
      }
    }
  }

  int front_ = -1, back_ = -1;
  std::uint16_t port_ = 0;
  double loss_, dup_, delay_;
  int max_delay_ms_;
  std::mt19937 random_;
  std::vector<sockaddr_in> clients_;
  std::priority_queue<datagram> waiting_;
  figures counts_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr int ZONE_NAMES = 4096;

std::string name_of(int i) { return "n" + std::to_string(i % ZONE_NAMES) + ".soak.test"; }
std::string address_of(int i) {
  int n = i % ZONE_NAMES;
  return "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

// The callback receives a single pointer, so each lookup gets a slot that leads to both the shared
// run and its own number.
struct lookup_slot {
  struct soak *run;
  int index;
};

// Each first callback adds one to finished and to exactly one of ok, timeouts, wrong and
// destroyed. Repeated callbacks go to doubled alone.
struct soak {
  varo_channel *channel = nullptr;
  int total = 0, started = 0, finished = 0;
  long ok = 0, timeouts = 0, wrong = 0, doubled = 0, destroyed = 0;
  std::vector<int> calls;
  std::vector<lookup_slot> slots;
  bool stopping = false;
};

void on_host(void *arg, int status, hostent *host);

// started is raised before the call, because a lookup can end inside varo_host_by_name and its
// callback may start the next one.
void start_next(soak *s) {
  int i = s->started++;
  varo_host_by_name(s->channel, name_of(i).c_str(), AF_INET, on_host, &s->slots[i]);
}

void on_host(void *arg, int status, hostent *host) {
  auto *slot = static_cast<lookup_slot *>(arg);
  soak *s = slot->run;
  // A repeated callback returns here, so it neither counts as a finish nor starts another lookup,
  // which would push the number in flight above its limit.
  if (++s->calls[slot->index] > 1) {
    s->doubled++;
    return;
  }
  s->finished++;
  if (status == VARO_OK) {
    std::vector<std::string> got = host ? host_addresses(host) : std::vector<std::string>{};
    if (got.size() == 1 && got[0] == address_of(slot->index))
      s->ok++;
    else
      s->wrong++;
  } else if (status == VARO_ERR_TIMEOUT) {
    s->timeouts++;
  } else if (s->stopping && status == VARO_ERR_DESTROYED) {
    s->destroyed++;
  } else {
    s->wrong++;
    std::fprintf(stderr, "lookup %d: %s\n", slot->index, varo_strerror(status));
  }
  // Each finished lookup starts one successor, which holds the number in flight steady until all
  // have started. During shutdown none may be started.
  if (!s->stopping && s->started < s->total) start_next(s);
}

int number(char **argv, int argc, int at, int fallback) { return argc > at ? std::atoi(argv[at]) : fallback; }

}  // namespace

int main(int argc, char **argv) {
  int total = number(argv, argc, 1, 3000);
  int in_flight = number(argv, argc, 2, 300);
  int seconds = number(argv, argc, 3, 50);
  int loss = number(argv, argc, 4, 5), dup = number(argv, argc, 5, 2), delay = number(argv, argc, 6, 10);
  int max_delay_ms = number(argv, argc, 7, 1500);
  unsigned seed = static_cast<unsigned>(number(argv, argc, 8, 1));
  if (total < 1 || total > 10000000 || in_flight < 1 || in_flight > 10000 || seconds < 1 || seconds > 36000 ||
      loss < 0 || loss > 50 || dup < 0 || dup > 50 || delay < 0 || delay > 100 || max_delay_ms < 1 ||
      max_delay_ms > 10000) {
    std::fprintf(stderr,
                 "usage: varo_soak [lookups] [in-flight 1..10000] [seconds] [loss%%] [dup%%] [delay%%] "
                 "[max-delay-ms] [seed]\n");
    return 2;
  }
  if (!knot_fixture::available()) {
    std::fprintf(stderr, "knotd is not installed\n");
    return 77;
  }
  // The zone is built with the same address_of that on_host checks against, so an answer delivered
  // to the wrong lookup shows up as a wrong address.
  std::string zone = "@ SOA ns hostmaster 1 3600 600 86400 60\n@ NS ns\nns A 127.0.0.1\n";
  for (int i = 0; i < ZONE_NAMES; i++)
    zone += "n" + std::to_string(i) + " A " + address_of(i) + "\n";
  knot_fixture knot({{"soak.test", zone}}, 2);
  if (!knot.running()) {
    std::fprintf(stderr, "knotd did not start: %s\n", knot.error().c_str());
    return 1;
  }

  varo_set_hosts_path("");  // DNS only: every answer comes through the proxy
  // Taken once knotd is running but before the proxy and channel exist. The matching count follows
  // the end of the block below, when both are gone.
  int fds_before = open_descriptors();
  int fds_peak = fds_before;
  lossy_proxy::figures proxied;
  soak s;
  double wall = 0;
  {
    lossy_proxy proxy(knot.port(), loss / 100.0, dup / 100.0, delay / 100.0, max_delay_ms, seed);
    int fds_with_proxy = open_descriptors();
    fake_channel_options o;
    o.timeout = 1;
    o.tries = 4;
    s.channel = make_loopback_channel({htonl(INADDR_LOOPBACK)}, proxy.port(), knot.port(), o);
    if (!s.channel) return 1;
    s.total = total;
    s.calls.assign(static_cast<std::size_t>(total), 0);
    s.slots.resize(static_cast<std::size_t>(total));
    // Lookups hold pointers into slots, so the vector must not be resized from here on.
    for (int i = 0; i < total; i++) s.slots[i] = {&s, i};

    auto t0 = steady::now();
    auto until = t0 + std::chrono::seconds(seconds);
    // started is tested each time because callbacks may already have advanced it. With 100 lookups
    // and 300 allowed in flight, the loop stops at 100.
    for (int i = 0; i < in_flight && s.started < s.total; i++) start_next(&s);
    for (long rounds = 0; s.finished < s.total && steady::now() < until && rounds < 100000000L; rounds++) {
      select_round(s.channel, {0, 50000});
      if ((rounds & 255) == 0) {
        // Leaves the proxy's own sockets out of the peak: with 10 before, 12 with the proxy and 20
        // now, this gives 18.
        int fds = open_descriptors() - fds_with_proxy + fds_before;
        if (fds > fds_peak) fds_peak = fds;
      }
    }
    wall = std::chrono::duration<double>(steady::now() - t0).count();
    // Must precede the shutdown, whose callbacks would otherwise count as wrong and start new
    // lookups.
    s.stopping = true;
    varo_shutdown(s.channel);
    proxied = proxy.counts();
  }
  int fds_after = open_descriptors();

  long lost = 0;  // started, and no callback even from the teardown
  for (int i = 0; i < s.started; i++)
    if (s.calls[i] == 0) lost++;
  long unfinished = s.destroyed + (total - s.started);
  std::printf("lookups %d, in flight %d, proxy loss %d%% dup %d%% delay %d%% up to %d ms, seed %u\n", total,
              in_flight, loss, dup, delay, max_delay_ms, seed);
  std::printf("ok %ld, timeout %ld, wrong %ld, doubled %ld, lost %ld, unfinished at the time bound %ld\n", s.ok,
              s.timeouts, s.wrong, s.doubled, lost, unfinished);
  std::printf("%.2f s, %.0f lookups/s; descriptors before %d, peak %d, after %d\n", wall, s.finished / wall,
              fds_before, fds_peak, fds_after);
  std::printf("proxy: %ld queries, %ld answers, %ld dropped, %ld duplicated, %ld delayed\n", proxied.queries,
              proxied.answers, proxied.dropped, proxied.duplicated, proxied.delayed);

  // Time-outs may reach one per cent of the lookups: of 3000, 30 pass and 31 fail. Hitting the
  // time bound with work left also fails, through unfinished.
  bool good = s.wrong == 0 && s.doubled == 0 && lost == 0 && unfinished == 0 && fds_after == fds_before &&
              s.timeouts * 100 <= total;
  std::printf("%s\n", good ? "PASS" : "FAIL");
  return good ? 0 : 1;
}
