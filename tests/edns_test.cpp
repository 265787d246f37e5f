// EDNS0 on request: an OPT record advertising 1232 bytes, answers up to that
// size taken over UDP, and a server that does not speak it asked again
// without it and remembered; without the flag, queries stay as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/wire.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

constexpr std::uint16_t OPT = 41;

// An 11-byte record with an empty name. The bytes 0x04 0xD0 are the advertised size, 4 * 256 + 208
// = 1232.
wire::bytes opt_record() { return wire::bytes{0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}; }

// Reads the count of additional records, high byte first, from the end of the header; the message
// must have at least 12 bytes.
std::uint16_t additional_count(const wire::bytes &m) { return static_cast<std::uint16_t>(m[10] << 8 | m[11]); }

bool ends_with_opt(const wire::bytes &m) {
  // The size is tested first, since the count reads bytes 10 and 11 and the comparison steps back
  // 11 bytes from the end.
  return m.size() > 11 && additional_count(m) == 1 &&
         wire::bytes(m.end() - 11, m.end()) == opt_record();
}

// The answer to query with count A records, and an OPT record when asked.
wire::bytes answer_with(const wire::bytes &query, int count, bool with_opt) {
  std::vector<wire::bytes> records;
  for (int i = 0; i < count; i++)
    records.push_back(wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60,
                                   wire::a(192, 0, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250))));
  wire::bytes m = wire::response_to(query, 0, 0, records);
  if (with_opt) {
    m += opt_record();
    // Counts the appended record in the header. Only the low byte is raised, which is enough while
    // the count stays below 255.
    m[11] = static_cast<std::uint8_t>(m[11] + 1);
  }
  return m;
}

// The channel keeps a pointer to the outcome, so a lookup must neither move nor go out of scope
// before its callback has run.
struct lookup {
  query_outcome outcome;
  void start(varo_channel *channel, const char *name) {
    varo_lookup_record(channel, name, WIRE_CLASS_IN, WIRE_TYPE_A, query_outcome::callback, &outcome);
  }
};

}  // namespace

TEST(Edns, WithoutTheFlagQueriesAreAsTheBuilderMakesThem) {
  fake_server server;
  server.set_default(fake_reply::answer({wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(1, 2, 3, 4))}));
  varo_channel *channel = make_fake_channel({&server});
  lookup l;
  l.start(channel, "www.example");
  ASSERT_TRUE(drive(channel, {&server}, [&] { return l.outcome.calls == 1; }));
  EXPECT_EQ(l.outcome.status, VARO_OK);
  ASSERT_EQ(server.received().size(), 1u);
  const wire::bytes &sent = server.received()[0].message;
  // Built with the id of the query that was sent, so the comparison covers the remaining bytes
  // without depending on the id.
  wire::bytes built = wire::query(wire::id_of(sent), "www.example");
  EXPECT_EQ(sent, built) << "byte for byte the plain query";
  varo_shutdown(channel);
}

TEST(Edns, LargeAnswerComesOverUdpWithoutTcp) {
  // 60 addresses: about 1 KiB, past 512 bytes and within 1232.
  fake_server server;
  // Header 12, question 18, 60 records of 16 and the 11 of OPT make 1001 bytes, which fits in 1232
  // but not in 512.
  server.set_default(fake_reply::from([](const wire::bytes &q) { return answer_with(q, 60, true); }));
  fake_channel_options o;
  o.flags = VARO_FLAG_EDNS;
  varo_channel *channel = make_fake_channel({&server}, o);
  lookup l;
  l.start(channel, "many.example");
  ASSERT_TRUE(drive(channel, {&server}, [&] { return l.outcome.calls == 1; }));
  EXPECT_EQ(l.outcome.status, VARO_OK);
  EXPECT_GT(l.outcome.answer.size(), 900u);
  // A single message in total, so the answer was taken as it came, with no retry of any kind.
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_TRUE(ends_with_opt(server.received()[0].message));
  EXPECT_EQ(server.received_over(transport::tcp), 0u);
  // The answer carried OPT: the server is still asked with EDNS.
  lookup again;
  again.start(channel, "many.example");
  ASSERT_TRUE(drive(channel, {&server}, [&] { return again.outcome.calls == 1; }));
  ASSERT_EQ(server.received().size(), 2u);
  EXPECT_TRUE(ends_with_opt(server.received()[1].message));
  varo_shutdown(channel);
}

TEST(Edns, SameAnswerWithoutEdnsGoesToTcp) {
  fake_server server;
  // The same 60 records without OPT are 990 bytes, still over 512, and this channel has not asked
  // for EDNS.
  server.set_default(fake_reply::from([](const wire::bytes &q) { return answer_with(q, 60, false); }));
  varo_channel *channel = make_fake_channel({&server});
  lookup l;
  l.start(channel, "many.example");
  ASSERT_TRUE(drive(channel, {&server}, [&] { return l.outcome.calls == 1; }));
  EXPECT_EQ(l.outcome.status, VARO_OK);
  EXPECT_EQ(server.received_over(transport::tcp), 1u) << "over 512 bytes without EDNS: asked again over TCP";
  varo_shutdown(channel);
}

TEST(Edns, ServerRejectingEdnsIsAskedAgainWithoutItAndRemembered) {
  for (std::uint16_t rejection : {std::uint16_t{1}, std::uint16_t{4}}) {  // FORMERR, NOTIMP
    SCOPED_TRACE("rcode " + std::to_string(rejection));
    fake_server server;
    // Rejects every query that carries an OPT record, answers the others.
    server.set_default(fake_reply::from([rejection](const wire::bytes &q) {
      if (ends_with_opt(q)) return wire::response_to(q, 0, rejection, {});
      return answer_with(q, 1, false);
    }));
    fake_channel_options o;
    o.flags = VARO_FLAG_EDNS;
    // With a single try, a retry that was counted as a try would end the first lookup in an error.
    o.tries = 1;
    varo_channel *channel = make_fake_channel({&server}, o);
    lookup first, second;
    first.start(channel, "one.example");
    ASSERT_TRUE(drive(channel, {&server}, [&] { return first.outcome.calls == 1; }));
    EXPECT_EQ(first.outcome.status, VARO_OK) << "the retry without EDNS takes no try of its own";
    second.start(channel, "two.example");
    ASSERT_TRUE(drive(channel, {&server}, [&] { return second.outcome.calls == 1; }));
    EXPECT_EQ(second.outcome.status, VARO_OK);
    // Three messages for two lookups: the rejected query with OPT, its repetition without, and the
    // second lookup, which goes out plain at once.
    ASSERT_EQ(server.received().size(), 3u);
    EXPECT_TRUE(ends_with_opt(server.received()[0].message));
    EXPECT_EQ(additional_count(server.received()[1].message), 0) << "asked again without the OPT record";
    EXPECT_EQ(additional_count(server.received()[2].message), 0) << "and never again with it";
    varo_shutdown(channel);
  }
}

// Here the server ignores OPT instead of rejecting it. The first answer counts as it is, and only
// the next query changes.
TEST(Edns, AnswerWithoutOptIsTakenAndTheServerRemembered) {
  fake_server server;
  server.set_default(fake_reply::from([](const wire::bytes &q) { return answer_with(q, 1, false); }));
  fake_channel_options o;
  o.flags = VARO_FLAG_EDNS;
  varo_channel *channel = make_fake_channel({&server}, o);
  lookup first, second;
  first.start(channel, "one.example");
  ASSERT_TRUE(drive(channel, {&server}, [&] { return first.outcome.calls == 1; }));
  EXPECT_EQ(first.outcome.status, VARO_OK);
  second.start(channel, "two.example");
  ASSERT_TRUE(drive(channel, {&server}, [&] { return second.outcome.calls == 1; }));
  // One message per lookup: the missing OPT in the first answer must not cause a retry.
  ASSERT_EQ(server.received().size(), 2u);
  EXPECT_TRUE(ends_with_opt(server.received()[0].message));
  EXPECT_EQ(additional_count(server.received()[1].message), 0);
  varo_shutdown(channel);
}

TEST(Rotate, EachQueryStartsAtTheNextServerAndPassesOverTheWholeList) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  fake_server a(1), b(2, a.port()), c(3, a.port());
  // An empty answer ends a query with no data and does not send it on to another server, so the
  // counts below show where each query started.
  for (fake_server *s : {&a, &b, &c}) s->set_default(fake_reply::answer({}));
  fake_channel_options o;
  o.flags = VARO_FLAG_ROTATE;
  varo_channel *channel = make_fake_channel({&a, &b, &c}, o);
  std::vector<lookup> lookups(3);
  // All three start before the channel is driven. Three consecutive starting points on three
  // servers hit each of them once, wherever the rotation begins.
  for (auto &l : lookups) l.start(channel, "www.example");
  ASSERT_TRUE(drive(channel, {&a, &b, &c}, [&] {
    for (auto &l : lookups)
      if (l.outcome.calls != 1) return false;
    return true;
  }));
  EXPECT_EQ(a.received().size(), 1u);
  EXPECT_EQ(b.received().size(), 1u);
  EXPECT_EQ(c.received().size(), 1u);
  varo_shutdown(channel);

  // A query that starts at the last server goes on with the first.
  fake_server x(1), y(2, x.port());
  x.set_default(fake_reply::answer({}));
  y.set_default(fake_reply::rcode(2));  // SERVFAIL: move on
  varo_channel *two = make_fake_channel({&x, &y}, o);
  lookup first, second;
  first.start(two, "first.example");   // starts at x
  second.start(two, "second.example");  // starts at y, then x
  ASSERT_TRUE(drive(two, {&x, &y}, [&] { return first.outcome.calls == 1 && second.outcome.calls == 1; }));
  // The result comes from x's empty answer; the failure reported by y must not be what the caller
  // sees.
  EXPECT_EQ(second.outcome.status, VARO_ERR_NO_DATA);
  // The totals hold for either starting point: if the first query began at y, it would move on to
  // x and the second would go straight to x, again 2 and 1.
  EXPECT_EQ(x.received().size(), 2u);
  EXPECT_EQ(y.received().size(), 1u);
  varo_shutdown(two);
}

namespace {

// Set to 0 before each lookup, so that the wait for 1 applies to that lookup alone.
int addresses_calls = 0;
void count_addresses(void *, int, struct addrinfo *result) {
  addresses_calls++;
  // The callback owns the list it is given and has to free it.
  varo_free_addresses(result);
}

}  // namespace

// Channels start their rotation at a random server, as processes do, and a
// host lookup's A and AAAA queries go to the same server.
TEST(Rotate, ChannelsStartAtRandomServersAndOneLookupsFamiliesShareOne) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  fake_server a(1), b(2, a.port());
  for (fake_server *s : {&a, &b}) s->set_default(fake_reply::answer({}));
  fake_channel_options o;
  o.flags = VARO_FLAG_ROTATE;
  bool started_at[2] = {false, false};
  // Stops as soon as both servers have been seen first. With an even choice, 24 channels would
  // agree by chance about once in 8 million runs.
  for (int i = 0; i < 24 && !(started_at[0] && started_at[1]); i++) {
    std::size_t before = a.received().size();
    // A new channel for each round, because the random choice is made per channel; later queries
    // on the same one merely rotate.
    varo_channel *channel = make_fake_channel({&a, &b}, o);
    lookup l;
    l.start(channel, "first.example");
    ASSERT_TRUE(drive(channel, {&a, &b}, [&] { return l.outcome.calls == 1; }));
    // The lookup has ended with one server's answer, so if a's count did not grow, the query went
    // to b.
    started_at[a.received().size() > before ? 0 : 1] = true;
    varo_shutdown(channel);
  }
  EXPECT_TRUE(started_at[0] && started_at[1]) << "24 channels all started at one server";

  varo_channel *channel = make_fake_channel({&a, &b}, o);
  for (int i = 0; i < 4; i++) {
    // The servers keep counting across lookups, so each round works with differences from these
    // values.
    std::size_t at_a = a.received().size(), at_b = b.received().size();
    addresses_calls = 0;
    varo_get_addresses(channel, "both.example", AF_UNSPEC, count_addresses, nullptr);
    ASSERT_TRUE(drive(channel, {&a, &b}, [&] { return addresses_calls == 1; }));
    std::size_t to_a = a.received().size() - at_a, to_b = b.received().size() - at_b;
    SCOPED_TRACE(i);
    // One A and one AAAA query make 2 in total. A split of 2 and 0 passes the next check, while 1
    // and 1 means that the rotation advanced between the families.
    EXPECT_EQ(to_a + to_b, 2u);
    EXPECT_TRUE(to_a == 0 || to_b == 0) << "A and AAAA of one lookup on one server";
  }
  varo_shutdown(channel);
}
