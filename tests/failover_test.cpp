// Failure paths that end or move many queries at once: a TCP stream that
// times out with several requests on it, a refused server with two queries
// on its socket, a burst of forged ICMP refusals, and an answer too long for
// the UDP buffer under EDNS. Every lookup must end once, with the status a
// single query would have had.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/icmp.h"
#include "support/portable.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "varo.h"

namespace {

// The question of a message as the library sends it (one question at 12).
std::size_t question_end(const wire::bytes &m) {
  std::size_t at = 12;
  while (at < m.size() && m[at] != 0) at += 1u + m[at];
  return at + 1;
}

std::string question_name(const wire::bytes &m) {
  std::string name;
  for (std::size_t at = 12; at < m.size() && m[at] != 0; at += 1u + m[at]) {
    if (!name.empty()) name += '.';
    name.append(m.begin() + static_cast<long>(at) + 1, m.begin() + static_cast<long>(std::min(m.size(), at + 1u + m[at])));
  }
  return name;
}

std::uint16_t question_type(const wire::bytes &m) {
  std::size_t at = question_end(m);
  return at + 2 <= m.size() ? static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]) : 0;
}

// One address of the type asked, so that every lookup can end VARO_OK.
fake_reply address_answer() {
  return fake_reply::from([](const wire::bytes &q) {
    std::uint16_t type = question_type(q);
    wire::bytes data = type == wire::AAAA ? wire::bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}
                                          : wire::a(192, 0, 2, 1);
    return wire::response_to(q, 0, 0, {wire::record(wire::pointer(12), type, wire::CLASS_IN, 60, data)});
  });
}

struct lookups {
  std::vector<std::string> names;
  std::vector<query_outcome> out;

  lookups(varo_channel *channel, int count, const char *stem) : names(static_cast<std::size_t>(count)), out(names.size()) {
    for (std::size_t i = 0; i < names.size(); i++) {
      names[i] = stem + std::to_string(i) + ".example";
      varo_lookup_record(channel, names[i].c_str(), wire::CLASS_IN, wire::A, query_outcome::callback, &out[i]);
    }
  }
  bool all_ended() const {
    return std::all_of(out.begin(), out.end(), [](const query_outcome &o) { return o.calls > 0; });
  }
  int ended() const {
    return static_cast<int>(std::count_if(out.begin(), out.end(), [](const query_outcome &o) { return o.calls > 0; }));
  }
  // "status name: count" for every status seen, for failure messages.
  std::string statuses() const {
    std::map<int, int> seen;
    for (const query_outcome &o : out) seen[o.calls == 0 ? -1 : o.status]++;
    std::string text;
    for (const auto &s : seen)
      text += std::string(s.first == -1 ? "not ended" : varo_status_name(s.first)) + ": " + std::to_string(s.second) + " ";
    return text;
  }
  // Every lookup reported once, with status.
  void expect_each_once(int status) const {
    int wrong = 0;
    for (const query_outcome &o : out) wrong += o.calls != 1 || o.status != status;
    EXPECT_EQ(wrong, 0) << "lookups that did not end once with " << varo_status_name(status) << "; " << statuses();
  }
  // After shutdown: none reported twice, none left out.
  void expect_each_called_once() const {
    int wrong = 0;
    for (const query_outcome &o : out) wrong += o.calls != 1;
    EXPECT_EQ(wrong, 0) << "lookups whose callback did not run exactly once";
  }
};

// The sockets the channel asks the caller to watch for reading.
std::vector<int> watched(varo_channel *channel) {
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  int n = varo_select_sets(channel, &r, &w);
  std::vector<int> fds;
  for (int fd = 0; fd < n; fd++)
    if (is_in_set(fd, &r)) fds.push_back(fd);
  return fds;
}

std::size_t received_in_all(const std::vector<fake_server *> &servers) {
  std::size_t n = 0;
  for (const fake_server *s : servers) n += s->received().size();
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// A stream that times out with several requests on it

struct stream_case {
  bool always_tcp;  // else the first server truncates over UDP, then is silent over TCP
  int lookups;
};

std::string stream_case_name(const stream_case &c) {
  return std::string(c.always_tcp ? "AlwaysTcp" : "TruncatedOverUdp") + std::to_string(c.lookups);
}
void PrintTo(const stream_case &c, std::ostream *os) { *os << stream_case_name(c); }

class StalledStream : public ::testing::TestWithParam<stream_case> {};

// The first server takes every request on its connection and never answers;
// when their try runs out, every lookup on that stream moves to the second
// server and is answered there, however many ended their try in one round.
TEST_P(StalledStream, EveryRequestOnItMovesToTheNextServerAtItsDeadline) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  const stream_case &c = GetParam();
  test_clock clock;
  fake_server a(1), b(2, a.port());
  a.set_default(c.always_tcp ? fake_reply::silence() : fake_reply::truncated());
  a.set_tcp_reply(fake_reply::silence());
  b.set_default(address_answer());
  fake_channel_options o;
  o.flags = c.always_tcp ? VARO_FLAG_ALWAYS_TCP : 0;
  o.timeout = 5;
  o.tries = 2;
  varo_channel *channel = make_fake_channel({&a, &b}, o);
  std::size_t n = static_cast<std::size_t>(c.lookups);
  lookups l(channel, c.lookups, "stalled");
  ASSERT_TRUE(drive(channel, {&a, &b}, [&] { return a.received_over(transport::tcp) == n; }, 100))
      << a.received_over(transport::tcp) << " of " << n << " requests reached the first server's stream";
  ASSERT_EQ(l.ended(), 0);
  ASSERT_EQ(b.received().size(), 0u);

  clock.advance_ms(5 * 1000 + 1);  // just past every try's deadline, on no other clock move
  drive(channel, {&a, &b}, [&] { return l.all_ended(); }, 100);
  l.expect_each_once(VARO_OK);
  if (c.always_tcp)
    EXPECT_EQ(b.received_over(transport::tcp), n);
  else
    EXPECT_EQ(b.received().size(), n) << "each query asked once of the second server";
  varo_shutdown(channel);
  l.expect_each_called_once();
}

INSTANTIATE_TEST_SUITE_P(Table, StalledStream,
                         ::testing::Values(stream_case{true, 1}, stream_case{true, 2}, stream_case{true, 100},
                                           stream_case{false, 1}, stream_case{false, 2}, stream_case{false, 100}),
                         [](const ::testing::TestParamInfo<stream_case> &i) { return stream_case_name(i.param); });

// ---------------------------------------------------------------------------
// A refused server with two queries on its socket

struct addresses_outcome {
  int calls = 0;
  int status = -1;
  static void callback(void *arg, int status, addrinfo *result) {
    auto *o = static_cast<addresses_outcome *>(arg);
    o->calls++;
    o->status = status;
    varo_free_addresses(result);
  }
};

struct refusal_case {
  const char *name;
  bool second_answers;  // else nothing is bound at the second address either
  bool addresses;       // one varo_get_addresses (A and AAAA together), else two record lookups
  int status;
};

void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

class RefusedServer : public ::testing::TestWithParam<refusal_case> {};

// Nothing is bound at the first server's port, so the system refuses the
// socket that carries both queries, once. Neither query waits for its
// time-out: both go on to the second server at once, or end refused when
// no server is left. The clock never moves.
TEST_P(RefusedServer, BothQueriesOnItsSocketMoveOnAtOnce) {
  SKIP_UNDER_WINE(WINE_REFUSED_UDP_PORT);
  const refusal_case &c = GetParam();
  test_clock clock;
  fake_server live(1);
  std::vector<std::uint32_t> addrs = {htonl(0x7F000003), c.second_answers ? live.address() : htonl(0x7F000004)};
  live.set_default(address_answer());
  varo_channel *channel = make_loopback_channel(addrs, live.port(), live.port());
  query_outcome a, aaaa;
  addresses_outcome both;
  if (c.addresses) {
    varo_get_addresses(channel, "both.example", AF_UNSPEC, addresses_outcome::callback, &both);
  } else {
    varo_lookup_record(channel, "both.example", wire::CLASS_IN, wire::A, query_outcome::callback, &a);
    varo_lookup_record(channel, "both.example", wire::CLASS_IN, wire::AAAA, query_outcome::callback, &aaaa);
  }
  auto ended = [&] { return c.addresses ? both.calls > 0 : a.calls > 0 && aaaa.calls > 0; };
  EXPECT_TRUE(drive(channel, {&live}, ended, 50)) << "ended without the clock moving";
  if (c.addresses) {
    EXPECT_EQ(both.calls, 1);
    EXPECT_EQ(both.status, c.status) << varo_status_name(both.status);
  } else {
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.status, c.status) << "A: " << varo_status_name(a.status);
    EXPECT_EQ(aaaa.calls, 1);
    EXPECT_EQ(aaaa.status, c.status) << "AAAA: " << varo_status_name(aaaa.status);
  }
  std::vector<std::uint16_t> types;
  for (const received_query &r : live.received()) types.push_back(question_type(r.message));
  std::sort(types.begin(), types.end());
  std::vector<std::uint16_t> expected;
  if (c.second_answers) expected = {wire::A, wire::AAAA};
  EXPECT_EQ(types, expected) << "each query asked once of the live server";
  varo_shutdown(channel);
  EXPECT_EQ(both.calls, c.addresses ? 1 : 0);
  EXPECT_EQ(a.calls, c.addresses ? 0 : 1);
  EXPECT_EQ(aaaa.calls, c.addresses ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedServer,
    ::testing::Values(refusal_case{"SecondServerAnswersRecordLookups", true, false, VARO_OK},
                      refusal_case{"SecondServerAnswersAddressLookup", true, true, VARO_OK},
                      refusal_case{"EveryServerRefusesRecordLookups", false, false, VARO_ERR_CONN_REFUSED},
                      refusal_case{"EveryServerRefusesAddressLookup", false, true, VARO_ERR_CONN_REFUSED}),
    [](const ::testing::TestParamInfo<refusal_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// A burst of forged refusals

struct burst_case {
  const char *name;
  int servers;
  int flags;
};

void PrintTo(const burst_case &c, std::ostream *os) { *os << c.name; }

class IcmpBurst : public ::testing::TestWithParam<burst_case> {};

// 2,000 lookups wait for answers the servers hold back while every UDP
// socket of the channel is sent port unreachable messages, one each a round
// for ten rounds.
// The kernel cannot say which query a refusal is for, and anyone who can
// send a packet can forge one: no lookup may end for them, and a refusal
// costs a query at most one more send. Then the answers come and every
// lookup ends VARO_OK. The clock never moves.
TEST_P(IcmpBurst, ForgedRefusalsEndNoLookupAndCostEachQueryAtMostOneMoreSend) {
  const burst_case &c = GetParam();
  icmp_forger forger;
  if (!forger.unavailable().empty()) GTEST_SKIP() << forger.unavailable();
  constexpr int LOOKUPS = 2000, REFUSALS_PER_SOCKET = 10;
  test_clock clock;
  fake_server a(1), b(2, a.port());
  std::vector<fake_server *> servers = {&a, &b};
  servers.resize(static_cast<std::size_t>(c.servers));
  std::vector<const fake_server *> used(servers.begin(), servers.end());
  for (fake_server *s : servers) {
    s->set_default(address_answer());
    s->hold_answers();
  }
  fake_channel_options o;
  o.flags = c.flags;
  varo_channel *channel = make_fake_channel(used, o);
  lookups l(channel, LOOKUPS, "burst");
  ASSERT_TRUE(drive(channel, servers, [&] { return received_in_all(servers) >= LOOKUPS; }, 100))
      << received_in_all(servers) << " of " << LOOKUPS << " queries reached the servers";

  // Each round hits every UDP socket open then, those opened since included.
  std::size_t refused = 0;
  for (int round = 0; round < REFUSALS_PER_SOCKET; round++) {
    std::vector<udp_flow> flows = connected_udp_flows(watched(channel));
    if (round == 0) {
      ASSERT_FALSE(flows.empty());
    }
    for (const udp_flow &f : flows) ASSERT_TRUE(forger.port_unreachable(f)) << "raw send failed";
    refused += flows.size();
    drive_once(channel, servers, 2);
  }
  for (int i = 0; i < 10; i++) drive_once(channel, servers, 2);
  EXPECT_EQ(l.ended(), 0) << "ended by " << refused << " forged refusals alone; " << l.statuses();

  for (fake_server *s : servers) s->release_answers();
  drive(channel, servers, [&] { return l.all_ended(); }, 400);
  l.expect_each_once(VARO_OK);
  std::map<std::string, int> sends;
  for (const fake_server *s : servers)
    for (const received_query &r : s->received()) sends[question_name(r.message)]++;
  int over = 0;
  for (const std::string &name : l.names) over += sends[name] > 2;
  EXPECT_EQ(over, 0) << "queries sent more than twice in all";
  EXPECT_EQ(sends.size(), l.names.size()) << "every query reached a server, and nothing else did";
  varo_shutdown(channel);
  l.expect_each_called_once();
}

INSTANTIATE_TEST_SUITE_P(Table, IcmpBurst,
                         ::testing::Values(burst_case{"OneServer", 1, 0}, burst_case{"TwoServers", 2, 0},
                                           burst_case{"TwoServersRotating", 2, VARO_FLAG_ROTATE}),
                         [](const ::testing::TestParamInfo<burst_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// An answer too long for the UDP buffer under EDNS

namespace {

const wire::bytes OPT_RECORD = {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0};  // root, OPT, 1232 bytes

std::uint16_t additional_count(const wire::bytes &m) { return m.size() < 12 ? 0 : static_cast<std::uint16_t>(m[10] << 8 | m[11]); }

bool ends_with_opt(const wire::bytes &m) {
  return m.size() > 12 + OPT_RECORD.size() && additional_count(m) == 1 &&
         wire::bytes(m.end() - static_cast<long>(OPT_RECORD.size()), m.end()) == OPT_RECORD;
}

// An answer of count addresses, ending with an OPT record when asked.
wire::bytes addresses_answer(const wire::bytes &q, int count, bool with_opt) {
  std::vector<wire::bytes> records;
  for (int i = 0; i < count; i++)
    records.push_back(wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60,
                                   wire::a(192, 0, 2, static_cast<std::uint8_t>(i))));
  wire::bytes m = wire::response_to(q, 0, 0, records);
  if (with_opt) {
    m += OPT_RECORD;
    m[11] = 1;
  }
  return m;
}

}  // namespace

// A server speaking EDNS sends one answer longer than the 1,232 bytes the
// query advertised, its OPT record at the end, past what the channel reads
// of the datagram. The lookup is asked again over TCP and gets the whole
// answer; the server is still asked with EDNS afterwards, since nothing
// showed that it lacks it.
TEST(OversizedUdpAnswer, IsAskedAgainOverTcpAndLeavesEdnsOn) {
  constexpr int ADDRESSES = 92;  // 1,500 bytes or so
  fake_server server;
  server.script({fake_reply::from([](const wire::bytes &q) { return addresses_answer(q, ADDRESSES, true); })});
  server.set_default(fake_reply::from([](const wire::bytes &q) { return addresses_answer(q, 1, true); }));
  server.set_tcp_reply(fake_reply::from([](const wire::bytes &q) { return addresses_answer(q, ADDRESSES, ends_with_opt(q)); }));
  fake_channel_options o;
  o.flags = VARO_FLAG_EDNS;
  varo_channel *channel = make_fake_channel({&server}, o);
  query_outcome first, second;
  varo_lookup_record(channel, "big.example", wire::CLASS_IN, wire::A, query_outcome::callback, &first);
  ASSERT_TRUE(drive(channel, {&server}, [&] { return first.calls > 0; }));
  EXPECT_EQ(first.status, VARO_OK);
  ASSERT_EQ(server.received().size(), 2u);
  ASSERT_TRUE(ends_with_opt(server.received()[0].message));
  ASSERT_GT(addresses_answer(server.received()[0].message, ADDRESSES, true).size(), 1400u);
  ASSERT_EQ(server.received()[1].via, transport::tcp) << "asked again over TCP";
  wire::bytes whole = addresses_answer(server.received()[1].message, ADDRESSES, ends_with_opt(server.received()[1].message));
  ASSERT_EQ(first.answer.size(), whole.size()) << "the whole answer, not the part UDP carried";
  EXPECT_TRUE(std::equal(whole.begin() + 2, whole.end(), first.answer.begin() + 2));

  varo_lookup_record(channel, "next.example", wire::CLASS_IN, wire::A, query_outcome::callback, &second);
  ASSERT_TRUE(drive(channel, {&server}, [&] { return second.calls > 0; }));
  EXPECT_EQ(second.status, VARO_OK);
  ASSERT_EQ(server.received().size(), 3u);
  const received_query &next = server.received()[2];
  EXPECT_EQ(next.via, transport::udp);
  EXPECT_EQ(additional_count(next.message), 1);
  EXPECT_TRUE(ends_with_opt(next.message)) << "still asked with EDNS: " << wire::hex(next.message);
  varo_shutdown(channel);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
}

// The same with many queries: more than one send batch, so refusals arrive
// while tries still wait in the outbox, and several tries share each
// socket. Every query moves on at once, or ends refused when no server is
// left; none waits for its time-out, none is asked twice of the live one.
class RefusedServerUnderLoad : public ::testing::TestWithParam<bool> {};

TEST_P(RefusedServerUnderLoad, EveryQueryOnItsSocketsMovesOnAtOnce) {
  SKIP_UNDER_WINE(WINE_REFUSED_UDP_PORT);
  bool second_answers = GetParam();
  test_clock clock;
  fake_server live(1);
  std::vector<std::uint32_t> addrs = {htonl(0x7F000003), second_answers ? live.address() : htonl(0x7F000004)};
  live.set_default(address_answer());
  varo_channel *channel = make_loopback_channel(addrs, live.port(), live.port());
  constexpr int LOOKUPS = 300;
  std::vector<query_outcome> out(LOOKUPS);
  for (int i = 0; i < LOOKUPS; i++) {
    std::string name = "n" + std::to_string(i) + ".example";
    varo_lookup_record(channel, name.c_str(), wire::CLASS_IN, wire::A, query_outcome::callback,
                       &out[static_cast<std::size_t>(i)]);
  }
  auto ended = [&] {
    for (const query_outcome &o : out)
      if (o.calls == 0) return false;
    return true;
  };
  EXPECT_TRUE(drive(channel, {&live}, ended, 400)) << "ended without the clock moving";
  int wrong = 0;
  for (const query_outcome &o : out)
    if (o.calls != 1 || o.status != (second_answers ? VARO_OK : VARO_ERR_CONN_REFUSED)) wrong++;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(live.received().size(), second_answers ? static_cast<std::size_t>(LOOKUPS) : 0u);
  varo_shutdown(channel);
  for (const query_outcome &o : out) EXPECT_EQ(o.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedServerUnderLoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "SecondServerAnswers" : "EveryServerRefuses");
                         });
