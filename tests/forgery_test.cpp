// The engine against an attacker on the same host, with the real identifier
// source: forged packets with predicted and with every identifier, wrong
// questions carrying REFUSED, SERVFAIL or TC, right answers on the wrong
// socket; the spread of identifiers; TCP servers that stall; servers whose
// port refuses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lookups.h"
#include "support/fake_server.h"
#include "support/test_clock.h"
#include "support/wire.h"

using namespace varo_internal;

namespace {

wire::bytes query_for(const std::string &name, std::uint16_t id = 0x2222) {
  return wire::header({id, wire::RD, 1, 0, 0, 0}) + wire::question(wire::name(name), wire::A);
}

wire::bytes answer_with(const wire::bytes &query, std::uint16_t id, std::uint16_t flags, std::uint16_t rcode,
                        std::uint8_t last_octet) {
  wire::bytes m = wire::response_to(query, flags, rcode,
                                    {wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(192, 0, 2, last_octet))});
  m[0] = static_cast<std::uint8_t>(id >> 8);
  m[1] = static_cast<std::uint8_t>(id & 0xFF);
  return m;
}

void submit(varo_channel *channel, const wire::bytes &m, query_outcome *out) {
  varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, out);
}

void settle(varo_channel *channel, const std::vector<fake_server *> &servers, int rounds = 4) {
  for (int i = 0; i < rounds; i++) drive_once(channel, servers, 1);
}

long wait_seconds(varo_channel *channel) {
  timeval buffer{};
  timeval *t = varo_wait_time(channel, nullptr, &buffer);
  return t ? static_cast<long>(t->tv_sec) : -1;
}

std::uint16_t wire_id(const received_query &r) { return wire::id_of(r.message); }

}  // namespace

// ---------------------------------------------------------------------------
// Forged packets

struct forged_case {
  const char *name;
  std::uint16_t flags;
  std::uint16_t rcode;
};

class WrongQuestion : public ::testing::TestWithParam<forged_case> {};

// A packet for every identifier, each with another question: none ends the
// lookup, moves it to the second server or to TCP, or sends it again; the
// real answer then completes it, with the caller's identifier.
TEST_P(WrongQuestion, WithEveryIdentifierNeitherEndsNorMovesTheLookup) {
  const forged_case &c = GetParam();
  test_clock clock;
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::silence());
  b.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&a, &b});
  query_outcome out;
  wire::bytes q = query_for("victim.example", 0x4444);
  submit(channel, q, &out);
  settle(channel, {&a, &b});
  ASSERT_EQ(a.received().size(), 1u);
  wire::bytes other = query_for("attacker.example");
  for (std::uint32_t id = 0; id <= 0xFFFF; id++) {
    a.inject_udp(answer_with(other, static_cast<std::uint16_t>(id), c.flags, c.rcode, 66));
    if (id % 128 == 127) drive_once(channel, {}, 0);  // read before the socket's buffer fills
  }
  settle(channel, {&a, &b});
  EXPECT_EQ(out.calls, 0);
  EXPECT_EQ(a.received().size(), 1u) << "no try used up";
  EXPECT_EQ(b.received().size(), 0u) << "not moved to the next server";
  EXPECT_EQ(a.tcp_connections_accepted(), 0u) << "not moved to TCP";
  EXPECT_EQ(wait_seconds(channel), 5) << "its deadline is as it was";
  a.inject_udp(answer_with(q, wire_id(a.received()[0]), 0, 0, 7));
  settle(channel, {&a, &b});
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, VARO_OK);
  EXPECT_EQ(out.answer, answer_with(q, 0x4444, 0, 0, 7)) << "the caller's identifier in the answer it sees";
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Forgery, WrongQuestion,
                         ::testing::Values(forged_case{"Refused", 0, 5}, forged_case{"ServFail", 0, 2},
                                           forged_case{"Truncated", wire::TC, 0}, forged_case{"Answer", 0, 0}),
                         [](const ::testing::TestParamInfo<forged_case> &i) { return std::string(i.param.name); });

// An attacker who saw one query's identifier forges the next ones with the
// right question and its own address: with identifiers drawn at random they
// miss, and the real answer is the one delivered.
TEST(Forgery, PredictedIdentifiersWithTheRightQuestionAreNotTaken) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&server});
  query_outcome seen, victim;
  submit(channel, query_for("seen.example", 100), &seen);
  wire::bytes q = query_for("victim.example", 101);
  submit(channel, q, &victim);
  settle(channel, {&server});
  ASSERT_EQ(server.received().size(), 2u);
  std::uint16_t observed = wire_id(server.received()[0]);
  std::uint16_t real = wire_id(server.received()[1]);
  for (int step = -8; step <= 8; step++) {
    auto guess = static_cast<std::uint16_t>(observed + step);
    if (guess != real) server.inject_udp(answer_with(q, guess, 0, 0, 66));
  }
  server.inject_udp(answer_with(q, 101, 0, 0, 66));  // the identifier the caller put in the message
  settle(channel, {&server});
  EXPECT_EQ(victim.calls, 0) << "no guess is taken";
  server.inject_udp(answer_with(q, real, 0, 0, 7));
  settle(channel, {&server});
  ASSERT_EQ(victim.calls, 1);
  EXPECT_EQ(victim.status, VARO_OK);
  EXPECT_EQ(victim.answer, answer_with(q, 101, 0, 0, 7));
  EXPECT_EQ(seen.calls, 0);
  varo_shutdown(channel);
  EXPECT_EQ(seen.calls, 1);
}

// The right identifier and question from the server the query tried before
// arrive on that server's socket, not on the socket of the current try: not
// an answer.
TEST(Forgery, RightAnswerOnAnotherSocketIsDropped) {
  test_clock clock;
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::silence());
  b.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&a, &b});
  query_outcome out;
  wire::bytes q = query_for("moved.example", 0x5151);
  submit(channel, q, &out);
  settle(channel, {&a, &b});
  clock.advance(5);  // on to server b, with a fresh identifier
  settle(channel, {&a, &b});
  ASSERT_EQ(b.received().size(), 1u);
  std::uint16_t current = wire_id(b.received()[0]);
  EXPECT_NE(current, wire_id(a.received()[0])) << "a retry takes a fresh identifier (1 in 65,535 to fail by chance)";
  a.inject_udp(answer_with(q, current, 0, 0, 66));
  a.inject_udp(answer_with(q, wire_id(a.received()[0]), 0, 0, 66));  // the old try's identifier
  settle(channel, {&a, &b});
  EXPECT_EQ(out.calls, 0);
  b.inject_udp(answer_with(q, current, 0, 0, 7));
  settle(channel, {&a, &b});
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, VARO_OK);
  EXPECT_EQ(out.answer, answer_with(q, 0x5151, 0, 0, 7));
  varo_shutdown(channel);
}

// ---------------------------------------------------------------------------
// Identifiers

// 1,024 queries that all carry the same identifier go out with identifiers
// unique on each socket, spread over the whole range; their retries take
// new ones.
// They go out 128 a second, so that the server's socket never overflows.
TEST(Identifiers, UniqueInFlightSpreadAndFreshOnEveryTry) {
  constexpr int QUERIES = 1024, CHUNK = 128;
  test_clock clock(1000000);
  fake_server server;
  server.set_default(fake_reply::silence());
  fake_channel_options o;
  o.tries = 2;
  o.timeout = 30;  // no deadline passes while the chunks go out
  varo_channel *channel = make_fake_channel({&server}, o);
  std::vector<query_outcome> out(QUERIES);
  wire::bytes q = query_for("same.example", 0x1234);
  for (int i = 0; i < QUERIES; i++) {
    if (i % CHUNK == 0) {
      settle(channel, {&server});
      clock.set(1000000 + i / CHUNK);
    }
    submit(channel, q, &out[static_cast<std::size_t>(i)]);
  }
  settle(channel, {&server});
  ASSERT_EQ(server.received().size(), static_cast<std::size_t>(QUERIES));
  EXPECT_EQ(queries_in_flight(channel), QUERIES);
  std::vector<std::uint16_t> first;
  std::set<std::pair<std::uint16_t, std::uint16_t>> per_socket;  // (source port, identifier)
  for (const received_query &r : server.received()) {
    first.push_back(wire_id(r));
    per_socket.insert({r.from_port, wire_id(r)});
  }
  EXPECT_EQ(per_socket.size(), static_cast<std::size_t>(QUERIES)) << "unique among the tries on each socket";
  // The high bytes over 256 bins: chi-square with 255 degrees of freedom has
  // mean 255 and deviation 22.6; 420 is beyond seven deviations.
  std::vector<int> bins(256, 0);
  for (std::uint16_t id : first) bins[id >> 8]++;
  double expected = QUERIES / 256.0, chi = 0;
  for (int n : bins) chi += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi, 420.0);
  int successors = 0;
  for (std::size_t i = 1; i < first.size(); i++) successors += first[i] == static_cast<std::uint16_t>(first[i - 1] + 1);
  EXPECT_LE(successors, 2) << "one in 64 runs has one";

  for (int k = 0; k < QUERIES / CHUNK; k++) {
    clock.set(1000000 + k + 30);  // the chunk's deadline
    settle(channel, {&server});
  }
  ASSERT_EQ(server.received().size(), static_cast<std::size_t>(2 * QUERIES));
  std::set<std::pair<std::uint16_t, std::uint16_t>> retries;
  int same = 0;
  for (std::size_t i = QUERIES; i < server.received().size(); i++) {
    std::uint16_t id = wire_id(server.received()[i]);
    retries.insert({server.received()[i].from_port, id});
    same += id == first[i - QUERIES];
  }
  EXPECT_EQ(retries.size(), static_cast<std::size_t>(QUERIES));
  EXPECT_LE(same, 2) << "a retry takes a fresh identifier";
  varo_shutdown(channel);
  for (const query_outcome &r : out) ASSERT_EQ(r.calls, 1);
}

// The generator behind the identifiers is ChaCha20: the first and last
// words of the first keystream block for the all-zero key and nonce, and
// the first word of the next block (the counter moves).
TEST(Identifiers, GeneratorBlockIsChaCha20) {
  const std::uint32_t key[8] = {};
  std::uint32_t out[16];
  varo_internal::chacha_block(key, 0, out);
  EXPECT_EQ(out[0], 0xade0b876u);
  EXPECT_EQ(out[15], 0x8665eeb2u);
  varo_internal::chacha_block(key, 1, out);
  EXPECT_EQ(out[0], 0xbee7079fu);
}

// ---------------------------------------------------------------------------
// TCP servers that stall

struct stall_case {
  const char *name;
  fake_reply reply;
};

wire::bytes framed(const wire::bytes &m) { return wire::u16(static_cast<std::uint16_t>(m.size())) + m; }

class TcpStall : public ::testing::TestWithParam<stall_case> {};

// Each stall costs one try's time-out: with a second server the query moves
// on and is answered there; alone it ends with VARO_ERR_TIMEOUT. The wait
// the caller is told covers the TCP try.
TEST_P(TcpStall, EndsTheTryAtItsDeadline) {
  const stall_case &c = GetParam();
  for (int servers : {1, 2}) {
    SCOPED_TRACE(std::to_string(servers) + " servers");
    test_clock clock;
    fake_server a(1), b(2, a.port());
    a.set_default(c.reply);
    b.set_default(fake_reply::answer());
    std::vector<const fake_server *> used = {&a};
    if (servers == 2) used.push_back(&b);
    fake_channel_options o;
    o.flags = VARO_FLAG_ALWAYS_TCP;
    varo_channel *channel = make_fake_channel(used, o);
    query_outcome out;
    submit(channel, query_for("stall.example", 0x3030), &out);
    EXPECT_EQ(wait_seconds(channel), 5);
    for (int round = 0; round < 40 && out.calls == 0; round++) {
      drive_once(channel, {&a, &b}, 1);
      if (round % 2 == 1) clock.advance(1);
    }
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.status, servers == 2 ? VARO_OK : VARO_ERR_TIMEOUT);
    EXPECT_LE(a.received_over(transport::tcp), 1u) << "tried once";
    EXPECT_EQ(b.received_over(transport::tcp), servers == 2 ? 1u : 0u);
    varo_shutdown(channel);
    EXPECT_EQ(out.calls, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TcpStall,
    ::testing::Values(stall_case{"Silent", fake_reply::silence()},
                      stall_case{"LengthPrefixThenNothing", fake_reply::raw({0xFF, 0xFF}).unframed()},
                      stall_case{"Trickle", fake_reply::from([](const wire::bytes &q) {
                                              wire::bytes a = framed(wire::response_to(q, 0, 0, {}));
                                              a.resize(a.size() + 200, 0);  // a long answer, one byte at a time
                                              a[0] = static_cast<std::uint8_t>((a.size() - 2) >> 8);
                                              a[1] = static_cast<std::uint8_t>((a.size() - 2) & 0xFF);
                                              return a;
                                            })
                                                .unframed()
                                                .split(std::vector<std::size_t>(240, 1))}),
    [](const ::testing::TestParamInfo<stall_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Servers whose port refuses

// Nothing listens on the first server's port: the system reports the
// refusal at once, and the query moves on at once, or ends with
// VARO_ERR_CONN_REFUSED when no server is left. No clock moves.
TEST(Refused, UdpServerFailsOverAtOnceOrEndsConnRefused) {
  for (int servers : {1, 2}) {
    SCOPED_TRACE(std::to_string(servers) + " servers");
    test_clock clock;
    fake_server live(2);
    std::vector<std::uint32_t> addrs = {htonl(0x7F000001)};
    if (servers == 2) addrs.push_back(live.address());
    varo_channel *channel = make_loopback_channel(addrs, live.port(), live.port());
    query_outcome out;
    submit(channel, query_for("refused.example", 0x6060), &out);
    for (int i = 0; i < 20 && out.calls == 0; i++) drive_once(channel, {&live}, 2);
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.status, servers == 2 ? VARO_OK : VARO_ERR_CONN_REFUSED);
    EXPECT_EQ(live.received().size(), servers == 2 ? 1u : 0u);
    varo_shutdown(channel);
    EXPECT_EQ(out.calls, 1);
  }
}

// A connection that keeps answering is not given up for one late answer:
// only the query whose try ran out moves on, and the connection goes on
// carrying the others.
TEST(TcpStall, LateAnswerOnALiveConnectionMovesOnlyItsQuery) {
  test_clock clock(1000000);
  fake_server a(1), b(2, a.port());
  a.script({fake_reply::silence(), fake_reply::answer(), fake_reply::answer()});
  b.set_default(fake_reply::answer());
  fake_channel_options o;
  o.flags = VARO_FLAG_ALWAYS_TCP | VARO_FLAG_KEEP_SOCKETS;  // kept, so the connection can be seen to carry on
  varo_channel *channel = make_fake_channel({&a, &b}, o);
  query_outcome late, prompt, after;
  submit(channel, query_for("late.example", 1), &late);
  settle(channel, {&a, &b});
  clock.set(1000002);
  submit(channel, query_for("prompt.example", 2), &prompt);
  for (int i = 0; i < 20 && prompt.calls == 0; i++) drive_once(channel, {&a, &b}, 1);
  ASSERT_EQ(prompt.status, VARO_OK);
  clock.set(1000005);  // the late query's deadline
  for (int i = 0; i < 20 && late.calls == 0; i++) drive_once(channel, {&a, &b}, 1);
  ASSERT_EQ(late.calls, 1);
  EXPECT_EQ(late.status, VARO_OK) << "answered by the second server";
  EXPECT_EQ(b.received_over(transport::tcp), 1u);
  submit(channel, query_for("after.example", 3), &after);
  for (int i = 0; i < 20 && after.calls == 0; i++) drive_once(channel, {&a, &b}, 1);
  EXPECT_EQ(after.status, VARO_OK);
  EXPECT_EQ(a.tcp_connections_accepted(), 1u) << "the first connection carried on";
  EXPECT_EQ(a.received_over(transport::tcp), 3u);
  varo_shutdown(channel);
}
