// The processing engine driven by a sequence of events read from the input:
// submissions over UDP and TCP, answers of any bytes from any server and
// socket (often built from an outstanding query so that they match), forged
// packets (a wrong question with REFUSED, SERVFAIL or TC, any identifier),
// clock moves with expiry (which also end TCP tries on connections this
// process accepts and never answers), server failures, flushes and reads on
// the real sockets, cancels of one lookup or all, time limits, callbacks that
// submit more, cancel others or fail at once, and a socket callback whose
// registrations must stay consistent. Every query's callback must run exactly
// once (a cancelled one with VARO_ERR_CANCELLED), failing servers and time
// must end every query, and nothing may leak.
//
// The servers are loopback only: 127.0.0.1 on ports this process owns (a UDP
// socket it drains and a TCP listener it accepts from and closes), and
// 127.0.0.2 on the same ports, where nothing listens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "lookups.h"

using namespace varo_internal;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

template <typename Visit>
void for_each_in_flight(varo_channel *channel, Visit visit) {
  if (!channel->engine) return;
  queue_node *head = &channel->engine->in_flight;
  for (queue_node *node = queue_head(head); node != head; node = node->next)
    visit(VARO_QUEUE_DATA(node, pending_query, link));
}

struct input {
  const std::uint8_t *data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>((byte() << 8) | byte()); }
};

int listen_tcp = -1;
int own_udp = -1;
std::uint16_t port_udp, port_tcp;  // network order

std::uint16_t bind_loopback(int sock) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001);
  check(::bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
  socklen_t len = sizeof a;
  check(::getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len) == 0);
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  return a.sin_port;
}

void setup_sockets() {
  if (own_udp != -1) return;
  own_udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  check(own_udp != -1);
  port_udp = bind_loopback(own_udp);
  listen_tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  check(listen_tcp != -1);
  port_tcp = bind_loopback(listen_tcp);
  check(::listen(listen_tcp, 64) == 0);
}

// Keeps the kernel's queues from growing across inputs.
void drain_sockets() {
  std::uint8_t buffer[2048];
  while (::recv(own_udp, buffer, sizeof buffer, 0) >= 0) {
  }
  for (int s; (s = ::accept(listen_tcp, nullptr, nullptr)) != -1;) ::close(s);
}

clock_ms fake_now;  // milliseconds, as the library's clock reads
volatile unsigned answer_sink;
clock_ms fuzz_clock() { return fake_now; }

struct run;

struct record {
  run *owner;
  int calls = 0;
  int behaviour = 0;  // what the callback does: see on_complete
  unsigned long long id = 0;
  bool cancelled = false;  // a cancel of it succeeded: it must report VARO_ERR_CANCELLED
};

struct run {
  varo_channel *channel = nullptr;
  std::vector<std::unique_ptr<record>> records;
  int budget = 48;  // submissions left, callbacks included
  std::uint16_t next_name = 0;
  std::map<int, int> sockets;  // what the socket callback registered: fd -> interest
};

// The registrations of a caller's loop: a change or close only for an open
// descriptor, told while it is still open.
void on_socket(void *arg, int fd, int want_read, int want_write) {
  run *r = static_cast<run *>(arg);
  check(fd >= 0 && ::fcntl(fd, F_GETFD) != -1);
  if (!want_read && !want_write) {
    check(r->sockets.erase(fd) == 1);
    return;
  }
  check(want_read == 1 && (want_write == 0 || want_write == 1));
  r->sockets[fd] = want_write;
}

// Cancels the lookup of the n-th record. From anywhere, a lookup that has
// not reported is found and will report VARO_ERR_CANCELLED; one that has is
// not found.
void cancel_record(run *r, unsigned n) {
  if (r->records.empty()) return;
  record *target = r->records[n % r->records.size()].get();
  int calls_before = target->calls;
  int status = varo_cancel(r->channel, target->id);
  if (status == VARO_OK) {
    check(calls_before == 0);
    target->cancelled = true;
  } else {
    check(status == VARO_ERR_NOT_FOUND);
    check(calls_before == 1 || target->id == 0);
  }
}

void cancel_every(run *r) {
  for (auto &rec : r->records)
    if (rec->calls == 0) rec->cancelled = true;
  varo_cancel_all(r->channel);
}

void submit_one(run *r, int kind, int behaviour);

void on_complete(void *arg, int status, const unsigned char *answer, int answer_len) {
  record *rec = static_cast<record *>(arg);
  rec->calls++;
  check(rec->calls == 1);
  check(!rec->cancelled || status == VARO_ERR_CANCELLED);
  check(answer_len >= 0 && (answer || answer_len == 0));
  if (answer) {
    // Every byte lent must be readable.
    unsigned sum = 0;
    for (int i = 0; i < answer_len; i++) sum += answer[i];
    answer_sink = sum;
  }
  (void)status;
  switch (rec->behaviour & 3) {
    case 1: submit_one(rec->owner, rec->behaviour >> 2, 0); break;
    case 2:
      submit_one(rec->owner, rec->behaviour >> 2, 1);
      submit_one(rec->owner, (rec->behaviour >> 4) & 3, 0);
      break;
    case 3:
      if (rec->behaviour & 4)
        cancel_every(rec->owner);
      else
        cancel_record(rec->owner, static_cast<unsigned>(rec->behaviour >> 3));
      break;
  }
}

// Kinds: 0 UDP, 1 TCP (over 512 bytes), 2 too short (fails at once), 3 a
// one-record lookup.
void submit_one(run *r, int kind, int behaviour) {
  if (r->budget <= 0) return;
  r->budget--;
  r->records.push_back(std::make_unique<record>());
  record *rec = r->records.back().get();
  rec->owner = r;
  rec->behaviour = behaviour;
  char name[32];
  std::snprintf(name, sizeof name, "q%u.example", static_cast<unsigned>(r->next_name++ % 8));
  if ((kind & 3) == 3) {
    // The record lookup wraps the callback; the wrapper passes it on once.
    varo_lookup_record(r->channel, name, 1, 1, on_complete, rec);
    rec->id = varo_last_lookup(r->channel);
    return;
  }
  unsigned char *message = nullptr;
  int length = 0;
  check(varo_build_query(name, 1, 1, r->next_name % 4, 1, &message, &length) == VARO_OK);
  std::vector<std::uint8_t> m(message, message + length);
  varo_free_query(message);
  if ((kind & 3) == 1) m.resize(600, 0);  // goes over TCP; the trailing bytes are not read
  if ((kind & 3) == 2) m.resize(5);
  varo_submit(r->channel, m.data(), static_cast<int>(m.size()), on_complete, rec);
  rec->id = varo_last_lookup(r->channel);
  // Ended inside the call: nothing left to name.
  check(rec->calls == 0 || rec->id == 0);
}

// The message of the n-th query in flight, counting round; null when none.
const std::uint8_t *nth_query(varo_channel *channel, int n, int *length) {
  int count = queries_in_flight(channel);
  return count ? query_in_flight(channel, n % count, length) : nullptr;
}

void all_sets(varo_channel *channel, fd_set *read_set, fd_set *write_set) {
  FD_ZERO(read_set);
  FD_ZERO(write_set);
  varo_select_sets(channel, read_set, write_set);
  // Stale hints: everything open counts as ready for writing too.
  for (int i = 0; i < channel->server_count; i++)
    if (transport_tcp_socket(channel, i) != -1) FD_SET(transport_tcp_socket(channel, i), write_set);
}

void answer_event(run *r, input &in) {
  varo_channel *channel = r->channel;
  std::uint8_t how = in.byte();
  int server = in.byte() % channel->server_count;
  int via_tcp = how & 1;
  std::vector<std::uint8_t> answer;
  int query_length = 0;
  const std::uint8_t *query = (how & 2) ? nth_query(channel, in.byte() % 8, &query_length) : nullptr;
  if (query) {
    // An answer built from the query: QR, TC and the response code from the
    // input, some bytes appended, then cut to a length from the input.
    answer.assign(query, query + query_length);
    answer[WIRE_OFFSET_FLAGS1] = static_cast<std::uint8_t>(answer[WIRE_OFFSET_FLAGS1] | 0x80 | (how & 4 ? WIRE_FLAG_TC : 0));
    answer[WIRE_OFFSET_FLAGS2] = static_cast<std::uint8_t>(in.byte() & 0x8F);
    std::size_t extra = in.byte() % 32;
    for (std::size_t i = 0; i < extra; i++) answer.push_back(in.byte());
    if (how & 8) answer.resize(in.byte() % (answer.size() + 1));
    if (how & 16) answer.resize(513 + in.byte(), 0);
  } else {
    std::size_t length = in.byte();
    if (how & 16) length = length * 64;
    for (std::size_t i = 0; i < length && !in.empty(); i++) answer.push_back(in.byte());
    int newest_length = 0;
    const std::uint8_t *newest = nth_query(channel, 0, &newest_length);
    if (answer.size() >= 2 && (how & 32) && newest) {
      answer[0] = newest[0];
      answer[1] = newest[1];
    }
  }
  // An exact-size heap copy, so any read beyond the answer is caught.
  std::size_t n = answer.size();
  std::uint8_t *bytes = static_cast<std::uint8_t *>(std::malloc(n ? n : 1));
  if (n) std::memcpy(bytes, answer.data(), n);
  int repeats = (how & 64) ? 3 : 1;  // the same answer again, as a flooding peer sends it
  // The socket it arrives on: often the first, where most tries go.
  int slot = via_tcp ? -1 : in.byte() % 4 == 0 ? in.byte() % UDP_SOCKETS_MAX : 0;
  for (int i = 0; i < repeats; i++)
    transport_inject(&channel->engine->transport, server, slot, via_tcp != 0, bytes, n, fake_now);
  std::free(bytes);
  deliver_completions(channel);
}

// A forger's packets: the identifier of a query in flight or any other, a
// question that is not the query's, REFUSED, SERVFAIL or TC, on any socket.
// None of them may end or move a query: checked by its callback count not
// changing.
void forged_event(run *r, input &in) {
  varo_channel *channel = r->channel;
  int length = 0;
  const std::uint8_t *query = nth_query(channel, in.byte() % 8, &length);
  std::uint8_t how = in.byte();
  std::vector<std::uint8_t> packet = {0, 0, 0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 6, 'f', 'o', 'r', 'g', 'e', 'd', 0, 0, 1, 0, 1};
  if (query && (how & 1)) {
    packet[0] = query[0];
    packet[1] = query[1];
  } else {
    packet[0] = in.byte();
    packet[1] = in.byte();
  }
  static const std::uint8_t codes[] = {2, 5, 0};
  packet[3] = codes[(how >> 1) % 3];
  if (how & 8) packet[2] |= WIRE_FLAG_TC;
  // What earlier events left to report goes first, so only the forgeries
  // are judged; then nothing may be queued to send, whose failure would end
  // a query here.
  deliver_completions(channel);
  transport_flush(&channel->engine->transport, fake_now);
  deliver_completions(channel);
  std::size_t before = 0;
  for (const auto &rec : r->records) before += static_cast<std::size_t>(rec->calls);
  int count = 1 + (how >> 4);
  for (int i = 0; i < count; i++)
    transport_inject(&channel->engine->transport, in.byte() % channel->server_count, in.byte() % 3, (how & 4) != 0,
                     packet.data(), packet.size(), fake_now);
  deliver_completions(channel);
  std::size_t after = 0;
  for (const auto &rec : r->records) after += static_cast<std::size_t>(rec->calls);
  // Unless any answer is accepted, a packet with another question is none.
  if (!(channel->flags & VARO_FLAG_ACCEPT_ANY_ANSWER)) check(after == before);
}

void one_input(input &in) {
  setup_sockets();
  std::uint8_t config = in.byte();
  std::uint8_t servers_bits = in.byte();
  static const int flag_choices[] = {0, VARO_FLAG_ALWAYS_TCP, VARO_FLAG_ACCEPT_TRUNCATED, VARO_FLAG_KEEP_SOCKETS,
                                     VARO_FLAG_ACCEPT_ANY_ANSWER};
  std::uint32_t addrs[3];
  int count = 1 + servers_bits % 3;
  for (int i = 0; i < count; i++) addrs[i] = htonl(servers_bits & (8 << i) ? 0x7F000002 : 0x7F000001);
  varo_options o{};
  o.flags = flag_choices[config % 5] | (config & 0x80 ? VARO_FLAG_KEEP_SOCKETS : 0);
  o.timeout = (config >> 3) % 4;
  o.tries = (config >> 5) % 4;
  o.udp_port = port_udp;
  o.tcp_port = port_tcp;
  o.servers = addrs;
  o.server_count = count;
  o.domain_count = 0;
  o.lookup_order = "b";
  run r;
  fake_now = 1000000;
  check(varo_init_ex(&r.channel, &o,
                     VARO_SET_FLAGS | VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_UDP_PORT | VARO_SET_TCP_PORT |
                         VARO_SET_SERVERS | VARO_SET_DOMAINS | VARO_SET_LOOKUPS) == VARO_OK);
  varo_channel *channel = r.channel;
  if (servers_bits & 0x40) check(varo_set_socket_callback(channel, on_socket, &r) == VARO_OK);

  for (int events = 0; !in.empty() && events < 256; events++) {
    std::uint8_t op = in.byte();
    switch (op % 10) {
      case 0:
      case 1: submit_one(&r, op >> 3, in.byte()); break;
      case 2: answer_event(&r, in); break;
      case 3:
        if (op & 8)
          forged_event(&r, in);
        else
          answer_event(&r, in);
        break;
      case 4:
        fake_now += static_cast<clock_ms>(in.byte() % 160) * 250;  // up to 40 s, in quarter seconds
        varo_process_timeouts(channel);
        break;
      case 5:
        transport_fail_server(channel, in.byte() % channel->server_count, fake_now);
        deliver_completions(channel);
        break;
      case 6: {
        fd_set rs, ws;
        all_sets(channel, &rs, &ws);
        if ((op & 16) && (servers_bits & 0x40)) {
          // One socket at a time, as a poll loop hands them over; the
          // handling may close or open others.
          std::vector<int> fds;
          for (const auto &entry : r.sockets) fds.push_back(entry.first);
          for (int fd : fds) varo_process_socket(channel, fd, 1, (op & 32) ? 1 : r.sockets.count(fd) && r.sockets[fd]);
        } else if (op & 8) {
          varo_process(channel, &rs, &ws);
        } else if (channel->engine) {
          transport_process(&channel->engine->transport, nullptr, &ws, fake_now);  // writes only
          deliver_completions(channel);
        }
        break;
      }
      case 7: {
        fd_set rs, ws;
        all_sets(channel, &rs, &ws);
        if (channel->engine) {
          transport_process(&channel->engine->transport, &rs, nullptr, fake_now);  // reads only
          deliver_completions(channel);
        }
        break;
      }
      case 8: cancel_record(&r, in.byte()); break;
      case 9: {
        std::uint8_t what = in.byte();
        if (what & 1) {
          cancel_every(&r);
        } else if (!r.records.empty()) {
          // A limit on one lookup, or the default for later ones.
          int ms = (what >> 2) * 250;
          record *target = r.records[in.byte() % r.records.size()].get();
          int status = varo_set_lookup_limit(channel, (what & 2) ? target->id : 0, ms);
          check(status == VARO_OK || status == VARO_ERR_NOT_FOUND);
        }
        break;
      }
    }
    // Wait time and sets stay sane whatever state the events left.
    timeval buffer{}, max_wait{2, 500};
    timeval *wait = varo_wait_time(channel, &max_wait, &buffer);
    check(wait == &max_wait || (wait == &buffer && buffer.tv_sec >= 0 && buffer.tv_sec <= 2));
    fd_set rs, ws;
    FD_ZERO(&rs);
    FD_ZERO(&ws);
    int highest = varo_select_sets(channel, &rs, &ws);
    check(highest >= 0 && highest <= FD_SETSIZE);
    // A loop told of the sockets is asked to watch for writing exactly while
    // a connection has bytes queued.
    if (servers_bits & 0x40) {
      for (int i = 0; i < channel->server_count; i++) {
        int fd = transport_tcp_socket(channel, i);
        if (fd == -1) continue;
        check(r.sockets.count(fd) == 1);
        check(r.sockets[fd] == (transport_tcp_queued(channel, i) > 0 ? 1 : 0));
      }
    }
    int wait_ms = varo_wait_ms(channel, 2500);
    check(wait_ms >= 0 && wait_ms <= 2500);
    check(varo_wait_ms(channel, -1) >= -1);
  }

  // Nothing may wait for ever: failing every server, once per server, ends
  // the TCP queries (each makes one pass over the list, which may start at
  // any server and wrap), and time ends the UDP ones. Callbacks may add
  // more, within the budget.
  for (int round = 0; round < 64 && queries_in_flight(channel); round++) {
    std::vector<void *> tcp_before;
    for_each_in_flight(channel, [&](const pending_query *q) {
      if (q->over_tcp) tcp_before.push_back(q->arg);
    });
    for (int sweep = 0; sweep < channel->server_count; sweep++)
      for (int i = 0; i < channel->server_count; i++) transport_fail_server(channel, i, fake_now);
    deliver_completions(channel);
    // Each of them lost its request with every connection of its pass,
    // even where a callback opened a new one.
    for_each_in_flight(channel, [&](const pending_query *q) {
      for (void *arg : tcp_before) check(q->arg != arg);
    });
    fake_now += 1 << 20;
    varo_process_timeouts(channel);
  }
  check(queries_in_flight(channel) == 0);

  varo_shutdown(channel);
  for (const auto &rec : r.records) check(rec->calls == 1);
  check(r.sockets.empty());
  drain_sockets();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  set_clock(fuzz_clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  input in{data, size};
  one_input(in);
  return 0;
}
