// The processing engine against the scripted fake server: socket sets, wait
// time, truncation, refusals, question matching, TCP streams in pieces,
// failing servers, callbacks that submit, hostile answers, allocation faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/fake_server.h"
#include "support/portable.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

// These tests script answers by the identifiers in their own messages, so
// those go on the wire unchanged (tests/forgery_test.cpp covers the random
// source).
const bool caller_ids_on_the_wire = [] {
  set_id_source(keep_caller_id);
  return true;
}();

wire::bytes query_for(const std::string &name, std::uint16_t id = 0x2222, std::uint16_t type = wire::A) {
  return wire::header({id, wire::RD, 1, 0, 0, 0}) + wire::question(wire::name(name), type);
}

wire::bytes answer_to(const wire::bytes &query, std::uint16_t flags = 0, std::uint16_t rcode = 0) {
  return wire::response_to(query, flags, rcode,
                           {wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(192, 0, 2, 7))});
}

wire::bytes framed(const wire::bytes &m) { return wire::u16(static_cast<std::uint16_t>(m.size())) + m; }
wire::bytes cut(const wire::bytes &m, std::size_t n) { return wire::bytes(m.begin(), m.begin() + static_cast<long>(n)); }

void submit(varo_channel *channel, const wire::bytes &m, query_outcome *out) {
  varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, out);
}

// count queries for PREFIXi.example, identifiers 1 to count, submitted
// each with an outcome of its own.
struct numbered_queries {
  std::vector<wire::bytes> queries;
  std::vector<query_outcome> out;
  numbered_queries(varo_channel *channel, const std::string &prefix, int count) : out(static_cast<std::size_t>(count)) {
    for (int i = 0; i < count; i++) {
      queries.push_back(query_for(prefix + std::to_string(i) + ".example", static_cast<std::uint16_t>(i + 1)));
      submit(channel, queries.back(), &out[static_cast<std::size_t>(i)]);
    }
  }
  bool all_reported() const {
    for (const query_outcome &o : out)
      if (o.calls == 0) return false;
    return true;
  }
};

// An outcome holds its own query's answer: its identifier and its question.
::testing::AssertionResult own_answer(const query_outcome &o, const wire::bytes &q) {
  if (o.answer.size() < q.size()) return ::testing::AssertionFailure() << "answer shorter than the query";
  if (wire::id_of(o.answer) != wire::id_of(q)) return ::testing::AssertionFailure() << "another identifier";
  if (!std::equal(q.begin() + 12, q.end(), o.answer.begin() + 12)) return ::testing::AssertionFailure() << "another question";
  return ::testing::AssertionSuccess();
}

// Drives until done(); when a few rounds pass without it, moves the clock
// on by a second so deadlines can expire. Bounded in rounds.
bool run_until(varo_channel *channel, const std::vector<fake_server *> &servers, test_clock &clock,
               const std::function<bool()> &done, int rounds = 600) {
  for (int i = 0; i < rounds; i++) {
    if (done()) return true;
    drive_once(channel, servers, 2);
    if (i % 4 == 3) clock.advance(1);
  }
  return done();
}

// Moves the clock past the idle sockets' linger and lets a call close them.
void outlast_linger(varo_channel *channel, test_clock &clock) {
  clock.advance_ms(SOCKET_LINGER_MS);
  varo_process_timeouts(channel);
}

// Lets the traffic that is already on its way arrive, without moving time.
void settle(varo_channel *channel, const std::vector<fake_server *> &servers, int rounds = 6) {
  for (int i = 0; i < rounds; i++) drive_once(channel, servers, 2);
}

struct fd_sets {
  fd_set r, w;
  fd_sets() {
    FD_ZERO(&r);
    FD_ZERO(&w);
  }
};

// The sockets the channel asks the caller to watch, for reading or writing.
std::vector<int> watched(varo_channel *channel, bool for_writing = false) {
  fd_sets s;
  int n = varo_select_sets(channel, &s.r, &s.w);
  std::vector<int> fds;
  for (int fd = 0; fd < n; fd++)
    if (FD_ISSET(fd, for_writing ? &s.w : &s.r)) fds.push_back(fd);
  return fds;
}

// The closest deadline as varo_wait_time reports it; -1 when there is none.
long wait_seconds(varo_channel *channel) {
  timeval buffer{};
  timeval *t = varo_wait_time(channel, nullptr, &buffer);
  return t ? static_cast<long>(t->tv_sec) : -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Socket sets and wait time

TEST(Sets, NoQueryLeavesSetsUntouchedEvenWithKeptSockets) {
  test_clock clock;
  fake_server server;
  fake_channel_options o;
  o.flags = VARO_FLAG_KEEP_SOCKETS;
  varo_channel *channel = make_fake_channel({&server}, o);
  query_outcome out;
  submit(channel, query_for("a.example"), &out);
  std::vector<int> in_flight = watched(channel);
  ASSERT_EQ(in_flight.size(), 1u);
  run_until(channel, {&server}, clock, [&] { return out.calls > 0; });
  ASSERT_EQ(out.status, VARO_OK);
  ASSERT_EQ(transport_open_udp(channel, 0), 1) << "kept open by the flag";
  fd_sets s;
  FD_SET(0, &s.r);
  EXPECT_EQ(varo_select_sets(channel, &s.r, &s.w), 0);
  EXPECT_TRUE(FD_ISSET(0, &s.r));
  EXPECT_FALSE(FD_ISSET(in_flight[0], &s.r));
  timeval max{7, 9}, buffer{-1, -1};
  EXPECT_EQ(varo_wait_time(channel, &max, &buffer), &max);
  EXPECT_EQ(varo_wait_time(channel, nullptr, &buffer), nullptr);
  EXPECT_EQ(buffer.tv_sec, -1);
  varo_shutdown(channel);
}

TEST(Sets, WatchesEveryOpenSocketAndTcpForWritingOnlyWithQueuedBytes) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  test_clock clock;
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::silence());
  b.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&a, &b});
  query_outcome udp, tcp;
  submit(channel, query_for("a.example", 1), &udp);
  wire::bytes big = query_for("b.example", 2);
  big.resize(600, 0);
  submit(channel, big, &tcp);
  ASSERT_EQ(transport_open_udp(channel, 0), 1);
  int tcp_socket = transport_tcp_socket(channel, 0);
  ASSERT_NE(tcp_socket, -1);
  fd_sets s;
  int n = varo_select_sets(channel, &s.r, &s.w);
  std::vector<int> reading = watched(channel), writing = watched(channel, true);
  ASSERT_EQ(reading.size(), 2u) << "the UDP socket and the connection, nothing of the idle server";
  EXPECT_EQ(n, reading.back() + 1);
  EXPECT_TRUE(FD_ISSET(tcp_socket, &s.r));
  EXPECT_EQ(writing, std::vector<int>{tcp_socket}) << "only TCP, with its request queued";
  settle(channel, {&a, &b});
  ASSERT_EQ(b.received_over(transport::tcp) + a.received_over(transport::tcp), 1u) << "the request went out";
  EXPECT_EQ(watched(channel), reading);
  EXPECT_TRUE(watched(channel, true).empty());
  varo_shutdown(channel);
  EXPECT_EQ(udp.calls + tcp.calls, 2);
}

constexpr long ONLY_TCP = -1000;

struct wait_case {
  const char *name;
  long deadline_in;    // seconds from now to the closest deadline, or ONLY_TCP
  bool has_max;
  timeval max;
  long expected_sec;   // -1 = max_wait itself is returned
};

class WaitTime : public ::testing::TestWithParam<wait_case> {};

TEST_P(WaitTime, ClosestDeadlineAgainstCallersMaximum) {
  const wait_case &c = GetParam();
  test_clock clock(5000000);
  fake_server server;
  server.set_default(fake_reply::silence());
  fake_channel_options o;
  o.timeout = 10;
  if (c.deadline_in == ONLY_TCP) o.flags = VARO_FLAG_ALWAYS_TCP;
  varo_channel *channel = make_fake_channel({&server}, o);
  query_outcome far_query, near_query;
  submit(channel, query_for("far.example", 1), &far_query);  // deadline now + 10
  if (c.deadline_in != ONLY_TCP) {
    clock.set(5000000 - 10 + c.deadline_in);
    submit(channel, query_for("near.example", 2), &near_query);  // deadline now + deadline_in
    watched(channel);  // sent before the caller's loop waits, at this time
    clock.set(5000000);
  }
  timeval max = c.max, buffer{-1, -1};
  timeval *got = varo_wait_time(channel, c.has_max ? &max : nullptr, &buffer);
  if (c.expected_sec < 0) {
    EXPECT_EQ(got, c.has_max ? &max : nullptr);
    EXPECT_EQ(max.tv_sec, c.max.tv_sec);
    EXPECT_EQ(max.tv_usec, c.max.tv_usec);
  } else {
    ASSERT_EQ(got, &buffer);
    EXPECT_EQ(buffer.tv_sec, c.expected_sec);
    EXPECT_EQ(buffer.tv_usec, 0);
  }
  varo_shutdown(channel);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaitTime,
    ::testing::Values(wait_case{"PassedDeadlineIsZero", -7, true, {30, 0}, 0},
                      wait_case{"PassedDeadlineIsZeroWithoutMaximum", -7, false, {0, 0}, 0},
                      wait_case{"DeadlineAtMaximumGivesWholeSeconds", 3, true, {3, 250000}, 3},
                      wait_case{"DeadlineBeyondMaximumGivesMaximum", 4, true, {3, 250000}, -1},
                      wait_case{"NoMaximumGivesDeadline", 4, false, {0, 0}, 4},
                      wait_case{"TcpDeadlineBeyondMaximumGivesMaximum", ONLY_TCP, true, {2, 5}, -1},
                      wait_case{"TcpQueryHasItsDeadlineToo", ONLY_TCP, false, {0, 0}, 10}),
    [](const ::testing::TestParamInfo<wait_case> &i) { return std::string(i.param.name); });

// A try sent late in a second waits its whole time-out, over UDP and over
// TCP: a clock of whole seconds would end it up to a second early (a TCP
// try, which has one pass, then ends its query at once).
TEST(Deadlines, EveryTryWaitsItsWholeTimeOutHoweverLateInASecond) {
  for (int flags : {0, VARO_FLAG_ALWAYS_TCP}) {
    SCOPED_TRACE(flags ? "tcp" : "udp");
    test_clock clock;
    clock.advance_ms(999);
    fake_server server;
    server.set_default(fake_reply::silence());
    fake_channel_options o;
    o.flags = flags;
    o.timeout = 2;
    o.tries = 2;
    varo_channel *channel = make_fake_channel({&server}, o);
    query_outcome out;
    submit(channel, query_for("late.example", 0x4141), &out);
    settle(channel, {&server}, 3);
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(varo_wait_ms(channel, -1), 2000);
    EXPECT_EQ(wait_seconds(channel), 2);
    clock.advance_ms(1999);
    settle(channel, {&server}, 3);
    EXPECT_EQ(out.calls, 0) << "1 ms of the time-out is left";
    EXPECT_EQ(varo_wait_ms(channel, -1), 1);
    EXPECT_EQ(wait_seconds(channel), 1) << "rounded up: a caller woken early would spin";
    clock.advance_ms(1);
    varo_process_timeouts(channel);
    settle(channel, {&server}, 3);
    if (flags) {
      EXPECT_EQ(out.calls, 1);
      EXPECT_EQ(out.status, VARO_ERR_TIMEOUT);
    } else {
      EXPECT_EQ(out.calls, 0);
      EXPECT_EQ(server.received().size(), 2u) << "the second try";
    }
    varo_shutdown(channel);
  }
}

// ---------------------------------------------------------------------------
// Matching answers

TEST(Match, ShortDatagramIgnoredAndHeaderOnlyAnswerProcessed) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&server});
  query_outcome out;
  wire::bytes q = wire::header({0x7777, wire::RD, 0, 0, 0, 0});  // no question: a header-only answer agrees
  submit(channel, q, &out);
  settle(channel, {&server});
  wire::bytes refusal = wire::header({0x7777, static_cast<std::uint16_t>(wire::QR | 5), 0, 0, 0, 0});
  server.inject_udp(wire::bytes(refusal.begin(), refusal.begin() + 11));
  settle(channel, {&server});
  EXPECT_EQ(out.calls, 0) << "11 bytes are no message";
  EXPECT_EQ(wait_seconds(channel), 5) << "its try goes on";
  server.inject_udp(refusal);
  settle(channel, {&server});
  EXPECT_EQ(out.calls, 1) << "12 bytes are a message: the refusal skips the only server";
  EXPECT_EQ(out.status, VARO_ERR_REFUSED);
  EXPECT_EQ(server.received().size(), 1u);
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
}

TEST(Match, TruncatedUdpAnswerRetriesOverTcpOnSameServer) {
  test_clock clock;
  fake_server server;
  server.script({fake_reply::truncated()});
  server.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&server});
  query_outcome out;
  wire::bytes q = query_for("big.example", 0x3131);
  submit(channel, q, &out);
  settle(channel, {&server}, 3);
  ASSERT_EQ(out.calls, 0);
  ASSERT_EQ(server.received_over(transport::tcp), 1u);
  EXPECT_EQ(wait_seconds(channel), 5) << "the TCP try has its own deadline";
  // A second truncated answer for the same query changes nothing.
  server.inject_udp(answer_to(q, wire::TC));
  settle(channel, {&server});
  EXPECT_EQ(out.calls, 0);
  ASSERT_EQ(server.received_over(transport::tcp), 1u);
  EXPECT_EQ(server.received_over(transport::udp), 1u);
  EXPECT_EQ(server.received().back().message, q);
  // Over TCP the truncation flag is taken as it is.
  server.inject_tcp(wire::u16(static_cast<std::uint16_t>(answer_to(q, wire::TC).size())) + answer_to(q, wire::TC));
  settle(channel, {&server});
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, VARO_OK);
  EXPECT_EQ(out.answer, answer_to(q, wire::TC));
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
}

TEST(Match, OverLongDatagramCountsAsTruncated) {
  test_clock clock;
  fake_server server;
  wire::bytes q = query_for("long.example", 0x4141);
  wire::bytes long_answer = answer_to(q);
  long_answer.resize(513, 0);
  server.script({fake_reply::raw(long_answer), fake_reply::answer()});
  varo_channel *channel = make_fake_channel({&server});
  query_outcome out;
  submit(channel, q, &out);
  run_until(channel, {&server}, clock, [&] { return out.calls > 0; });
  EXPECT_EQ(out.status, VARO_OK);
  EXPECT_EQ(server.received_over(transport::tcp), 1u);
  varo_shutdown(channel);
}

struct truncated_case {
  const char *name;
  std::size_t size;
  std::uint16_t flags;
  std::size_t delivered;
};

class AcceptTruncated : public ::testing::TestWithParam<truncated_case> {};

TEST_P(AcceptTruncated, DatagramIsHandedOnCutTo512) {
  const truncated_case &c = GetParam();
  test_clock clock;
  fake_server server;
  wire::bytes q = query_for("cut.example", 0x5151);
  wire::bytes a = answer_to(q, c.flags);
  a.resize(c.size, 0xAB);
  server.set_default(fake_reply::raw(a));
  fake_channel_options o;
  o.flags = VARO_FLAG_ACCEPT_TRUNCATED;
  varo_channel *channel = make_fake_channel({&server}, o);
  query_outcome out;
  submit(channel, q, &out);
  run_until(channel, {&server}, clock, [&] { return out.calls > 0; });
  EXPECT_EQ(out.status, VARO_OK);
  EXPECT_EQ(out.answer, wire::bytes(a.begin(), a.begin() + static_cast<long>(c.delivered)));
  EXPECT_EQ(server.received_over(transport::tcp), 0u);
  varo_shutdown(channel);
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptTruncated,
                         ::testing::Values(truncated_case{"Over512", 513, 0, 512},
                                           truncated_case{"TruncatedAt512", 512, wire::TC, 512},
                                           truncated_case{"TruncatedShort", 100, wire::TC, 100}),
                         [](const ::testing::TestParamInfo<truncated_case> &i) { return std::string(i.param.name); });

// An answer is taken only from the socket the query's current try went out
// on: a refusal from the server it tried before changes nothing, not even
// which server comes next.
TEST(Match, RefusalFromServerThatIsNotCurrentIsDropped) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  test_clock clock(2000000);
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::silence());
  b.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&a, &b});
  query_outcome out;
  wire::bytes q = query_for("r.example", 0x6161);
  submit(channel, q, &out);
  settle(channel, {&a, &b});
  clock.advance(5);  // server 0 times out: on to server 1
  settle(channel, {&a, &b});
  clock.advance(5);  // server 1 times out: pass 1, back on server 0
  settle(channel, {&a, &b});
  ASSERT_EQ(a.received().size(), 2u);
  ASSERT_EQ(b.received().size(), 1u);
  long wait = wait_seconds(channel);
  ASSERT_EQ(wait, 5);
  b.inject_udp(answer_to(q, 0, 2));
  settle(channel, {&a, &b});
  EXPECT_EQ(out.calls, 0);
  EXPECT_EQ(wait_seconds(channel), wait) << "still waiting on its current server";
  EXPECT_EQ(a.received().size() + b.received().size(), 3u);
  clock.advance(wait);
  settle(channel, {&a, &b});
  EXPECT_EQ(a.received().size(), 2u);
  EXPECT_EQ(b.received().size(), 2u) << "the next try still goes to the server the refusal claimed to be";
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
}

// Found with Unbound under load: a resolver that answers SERVFAIL ends the
// query with that, so a search goes on to its next candidate.
struct failing_rcode_case {
  const char *name;
  std::uint16_t rcode;
  int servers;
  int status;
};

class FailingRcode : public ::testing::TestWithParam<failing_rcode_case> {};

TEST_P(FailingRcode, LastServerRefusingEndsTheQueryWithItsStatus) {
  const failing_rcode_case &c = GetParam();
  SKIP_UNDER_WINE(WINE_SHARED_PORT);  // b is made for every row
  test_clock clock(2000000);
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::rcode(c.rcode));
  b.set_default(fake_reply::rcode(c.rcode));
  std::vector<const fake_server *> used = {&a};
  if (c.servers == 2) used.push_back(&b);
  varo_channel *channel = make_fake_channel(used);
  query_outcome out;
  submit(channel, query_for("f.example", 0x7171), &out);
  std::vector<fake_server *> driven = {&a, &b};
  settle(channel, driven);
  EXPECT_EQ(out.calls, 1) << "ends on the answers, without waiting for a deadline";
  EXPECT_EQ(out.status, c.status);
  EXPECT_EQ(a.received().size(), 1u);
  EXPECT_EQ(b.received().size(), c.servers == 2 ? 1u : 0u);
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Match, FailingRcode,
                         ::testing::Values(failing_rcode_case{"ServfailOneServer", 2, 1, VARO_ERR_SERVER_FAIL},
                                           failing_rcode_case{"ServfailTwoServers", 2, 2, VARO_ERR_SERVER_FAIL},
                                           failing_rcode_case{"NotimpOneServer", 4, 1, VARO_ERR_NOT_IMPL},
                                           failing_rcode_case{"RefusedTwoServers", 5, 2, VARO_ERR_REFUSED}),
                         [](const ::testing::TestParamInfo<failing_rcode_case> &i) { return std::string(i.param.name); });

struct question_case {
  const char *name;
  std::string answer_name;
  std::uint16_t answer_type;
  bool from_current;
  bool matches;
  bool moves_on;
};

class QuestionMatch : public ::testing::TestWithParam<question_case> {};

TEST_P(QuestionMatch, AnswerQuestionMustAgree) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  const question_case &c = GetParam();
  test_clock clock(3000000);
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::silence());
  b.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&a, &b});
  query_outcome out;
  wire::bytes q = query_for("Www.Example.COM", 0x7171);
  submit(channel, q, &out);
  settle(channel, {&a, &b});
  if (!c.from_current) {
    clock.advance(5);  // now on server 1, server 0's socket still open
    settle(channel, {&a, &b});
    ASSERT_EQ(b.received().size(), 1u);
  }
  std::size_t sent = a.received().size() + b.received().size();
  wire::bytes reply = wire::header({0x7171, static_cast<std::uint16_t>(wire::QR | wire::RD), 1, 0, 0, 0}) +
                      wire::question(wire::name(c.answer_name), c.answer_type);
  a.inject_udp(reply);
  settle(channel, {&a, &b});
  EXPECT_EQ(out.calls, c.matches ? 1 : 0);
  if (c.matches) {
    EXPECT_EQ(out.status, VARO_OK);
  }
  EXPECT_EQ(a.received().size() + b.received().size(), sent + (c.moves_on ? 1 : 0));
  if (!c.matches) {
    // Dropped: the try goes on to its deadline, then on to the next server
    // in order, none skipped.
    ASSERT_EQ(queries_in_flight(channel), 1);
    EXPECT_EQ(wait_seconds(channel), 5);
    clock.advance(5);
    settle(channel, {&a, &b});
    if (c.from_current)
      EXPECT_EQ(b.received().size(), 1u);
    else
      EXPECT_EQ(a.received().size(), 2u);
  }
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuestionMatch,
    ::testing::Values(question_case{"CaseDiffers", "www.example.com", wire::A, true, true, false},
                      question_case{"OtherType", "www.example.com", wire::AAAA, true, false, false},
                      question_case{"OtherName", "www.example.net", wire::A, true, false, false},
                      question_case{"OtherTypeFromOtherServer", "www.example.com", wire::AAAA, false, false, false}),
    [](const ::testing::TestParamInfo<question_case> &i) { return std::string(i.param.name); });

TEST(QuestionsAgree, Table) {
  wire::bytes q = query_for("a.b");
  struct row {
    const char *name;
    wire::bytes answer;
    int agree;
  };
  wire::bytes two_q = wire::header({1, 0, 2, 0, 0, 0}) + wire::question(wire::name("a.b")) +
                      wire::question(wire::name("c.d"), wire::MX);
  std::vector<row> rows = {
      {"Same", q, 1},
      {"UpperCase", query_for("A.B"), 1},
      {"PointerToItself", wire::header({1, 0, 1, 0, 0, 0}) + wire::question(wire::pointer(12)), 0},
      {"PointerLoop", wire::header({1, 0, 1, 0, 0, 0}) + wire::labels_then_pointer({"x"}, 15) + wire::pointer(12) +
                          wire::u16(1) + wire::u16(1), 0},
      {"CountDiffers", wire::header({1, 0, 2, 0, 0, 0}) + wire::question(wire::name("a.b")), 0},
      {"OtherClass", wire::header({1, 0, 1, 0, 0, 0}) + wire::question(wire::name("a.b"), wire::A, wire::CH), 0},
      {"TrailerCut", wire::bytes(q.begin(), q.end() - 1), 0},
      {"HeaderOnly", wire::header({1, 0, 1, 0, 0, 0}), 0},
      {"Short", wire::bytes(q.begin(), q.begin() + 11), 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(wire_questions_agree(q.data(), q.size(), r.answer.data(), r.answer.size()), r.agree != 0);
  }
  // Several questions match in any order; no questions agree.
  wire::bytes two_rev = wire::header({1, 0, 2, 0, 0, 0}) + wire::question(wire::name("c.d"), wire::MX) +
                        wire::question(wire::name("A.b"));
  EXPECT_TRUE(wire_questions_agree(two_q.data(), two_q.size(), two_rev.data(), two_rev.size()));
  wire::bytes none = wire::header({1, 0, 0, 0, 0, 0});
  EXPECT_TRUE(wire_questions_agree(none.data(), 12, none.data(), 12));
}

TEST(Match, NewestOfTwoQueriesWithSameIdTakesTheAnswer) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&server});
  query_outcome older, newer;
  wire::bytes q_old = query_for("old.example", 0x0909);
  wire::bytes q_new = query_for("new.example", 0x0909);
  submit(channel, q_old, &older);
  submit(channel, q_new, &newer);
  settle(channel, {&server});
  server.inject_udp(answer_to(q_new));
  settle(channel, {&server});
  EXPECT_EQ(newer.calls, 1);
  EXPECT_EQ(newer.status, VARO_OK);
  EXPECT_EQ(older.calls, 0);
  varo_shutdown(channel);
  EXPECT_EQ(older.calls, 1);
  EXPECT_EQ(older.status, VARO_ERR_DESTROYED);
}

TEST(Match, AnswerArrivingWithItsDeadlineCompletesQueryOnce) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&server});
  query_outcome out;
  wire::bytes q = query_for("d.example", 0x1010);
  submit(channel, q, &out);
  settle(channel, {&server});
  clock.advance(5);  // the deadline
  server.inject_udp(answer_to(q));
  drive_once(channel, {&server}, 50);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, VARO_OK);
  EXPECT_EQ(server.received().size(), 1u) << "not retried";
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
}

// ---------------------------------------------------------------------------
// TCP streams

TEST(Tcp, AnswerInPiecesIsAssembledAcrossCalls) {
  test_clock clock;
  fake_server server;
  wire::bytes record = wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 1, wire::a(1, 2, 3, 4));
  server.set_default(fake_reply::answer({record}).split({1, 1, 3, 4, 10}));
  fake_channel_options o;
  o.flags = VARO_FLAG_ALWAYS_TCP;
  varo_channel *channel = make_fake_channel({&server}, o);
  query_outcome out;
  wire::bytes q = query_for("pieces.example", 0x1212);
  submit(channel, q, &out);
  // The server sends one piece per round, so the channel sees a lone
  // prefix byte, then the other, then the body in pieces.
  int rounds = 0;
  for (; rounds < 200 && out.calls == 0; rounds++) drive_once(channel, {&server}, 5);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, VARO_OK);
  EXPECT_EQ(out.answer, wire::response_to(q, 0, 0, {record}));
  EXPECT_GE(rounds, 3) << "six pieces, two per round at most";
  varo_shutdown(channel);
}

TEST(Tcp, PeerClosingMidAnswerResetsServerAndMovesQueryOn) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  test_clock clock;
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::from([](const wire::bytes &q) { return cut(framed(answer_to(q)), 7); })
                    .unframed()
                    .split({2})
                    .then_close());
  fake_channel_options o;
  o.flags = VARO_FLAG_ALWAYS_TCP;
  varo_channel *channel = make_fake_channel({&a, &b}, o);
  query_outcome out;
  submit(channel, query_for("half.example", 0x1313), &out);
  for (int i = 0; i < 300 && out.calls == 0; i++) drive_once(channel, {&a, &b}, 5);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, VARO_OK) << "moved on to the second server at once";
  EXPECT_EQ(b.received_over(transport::tcp), 1u);
  EXPECT_EQ(transport_tcp_socket(channel, 0), -1) << "the broken stream was reset";
  varo_shutdown(channel);
}

TEST(Tcp, FailedServerEndsItsTcpQueriesInsteadOfStrandingThem) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  fake_channel_options o;
  o.flags = VARO_FLAG_ALWAYS_TCP;
  varo_channel *channel = make_fake_channel({&server}, o);
  query_outcome x, y;
  submit(channel, query_for("x.example", 1), &x);
  submit(channel, query_for("y.example", 2), &y);
  drive(channel, {&server}, [&] { return server.received().size() == 2; });
  ASSERT_EQ(x.calls + y.calls, 0);
  server.drop_connections();
  drive(channel, {&server}, [&] { return x.calls && y.calls; }, 100);
  EXPECT_EQ(x.calls, 1);
  EXPECT_EQ(y.calls, 1);
  EXPECT_EQ(x.status, VARO_ERR_CONN_REFUSED);
  EXPECT_EQ(y.status, VARO_ERR_CONN_REFUSED);
  varo_shutdown(channel);
}

// A completed query's request leaves every send queue; a request whose
// first bytes are already on the stream is finished from a copy, so the
// server still reads whole messages.
TEST(Tcp, CompletedQueryLeavesSendQueueAndStreamStaysFramed) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  query_outcome third;
  wire::bytes q1 = query_for("one.example", 0x0101);
  wire::bytes q2 = query_for("two.example", 0x0202);
  // Sockets are kept so that the queue can be looked at after both end.
  fake_channel_options o;
  o.flags = VARO_FLAG_KEEP_SOCKETS;
  varo_channel *channel = make_fake_channel({&server}, o);
  server.script({fake_reply::truncated(), fake_reply::truncated()});
  std::size_t before_tcp = server.received_over(transport::tcp);
  query_outcome a, b;
  submit(channel, q1, &a);
  submit(channel, q2, &b);
  for (int i = 0; i < 5; i++) {
    server.pump();
    fd_sets s;
    varo_select_sets(channel, &s.r, &s.w);
    timeval tv{0, 5000};
    select(FD_SETSIZE, &s.r, nullptr, nullptr, &tv);
    varo_process(channel, &s.r, nullptr);
  }
  ASSERT_EQ(transport_tcp_queued(channel, 0), static_cast<long>(q1.size() + 2 + q2.size() + 2));
  ASSERT_EQ(transport_send_part(channel, 0, 5), 5) << "the first five bytes of the first request";
  // Both answers come over the stream before the rest of either request
  // went out (nothing is written: no write set).
  server.inject_tcp(framed(answer_to(q1)) + framed(answer_to(q2)));
  for (int i = 0; i < 5 && a.calls + b.calls < 2; i++) {
    fd_sets s;
    varo_select_sets(channel, &s.r, &s.w);
    timeval tv{0, 5000};
    select(FD_SETSIZE, &s.r, nullptr, nullptr, &tv);
    varo_process(channel, &s.r, nullptr);
  }
  ASSERT_EQ(a.calls, 1);
  ASSERT_EQ(b.calls, 1);
  EXPECT_EQ(transport_tcp_queued(channel, 0), static_cast<long>(q1.size()) + 2 - 5)
      << "the partly sent request stays, from its own copy; the unsent one is gone";
  // A new TCP query follows it on the same stream; the server must read
  // the first request whole and then the new one.
  wire::bytes big = query_for("four.example", 0x0404);
  big.resize(600, 0);
  server.set_default(fake_reply::answer());
  submit(channel, big, &third);
  drive(channel, {&server}, [&] { return third.calls > 0; });
  EXPECT_EQ(third.status, VARO_OK);
  ASSERT_GE(server.received_over(transport::tcp), before_tcp + 2);
  std::vector<wire::bytes> tcp;
  for (const received_query &r : server.received())
    if (r.via == transport::tcp) tcp.push_back(r.message);
  EXPECT_EQ(tcp[tcp.size() - 2], q1);
  EXPECT_EQ(tcp.back(), big);
  varo_shutdown(channel);
}

TEST(Tcp, PartlySentRequestWithoutMemoryForCopyResetsServer) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  test_clock clock;
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::silence());
  fake_channel_options o;
  o.flags = VARO_FLAG_ALWAYS_TCP;
  varo_channel *channel = make_fake_channel({&a, &b}, o);
  query_outcome x, y;
  wire::bytes qx = query_for("x.example", 0x0A0A);
  submit(channel, qx, &x);
  submit(channel, query_for("y.example", 0x0B0B), &y);
  ASSERT_EQ(transport_send_part(channel, 0, 3), 3);  // three bytes of x's request are out
  pending_query *px = find_query(channel->engine, 0x0A0A);
  ASSERT_NE(px, nullptr);
  alloc_fault_install(1, 1);  // only the copy fails
  end_query(channel->engine, px, VARO_ERR_TIMEOUT);
  alloc_fault_uninstall();
  deliver_completions(channel);
  EXPECT_EQ(x.calls, 1);
  EXPECT_EQ(transport_tcp_socket(channel, 0), -1) << "the stream could not be kept in step: reset";
  ASSERT_EQ(y.calls, 0);
  ASSERT_EQ(queries_in_flight(channel), 1);
  EXPECT_NE(transport_tcp_socket(channel, 1), -1) << "the other query moved on at once";
  drive(channel, {&a, &b}, [&] { return y.calls > 0; });
  EXPECT_EQ(y.status, VARO_OK);
  varo_shutdown(channel);
  EXPECT_EQ(x.calls, 1);
  EXPECT_EQ(y.calls, 1);
}

// Answers are lent to their callbacks from the receive buffers; reading more
// into those buffers first moves the waiting ones out, packed into the
// engine's pool. More answers than one batch (and than one pool block), all
// read in one call, each reach their own query intact; a pool block that
// cannot be had leaves the answer a block of its own; and when moving them
// out finds no memory at all, those end with VARO_ERR_NO_MEMORY while the
// last batch, never moved, is delivered as read.
TEST(Answers, LentFromTheReceiveBuffersUntilTheyAreReadIntoAgain) {
  constexpr int QUERIES = 5 * IO_BATCH / 2;
  enum { ENOUGH, NO_POOL_BLOCK, NONE } const modes[] = {ENOUGH, NO_POOL_BLOCK, NONE};
  for (auto mode : modes) {
    bool starved = mode == NONE;
    SCOPED_TRACE(mode == NONE ? "no memory to move them out" : mode == NO_POOL_BLOCK ? "no pool block" : "memory enough");
    test_clock clock;
    fake_server server;
    varo_channel *channel = make_fake_channel({&server});
    numbered_queries batch(channel, "q", QUERIES);
    fd_sets s;
    varo_select_sets(channel, &s.r, &s.w);  // every query goes out
    server.pump();
    ASSERT_EQ(server.received().size(), static_cast<std::size_t>(QUERIES));
    if (mode != ENOUGH) alloc_fault_install(1, starved ? 1000000 : 1);
    varo_process(channel, &s.r, &s.w);
    bool hit = mode != ENOUGH && alloc_fault_hit();
    alloc_fault_uninstall();
    int answered = 0, no_memory = 0;
    for (int i = 0; i < QUERIES; i++) {
      const query_outcome &o = batch.out[static_cast<std::size_t>(i)];
      ASSERT_EQ(o.calls, 1) << "query " << i;
      if (o.status == VARO_ERR_NO_MEMORY) {
        no_memory++;
        continue;
      }
      ASSERT_EQ(o.status, VARO_OK) << "query " << i;
      answered++;
      EXPECT_TRUE(own_answer(o, batch.queries[static_cast<std::size_t>(i)])) << "query " << i;
    }
    EXPECT_EQ(answered + no_memory, QUERIES);
    if (starved) {
      EXPECT_TRUE(hit);
      EXPECT_GT(no_memory, 0) << "the first batches were moved out";
      EXPECT_GT(answered, 0) << "the last batch was lent";
    } else {
      EXPECT_EQ(hit, mode == NO_POOL_BLOCK);
      EXPECT_EQ(answered, QUERIES);
    }
    varo_shutdown(channel);
  }
}

// The identifier table grows as tries go out; when it cannot (no memory),
// it takes tries until it is 7/8 full and the rest wait in the outbox, sent
// once slots are free (and the table can grow again), each with an
// identifier of its own and its own answer. Slots are freed by answers, or
// by every try on the wire passing its deadline in one round while the
// table still cannot grow: the retries and the waiting tries then share the
// freed slots.
TEST(Identifiers, ATableThatCannotGrowHoldsTheRestBackUntilSlotsAreFree) {
  constexpr int QUERIES = 300;  // past the first table's 224
  constexpr std::size_t FIRST_TABLE_ROOM = 224;  // 7/8 of 256 slots
  for (bool deadlines : {false, true}) {
    SCOPED_TRACE(deadlines ? "freed by deadlines" : "freed by answers");
    test_clock clock;
    fake_server server;
    if (deadlines) server.hold_answers();
    varo_channel *channel = make_fake_channel({&server});
    numbered_queries batch(channel, "t", QUERIES);
    alloc_fault_install(1, 1000000);  // nothing can be had: the table stays as it is
    fd_sets s;
    varo_select_sets(channel, &s.r, &s.w);
    EXPECT_TRUE(alloc_fault_hit()) << "the table tried to grow";
    server.pump();
    ASSERT_EQ(server.received().size(), FIRST_TABLE_ROOM);
    std::set<std::pair<int, std::uint16_t>> seen;  // (source port, identifier): tries on the wire at once
    for (const auto &r : server.received()) EXPECT_TRUE(seen.insert({r.from_port, wire::id_of(r.message)}).second);
    if (deadlines) {
      // The wait is short while tries wait for slots; the deadlines are the
      // try time-out away.
      clock.advance(fake_channel_options{}.timeout);
      varo_process_timeouts(channel);  // every try on the wire ends in this round
      varo_select_sets(channel, &s.r, &s.w);
      server.pump();
      EXPECT_EQ(server.received().size(), 2 * FIRST_TABLE_ROOM) << "the freed slots, and no more, carry tries again";
      server.release_answers();
    }
    alloc_fault_uninstall();
    EXPECT_TRUE(drive(channel, {&server}, [&] { return batch.all_reported(); }));
    for (int i = 0; i < QUERIES; i++) {
      const query_outcome &o = batch.out[static_cast<std::size_t>(i)];
      ASSERT_EQ(o.calls, 1) << "query " << i;
      ASSERT_EQ(o.status, VARO_OK) << "query " << i;
      EXPECT_TRUE(own_answer(o, batch.queries[static_cast<std::size_t>(i)])) << "query " << i;
    }
    if (!deadlines) {
      EXPECT_EQ(server.received().size(), static_cast<std::size_t>(QUERIES)) << "each sent once";
    }
    varo_shutdown(channel);
  }
}

// ---------------------------------------------------------------------------
// Callbacks that submit

namespace {

struct chain {
  varo_channel *channel;
  wire::bytes next_query;
  query_outcome *next_out;
  int calls = 0;
  int udp_socket_seen = -2;
};

void submit_from_callback(void *arg, int, const unsigned char *, int) {
  chain *c = static_cast<chain *>(arg);
  c->calls++;
  c->udp_socket_seen = transport_open_udp(c->channel, 0);
  submit(c->channel, c->next_query, c->next_out);
}

}  // namespace

// Sequential lookups without KEEP_SOCKETS: the next one within the linger
// goes out from the same port; one after it from a fresh socket, so a port
// never carries tries far apart in time.
TEST(Sockets, IdleSocketServesTheNextLookupWithinTheLingerOnly) {
  test_clock clock;
  fake_server server;
  varo_channel *channel = make_fake_channel({&server});
  struct step {
    std::int64_t idle_ms;
    bool same_port;
  };
  const step steps[] = {{0, false}, {SOCKET_LINGER_MS - 1, true}, {0, true}, {SOCKET_LINGER_MS, false}};
  std::uint16_t last_port = 0;
  for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    SCOPED_TRACE(i);
    clock.advance_ms(steps[i].idle_ms);
    varo_process_timeouts(channel);  // an idle call at the end of the spell: only the linger decides
    // Each socket opened takes the next serial: a fresh one may by chance get
    // the port the last had, so the serial says whether one was opened.
    std::uint32_t serial = channel->engine->transport.next_serial;
    query_outcome out;
    submit(channel, query_for("a.example", static_cast<std::uint16_t>(i + 1)), &out);
    EXPECT_EQ(channel->engine->transport.next_serial == serial, steps[i].same_port) << "a socket opened";
    ASSERT_EQ(watched(channel).size(), 1u);
    settle(channel, {&server});
    ASSERT_EQ(out.calls, 1);
    ASSERT_EQ(out.status, VARO_OK);
    ASSERT_EQ(server.received().size(), i + 1);
    std::uint16_t port = server.received().back().from_port;
    if (i > 0 && steps[i].same_port) {
      EXPECT_EQ(port, last_port);
    }
    last_port = port;
    EXPECT_EQ(transport_open_udp(channel, 0), 1) << "idle, it lingers";
    EXPECT_TRUE(watched(channel).empty()) << "an idle socket is not watched";
  }
  outlast_linger(channel, clock);
  EXPECT_EQ(transport_open_udp(channel, 0), 0) << "closed by the first call after the linger";
  varo_shutdown(channel);
}

TEST(Callbacks, QuerySubmittedFromCallbackKeepsSocketsOpen) {
  test_clock clock;
  fake_server server;
  varo_channel *channel = make_fake_channel({&server});
  query_outcome second;
  chain c;
  c.channel = channel;
  c.next_query = query_for("second.example", 0x0C0C);
  c.next_out = &second;
  wire::bytes q = query_for("first.example", 0x0D0D);
  varo_submit(channel, q.data(), static_cast<int>(q.size()), submit_from_callback, &c);
  std::vector<int> socket_before = watched(channel);
  ASSERT_EQ(socket_before.size(), 1u);
  run_until(channel, {&server}, clock, [&] { return c.calls > 0; });
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.udp_socket_seen, 1) << "open while the callback runs";
  EXPECT_EQ(watched(channel), socket_before) << "kept for the query the callback submitted";
  run_until(channel, {&server}, clock, [&] { return second.calls > 0; });
  EXPECT_EQ(second.status, VARO_OK);
  EXPECT_EQ(transport_open_udp(channel, 0), 1) << "idle, it lingers";
  EXPECT_TRUE(watched(channel).empty()) << "an idle socket is not watched";
  outlast_linger(channel, clock);
  EXPECT_EQ(transport_open_udp(channel, 0), 0) << "closed once the linger passed";
  varo_shutdown(channel);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(second.calls, 1);
}

// Many queries whose callbacks each start another, with answers and time-outs
// mixed, over both transports: every query ends exactly once.
namespace {

struct storm {
  varo_channel *channel;
  int started = 0;
  int limit = 0;
  std::vector<int> calls;
  std::vector<int> statuses;
};

struct storm_arg {
  storm *s;
  int index;
};

std::vector<std::unique_ptr<storm_arg>> storm_args;

void storm_callback(void *arg, int status, const unsigned char *, int);

void storm_start(storm *s) {
  int i = s->started++;
  s->calls.push_back(0);
  s->statuses.push_back(-1);
  storm_args.push_back(std::make_unique<storm_arg>(storm_arg{s, i}));
  wire::bytes q = query_for("q" + std::to_string(i) + ".example", static_cast<std::uint16_t>(0x8000 + i));
  if (i % 5 == 0) q.resize(520, 0);  // over TCP
  varo_submit(s->channel, q.data(), static_cast<int>(q.size()), storm_callback, storm_args.back().get());
}

void storm_callback(void *arg, int status, const unsigned char *, int) {
  storm_arg *a = static_cast<storm_arg *>(arg);
  a->s->calls[static_cast<std::size_t>(a->index)]++;
  a->s->statuses[static_cast<std::size_t>(a->index)] = status;
  if (a->s->started < a->s->limit) storm_start(a->s);
}

}  // namespace

TEST(Callbacks, EveryQueryEndsExactlyOnceWhileCallbacksKeepSubmitting) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  test_clock clock;
  fake_server a(1), b(2, a.port());
  std::vector<fake_reply> steps;
  for (int i = 0; i < 200; i++) {
    switch (i % 6) {
      case 0: steps.push_back(fake_reply::silence()); break;
      case 1: steps.push_back(fake_reply::truncated()); break;
      case 2: steps.push_back(fake_reply::rcode(2)); break;
      case 3: steps.push_back(fake_reply::wrong_id()); break;
      default: steps.push_back(fake_reply::answer()); break;
    }
  }
  a.script(steps);
  b.set_default(fake_reply::answer());
  fake_channel_options o;
  o.tries = 2;
  varo_channel *channel = make_fake_channel({&a, &b}, o);
  storm s;
  s.channel = channel;
  s.limit = 60;
  storm_args.clear();
  for (int i = 0; i < 8; i++) storm_start(&s);
  run_until(channel, {&a, &b}, clock, [&] { return queries_in_flight(channel) == 0 && s.started == s.limit; }, 3000);
  varo_shutdown(channel);
  ASSERT_EQ(s.started, s.limit);
  int ok = 0;
  for (int i = 0; i < s.limit; i++) {
    EXPECT_EQ(s.calls[static_cast<std::size_t>(i)], 1) << "query " << i;
    if (s.statuses[static_cast<std::size_t>(i)] == VARO_OK) ok++;
  }
  EXPECT_GT(ok, s.limit / 2);
  storm_args.clear();
}

// ---------------------------------------------------------------------------
// Hostile input: the channel keeps working and each query ends once

struct hostile_case {
  const char *name;
  int flags;
  fake_reply step;  // what the server sends first
  int status;       // how the first query ends
};

class Hostile : public ::testing::TestWithParam<hostile_case> {};

TEST_P(Hostile, ChannelSurvivesAndEachQueryEndsOnce) {
  const hostile_case &c = GetParam();
  test_clock clock;
  fake_server server;
  server.script({c.step});
  fake_channel_options o;
  o.flags = c.flags;
  o.tries = 2;
  varo_channel *channel = make_fake_channel({&server}, o);
  query_outcome first, second;
  submit(channel, query_for("first.example", 0x5A5A), &first);
  run_until(channel, {&server}, clock, [&] { return first.calls > 0; });
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.status, c.status);
  submit(channel, query_for("second.example", 0x6B6B), &second);
  run_until(channel, {&server}, clock, [&] { return second.calls > 0; });
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.status, VARO_OK) << "the channel still works";
  EXPECT_EQ(queries_in_flight(channel), 0);
  EXPECT_EQ(transport_tcp_socket(channel, 0), -1);
  outlast_linger(channel, clock);
  EXPECT_EQ(transport_open_udp(channel, 0), 0);
  varo_shutdown(channel);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
}

static wire::bytes loop_question_answer(const wire::bytes &q) {
  // Same id, a question whose name is a pointer to itself.
  return wire::header({wire::id_of(q), wire::QR, 1, 0, 0, 0}) + wire::pointer(12) + wire::u16(1) + wire::u16(1);
}

static wire::bytes two_pointer_loop(const wire::bytes &q) {
  return wire::header({wire::id_of(q), wire::QR, 1, 0, 0, 0}) + wire::pointer(14) + wire::pointer(12) +
         wire::u16(1) + wire::u16(1);
}


INSTANTIATE_TEST_SUITE_P(
    Table, Hostile,
    ::testing::Values(
        hostile_case{"ShortDatagram", 0, fake_reply::raw({0x5A, 0x5A, 0x80, 0}), VARO_OK},
        hostile_case{"UnknownId", 0, fake_reply::wrong_id(), VARO_OK},
        hostile_case{"GarbageDatagram", 0, fake_reply::raw(wire::bytes(300, 0xFF)), VARO_OK},
        hostile_case{"PointerLoopInQuestion", 0, fake_reply::from(loop_question_answer), VARO_OK},
        hostile_case{"TwoPointerLoopInQuestion", 0, fake_reply::from(two_pointer_loop), VARO_OK},
        hostile_case{"QuestionCountLies", 0,
                     fake_reply::from([](const wire::bytes &q) {
                       wire::bytes m = answer_to(q);
                       m[5] = 9;
                       return m;
                     }),
                     VARO_OK},
        hostile_case{"TcpPrefixThenReset", VARO_FLAG_ALWAYS_TCP,
                     fake_reply::raw({0x01, 0x00}).unframed().then_reset(), VARO_ERR_CONN_REFUSED},
        hostile_case{"TcpPrefixThenClose", VARO_FLAG_ALWAYS_TCP,
                     fake_reply::raw({0x40, 0x00, 1, 2, 3}).unframed().then_close(), VARO_ERR_CONN_REFUSED},
        hostile_case{"TcpResetMidAnswer", VARO_FLAG_ALWAYS_TCP,
                     fake_reply::from([](const wire::bytes &q) { return cut(framed(answer_to(q)), 9); })
                         .unframed()
                         .then_reset(),
                     VARO_ERR_CONN_REFUSED},
        hostile_case{"TcpZeroLengthMessageThenAnswer", VARO_FLAG_ALWAYS_TCP,
                     fake_reply::from([](const wire::bytes &q) { return wire::u16(0) + framed(answer_to(q)); })
                         .unframed(),
                     VARO_OK},
        hostile_case{"TcpGarbageThenAnswer", VARO_FLAG_ALWAYS_TCP,
                     fake_reply::from([](const wire::bytes &q) {
                       return framed(wire::bytes(40, 0xEE)) + framed({1, 2, 3}) + framed(answer_to(q));
                     }).unframed(),
                     VARO_OK},
        hostile_case{"TcpOtherIdThenAnswer", VARO_FLAG_ALWAYS_TCP,
                     fake_reply::from([](const wire::bytes &q) {
                       wire::bytes other = answer_to(q);
                       other[0] ^= 0x11;
                       return framed(other) + framed(answer_to(q));
                     }).unframed(),
                     VARO_OK}),
    [](const ::testing::TestParamInfo<hostile_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Allocation faults through a whole exchange

struct exchange_case {
  const char *name;
  int flags;
  std::vector<fake_reply> steps;
};

class ExchangeAlloc : public ::testing::TestWithParam<exchange_case> {};

TEST_P(ExchangeAlloc, EveryFailureEndsTheQueryOnceAndLeaksNothing) {
  const exchange_case &c = GetParam();
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::answer({wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 1, wire::a(9, 9, 9, 9))}));
  std::size_t runs = alloc_sweep([&](std::size_t) {
    server.script(c.steps);
    fake_channel_options o;
    o.flags = c.flags;
    o.may_fail = true;
    varo_channel *channel = make_fake_channel({&server}, o);
    if (!channel) return;
    query_outcome out;
    varo_lookup_record(channel, "sweep.example", 1, 1, query_outcome::callback, &out);
    run_until(channel, {&server}, clock, [&] { return out.calls > 0; }, 400);
    EXPECT_EQ(out.calls, 1);
    if (!alloc_fault_hit()) {
      EXPECT_EQ(out.status, VARO_OK);
    } else {
      EXPECT_TRUE(out.status == VARO_OK || out.status == VARO_ERR_NO_MEMORY || out.status == VARO_ERR_CONN_REFUSED)
          << out.status;
    }
    varo_shutdown(channel);
    EXPECT_EQ(out.calls, 1);
  });
  EXPECT_GT(runs, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeAlloc,
    ::testing::Values(exchange_case{"Udp", 0, {}},
                      exchange_case{"TruncatedThenTcp", 0, {fake_reply::truncated()}},
                      exchange_case{"TcpInPieces", VARO_FLAG_ALWAYS_TCP,
                                    {fake_reply::answer({wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 1,
                                                                      wire::a(1, 1, 1, 1))})
                                         .split({1, 1, 6})}}),
    [](const ::testing::TestParamInfo<exchange_case> &i) { return std::string(i.param.name); });

// Writing to a connection the server has closed fails the server; it must
// not raise SIGPIPE, which would end the caller's process.
TEST(Tcp, SendOnConnectionClosedByPeerRaisesNoSignal) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  fake_channel_options o;
  o.flags = VARO_FLAG_ALWAYS_TCP;
  varo_channel *channel = make_fake_channel({&server}, o);
  std::vector<std::unique_ptr<query_outcome>> outs;
  outs.push_back(std::make_unique<query_outcome>());
  submit(channel, query_for("q0.example", 100), outs.back().get());
  drive(channel, {&server}, [&] { return server.received().size() == 1; });
  server.drop_connections();
  int tcp = transport_tcp_socket(channel, 0);
  ASSERT_NE(tcp, -1);
  // Only writes, so that the end of the stream is not first seen by a read:
  // the first write draws the reset, the next one meets a broken pipe.
  for (int i = 1; i < 50 && transport_tcp_socket(channel, 0) == tcp; i++) {
    outs.push_back(std::make_unique<query_outcome>());
    submit(channel, query_for("q" + std::to_string(i) + ".example", static_cast<std::uint16_t>(100 + i)),
           outs.back().get());
    fd_sets s;
    FD_SET(tcp, &s.w);
    timeval tv{0, 5000};
    select(tcp + 1, nullptr, &s.w, nullptr, &tv);
    varo_process(channel, nullptr, &s.w);
  }
  EXPECT_NE(transport_tcp_socket(channel, 0), tcp) << "the broken connection failed the server";
  EXPECT_EQ(queries_in_flight(channel), 0) << "its TCP queries moved on and ran out of servers";
  varo_shutdown(channel);
  for (const auto &out : outs) {
    EXPECT_EQ(out->calls, 1);
    EXPECT_EQ(out->status, VARO_ERR_CONN_REFUSED);
  }
}

// A callback run inside varo_process closes and reopens sockets; the new
// socket can take a number that the caller's read set still marks ready.
// Reading it must not block.
namespace {

struct reopen_arg {
  varo_channel *channel;
  query_outcome *next;
  int calls = 0;
  int status = -1;
};

void reopen_from_callback(void *arg, int status, const unsigned char *, int) {
  reopen_arg *a = static_cast<reopen_arg *>(arg);
  a->calls++;
  a->status = status;
  submit(a->channel, query_for("fresh.example", 0x0F0F), a->next);
}

}  // namespace

TEST(Callbacks, SocketReopenedUnderStaleReadSetIsNotReadBlocking) {
  test_clock clock;
  fake_server server;
  wire::bytes udp_q = query_for("udp.example", 0x0E0E);
  wire::bytes tcp_q = query_for("tcp.example", 0x0D0D);
  tcp_q.resize(600, 0);
  // The UDP query waits for an injected answer; the TCP connection is
  // closed once the TCP query arrives; the query from the callback gets no
  // answer, so that its new socket has nothing to read.
  server.script({fake_reply::silence(), fake_reply::raw({}).unframed().then_close(), fake_reply::silence()});
  varo_channel *channel = make_fake_channel({&server});
  query_outcome udp_out, fresh;
  reopen_arg tcp_arg{channel, &fresh};
  submit(channel, udp_q, &udp_out);
  varo_submit(channel, tcp_q.data(), static_cast<int>(tcp_q.size()), reopen_from_callback, &tcp_arg);
  // Let the TCP query out without reading the end of its stream yet.
  for (int i = 0; i < 10 && server.received_over(transport::tcp) == 0; i++) {
    fd_sets s;
    varo_select_sets(channel, &s.r, &s.w);
    timeval tv{0, 5000};
    select(FD_SETSIZE, nullptr, &s.w, nullptr, &tv);
    varo_process(channel, nullptr, &s.w);
    server.pump();
  }
  ASSERT_EQ(server.received_over(transport::tcp), 1u);
  server.pump();
  server.inject_udp(answer_to(udp_q));
  // Both sockets are now readable: the end of the TCP stream and U's answer.
  fd_sets s;
  int n = varo_select_sets(channel, &s.r, &s.w);
  timeval tv{0, 50000};
  ASSERT_EQ(select(n, &s.r, nullptr, nullptr, &tv), 2);
#ifndef _WIN32
  alarm(20);  // a blocking read would hang here
#endif
  varo_process(channel, &s.r, nullptr);
#ifndef _WIN32
  alarm(0);
#endif
  EXPECT_EQ(tcp_arg.calls, 1);
  EXPECT_EQ(tcp_arg.status, VARO_ERR_CONN_REFUSED);
  EXPECT_EQ(transport_open_udp(channel, 0), 1) << "reopened for the callback's query";
  varo_shutdown(channel);
  EXPECT_EQ(udp_out.calls, 1);
  EXPECT_EQ(fresh.calls, 1);
  EXPECT_EQ(tcp_arg.calls, 1);
}

// A UDP read error (here the port-unreachable report of a server with no
// listener) closes that socket and moves its queries on at once: waiting
// for the deadline would only cost the time-out.
TEST(Match, RefusedUdpServerMovesQueryOnAtOnce) {
  SKIP_UNDER_WINE(WINE_REFUSED_UDP_PORT);
  test_clock clock;
  fake_server live(2);  // 127.0.0.2; nothing listens on 127.0.0.1 at that port
  varo_channel *channel = make_loopback_channel({htonl(0x7F000001), live.address()}, live.port(), live.port());
  query_outcome out;
  submit(channel, query_for("dead.example", 0x3C3C), &out);
  ASSERT_EQ(transport_open_udp(channel, 0), 1);
  settle(channel, {&live});
  EXPECT_EQ(transport_open_udp(channel, 0), 0) << "the refused socket was closed";
  EXPECT_EQ(out.calls, 1) << "no clock moved";
  EXPECT_EQ(out.status, VARO_OK);
  EXPECT_EQ(out.status, VARO_OK);
  EXPECT_EQ(live.received().size(), 1u);
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
}

// A server reset with several TCP queries on it: the first one moved on ends,
// and its callback submits a TCP query that reconnects the same server. The
// other queries' requests went with the old connection, so they must move on
// too rather than wait on the new one for ever.
TEST(Tcp, ResetServerMovesEveryTcpQueryEvenWhenACallbackReconnectsIt) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  fake_channel_options o;
  o.flags = VARO_FLAG_ALWAYS_TCP;
  varo_channel *channel = make_fake_channel({&server}, o);
  query_outcome x, next;
  submit(channel, query_for("x.example", 1), &x);
  chain c;
  c.channel = channel;
  c.next_query = query_for("next.example", 3);
  c.next_out = &next;
  wire::bytes qy = query_for("y.example", 2);
  varo_submit(channel, qy.data(), static_cast<int>(qy.size()), submit_from_callback, &c);
  ASSERT_NE(transport_tcp_socket(channel, 0), -1);
  transport_fail_stream(&channel->engine->transport, 0, VARO_ERR_CONN_REFUSED, clock_now());
  deliver_completions(channel);
  EXPECT_EQ(c.calls, 1);
  EXPECT_NE(transport_tcp_socket(channel, 0), -1) << "reopened for the query the callback submitted";
  EXPECT_EQ(x.calls, 1) << "its request was lost with the old connection";
  EXPECT_EQ(x.status, VARO_ERR_CONN_REFUSED);
  EXPECT_EQ(next.calls, 0);
  varo_shutdown(channel);
  EXPECT_EQ(x.calls, 1);
  EXPECT_EQ(next.calls, 1);
  EXPECT_EQ(next.status, VARO_ERR_DESTROYED);
}

// A server closing its idle TCP connection, as servers do, says nothing
// about its UDP side: the UDP queries in flight keep their socket (their
// answers would come to it) and may still use that server.
TEST(Tcp, PeerClosingIdleConnectionLeavesUdpQueriesAlone) {
  test_clock clock;
  fake_server server;
  server.script({fake_reply::silence(), fake_reply::answer(), fake_reply::answer()});
  fake_channel_options o;
  o.tries = 2;
  varo_channel *channel = make_fake_channel({&server}, o);
  query_outcome x, y;
  submit(channel, query_for("x.example", 1), &x);
  wire::bytes big = query_for("y.example", 2);
  big.resize(600, 0);
  submit(channel, big, &y);
  drive(channel, {&server}, [&] { return y.calls > 0; });
  ASSERT_EQ(y.status, VARO_OK);
  ASSERT_EQ(x.calls, 0);
  std::vector<int> before = watched(channel);
  ASSERT_EQ(before.size(), 2u);
  int tcp = transport_tcp_socket(channel, 0);
  ASSERT_NE(tcp, -1);
  server.drop_connections();
  drive(channel, {&server}, [&] { return transport_tcp_socket(channel, 0) == -1; }, 100);
  EXPECT_EQ(transport_tcp_socket(channel, 0), -1);
  std::vector<int> udp = before;
  udp.erase(std::find(udp.begin(), udp.end(), tcp));
  EXPECT_EQ(watched(channel), udp) << "the UDP socket stays";
  ASSERT_EQ(queries_in_flight(channel), 1);
  run_until(channel, {&server}, clock, [&] { return x.calls > 0; });
  EXPECT_EQ(x.calls, 1);
  EXPECT_EQ(x.status, VARO_OK) << "retried on the same server";
  varo_shutdown(channel);
  EXPECT_EQ(x.calls, 1);
}

// The mirror case: a refused UDP socket says nothing of the server's TCP
// stream, where a TCP query's answer is on its way.
TEST(Tcp, UdpReadErrorLeavesTcpQueriesOnTheStream) {
  SKIP_UNDER_WINE(WINE_REFUSED_UDP_PORT);
  test_clock clock;
  fake_server live;  // its TCP port; its UDP side is a port where nothing listens
  int probe = open_socket(SOCK_DGRAM);
  ASSERT_NE(probe, -1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len), 0);
  close_socket(probe);
  live.set_default(fake_reply::answer().split({3}));
  varo_channel *channel = make_loopback_channel({htonl(0x7F000001)}, ntohs(a.sin_port), live.port());
  query_outcome u, t;
  wire::bytes big = query_for("t.example", 7);
  big.resize(600, 0);
  submit(channel, big, &t);
  submit(channel, query_for("u.example", 8), &u);
  drive(channel, {&live}, [&] { return t.calls > 0; });
  EXPECT_EQ(t.calls, 1);
  EXPECT_EQ(t.status, VARO_OK);
  outlast_linger(channel, clock);
  EXPECT_EQ(transport_open_udp(channel, 0), 0) << "the refused socket was closed";
  varo_shutdown(channel);
  EXPECT_EQ(u.calls, 1);
  EXPECT_EQ(t.calls, 1);
}

// A kept TCP connection that the server closed while the channel had nothing
// outstanding (servers close idle connections) is found dead before the next
// TCP query is sent on it: the query goes out on a fresh connection.
// A try over a connection that gave bytes during it (another query's
// answer) ends alone: the connection and the queries behind it stay. Also
// when the bytes came in the same second as the try began.
TEST(Tcp, TryEndingOnAStreamThatGaveBytesKeepsTheStream) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  fake_channel_options o;
  o.flags = VARO_FLAG_ALWAYS_TCP;
  o.timeout = 1;
  varo_channel *channel = make_fake_channel({&server}, o);
  query_outcome a, b, c;
  wire::bytes qa = query_for("a.example", 0x0a0a), qb = query_for("b.example", 0x0b0b);
  submit(channel, qa, &a);
  submit(channel, qb, &b);
  settle(channel, {&server});
  ASSERT_EQ(server.received_over(transport::tcp), 2u);
  clock.advance_ms(900);
  server.inject_tcp(framed(answer_to(qa)));
  settle(channel, {&server});
  ASSERT_EQ(a.calls, 1);
  EXPECT_EQ(a.status, VARO_OK);
  wire::bytes qc = query_for("c.example", 0x0c0c);
  submit(channel, qc, &c);
  settle(channel, {&server});
  clock.advance_ms(100);
  varo_process_timeouts(channel);
  settle(channel, {&server});
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(b.status, VARO_ERR_TIMEOUT);
  EXPECT_EQ(c.calls, 0) << "its own try goes on";
  server.inject_tcp(framed(answer_to(qc)));
  settle(channel, {&server});
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.status, VARO_OK);
  EXPECT_EQ(server.tcp_connections_accepted(), 1u) << "the connection was kept";
  varo_shutdown(channel);
}

TEST(Tcp, KeptConnectionClosedWhileIdleIsReopenedForTheNextQuery) {
  fake_server server;
  server.script({fake_reply::answer(), fake_reply::answer()});
  fake_channel_options o;
  o.flags = VARO_FLAG_KEEP_SOCKETS | VARO_FLAG_ALWAYS_TCP;
  varo_channel *channel = make_fake_channel({&server}, o);
  query_outcome first, second;
  submit(channel, query_for("first.example", 1), &first);
  ASSERT_TRUE(drive(channel, {&server}, [&] { return first.calls > 0; }));
  ASSERT_EQ(first.status, VARO_OK);
  int kept = transport_tcp_socket(channel, 0);
  ASSERT_NE(kept, -1) << "the connection is kept";
  // The channel is idle (no socket to watch) while the server closes it.
  server.drop_connections();
  for (int i = 0; i < 5; i++) server.pump();
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  EXPECT_EQ(varo_select_sets(channel, &r, &w), 0);

  submit(channel, query_for("second.example", 2), &second);
  EXPECT_TRUE(drive(channel, {&server}, [&] { return second.calls > 0; }));
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.status, VARO_OK);
  varo_shutdown(channel);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
}

// ---------------------------------------------------------------------------
// Scale: ten thousand queries in flight

#ifndef _WIN32
#include <sys/ioctl.h>


namespace {

// A loopback UDP responder on a thread of its own, so that a burst of
// thousands of queries is read while it arrives rather than overflowing a
// socket that the test thread reads between rounds. answer() decides each
// reply from the query and how often its identifier was seen before.
class threaded_responder {
 public:
  using rule = std::function<std::vector<wire::bytes>(const wire::bytes &query, int seen)>;
  explicit threaded_responder(rule answer) : answer_(std::move(answer)), seen_(65536, 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7F000001);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return;
    int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    timeval tick{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~threaded_responder() {
    stop();
    if (fd_ >= 0) ::close(fd_);
  }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int seen(std::uint16_t id) const { return seen_[id]; }  // after stop()
  // Nothing waits in the socket and every query taken has been answered:
  // what is on its way has arrived, however slowly this thread was run.
  bool quiet() const {
    int queued = 0;
    return taken_ == answered_ && ::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0;
  }

 private:
  void run() {
    std::uint8_t buffer[600];
    while (!done_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      long got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (got < 0) continue;
      taken_++;
      if (got >= 12) {
        wire::bytes q(buffer, buffer + got);
        for (const wire::bytes &reply : answer_(q, seen_[wire::id_of(q)]++))
          ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
      }
      answered_++;
    }
  }
  rule answer_;
  std::vector<int> seen_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<long> taken_{0}, answered_{0};
  std::thread thread_;
};

}  // namespace

// Every tenth query's first try is lost, every hundredth is refused, every
// twenty-fifth is answered twice: each of 10,000 queries in flight ends
// exactly once, with its own answer, and only the refused ones fail. Time
// moves by the test clock; the rounds are bounded.
TEST(Scale, EveryCallbackRunsOnceAtTenThousandInFlightWithLoss) {
  constexpr int QUERIES = 10000;
  test_clock clock;
  threaded_responder server([](const wire::bytes &q, int seen) -> std::vector<wire::bytes> {
    int i = wire::id_of(q);
    if (i % 10 == 3 && seen == 0) return {};                  // lost
    if (i % 100 == 9) return {answer_to(q, 0, 5)};            // refused
    if (i % 25 == 11) return {answer_to(q), answer_to(q)};    // answered twice
    return {answer_to(q)};
  });
  ASSERT_NE(server.port(), 0);
  fake_channel_options o;
  o.timeout = 1;
  o.tries = 4;
  varo_channel *channel = make_loopback_channel({htonl(0x7F000001)}, server.port(), server.port(), o);
  std::vector<query_outcome> out(QUERIES);
  std::vector<wire::bytes> asked;
  for (int i = 0; i < QUERIES; i++) {
    asked.push_back(query_for("n" + std::to_string(i) + ".example", static_cast<std::uint16_t>(i)));
    submit(channel, asked.back(), &out[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(queries_in_flight(channel), QUERIES);
  int done = 0, idle = 0;
  for (int round = 0; round < 20000 && done < QUERIES; round++) {
    drive_once(channel, {}, 1);
    int now_done = 0;
    for (const query_outcome &r : out) now_done += r.calls > 0;
    // Nothing ended for a while and the responder has nothing left: what is
    // on its way has arrived, so time can go on to the next deadline.
    idle = now_done == done ? idle + 1 : 0;
    done = now_done;
    if (idle >= 20 && server.quiet()) {
      clock.advance(1);
      idle = 0;
    }
  }
  server.stop();
  ASSERT_EQ(done, QUERIES);
  EXPECT_EQ(queries_in_flight(channel), 0);
  for (int i = 0; i < QUERIES; i++) {
    SCOPED_TRACE("query " + std::to_string(i));
    const query_outcome &r = out[static_cast<std::size_t>(i)];
    ASSERT_EQ(r.calls, 1);
    if (i % 100 == 9) {
      EXPECT_EQ(r.status, VARO_ERR_REFUSED);
      continue;
    }
    ASSERT_EQ(r.status, VARO_OK) << "seen by the server " << server.seen(static_cast<std::uint16_t>(i)) << " times";
    EXPECT_EQ(r.answer, answer_to(asked[static_cast<std::size_t>(i)])) << "its own answer";
  }
  varo_shutdown(channel);
  for (int i = 0; i < QUERIES; i++) ASSERT_EQ(out[static_cast<std::size_t>(i)].calls, 1) << "query " << i;
}
#else
TEST(Scale, EveryCallbackRunsOnceAtTenThousandInFlightWithLoss) {
  GTEST_SKIP() << "the lossy responder thread uses BSD sockets (POSIX only)";
}
#endif
