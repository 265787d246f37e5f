// Query submission and transport: message limits, the retry schedule,
// failover, the one-record lookup's statuses, identifiers, teardown.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <memory>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/fake_server.h"
#include "support/fd_limit.h"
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
  // Runs while the program's globals are initialised, before gtest starts a test, so ids written
  // by padded_query and the channel's own counter reach the server unchanged.
  set_id_source(keep_caller_id);
  return true;
}();

// A query for name/A with the given id, padded with bytes behind the
// question (which no reader looks at) up to size.
wire::bytes padded_query(std::size_t size, std::uint16_t id = 0x4242, const std::string &name = "pad.example") {
  // With the default name the message proper is 12 + 13 + 4 = 29 bytes, so a size of 13 to 28
  // would cut the question short. Keep to 12 or less, or 29 and more.
  wire::bytes m = wire::header({id, wire::RD, 1, 0, 0, 0}) + wire::question(wire::name(name), wire::A);
  if (size <= 12) {
    m = wire::header({id, wire::RD, 0, 0, 0, 0});  // no question: two empty sections agree
    // Size 12 leaves a whole header with zero questions; size 11 cuts off its last byte, so the
    // message is too short to hold a header.
    m.resize(size);
    return m;
  }
  m.resize(size, 0xEE);
  return m;
}

// The query itself with QR set: the same counts and question section.
fake_reply echo() {
  return fake_reply::from([](const wire::bytes &q) {
    wire::bytes m = q;
    // Byte 2 is the high half of the flags, with QR as its top bit. The index needs at least 3
    // bytes; messages that reach the server hold 12 or more.
    m[2] |= 0x80;
    return m;
  });
}

// For a silent server, where no callback tells when to stop: six rounds of up to 2 ms give a
// datagram or a TCP exchange time to cross loopback.
void settle_rounds(varo_channel *channel, const std::vector<fake_server *> &servers) {
  for (int i = 0; i < 6; i++) drive_once(channel, servers, 2);
}


}  // namespace

// ---------------------------------------------------------------------------
// Message limits and the transport each size takes

struct size_case {
  const char *name;
  std::size_t size;
  int status;       // what the callback reports
  bool sent;
  transport via;
};

class SubmitSize : public ::testing::TestWithParam<size_case> {};

TEST_P(SubmitSize, LengthDecidesAcceptanceAndTransport) {
  const size_case &c = GetParam();
  test_clock clock;
  fake_server server;
  server.set_default(echo());
  varo_channel *channel = make_fake_channel({&server});
  query_outcome out;
  wire::bytes m = padded_query(c.size);
  varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, &out);
  if (!c.sent) {
    EXPECT_EQ(out.calls, 1) << "refused before varo_submit returns";
    EXPECT_EQ(queries_in_flight(channel), 0);
  } else {
    EXPECT_EQ(out.calls, 0);
    ASSERT_EQ(queries_in_flight(channel), 1);
    EXPECT_EQ(transport_tcp_socket(channel, 0) != -1, c.via == transport::tcp);
    EXPECT_EQ(transport_open_udp(channel, 0), c.via == transport::udp ? 1 : 0);
    // A 65535-byte message travels with its 2-byte length as 65537 bytes, and the server reads at
    // most 8192 at a time, so many rounds may be needed.
    drive(channel, {&server}, [&] { return out.calls > 0; }, 500);
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].via, c.via);
    EXPECT_EQ(server.received()[0].message, m) << "the server gets the message byte for byte";
    EXPECT_EQ(out.answer.size(), c.size);
  }
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, c.status);
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
}

// Both sides of each limit have a row: 11 and 12 bytes around the header size, 512 and 513 around
// the step from UDP to TCP, 65535 and 65536 around the largest 16-bit length.
INSTANTIATE_TEST_SUITE_P(
    Limits, SubmitSize,
    ::testing::Values(size_case{"Bytes11", 11, VARO_ERR_BAD_QUERY, false, transport::udp},
                      size_case{"Bytes12", 12, VARO_OK, true, transport::udp},
                      size_case{"Bytes512", 512, VARO_OK, true, transport::udp},
                      size_case{"Bytes513", 513, VARO_OK, true, transport::tcp},
                      size_case{"Bytes65535", 65535, VARO_OK, true, transport::tcp},
                      size_case{"Bytes65536", 65536, VARO_ERR_BAD_QUERY, false, transport::udp}),
    [](const ::testing::TestParamInfo<size_case> &i) { return std::string(i.param.name); });

TEST(Submit, NegativeLengthAndNullMessageAreBadQueries) {
  fake_server server;
  varo_channel *channel = make_fake_channel({&server});
  query_outcome a, b;
  unsigned char m[12] = {};
  // A negative length has to be rejected before it is converted to an unsigned size, where -1
  // would become a huge number.
  varo_submit(channel, m, -1, query_outcome::callback, &a);
  varo_submit(channel, nullptr, 12, query_outcome::callback, &b);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.status, VARO_ERR_BAD_QUERY);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(b.status, VARO_ERR_BAD_QUERY);
  varo_shutdown(channel);
}

TEST(Submit, QueryCopiesMessageBehindBigEndianLengthPrefix) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&server});
  query_outcome out;
  wire::bytes m = padded_query(300, 0xBEEF);
  varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, &out);
  // Copied before the flip below, so the comparisons fail if the channel reads the caller's buffer
  // at send time.
  wire::bytes sent = m;
  m[20] ^= 0xFF;  // the caller's buffer stays the caller's
  settle_rounds(channel, {&server});
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].message, sent) << "the copy went out";
  timeval buffer{};
  // Nothing has advanced the test clock since the submit, so the full 5 seconds are still left.
  ASSERT_EQ(varo_wait_time(channel, nullptr, &buffer), &buffer);
  EXPECT_EQ(buffer.tv_sec, 5) << "its deadline is the time-out away";
  // The same copy goes over TCP behind its big-endian length, 300 = 0x012C.
  server.script({fake_reply::truncated()});
  // At the deadline the query goes out over UDP again, and the scripted truncated reply moves it
  // to TCP. There it meets the default silence, so it stays open until varo_shutdown ends it.
  clock.advance(5);
  settle_rounds(channel, {&server});
  ASSERT_EQ(server.received_over(transport::tcp), 1u);
  EXPECT_EQ(server.received().back().message, sent) << "the server read it framed by 0x01 0x2C";
  varo_shutdown(channel);
  EXPECT_EQ(out.status, VARO_ERR_DESTROYED);
}

// ---------------------------------------------------------------------------
// Retry schedule: the per-try wait doubles once per pass over the list

struct schedule_case {
  const char *name;
  int servers;
  int tries;
  std::vector<int> gaps;  // seconds between consecutive sends, then to the time-out
};

class RetrySchedule : public ::testing::TestWithParam<schedule_case> {};

TEST_P(RetrySchedule, SilentServersAreRetriedAtScaledDeadlinesThenTimeOut) {
  const schedule_case &c = GetParam();
  if (c.servers > 1) SKIP_UNDER_WINE(WINE_SHARED_PORT);
  // The same base is added in clock.set below, which makes t = 0 the moment of the submit.
  test_clock clock(1000000);
  std::vector<std::unique_ptr<fake_server>> owned;
  std::vector<fake_server *> servers;
  std::vector<const fake_server *> cservers;
  for (int i = 0; i < c.servers; i++) {
    owned.push_back(std::make_unique<fake_server>(static_cast<std::uint8_t>(i + 1), i ? owned[0]->port() : 0));
    owned.back()->set_default(fake_reply::silence());
    servers.push_back(owned.back().get());
    cservers.push_back(owned.back().get());
  }
  fake_channel_options o;
  o.tries = c.tries;
  varo_channel *channel = make_fake_channel(cservers, o);
  query_outcome out;
  wire::bytes m = padded_query(40);
  varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, &out);

  auto total_sent = [&] {
    std::size_t n = 0;
    for (fake_server *s : servers) n += s->received().size();
    return n;
  };
  std::vector<int> send_times, sent_to;
  std::size_t seen = 0;
  int completed_at = -1;
  // The longest row ends after 75 seconds; the bound of 400 turns a query that does not complete
  // into a failed check instead of an endless loop.
  for (int t = 0; t <= 400 && out.calls == 0; t++) {
    clock.set(1000000 + t);
    drive_once(channel, servers, 0);
    // A datagram sent in this round may be read only in the next. Up to three more rounds under
    // the same clock value book it to second t instead of t + 1.
    for (int k = 0; k < 3 && total_sent() == seen; k++) drive_once(channel, servers, 0);
    for (; seen < total_sent(); seen++) send_times.push_back(t);
    if (out.calls) completed_at = t;
  }
  std::vector<int> gaps;
  for (std::size_t i = 1; i < send_times.size(); i++) gaps.push_back(send_times[i] - send_times[i - 1]);
  // The last gap runs from the final send to the callback. For OneServer the sends fall at 0, 5,
  // 15 and 35 and the time-out at 75, giving 5, 10, 20, 40.
  if (!send_times.empty()) gaps.push_back(completed_at - send_times.back());
  EXPECT_EQ(send_times.front(), 0);
  EXPECT_EQ(gaps, c.gaps);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, VARO_ERR_TIMEOUT);
  // Servers are offered in list order, pass after pass.
  for (std::size_t s = 0; s < servers.size(); s++)
    EXPECT_EQ(servers[s]->received().size(), static_cast<std::size_t>(c.tries > 0 ? c.tries : 1)) << "server " << s;
  // The UDP socket outlives its last query by the linger time, so the clock has to pass it before
  // varo_process_timeouts can close the socket.
  clock.advance_ms(SOCKET_LINGER_MS);
  varo_process_timeouts(channel);
  EXPECT_EQ(transport_open_udp(channel, 0), 0) << "idle sockets close once the linger passed";
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
}

// The rows fit a wait of 5 << (p / n) for pass p, counted from 0, over n servers, with
// whole-number division. Two servers: passes 0 and 1 wait 5 seconds, 2 and 3 wait 10. Three:
// passes 0 to 2 wait 5, pass 3 waits 10.
INSTANTIATE_TEST_SUITE_P(
    Table, RetrySchedule,
    ::testing::Values(schedule_case{"OneServer", 1, 4, {5, 10, 20, 40}},
                      schedule_case{"TwoServers", 2, 4, {5, 5, 5, 5, 10, 10, 10, 10}},
                      schedule_case{"ThreeServers", 3, 4, {5, 5, 5, 5, 5, 5, 5, 5, 5, 10, 10, 10}},
                      schedule_case{"NoTriesStillSendsOnce", 1, 0, {5}}),
    [](const ::testing::TestParamInfo<schedule_case> &i) { return std::string(i.param.name); });

TEST(Submit, HugeTryCountKeepsDeadlinesDefined) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  fake_channel_options o;
  o.tries = 1000;
  varo_channel *channel = make_fake_channel({&server}, o);
  query_outcome out;
  wire::bytes m = padded_query(40);
  varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, &out);
  pending_query *q = find_query(channel->engine, wire::id_of(m));
  ASSERT_NE(q, nullptr);
  // Setting the count by hand saves driving the query through hundreds of deadlines. 900 is still
  // below the 1000 tries allowed, so the restart sends again instead of ending the query.
  q->try_count = 900;  // the shift is capped: no overflow, a deadline in the future
  q->failure_status = VARO_ERR_TIMEOUT;
  restart_query(channel->engine, q, 0, false);  // sent again by varo_wait_time
  timeval buffer{};
  ASSERT_EQ(varo_wait_time(channel, nullptr, &buffer), &buffer);
  EXPECT_GT(buffer.tv_sec, 0);
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
}

// ---------------------------------------------------------------------------
// Servers that cannot be used

TEST(Submit, NoUdpSocketCompletesWithConnRefusedBeforeSubmitReturns) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a descriptor limit (RLIMIT_NOFILE), which Windows does not have";
#else
  fake_server a(1), b(2, a.port());
  varo_channel *channel = make_fake_channel({&a, &b});
  query_outcome out;
  wire::bytes m = padded_query(40);
  {
    // Descriptor numbers must stay below the limit. If 9 is the lowest free one, a limit of 9
    // leaves 0 to 8, which are in use, so opening a socket fails. The block ends before the second
    // query needs one.
    file_limit limit(static_cast<rlim_t>(lowest_free_fd()));  // every descriptor below the limit is taken
    varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, &out);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.status, VARO_ERR_CONN_REFUSED);
    EXPECT_FALSE(out.had_answer);
  }
  EXPECT_EQ(queries_in_flight(channel), 0);
  // The servers were only skipped for that query: the next one goes out.
  query_outcome next;
  varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, &next);
  drive(channel, {&a, &b}, [&] { return next.calls > 0; });
  // The default reply carries no records, yet the status is VARO_OK: varo_submit reports that an
  // answer came, while varo_lookup_record turns the same reply into VARO_ERR_NO_DATA.
  EXPECT_EQ(next.status, VARO_OK);
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(next.calls, 1);
#endif
}

TEST(Submit, SocketNumberPastFdSetsizeEndsSelectDrivenQueriesWithFdLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows socket sets hold any socket value: no FD_SETSIZE number to run past";
#else
  fake_server server;
  varo_channel *channel = make_fake_channel({&server});
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  if (saved.rlim_max < FD_SETSIZE + 64) GTEST_SKIP() << "hard descriptor limit below FD_SETSIZE";
  // The limit is set 64 above FD_SETSIZE, so a socket with a number that high can be created; the
  // refusal must then come from the number, not from socket() failing.
  file_limit limit(FD_SETSIZE + 64);
  std::vector<int> fillers;
  // dup returns the lowest free number, so the loop fills the gaps below FD_SETSIZE and the next
  // socket gets exactly FD_SETSIZE, one past the highest number an fd_set holds.
  while (lowest_free_fd() < FD_SETSIZE) {
    int fd = dup(0);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
  }
  query_outcome udp, tcp;
  wire::bytes m = padded_query(40);
  wire::bytes big = padded_query(600);
  varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, &udp);
  varo_submit(channel, big.data(), static_cast<int>(big.size()), query_outcome::callback, &tcp);
  // Read while the fillers still hold the low numbers; once they are closed, the lowest free
  // number says nothing about the channel's sockets.
  int free_after = lowest_free_fd();
  for (int fd : fillers) close(fd);
  EXPECT_EQ(udp.calls, 1);
  EXPECT_EQ(udp.status, VARO_ERR_FD_LIMIT);
  EXPECT_EQ(tcp.calls, 1);
  EXPECT_EQ(tcp.status, VARO_ERR_FD_LIMIT);
  EXPECT_EQ(free_after, FD_SETSIZE) << "the socket that did not fit was closed";
  EXPECT_EQ(transport_open_udp(channel, 0), 0);
  EXPECT_EQ(transport_tcp_socket(channel, 0), -1);
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  EXPECT_EQ(varo_select_sets(channel, &r, &w), 0);
  varo_shutdown(channel);
#endif
}

// Refusals move a TCP query along the list once, never back to its start.
TEST(Submit, TcpQueryMovesOnlyForwards) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  test_clock clock;
  fake_server a(1), b(2, a.port()), c(3, a.port());
  a.set_default(fake_reply::silence());
  a.script({fake_reply::silence()});
  // Rcodes 2 and 5 lead to different statuses, so the final status shows which server answered
  // last.
  b.set_default(fake_reply::rcode(2));
  c.set_default(fake_reply::rcode(5));
  fake_channel_options o;
  o.flags = VARO_FLAG_ALWAYS_TCP;
  varo_channel *channel = make_fake_channel({&a, &b, &c}, o);
  query_outcome out;
  wire::bytes m = padded_query(40);
  varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, &out);
  ASSERT_EQ(queries_in_flight(channel), 1);
  // Start it on the second server, as after a failure of the first.
  pending_query *q = find_query(channel->engine, wire::id_of(m));
  ASSERT_NE(q, nullptr);
  // Marks server 0 as skipped before the restart on index 1 over TCP. No round has been driven
  // yet; had server 0 been given the message already, its count of 0 below could not hold.
  query_skipped(q)[0] = 1;
  restart_query(channel->engine, q, 1, true);
  drive(channel, {&a, &b, &c}, [&] { return out.calls > 0; }, 400);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, VARO_ERR_REFUSED) << "the last server's refusal";
  EXPECT_EQ(b.received_over(transport::tcp), 1u);
  EXPECT_EQ(c.received_over(transport::tcp), 1u);
  EXPECT_EQ(a.received().size(), 0u) << "no wrap to the start of the list";
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
}

TEST(Submit, TcpConnectFailureMovesToNextServer) {
#ifdef _WIN32
  // Seen under Wine: the socket is never reported readable or writable.
  GTEST_SKIP() << "a refused non-blocking connect shows only in select's exception set on Windows, which the "
                  "channel does not watch: the query moves on at its deadline instead";
#endif
  test_clock clock;
  fake_server b(2);
  // Nothing listens on 127.0.0.1 at b's port: the first server refuses the
  // connection and the query goes on to the second.
  fake_channel_options o;
  o.flags = VARO_FLAG_ALWAYS_TCP;
  varo_channel *channel = make_loopback_channel({htonl(0x7F000001), b.address()}, b.port(), b.port(), o);
  query_outcome out;
  wire::bytes m = padded_query(40);
  varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, &out);
  drive(channel, {&b}, [&] { return out.calls > 0; }, 400);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, VARO_OK);
  EXPECT_EQ(b.received_over(transport::tcp), 1u);
  varo_shutdown(channel);
}

// ---------------------------------------------------------------------------
// One-record lookup: response codes become statuses

struct rcode_case {
  const char *name;
  int flags;
  std::uint16_t rcode;
  bool with_answer;
  int status;
};

class RecordStatus : public ::testing::TestWithParam<rcode_case> {};

TEST_P(RecordStatus, ResponseCodeBecomesStatus) {
  const rcode_case &c = GetParam();
  test_clock clock;
  fake_server server;
  std::vector<wire::bytes> records;
  // The pointer to offset 12 refers to the question's name right behind the header, so the record
  // belongs to the name asked for.
  if (c.with_answer) records.push_back(wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(192, 0, 2, 1)));
  server.set_default(fake_reply::rcode(c.rcode, records));
  fake_channel_options o;
  o.flags = c.flags;
  varo_channel *channel = make_fake_channel({&server}, o);
  query_outcome out;
  varo_lookup_record(channel, "www.example.org", wire::CLASS_IN, wire::A, query_outcome::callback, &out);
  drive(channel, {&server}, [&] { return out.calls > 0; });
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, c.status);
  // Codes 2, 4 and 5 count against the server unless the flag accepts them. With one server in the
  // list the query then has nowhere left to go, and ends with a status but no answer bytes.
  bool skipped = !(c.flags & VARO_FLAG_ACCEPT_ANY_ANSWER) && (c.rcode == 2 || c.rcode == 4 || c.rcode == 5);
  if (!skipped) {
    ASSERT_GE(out.answer.size(), 12u) << "the answer is passed on with every status";
    EXPECT_EQ(wire_rcode(out.answer.data()), c.rcode);
  } else {
    EXPECT_FALSE(out.had_answer) << "a query that ran out of servers ends without answer bytes";
    EXPECT_TRUE(out.answer.empty());
  }
  varo_shutdown(channel);
  EXPECT_EQ(out.calls, 1);
}

// Rcode9 and Rcode15 give VARO_OK even without a record, where code 0 without a record gives
// VARO_ERR_NO_DATA. For codes 2, 4 and 5 the flag leaves the status as it is and decides whether
// answer bytes come with it.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordStatus,
    ::testing::Values(rcode_case{"NoErrorWithAnswer", 0, 0, true, VARO_OK},
                      rcode_case{"NoErrorWithoutAnswer", 0, 0, false, VARO_ERR_NO_DATA},
                      rcode_case{"FormErr", 0, 1, false, VARO_ERR_FORMAT},
                      rcode_case{"NxDomain", 0, 3, false, VARO_ERR_NOT_FOUND},
                      rcode_case{"Rcode9", 0, 9, false, VARO_OK},
                      rcode_case{"Rcode15", 0, 15, false, VARO_OK},
                      // Refusing codes skip the only server: the query runs out of
                      // servers and ends with what the last one answered.
                      rcode_case{"ServFailSkipsServer", 0, 2, false, VARO_ERR_SERVER_FAIL},
                      rcode_case{"NotImpSkipsServer", 0, 4, false, VARO_ERR_NOT_IMPL},
                      rcode_case{"RefusedSkipsServer", 0, 5, false, VARO_ERR_REFUSED},
                      rcode_case{"ServFailAcceptedAsAny", VARO_FLAG_ACCEPT_ANY_ANSWER, 2, false,
                                 VARO_ERR_SERVER_FAIL},
                      rcode_case{"NotImpAcceptedAsAny", VARO_FLAG_ACCEPT_ANY_ANSWER, 4, false, VARO_ERR_NOT_IMPL},
                      rcode_case{"RefusedAcceptedAsAny", VARO_FLAG_ACCEPT_ANY_ANSWER, 5, false, VARO_ERR_REFUSED}),
    [](const ::testing::TestParamInfo<rcode_case> &i) { return std::string(i.param.name); });

TEST(LookupRecord, BuildsQueryWithChannelIdAndRecursionFlag) {
  test_clock clock;
  fake_server server;
  struct row {
    int flags;
    bool rd;
  };
  for (row r : {row{0, true}, row{VARO_FLAG_CLEAR_RD, false}}) {
    SCOPED_TRACE(r.flags);
    fake_channel_options o;
    o.flags = r.flags;
    varo_channel *channel = make_fake_channel({&server}, o);
    channel->next_query_id = 0x1234;
    query_outcome out;
    std::size_t before = server.received().size();
    varo_lookup_record(channel, "Host.Example", wire::CLASS_IN, wire::MX, query_outcome::callback, &out);
    drive(channel, {&server}, [&] { return out.calls > 0; });
    ASSERT_EQ(server.received().size(), before + 1);
    wire::bytes expected = wire::header({0x1234, static_cast<std::uint16_t>(r.rd ? wire::RD : 0), 1, 0, 0, 0}) +
                           wire::question(wire::name("Host.Example"), wire::MX);
    EXPECT_EQ(server.received().back().message, expected);
    EXPECT_EQ(channel->next_query_id, 0x1235);
    varo_shutdown(channel);
  }
}

TEST(LookupRecord, IdentifierWrapsAndAdvancesOnBuildFailure) {
  test_clock clock;
  fake_server server;
  varo_channel *channel = make_fake_channel({&server});
  // The largest 16-bit id: the first query takes 65535 and the counter wraps to 0.
  channel->next_query_id = 65535;
  query_outcome first, bad, third;
  varo_lookup_record(channel, "a.example", wire::CLASS_IN, wire::A, query_outcome::callback, &first);
  EXPECT_EQ(channel->next_query_id, 0);
  // A DNS label holds at most 63 bytes, so 64 makes the name impossible to encode.
  std::string long_label(64, 'x');
  varo_lookup_record(channel, long_label.c_str(), wire::CLASS_IN, wire::A, query_outcome::callback, &bad);
  EXPECT_EQ(bad.calls, 1);
  EXPECT_EQ(bad.status, VARO_ERR_BAD_NAME);
  // The failed build used up id 0 although nothing was sent, so the third lookup goes out with 1.
  EXPECT_EQ(channel->next_query_id, 1);
  varo_lookup_record(channel, "c.example", wire::CLASS_IN, wire::A, query_outcome::callback, &third);
  drive(channel, {&server}, [&] { return first.calls && third.calls; });
  ASSERT_EQ(server.received().size(), 2u);
  EXPECT_EQ(wire::id_of(server.received()[0].message), 65535);
  EXPECT_EQ(wire::id_of(server.received()[1].message), 1);
  EXPECT_EQ(first.status, VARO_ERR_NO_DATA);
  EXPECT_EQ(third.status, VARO_ERR_NO_DATA);
  varo_shutdown(channel);
  EXPECT_EQ(first.calls + bad.calls + third.calls, 3);
}

// ---------------------------------------------------------------------------
// Teardown

namespace {

// Shared by the callbacks of one teardown: order and statuses are filled by the original queries,
// the late fields by the lookups those callbacks start.
struct teardown_log {
  varo_channel *channel;
  std::vector<int> order;
  std::vector<int> statuses;
  int late_calls = 0;
  int late_status = -1;
};

struct teardown_arg {
  teardown_log *log;
  int index;
};

// Counts and does not submit again, so the chain of lookups started during teardown ends here.
void late_callback(void *arg, int status, const unsigned char *, int) {
  teardown_log *log = static_cast<teardown_log *>(arg);
  log->late_calls++;
  log->late_status = status;
}

// On its teardown status, starts a new lookup on the dying channel.
void resubmitting_callback(void *arg, int status, const unsigned char *, int) {
  teardown_arg *a = static_cast<teardown_arg *>(arg);
  a->log->order.push_back(a->index);
  a->log->statuses.push_back(status);
  // 12 bytes with id 1 and zero counts: long enough to pass the length check, so the refusal comes
  // from the teardown and not from a bad query.
  unsigned char m[12] = {0, 1};
  varo_submit(a->log->channel, m, 12, late_callback, a->log);
  varo_lookup_record(a->log->channel, "x.example", 1, 1, late_callback, a->log);
}

}  // namespace

// The callbacks run inside varo_shutdown, so the channel has to stay usable until the last one
// returns.
TEST(Teardown, EndsQueriesNewestFirstAndRefusesLookupsFromCallbacks) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&server});
  teardown_log log{channel, {}, {}};
  teardown_arg args[3] = {{&log, 0}, {&log, 1}, {&log, 2}};
  wire::bytes m = padded_query(40);
  wire::bytes big = padded_query(700);
  varo_submit(channel, m.data(), static_cast<int>(m.size()), resubmitting_callback, &args[0]);
  varo_submit(channel, big.data(), static_cast<int>(big.size()), resubmitting_callback, &args[1]);
  // Same message and id as the first query; the callback argument is what tells the two apart.
  varo_submit(channel, m.data(), static_cast<int>(m.size()), resubmitting_callback, &args[2]);
  // Waits until two messages have arrived, so teardown meets queries already sent and waiting for
  // an answer.
  drive(channel, {&server}, [&] { return server.received().size() >= 2; });
  varo_shutdown(channel);
  EXPECT_EQ(log.order, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(log.statuses, (std::vector<int>(3, VARO_ERR_DESTROYED)));
  EXPECT_EQ(log.late_calls, 6) << "each lookup from a teardown callback reports once";
  EXPECT_EQ(log.late_status, VARO_ERR_DESTROYED);
}

// ---------------------------------------------------------------------------
// Allocation failures

TEST(SubmitAlloc, EveryFailureReportsNoMemoryOnceAndLeaksNothing) {
  fake_server server;
  server.set_default(fake_reply::silence());
  wire::bytes m = padded_query(40);
  struct row {
    const char *name;
    bool lookup;
  };
  for (row r : {row{"submit", false}, row{"lookup_record", true}}) {
    SCOPED_TRACE(r.name);
    alloc_sweep([&](std::size_t) {
      fake_channel_options o;
      // Lets make_fake_channel return null quietly; without it an injected failure during creation
      // would fail the test.
      o.may_fail = true;
      varo_channel *channel = make_fake_channel({&server}, o);
      if (!channel) return;  // creation's own failures are tested with creation
      query_outcome out;
      // The n-th allocation may fall inside the creation and be survived there. Comparing the flag
      // before and after the call tells whether this call met the fault.
      bool before = alloc_fault_hit();
      if (r.lookup)
        varo_lookup_record(channel, "a.example", 1, 1, query_outcome::callback, &out);
      else
        varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, &out);
      bool failed_here = !before && alloc_fault_hit();
      if (failed_here) {
        EXPECT_EQ(out.calls, 1);
        EXPECT_EQ(out.status, VARO_ERR_NO_MEMORY);
        EXPECT_EQ(queries_in_flight(channel), 0);
        EXPECT_EQ(transport_open_udp(channel, 0), 0) << "nothing opened for a query that never started";
      } else {
        // The server is silent, so a query that started stays open until varo_shutdown ends it;
        // either way the total is one callback.
        EXPECT_EQ(out.calls, 0);
      }
      varo_shutdown(channel);
      EXPECT_EQ(out.calls, 1);
    });
  }
}
