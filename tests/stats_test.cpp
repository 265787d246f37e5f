// The channel's counters and its trace: what a daemon logs or exports.
// Each try that ends is counted for its server and told to the trace once,
// with its outcome; packets that match no try are counted as dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/fake_server.h"
#include "support/portable.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "varo.h"

namespace {

struct trace_log {
  std::vector<varo_trace> tries;
  varo_channel *channel = nullptr;
  int busy = 0;  // calls into the channel from the trace, refused
  static void record(void *arg, const varo_trace *trace) {
    auto *log = static_cast<trace_log *>(arg);
    log->tries.push_back(*trace);
    varo_stats stats;
    if (varo_get_stats(log->channel, &stats, sizeof stats) == VARO_ERR_BUSY) log->busy++;
  }
};

wire::bytes query_for(const char *name, std::uint16_t id) {
  return wire::header({id, wire::RD, 1, 0, 0, 0}) + wire::question(wire::name(name), wire::A);
}

fake_reply address_answer() {
  return fake_reply::answer({wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(192, 0, 2, 1))});
}

}  // namespace

TEST(Stats, CountersAndTraceFollowEachTry) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  test_clock clock;
  fake_server a(1), b(2, a.port());
  // First query: answered over UDP. Second: truncated, then answered over
  // TCP. Third: silent on the first server, answered by the second.
  a.script({address_answer(), fake_reply::truncated(), fake_reply::silence()});
  a.set_default(address_answer());
  a.set_tcp_reply(address_answer());  // TCP apart: the script is for UDP
  b.set_default(address_answer());
  fake_channel_options o;
  o.tries = 1;
  o.flags = VARO_FLAG_KEEP_SOCKETS;  // the stray packet below finds its socket open
  varo_channel *channel = make_fake_channel({&a, &b}, o);
  trace_log log;
  log.channel = channel;
  ASSERT_EQ(varo_set_trace_callback(channel, trace_log::record, &log), VARO_OK);

  query_outcome one, two, three;
  wire::bytes q1 = query_for("one.example", 1), q2 = query_for("two.example", 2), q3 = query_for("three.example", 3);
  varo_submit(channel, q1.data(), static_cast<int>(q1.size()), query_outcome::callback, &one);
  ASSERT_TRUE(drive(channel, {&a, &b}, [&] { return one.calls == 1; }));
  a.inject_udp(wire::bytes(q1.begin(), q1.end()));  // a stray packet for a try long gone
  varo_submit(channel, q2.data(), static_cast<int>(q2.size()), query_outcome::callback, &two);
  ASSERT_TRUE(drive(channel, {&a, &b}, [&] { return two.calls == 1; }));
  varo_submit(channel, q3.data(), static_cast<int>(q3.size()), query_outcome::callback, &three);
  drive(channel, {&a, &b}, [] { return false; }, 3);
  clock.advance(5);
  ASSERT_TRUE(drive(channel, {&a, &b}, [&] { return three.calls == 1; }));
  for (const query_outcome *r : {&one, &two, &three}) EXPECT_EQ(r->status, VARO_OK);

  varo_stats stats;
  ASSERT_EQ(varo_get_stats(channel, &stats, sizeof stats), VARO_OK);
  EXPECT_EQ(stats.udp_queries, 4u);  // one, two, three, three again on b
  EXPECT_EQ(stats.tcp_queries, 1u);  // two after its truncated answer
  EXPECT_EQ(stats.answers, 3u);
  EXPECT_EQ(stats.timeouts, 1u);
  EXPECT_EQ(stats.retries, 2u);
  EXPECT_EQ(stats.truncations, 1u);
  EXPECT_EQ(stats.tcp_fallbacks, 1u);
  EXPECT_GE(stats.dropped, 1u) << "the stray packet";
  ASSERT_EQ(stats.server_count, 2);
  EXPECT_EQ(stats.servers[0].tries, 4u);
  EXPECT_EQ(stats.servers[0].answers, 3u) << "one, two's truncated answer, two over TCP";
  EXPECT_EQ(stats.servers[0].failures, 1u);
  EXPECT_EQ(stats.servers[1].tries, 1u);
  EXPECT_EQ(stats.servers[1].answers, 1u);

  // The trace: one entry per finished try, in order, with its outcome.
  struct expected_try {
    int server, via_tcp, outcome;
  } expected[] = {{0, 0, VARO_OK},
                  {0, 0, VARO_ERR_BAD_RESPONSE},
                  {0, 1, VARO_OK},
                  {0, 0, VARO_ERR_TIMEOUT},
                  {1, 0, VARO_OK}};
  ASSERT_EQ(log.tries.size(), sizeof expected / sizeof expected[0]);
  for (std::size_t i = 0; i < log.tries.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log.tries[i].server, expected[i].server);
    EXPECT_EQ(log.tries[i].via_tcp, expected[i].via_tcp);
    EXPECT_EQ(log.tries[i].outcome, expected[i].outcome);
  }
  EXPECT_EQ(log.tries[3].rtt_ms, 5000) << "sent, then its whole time-out";
  EXPECT_EQ(log.busy, static_cast<int>(log.tries.size())) << "the trace may not call into the channel";

  // An older caller's shorter record gets what fits.
  varo_stats partial;
  std::memset(&partial, 0xEE, sizeof partial);
  ASSERT_EQ(varo_get_stats(channel, &partial, sizeof(std::uint64_t) * 2), VARO_OK);
  EXPECT_EQ(partial.udp_queries, 4u);
  EXPECT_EQ(partial.tcp_queries, 1u);
  EXPECT_NE(partial.answers, 3u) << "left as it was";
  varo_shutdown(channel);
}
