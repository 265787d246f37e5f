// Lookups in flight by the tens of thousands against one fake server on
// loopback, driven without moving the clock: more lookups than there are
// identifiers, and full-size EDNS answers that a receive buffer must have
// room for. What the kernel dropped before the server could read it is
// counted apart (the server's socket, from /proc/net/udp), so a case fails
// only for lookups whose query the server did receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef __linux__
#include <sys/syscall.h>
#endif

#include "support/fake_server.h"
#include "support/portable.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "varo.h"


#ifdef __linux__
namespace {
int emulated_receive_limit = 0;  // 0: the system's own limits
}

// While a limit is set, every receive-buffer request of this program is
// treated as the kernel treats an unprivileged process whose net.core.rmem_max
// is the limit: the forced request is refused, the plain one capped (and the
// kernel then doubles it, as always). A privileged process gets 8 MB by the
// forced request, room for any pacing; under the kernel's default maximum
// a pacing that counts answers too small loses them.
extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t length) noexcept {
  if (emulated_receive_limit > 0 && level == SOL_SOCKET && (name == SO_RCVBUFFORCE || name == SO_RCVBUF) && value &&
      length >= sizeof(int)) {
    if (name == SO_RCVBUFFORCE) {
      errno = EPERM;
      return -1;
    }
    int capped = 0;
    std::memcpy(&capped, value, sizeof capped);
    capped = std::min(capped, emulated_receive_limit);
    return static_cast<int>(::syscall(SYS_setsockopt, fd, level, name, &capped, sizeof capped));
  }
  return static_cast<int>(::syscall(SYS_setsockopt, fd, level, name, value, length));
}
#endif

namespace {

constexpr int KERNEL_DEFAULT_RMEM_MAX = 212992;

// The limit for the life of the object; a no-op where it cannot be emulated.
struct receive_limit {
  explicit receive_limit(int bytes) {
#ifdef __linux__
    emulated_receive_limit = bytes;
#else
    (void)bytes;
#endif
  }
  ~receive_limit() {
#ifdef __linux__
    emulated_receive_limit = 0;
#endif
  }
  receive_limit(const receive_limit &) = delete;
  receive_limit &operator=(const receive_limit &) = delete;
};

// The fake server's UDP socket, found by its address: the datagram socket
// bound to 127.0.0.1 and the server's port (the channel's sockets have
// ports of their own). -1 when there is none.
int server_udp_socket(const fake_server &server) {
  for (int fd = 0; fd < 4096; fd++) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in sa{};
    len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0 || sa.sin_family != AF_INET) continue;
    if (sa.sin_addr.s_addr == server.address() && ntohs(sa.sin_port) == server.port()) return fd;
  }
  return -1;
}

// Gives the server's socket room for a burst of queries: forced where the
// process may, else as much as the system's maximum allows. Returns what it
// got (as the system reports it), 0 when unknown.
int grow_server_buffer(const fake_server &server, int bytes) {
  int fd = server_udp_socket(server);
  if (fd < 0) return 0;
#ifdef SO_RCVBUFFORCE
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
#endif
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes), sizeof bytes);
  int got = 0;
  socklen_t len = sizeof got;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&got), &len);
  return got;
}

// Datagrams the kernel dropped at the server's socket (the drops column of
// /proc/net/udp); -1 where it cannot be read.
long long server_drops(const fake_server &server) {
  std::FILE *f = std::fopen("/proc/net/udp", "r");
  if (!f) return -1;
  char line[512];
  long long drops = -1;
  while (std::fgets(line, sizeof line, f)) {
    unsigned address = 0, port = 0;
    if (std::sscanf(line, " %*d: %x:%x", &address, &port) != 2) continue;
    if (address != server.address() || port != server.port()) continue;
    const char *last = nullptr;
    for (char *t = std::strtok(line, " \n"); t; t = std::strtok(nullptr, " \n")) last = t;
    if (last) drops = std::atoll(last);
  }
  std::fclose(f);
  return drops;
}

// Udp RcvbufErrors of this network namespace (every socket, every
// program); -1 where it cannot be read.
long long receive_buffer_errors() {
  std::FILE *f = std::fopen("/proc/net/snmp", "r");
  if (!f) return -1;
  char names[1024], values[1024];
  long long errors = -1;
  while (std::fgets(names, sizeof names, f)) {
    if (std::strncmp(names, "Udp:", 4) != 0 || !std::fgets(values, sizeof values, f)) continue;
    std::vector<std::string> keys;
    for (char *t = std::strtok(names, " \n"); t; t = std::strtok(nullptr, " \n")) keys.push_back(t);
    std::size_t i = 0;
    for (char *t = std::strtok(values, " \n"); t; t = std::strtok(nullptr, " \n"), i++)
      if (i < keys.size() && keys[i] == "RcvbufErrors") errors = std::atoll(t);
    break;
  }
  std::fclose(f);
  return errors;
}

// Lookups are named l<i>.<zone>; the index from a query's first label, -1
// for anything else.
std::string lookup_name(int i, const char *zone) { return "l" + std::to_string(i) + "." + zone; }

int lookup_index(const wire::bytes &query) {
  if (query.size() < 14 || query[13] != 'l') return -1;
  std::size_t length = query[12];
  if (query.size() < 13 + length) return -1;
  int i = 0;
  for (std::size_t k = 14; k < 13 + length; k++) {
    if (query[k] < '0' || query[k] > '9') return -1;
    i = i * 10 + (query[k] - '0');
  }
  return i;
}

// The query's question section as it stands (name, type, class).
wire::bytes question_of(const wire::bytes &query) {
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) at += query[at] + 1u;
  at = std::min(at + 5, query.size());
  return wire::bytes(query.begin() + 12, query.begin() + static_cast<long>(at));
}

constexpr std::size_t EDNS_ANSWER_SIZE = 1232;  // what VARO_FLAG_EDNS advertises

// An answer of exactly EDNS_ANSWER_SIZE bytes: the question, one TXT record
// filled with text, and an OPT record, as a server speaking EDNS sends it.
wire::bytes full_size_answer(const wire::bytes &query) {
  wire::bytes question = question_of(query);
  wire::header_fields h;
  h.id = wire::id_of(query);
  h.flags = static_cast<std::uint16_t>(wire::QR | wire::RA | (query[2] & 0x01 ? wire::RD : 0));
  h.questions = 1;
  h.answers = 1;
  h.additional = 1;
  wire::bytes opt = wire::bytes{0} + wire::u16(41) + wire::u16(EDNS_ANSWER_SIZE) + wire::u32(0) + wire::u16(0);
  const std::size_t record_head = 2 + 10;  // owner pointer, type, class, ttl, data length
  std::size_t room = EDNS_ANSWER_SIZE - 12 - question.size() - opt.size() - record_head;
  wire::bytes text;
  while (text.size() < room) {
    std::size_t piece = std::min<std::size_t>(255, room - text.size() - 1);
    text.push_back(static_cast<std::uint8_t>(piece));
    text.insert(text.end(), piece, 'x');
  }
  return wire::header(h) + question + wire::record(wire::pointer(12), wire::TXT, wire::CLASS_IN, 60, text) + opt;
}

// What became of a load: lookups whose query reached the server, and those
// the kernel dropped on the way.
struct load_report {
  int lookups = 0;
  int reached = 0;
  int not_ended = 0, twice = 0, wrong_status = 0, wrong_answer = 0;
  long long server_dropped = -1, buffer_errors = -1;
  int rounds = 0;
  double seconds = 0;
  std::string first_failures;
};

// Drives without moving the clock until every lookup has ended, or until
// nothing ends and the server gets nothing new for a while (what is left
// waits for a deadline that never comes). Bounded in rounds.
int drive_without_time(varo_channel *channel, fake_server &server, const std::vector<query_outcome> &out,
                       int max_rounds = 4000) {
  std::size_t ended = 0, seen = 0;
  int idle = 0, round = 0;
  for (; round < max_rounds && idle < 100; round++) {
    drive_once(channel, {&server}, 2);
    std::size_t now_ended = 0;
    for (const query_outcome &o : out) now_ended += o.calls > 0;
    if (now_ended == out.size()) break;
    idle = now_ended == ended && server.received().size() == seen ? idle + 1 : 0;
    ended = now_ended;
    seen = server.received().size();
  }
  return round + 1;
}

// Checks each lookup against what the server received: one that reached it
// ended once with VARO_OK and the expected answer (from expect(i, answer),
// which says what is wrong, or "" when nothing is).
template <typename Expect>
load_report judge(const fake_server &server, const std::vector<query_outcome> &out, Expect expect) {
  load_report r;
  r.lookups = static_cast<int>(out.size());
  std::vector<int> seen(out.size(), 0);
  for (const received_query &q : server.received()) {
    int i = lookup_index(q.message);
    if (i >= 0 && i < r.lookups) seen[static_cast<std::size_t>(i)]++;
  }
  int noted = 0;
  auto note = [&](int i, const std::string &what) {
    if (noted++ < 5) r.first_failures += "\n  lookup " + std::to_string(i) + ": " + what;
  };
  for (int i = 0; i < r.lookups; i++) {
    const query_outcome &o = out[static_cast<std::size_t>(i)];
    if (o.calls > 1) {
      r.twice++;
      note(i, std::to_string(o.calls) + " callbacks");
    }
    if (seen[static_cast<std::size_t>(i)] == 0) continue;
    r.reached++;
    if (o.calls == 0) {
      r.not_ended++;
      note(i, "never ended; the server saw its query " + std::to_string(seen[static_cast<std::size_t>(i)]) + " time(s)");
    } else if (o.status != VARO_OK) {
      r.wrong_status++;
      note(i, std::string("ended ") + varo_status_name(o.status));
    } else {
      std::string wrong = expect(i, o.answer);
      if (!wrong.empty()) {
        r.wrong_answer++;
        note(i, wrong);
      }
    }
  }
  return r;
}

void print(const char *what, const load_report &r, int server_room) {
  std::printf("[   load   ] %s: %d lookups, %d reached the server (socket buffer %d), %lld dropped there, "
              "%lld UDP receive-buffer errors in this namespace; %d rounds, %.2f s\n",
              what, r.lookups, r.reached, server_room, r.server_dropped, r.buffer_errors, r.rounds, r.seconds);
  std::fflush(stdout);
}

// The verdict: every lookup that reached the server ended once with its
// own answer, no lookup ended twice, and those that did not reach it are
// accounted for by the server socket's drops.
void expect_every_delivered_lookup_answered(const load_report &r) {
  EXPECT_EQ(r.twice, 0) << r.first_failures;
  EXPECT_EQ(r.not_ended + r.wrong_status + r.wrong_answer, 0)
      << r.not_ended << " never ended, " << r.wrong_status << " with another status, " << r.wrong_answer
      << " with another answer, of " << r.reached << " whose query the server received:" << r.first_failures;
  long long unreached = r.lookups - r.reached;
  if (r.server_dropped >= 0) {
    EXPECT_LE(unreached, r.server_dropped) << "queries never sent: the kernel dropped only " << r.server_dropped;
  } else {
    EXPECT_EQ(unreached, 0) << "queries that never reached the server";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// More lookups in flight than a 16-bit identifier can tell apart: each must
// still get its own answer, and none may hide another.

TEST(Scale, SeventyThousandLookupsInFlightEachEndOnceWithTheirOwnAnswer) {
  constexpr int LOOKUPS = 70000;
  const wire::bytes address = wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(192, 0, 2, 7));
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::answer({address}));
  int server_room = grow_server_buffer(server, 64 << 20);
  varo_channel *channel = make_fake_channel({&server});
  ASSERT_NE(channel, nullptr);
  long long dropped_before = server_drops(server), errors_before = receive_buffer_errors();
  auto start = std::chrono::steady_clock::now();

  std::vector<query_outcome> out(LOOKUPS);
  std::vector<wire::bytes> asked(LOOKUPS);
  for (int i = 0; i < LOOKUPS; i++) {
    wire::bytes &m = asked[static_cast<std::size_t>(i)];
    m = wire::header({static_cast<std::uint16_t>(i), wire::RD, 1, 0, 0, 0}) +
        wire::question(wire::name(lookup_name(i, "scale.example")), wire::A);
    varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, &out[static_cast<std::size_t>(i)]);
  }
  int rounds = drive_without_time(channel, server, out);

  load_report r = judge(server, out, [&](int i, const wire::bytes &answer) -> std::string {
    return answer == wire::response_to(asked[static_cast<std::size_t>(i)], 0, 0, {address}) ? "" : "another answer";
  });
  r.rounds = rounds;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long dropped_after = server_drops(server), errors_after = receive_buffer_errors();
  if (dropped_before >= 0 && dropped_after >= 0) r.server_dropped = dropped_after - dropped_before;
  if (errors_before >= 0 && errors_after >= 0) r.buffer_errors = errors_after - errors_before;
  print("beyond the identifier space", r, server_room);
  expect_every_delivered_lookup_answered(r);

  varo_shutdown(channel);
  int not_once = 0;
  for (const query_outcome &o : out) not_once += o.calls != 1;
  EXPECT_EQ(not_once, 0) << "lookups that did not end exactly once, the teardown included";
}

// ---------------------------------------------------------------------------
// Pacing: a socket carries no more queries than its receive buffer has room
// for answers, counted at the size the answers take. Full-size EDNS answers
// to 20,000 lookups at once must all be read, whatever buffer the system
// grants: the rows are what this process gets, and what an unprivileged
// process gets under the kernel's default maximum.

namespace {

struct pacing_case {
  const char *name;
  int receive_limit;  // 0: what this process gets
};

void PrintTo(const pacing_case &c, std::ostream *os) { *os << c.name; }

class Pacing : public ::testing::TestWithParam<pacing_case> {};

// The receive buffers of the channel's open sockets, as the system reports
// them: smallest and largest.
std::pair<int, int> channel_buffers(varo_channel *channel) {
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  int n = varo_select_sets(channel, &r, &w);
  int low = 0, high = 0;
  for (int fd = 0; fd < n; fd++) {
    if (!is_in_set(fd, &r)) continue;
    int got = 0;
    socklen_t len = sizeof got;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&got), &len) != 0) continue;
    low = low == 0 ? got : std::min(low, got);
    high = std::max(high, got);
  }
  return {low, high};
}

}  // namespace

TEST_P(Pacing, FullSizeEdnsAnswersToTwentyThousandLookupsAreAllRead) {
#ifndef __linux__
  if (GetParam().receive_limit > 0) GTEST_SKIP() << "the kernel's limit is emulated on Linux only";
#endif
  constexpr int LOOKUPS = 20000;
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::from(full_size_answer));
  int server_room = grow_server_buffer(server, 64 << 20);
  receive_limit limit(GetParam().receive_limit);  // for the channel's sockets, made below
  fake_channel_options o;
  o.flags = VARO_FLAG_EDNS;
  varo_channel *channel = make_fake_channel({&server}, o);
  ASSERT_NE(channel, nullptr);
  long long dropped_before = server_drops(server), errors_before = receive_buffer_errors();
  auto start = std::chrono::steady_clock::now();

  std::vector<query_outcome> out(LOOKUPS);
  for (int i = 0; i < LOOKUPS; i++)
    varo_lookup_record(channel, lookup_name(i, "pacing.example").c_str(), wire::CLASS_IN, wire::TXT,
                       query_outcome::callback, &out[static_cast<std::size_t>(i)]);
  std::pair<int, int> buffers = channel_buffers(channel);  // the sockets open and grown for the load
  int rounds = drive_without_time(channel, server, out);

  load_report r = judge(server, out, [&](int, const wire::bytes &answer) -> std::string {
    return answer.size() == EDNS_ANSWER_SIZE ? "" : "an answer of " + std::to_string(answer.size()) + " bytes";
  });
  r.rounds = rounds;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long dropped_after = server_drops(server), errors_after = receive_buffer_errors();
  if (dropped_before >= 0 && dropped_after >= 0) r.server_dropped = dropped_after - dropped_before;
  if (errors_before >= 0 && errors_after >= 0) r.buffer_errors = errors_after - errors_before;
  print(GetParam().name, r, server_room);
  std::printf("[   load   ] the channel's receive buffers: %d to %d bytes\n", buffers.first, buffers.second);
  std::fflush(stdout);
  expect_every_delivered_lookup_answered(r);

  varo_shutdown(channel);
  int not_once = 0;
  for (const query_outcome &q : out) not_once += q.calls != 1;
  EXPECT_EQ(not_once, 0) << "lookups that did not end exactly once, the teardown included";
}

INSTANTIATE_TEST_SUITE_P(Limits, Pacing,
                         ::testing::Values(pacing_case{"WhatThisProcessGets", 0},
                                           pacing_case{"UnprivilegedDefaultMaximum", KERNEL_DEFAULT_RMEM_MAX}),
                         [](const ::testing::TestParamInfo<pacing_case> &i) { return std::string(i.param.name); });

