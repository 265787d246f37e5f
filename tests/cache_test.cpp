// The answer cache and shared queries, as a caller sees them: the packets
// the server receives, the callbacks, their statuses and answers, and the
// counters. Time moves only on the test clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/fake_server.h"
#include "support/portable.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "cache.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

wire::bytes a_record(std::uint32_t ttl, std::uint8_t last = 1) {
  return wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, ttl, wire::a(192, 0, 2, last));
}

wire::bytes soa_record(std::uint32_t ttl, std::uint32_t minimum) {
  return wire::record(wire::name("example"), wire::SOA, wire::CLASS_IN, ttl,
                      wire::name("ns.example") + wire::name("host.example") + wire::u32(1) + wire::u32(3600) +
                          wire::u32(600) + wire::u32(86400) + wire::u32(minimum));
}

// A negative answer: the question copied, no answer records, the given
// records in the authority section.
fake_reply negative(std::uint16_t rcode, std::vector<wire::bytes> authority) {
  return fake_reply::from([rcode, authority](const wire::bytes &q) {
    wire::bytes m = wire::header({wire::id_of(q), static_cast<std::uint16_t>(wire::QR | wire::RD | wire::RA | rcode), 1,
                                  0, static_cast<std::uint16_t>(authority.size()), 0}) +
                    wire::bytes(q.begin() + 12, q.end());
    for (const wire::bytes &r : authority) m += r;
    return m;
  });
}

// TTLs of an answer whose records all have a 2-byte owner (a pointer).
std::vector<std::uint32_t> ttls_of(const wire::bytes &m) {
  std::vector<std::uint32_t> ttls;
  std::size_t at = 12;
  while (at < m.size() && m[at] != 0) at += 1u + m[at];
  at += 5;
  int count = (m[6] << 8 | m[7]) + (m[8] << 8 | m[9]);
  for (int i = 0; i < count && at + 12 <= m.size(); i++) {
    if ((m[at] & 0xC0) != 0xC0) break;
    ttls.push_back(static_cast<std::uint32_t>(m[at + 6]) << 24 | m[at + 7] << 16 | m[at + 8] << 8 | m[at + 9]);
    at += 12u + (m[at + 10] << 8 | m[at + 11]);
  }
  return ttls;
}

varo_stats stats_of(varo_channel *channel) {
  varo_stats s;
  std::memset(&s, 0, sizeof s);
  EXPECT_EQ(varo_get_stats(channel, &s, sizeof s), VARO_OK);
  return s;
}

// One server, a channel on it with the cache on, and lookups run to their end.
struct cache_fixture {
  test_clock clock;
  fake_server server;
  varo_channel *channel;
  explicit cache_fixture(int flags = 0, std::size_t max_bytes = 1 << 20, unsigned min_ttl = 0,
                         unsigned max_ttl = 86400) {
    fake_channel_options o;
    o.flags = flags;
    o.tries = 2;
    channel = make_fake_channel({&server}, o);
    if (max_bytes) {
      EXPECT_EQ(varo_set_cache(channel, max_bytes, min_ttl, max_ttl), VARO_OK);
    }
  }
  ~cache_fixture() { varo_shutdown(channel); }
  query_outcome lookup(const char *name, int type = wire::A) {
    query_outcome r;
    varo_lookup_record(channel, name, WIRE_CLASS_IN, type, query_outcome::callback, &r);
    EXPECT_TRUE(drive(channel, {&server}, [&] { return r.calls > 0; }));
    EXPECT_EQ(r.calls, 1);
    return r;
  }
  std::size_t sent() const { return server.received().size(); }
};

}  // namespace

TEST(Cache, ServesAnAnswerAgedByTheClockUntilItsLowestTtlPasses) {
  cache_fixture f;
  f.server.set_default(fake_reply::answer({a_record(60, 1), a_record(30, 2)}));
  query_outcome first = f.lookup("www.example");
  ASSERT_EQ(first.status, VARO_OK);
  EXPECT_EQ(f.sent(), 1u);

  f.clock.advance_ms(10500);  // ten whole seconds old
  query_outcome second = f.lookup("WWW.Example");
  EXPECT_EQ(f.sent(), 1u) << "served from the cache, whatever the case of the name";
  ASSERT_EQ(second.status, VARO_OK);
  EXPECT_EQ(ttls_of(second.answer), (std::vector<std::uint32_t>{50, 20}));
  EXPECT_EQ(wire::id_of(second.answer), static_cast<std::uint16_t>(wire::id_of(first.answer) + 1))
      << "the identifier of the query this lookup built";
  EXPECT_EQ(std::memcmp(second.answer.data() + 13, "WWW", 3), 0) << "the question as this lookup spelt it";
  EXPECT_NE(f.lookup("www.example", wire::AAAA).calls, 0);
  EXPECT_EQ(f.sent(), 2u) << "another type is another question";

  f.clock.advance(20);  // 30.5 s: the 30-second record is gone
  EXPECT_EQ(f.lookup("www.example").status, VARO_OK);
  EXPECT_EQ(f.sent(), 3u);
  varo_stats s = stats_of(f.channel);
  EXPECT_EQ(s.cache_hits, 1u);
  EXPECT_EQ(s.cache_misses, 3u);
  EXPECT_EQ(s.cache_entries, 2u);
}

// How long an answer is served: probed one second short of the expected
// lifetime (still served) and at it (asked again). 0 = never served.
TEST(Cache, LifetimeOfPositiveAndNegativeAnswersWithTheClamps) {
  struct lifetime_case {
    const char *label;
    fake_reply reply;
    int status;
    unsigned min_ttl, max_ttl;
    int lifetime;
  };
  const lifetime_case cases[] = {
      {"lowest TTL of the records", fake_reply::answer({a_record(300), a_record(45, 2)}), VARO_OK, 0, 86400, 45},
      {"NXDOMAIN: SOA MINIMUM below its TTL", negative(3, {soa_record(300, 60)}), VARO_ERR_NOT_FOUND, 0, 86400, 60},
      {"NXDOMAIN: SOA TTL below its MINIMUM", negative(3, {soa_record(20, 600)}), VARO_ERR_NOT_FOUND, 0, 86400, 20},
      {"NODATA: SOA MINIMUM", negative(0, {soa_record(900, 90)}), VARO_ERR_NO_DATA, 0, 86400, 90},
      {"negative without SOA", negative(3, {}), VARO_ERR_NOT_FOUND, 0, 86400, 0},
      {"maximum clamps", fake_reply::answer({a_record(3600)}), VARO_OK, 0, 120, 120},
      {"maximum clamps a negative", negative(3, {soa_record(3600, 3600)}), VARO_ERR_NOT_FOUND, 0, 30, 30},
      {"minimum raises", fake_reply::answer({a_record(5)}), VARO_OK, 40, 86400, 40},
      {"TTL 0", fake_reply::answer({a_record(0)}), VARO_OK, 0, 86400, 0},
      {"top bit set reads as 0", fake_reply::answer({a_record(0x80000010u)}), VARO_OK, 0, 86400, 0},
      {"maximum 0 keeps nothing", fake_reply::answer({a_record(300)}), VARO_OK, 0, 0, 0},
  };
  for (const lifetime_case &c : cases) {
    SCOPED_TRACE(c.label);
    cache_fixture f(0, 1 << 20, c.min_ttl, c.max_ttl);
    f.server.set_default(c.reply);
    EXPECT_EQ(f.lookup("name.example").status, c.status);
    if (c.lifetime > 0) {
      f.clock.advance(c.lifetime - 1);
      EXPECT_EQ(f.lookup("name.example").status, c.status);
      EXPECT_EQ(f.sent(), 1u) << "still served";
      f.clock.advance(1);
    }
    EXPECT_EQ(f.lookup("name.example").status, c.status);
    EXPECT_EQ(f.sent(), 2u) << "asked again";
  }
}

// Only a whole, matched answer to the question asked is kept: each row's
// reply reaches the caller (or not) and the next lookup must still ask.
TEST(Cache, NeverKeepsFailuresTruncationOrAnythingUnmatched) {
  struct reply_case {
    const char *label;
    int flags;
    fake_reply reply;
    int status;
  };
  const reply_case cases[] = {
      {"SERVFAIL", 0, fake_reply::rcode(2), VARO_ERR_SERVER_FAIL},
      {"REFUSED", 0, fake_reply::rcode(5), VARO_ERR_REFUSED},
      {"truncated, accepted as it is", VARO_FLAG_ACCEPT_TRUNCATED, fake_reply::truncated({a_record(300)}), VARO_OK},
      {"another question, under accept-any", VARO_FLAG_ACCEPT_ANY_ANSWER,
       fake_reply::other_question("evil.example"), VARO_ERR_NO_DATA},
      {"time-out", 0, fake_reply::silence(), VARO_ERR_TIMEOUT},
  };
  for (const reply_case &c : cases) {
    SCOPED_TRACE(c.label);
    cache_fixture f(c.flags);
    f.server.set_default(c.reply);
    for (int round = 0; round < 2; round++) {
      query_outcome r;
      varo_lookup_record(f.channel, "name.example", WIRE_CLASS_IN, wire::A, query_outcome::callback, &r);
      for (int step = 0; step < 20 && r.calls == 0; step++) {
        drive(f.channel, {&f.server}, [&] { return r.calls > 0; }, 5);
        if (r.calls == 0) f.clock.advance(5);
      }
      ASSERT_EQ(r.calls, 1);
      EXPECT_EQ(r.status, c.status);
    }
    std::size_t per_lookup = c.status == VARO_ERR_TIMEOUT ? 2u : 1u;
    EXPECT_EQ(f.sent(), 2 * per_lookup) << "the second lookup asked again";
    EXPECT_EQ(stats_of(f.channel).cache_entries, 0u);
  }
}

// A forged answer (another question under the query's identifier) and a
// stray datagram are dropped by the engine; neither may become an entry, and
// the answer kept is the one that matched.
TEST(Cache, ForgedOrStrayPacketsNeverEnterIt) {
  cache_fixture f(VARO_FLAG_KEEP_SOCKETS);
  f.server.script({fake_reply::other_question("evil.example")});
  f.server.set_default(fake_reply::answer({a_record(300, 7)}));
  query_outcome r;
  varo_lookup_record(f.channel, "name.example", WIRE_CLASS_IN, wire::A, query_outcome::callback, &r);
  drive(f.channel, {&f.server}, [] { return false; }, 5);
  ASSERT_EQ(r.calls, 0) << "the forged answer was dropped";
  // A stray answer for evil.example to the channel's socket, matching nothing.
  f.server.inject_udp(wire::response_to(wire::query(wire::id_of(f.server.received().back().message) ^ 0x77,
                                                    "evil.example"),
                                        0, 0, {a_record(300, 9)}));
  f.clock.advance(5);  // the retry gets the real answer
  ASSERT_TRUE(drive(f.channel, {&f.server}, [&] { return r.calls > 0; }));
  ASSERT_EQ(r.status, VARO_OK);

  query_outcome again = f.lookup("name.example");
  EXPECT_EQ(f.sent(), 2u);
  ASSERT_EQ(again.answer.size(), r.answer.size());
  EXPECT_EQ(again.answer.back(), 7) << "the matched answer was kept";
  f.server.set_default(fake_reply::rcode(3));
  EXPECT_EQ(f.lookup("evil.example").status, VARO_ERR_NOT_FOUND) << "nothing for the forged name was kept";
  EXPECT_EQ(f.sent(), 3u);
  varo_stats s = stats_of(f.channel);
  EXPECT_EQ(s.cache_entries, 1u);
  EXPECT_GE(s.dropped, 2u);
}

TEST(Cache, EvictsTheLeastRecentlyUsedToStayUnderItsBound) {
  // The bound: the bucket array and three entries of this size.
  cache_fixture probe;
  probe.server.set_default(fake_reply::answer({a_record(300)}));
  std::uint64_t empty = stats_of(probe.channel).cache_bytes;
  probe.lookup("n0.example");
  std::uint64_t entry = stats_of(probe.channel).cache_bytes - empty;
  ASSERT_GT(entry, 0u);
  EXPECT_EQ(entry, cache_entry_overhead() + 12 + (12 + 16 + 16)) << "the stated cost per entry";

  cache_fixture f(0, static_cast<std::size_t>(empty + 3 * entry));
  f.server.set_default(fake_reply::answer({a_record(300)}));
  for (const char *name : {"n1.example", "n2.example", "n3.example", "n1.example"}) f.lookup(name);
  EXPECT_EQ(f.sent(), 3u);
  f.lookup("n4.example");  // evicts n2, used least recently
  EXPECT_EQ(f.sent(), 4u);
  for (const char *name : {"n1.example", "n3.example", "n4.example"}) f.lookup(name);
  EXPECT_EQ(f.sent(), 4u) << "the three most recently used stayed";
  f.lookup("n2.example");
  EXPECT_EQ(f.sent(), 5u) << "n2 was evicted";
  varo_stats s = stats_of(f.channel);
  EXPECT_EQ(s.cache_evictions, 2u);
  EXPECT_EQ(s.cache_entries, 3u);
  EXPECT_LE(s.cache_bytes, empty + 3 * entry);

  // A smaller bound evicts at once; 0 turns the cache off.
  ASSERT_EQ(varo_set_cache(f.channel, static_cast<std::size_t>(empty + entry), 0, 86400), VARO_OK);
  EXPECT_EQ(stats_of(f.channel).cache_entries, 1u);
  f.lookup("n2.example");
  EXPECT_EQ(f.sent(), 5u) << "the most recent entry stayed";
  // A bound below the bucket array itself: nothing fits, and the bytes held
  // stay under it, shrinking or fresh.
  ASSERT_EQ(varo_set_cache(f.channel, 100, 0, 86400), VARO_OK);
  f.lookup("n2.example");
  EXPECT_EQ(f.sent(), 6u);
  EXPECT_LE(stats_of(f.channel).cache_bytes, 100u);
  ASSERT_EQ(varo_set_cache(f.channel, 0, 0, 0), VARO_OK);
  ASSERT_EQ(varo_set_cache(f.channel, 64, 0, 86400), VARO_OK);
  EXPECT_LE(stats_of(f.channel).cache_bytes, 64u);
  ASSERT_EQ(varo_set_cache(f.channel, 0, 0, 0), VARO_OK);
  f.lookup("n2.example");
  EXPECT_EQ(f.sent(), 7u);
  EXPECT_EQ(stats_of(f.channel).cache_bytes, 0u);
}

TEST(Cache, FlushDropsOneNameOrAll) {
  cache_fixture f;
  f.server.set_default(fake_reply::answer({a_record(300)}));
  for (const char *name : {"a.example", "b.example"}) f.lookup(name);
  f.lookup("a.example", wire::AAAA);
  EXPECT_EQ(varo_cache_flush(f.channel, "A.EXAMPLE"), VARO_OK);
  EXPECT_EQ(stats_of(f.channel).cache_entries, 1u) << "both types of a.example went";
  f.lookup("b.example");
  EXPECT_EQ(f.sent(), 3u);
  EXPECT_EQ(varo_cache_flush(f.channel, nullptr), VARO_OK);
  f.lookup("b.example");
  EXPECT_EQ(f.sent(), 4u);
  EXPECT_EQ(varo_cache_flush(nullptr, nullptr), VARO_ERR_BAD_QUERY);
}

// Each step of the search is a query of its own: the negatives of the
// first two domains are kept as well as the answer, and the second search
// sends nothing.
TEST(Cache, SearchListKeepsEachStepNegativesIncluded) {
  test_clock clock;
  fake_server server;
  std::uint32_t address = server.address();
  const char *domains[] = {"one.example", "two.example"};
  varo_options options{};
  options.ndots = 1;
  options.timeout = 5;
  options.tries = 1;
  options.udp_port = options.tcp_port = server.port_network();
  options.servers = &address;
  options.server_count = 1;
  options.domains = domains;
  options.domain_count = 2;
  options.lookup_order = "b";
  varo_channel *channel = nullptr;
  ASSERT_EQ(varo_init_ex(&channel, &options,
                         VARO_SET_NDOTS | VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_UDP_PORT | VARO_SET_TCP_PORT |
                             VARO_SET_SERVERS | VARO_SET_DOMAINS | VARO_SET_LOOKUPS),
            VARO_OK);
  ASSERT_EQ(varo_set_cache(channel, 1 << 20, 0, 86400), VARO_OK);
  server.script({negative(3, {soa_record(300, 300)}), negative(0, {soa_record(300, 300)})});
  server.set_default(fake_reply::answer({a_record(300, 5)}));
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    query_outcome r;
    varo_search_record(channel, "www", WIRE_CLASS_IN, wire::A, query_outcome::callback, &r);
    ASSERT_TRUE(drive(channel, {&server}, [&] { return r.calls > 0; }));
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, VARO_OK);
    EXPECT_EQ(server.received().size(), 3u) << "www.one.example, www.two.example, www; once";
  }
  varo_stats s;
  ASSERT_EQ(varo_get_stats(channel, &s, sizeof s), VARO_OK);
  EXPECT_EQ(s.cache_hits, 3u);
  EXPECT_EQ(s.cache_entries, 3u);
  varo_shutdown(channel);
}

// Switched on, the cache and shared queries change nothing on the wire for
// a question not yet asked: the same lookups (record, typed with DO and CD,
// search) on two channels send the same bytes.
TEST(Cache, QueriesOnTheWireAreTheSameWithItOnOrOff) {
  std::vector<wire::bytes> sent[2];
  for (int on = 0; on < 2; on++) {
    test_clock clock;
    fake_server server;
    server.set_default(fake_reply::answer({a_record(300)}));
    fake_channel_options o;
    o.flags = VARO_FLAG_EDNS | (on ? VARO_FLAG_COALESCE : 0);
    varo_channel *channel = make_fake_channel({&server}, o);
    if (on) {
      ASSERT_EQ(varo_set_cache(channel, 1 << 20, 0, 86400), VARO_OK);
    }
    query_outcome r[4];
    varo_lookup_record(channel, "one.example", WIRE_CLASS_IN, wire::A, query_outcome::callback, &r[0]);
    int typed_calls = 0;
    varo_query(channel, "two.example", WIRE_CLASS_IN, wire::TXT, VARO_QUERY_DNSSEC_OK | VARO_QUERY_CD,
               [](void *arg, int, const varo_reply *) { ++*static_cast<int *>(arg); }, &typed_calls);
    varo_search_record(channel, "three.example", WIRE_CLASS_IN, wire::MX, query_outcome::callback, &r[1]);
    ASSERT_TRUE(drive(channel, {&server}, [&] { return typed_calls && r[0].calls && r[1].calls; }));
    varo_shutdown(channel);
    for (const received_query &q : server.received()) sent[on].push_back(q.message);
  }
  ASSERT_EQ(sent[0].size(), 3u);
  // The identifier on the wire is the engine's, fresh per try.
  for (std::size_t i = 0; i < 3; i++)
    EXPECT_EQ(wire::hex(wire::bytes(sent[0][i].begin() + 2, sent[0][i].end())),
              wire::hex(wire::bytes(sent[1][i].begin() + 2, sent[1][i].end())))
        << i;
}

// A full cache: every store evicts. Each shortage ends the lookups it hits
// with VARO_ERR_NO_MEMORY once (or costs only the entry: the answer still
// reaches the caller), and leaks nothing.
TEST(CacheAllocation, FullCacheUnderEveryShortage) {
  fake_server server;
  server.set_default(fake_reply::answer({a_record(300)}));
  test_clock clock;
  // Room for the bucket array and two entries of these names.
  const std::size_t BOUND = 64 * sizeof(void *) + 2 * (cache_entry_overhead() + 12 + 44);
  std::size_t runs = alloc_sweep([&](std::size_t) {
    fake_channel_options o;
    o.may_fail = true;
    o.flags = VARO_FLAG_COALESCE;
    varo_channel *channel = make_fake_channel({&server}, o);
    if (!channel) return;
    if (varo_set_cache(channel, BOUND, 0, 86400) != VARO_OK) {
      varo_shutdown(channel);
      return;
    }
    const char *names[] = {"n1.example", "n2.example", "n3.example", "n2.example", "n1.example", "n1.example"};
    query_outcome r[6], joined;
    for (int i = 0; i < 6; i++) {
      varo_lookup_record(channel, names[i], WIRE_CLASS_IN, wire::A, query_outcome::callback, &r[i]);
      // The first joins a second lookup to its query.
      if (i == 0) varo_lookup_record(channel, names[0], WIRE_CLASS_IN, wire::A, query_outcome::callback, &joined);
      drive(channel, {&server}, [&] { return r[i].calls > 0 && joined.calls > 0; });
      ASSERT_EQ(r[i].calls, 1) << i;
      EXPECT_TRUE(r[i].status == VARO_OK || (alloc_fault_hit() && r[i].status == VARO_ERR_NO_MEMORY)) << r[i].status;
    }
    ASSERT_EQ(joined.calls, 1);
    EXPECT_TRUE(joined.status == VARO_OK || (alloc_fault_hit() && joined.status == VARO_ERR_NO_MEMORY));
    varo_stats s = stats_of(channel);
    EXPECT_LE(s.cache_bytes, BOUND);
    if (!alloc_fault_hit()) {
      EXPECT_EQ(s.joined_lookups, 1u);
      EXPECT_EQ(s.cache_evictions, 2u) << "n1 for n3, n3 for n1";
      EXPECT_EQ(s.cache_hits, 2u) << "n2, and n1 at the end";
    }
    varo_shutdown(channel);
  });
  EXPECT_GT(runs, 20u);
}

// A million distinct names through the store under a 4 MiB bound: the bytes
// the allocator holds for the cache stay under the bound all along.
namespace {
std::size_t live_bytes = 0;
void *count_alloc(std::size_t n) {
  auto *p = static_cast<std::size_t *>(std::malloc(n + sizeof(std::max_align_t)));
  if (!p) return nullptr;
  *p = n;
  live_bytes += n;
  return reinterpret_cast<char *>(p) + sizeof(std::max_align_t);
}
void count_free(void *block) {
  if (!block) return;
  auto *p = reinterpret_cast<std::size_t *>(static_cast<char *>(block) - sizeof(std::max_align_t));
  live_bytes -= *p;
  std::free(p);
}
void *count_resize(void *block, std::size_t n) {
  void *fresh = count_alloc(n);
  if (fresh && block) {
    std::size_t old = *reinterpret_cast<std::size_t *>(static_cast<char *>(block) - sizeof(std::max_align_t));
    std::memcpy(fresh, block, old < n ? old : n);
    count_free(block);
  }
  return fresh;
}
}  // namespace

TEST(CacheBound, AMillionDistinctNamesStayUnderTheBound) {
  const allocator counting = {count_alloc, count_resize, count_free};
  set_allocator(&counting);
  constexpr std::size_t BOUND = 4 << 20;
  answer_cache cache;
  ASSERT_EQ(cache_init(&cache, BOUND, 0, 86400), VARO_OK);
  // One query and answer, their name's digits rewritten for each store.
  wire::bytes q = wire::query(1, "h0000000.example");
  wire::bytes a = wire::response_to(q, wire::RA, 0, {a_record(300)});
  std::size_t peak = 0;
  for (int i = 0; i < 1000000; i++) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%07d", i);
    std::memcpy(q.data() + 14, digits, 7);
    std::memcpy(a.data() + 14, digits, 7);
    cache_key key;
    ASSERT_TRUE(cache_key_of(q.data(), q.size(), false, &key));
    cache_store(&cache, key, q.data(), q.size(), a.data(), a.size(), 1000);
    if (live_bytes > peak) peak = live_bytes;
  }
  EXPECT_LE(peak, BOUND);
  EXPECT_LE(cache.bytes, BOUND);
  EXPECT_GT(cache.entries, 20000u) << "the bound is used, not left empty";
  EXPECT_EQ(cache.evictions + cache.entries, 1000000u);
  cache_release(&cache);
  EXPECT_EQ(live_bytes, 0u);
  set_allocator(nullptr);
}

// ---------------------------------------------------------------------------
// Shared queries

namespace {

struct coalesce_fixture : cache_fixture {
  coalesce_fixture() : cache_fixture(VARO_FLAG_COALESCE, 0) {}
  std::uint64_t start(query_outcome *r, const char *name = "shared.example") {
    varo_lookup_record(channel, name, WIRE_CLASS_IN, wire::A, query_outcome::callback, r);
    return varo_last_lookup(channel);
  }
};

}  // namespace

// Three lookups of one question send one query; cancelling the first or the
// last ends that one alone, and each other gets the answer under its own
// identifier.
TEST(Coalesce, OneQueryForThreeLookupsAndACancelEndsOnlyItsOwn) {
  for (int cancelled : {-1, 0, 2}) {
    SCOPED_TRACE(cancelled);
    coalesce_fixture f;
    f.server.set_default(fake_reply::answer({a_record(300)}));
    f.server.hold_answers();
    query_outcome r[3];
    std::uint64_t id[3];
    for (int i = 0; i < 3; i++) id[i] = f.start(&r[i]);
    drive(f.channel, {&f.server}, [] { return false; }, 3);
    EXPECT_EQ(f.sent(), 1u);
    EXPECT_EQ(stats_of(f.channel).joined_lookups, 2u);
    if (cancelled >= 0) {
      EXPECT_EQ(varo_cancel(f.channel, id[cancelled]), VARO_OK);
      EXPECT_EQ(r[cancelled].calls, 1);
      EXPECT_EQ(r[cancelled].status, VARO_ERR_CANCELLED);
      EXPECT_EQ(varo_cancel(f.channel, id[cancelled]), VARO_ERR_NOT_FOUND);
    }
    f.server.release_answers();
    ASSERT_TRUE(drive(f.channel, {&f.server}, [&] { return r[0].calls && r[1].calls && r[2].calls; }));
    // The lookups' own identifiers follow each other (the channel's counter).
    const query_outcome &kept = r[cancelled == 0 ? 1 : 0];
    std::uint16_t base = static_cast<std::uint16_t>(wire::id_of(kept.answer) - (cancelled == 0 ? 1 : 0));
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(r[i].calls, 1) << i;
      if (i == cancelled) continue;
      EXPECT_EQ(r[i].status, VARO_OK) << i;
      EXPECT_EQ(wire::id_of(r[i].answer), static_cast<std::uint16_t>(base + i)) << i;
    }
    EXPECT_EQ(f.sent(), 1u);
  }
}

TEST(Coalesce, CancellingEveryWaiterEndsTheSharedQuery) {
  coalesce_fixture f;
  f.server.set_default(fake_reply::silence());
  query_outcome r[2];
  std::uint64_t a = f.start(&r[0]), b = f.start(&r[1]);
  EXPECT_EQ(queries_in_flight(f.channel), 1);
  EXPECT_EQ(varo_cancel(f.channel, a), VARO_OK);
  EXPECT_EQ(queries_in_flight(f.channel), 1);
  EXPECT_EQ(varo_cancel(f.channel, b), VARO_OK);
  EXPECT_EQ(queries_in_flight(f.channel), 0);
  // varo_cancel_all reaches the waiters through their shared query.
  query_outcome more[2];
  for (query_outcome &o : more) f.start(&o);
  varo_cancel_all(f.channel);
  EXPECT_EQ(queries_in_flight(f.channel), 0);
  for (const query_outcome *o : {&r[0], &r[1], &more[0], &more[1]}) {
    EXPECT_EQ(o->calls, 1);
    EXPECT_EQ(o->status, VARO_ERR_CANCELLED);
  }
  // A lookup after them starts afresh.
  f.server.set_default(fake_reply::answer({a_record(300)}));
  query_outcome later;
  f.start(&later);
  ASSERT_TRUE(drive(f.channel, {&f.server}, [&] { return later.calls > 0; }));
  EXPECT_EQ(later.status, VARO_OK);
}

// The lookup with the shorter limit ends at its limit; the other, with none,
// still gets the answer, which arrives after that limit.
TEST(Coalesce, EachWaiterKeepsItsOwnTimeLimit) {
  coalesce_fixture f;
  f.server.set_default(fake_reply::answer({a_record(300)}));
  f.server.hold_answers();
  query_outcome quick, patient;
  std::uint64_t q = f.start(&quick);
  f.start(&patient);
  ASSERT_EQ(varo_set_lookup_limit(f.channel, q, 2000), VARO_OK);
  drive(f.channel, {&f.server}, [] { return false; }, 3);
  f.clock.advance(3);
  drive(f.channel, {&f.server}, [&] { return quick.calls > 0; }, 5);
  EXPECT_EQ(quick.calls, 1);
  EXPECT_EQ(quick.status, VARO_ERR_TIMEOUT);
  EXPECT_EQ(patient.calls, 0);
  f.server.release_answers();
  ASSERT_TRUE(drive(f.channel, {&f.server}, [&] { return patient.calls > 0; }));
  EXPECT_EQ(patient.calls, 1);
  EXPECT_EQ(patient.status, VARO_OK);
  EXPECT_EQ(quick.calls, 1);
}

TEST(Coalesce, OffByDefaultAndIndependentOfTheCache) {
  for (int flags : {0, VARO_FLAG_COALESCE}) {
    SCOPED_TRACE(flags);
    cache_fixture f(flags, 0);
    f.server.set_default(fake_reply::answer({a_record(300)}));
    query_outcome r[2];
    for (query_outcome &o : r)
      varo_lookup_record(f.channel, "x.example", WIRE_CLASS_IN, wire::A, query_outcome::callback, &o);
    ASSERT_TRUE(drive(f.channel, {&f.server}, [&] { return r[0].calls && r[1].calls; }));
    EXPECT_EQ(f.sent(), flags ? 1u : 2u);
    f.lookup("x.example");
    EXPECT_EQ(f.sent(), flags ? 2u : 3u) << "no cache: asked again once the first ended";
  }
}

// A lookup started from a callback and answered from the cache reports after
// that callback returns, from the completion list, not inside its start call.
TEST(Cache, AHitFromInsideACallbackWaitsForTheCompletionList) {
  cache_fixture f;
  f.server.set_default(fake_reply::answer({a_record(300)}));
  f.lookup("warm.example");
  struct nested {
    varo_channel *channel;
    query_outcome inner;
    bool inner_ran_inside_start = false;
  } n{f.channel, {}, false};
  auto on_outer = [](void *arg, int, const unsigned char *, int) {
    auto *s = static_cast<nested *>(arg);
    varo_lookup_record(s->channel, "warm.example", WIRE_CLASS_IN, wire::A, query_outcome::callback, &s->inner);
    s->inner_ran_inside_start = s->inner.calls > 0;
  };
  varo_lookup_record(f.channel, "other.example", WIRE_CLASS_IN, wire::A, on_outer, &n);
  ASSERT_TRUE(drive(f.channel, {&f.server}, [&] { return n.inner.calls > 0; }));
  EXPECT_FALSE(n.inner_ran_inside_start);
  EXPECT_EQ(n.inner.calls, 1);
  EXPECT_EQ(n.inner.status, VARO_OK);
  EXPECT_EQ(f.sent(), 2u);
}

// Host and address lookups go through it query by query: the second
// varo_get_addresses for a name sends neither its A nor its AAAA query.
TEST(Cache, AddressLookupsKeepBothFamilies) {
  cache_fixture f;
  f.server.set_default(fake_reply::from([](const wire::bytes &q) {
    bool six = q[q.size() - 3] == wire::AAAA;
    wire::bytes data = six ? wire::bytes(16, 1) : wire::a(192, 0, 2, 1);
    return wire::response_to(q, 0, 0, {wire::record(wire::pointer(12), six ? wire::AAAA : wire::A, wire::CLASS_IN, 300,
                                                    data)});
  }));
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    int calls = 0, status = -1, count = 0;
    struct result { int *calls, *status, *count; } r{&calls, &status, &count};
    varo_get_addresses(f.channel, "dual.example", AF_UNSPEC,
                       [](void *arg, int s, struct addrinfo *list) {
                         auto *out = static_cast<result *>(arg);
                         ++*out->calls;
                         *out->status = s;
                         for (struct addrinfo *a = list; a; a = a->ai_next) ++*out->count;
                         varo_free_addresses(list);
                       },
                       &r);
    ASSERT_TRUE(drive(f.channel, {&f.server}, [&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, VARO_OK);
    EXPECT_GE(count, 2);
    EXPECT_EQ(f.sent(), 2u) << "A and AAAA once";
  }
}

// Teardown ends every lookup on a shared query with VARO_ERR_DESTROYED once.
TEST(Coalesce, ShutdownEndsEveryWaiterOnce) {
  fake_server server;
  server.set_default(fake_reply::silence());
  fake_channel_options o;
  o.flags = VARO_FLAG_COALESCE;
  varo_channel *channel = make_fake_channel({&server}, o);
  ASSERT_EQ(varo_set_cache(channel, 1 << 16, 0, 86400), VARO_OK);
  query_outcome r[3];
  for (query_outcome &q : r)
    varo_lookup_record(channel, "gone.example", WIRE_CLASS_IN, wire::A, query_outcome::callback, &q);
  drive(channel, {&server}, [] { return false; }, 2);
  varo_shutdown(channel);
  EXPECT_EQ(server.received().size(), 1u);
  for (const query_outcome &q : r) {
    EXPECT_EQ(q.calls, 1);
    EXPECT_EQ(q.status, VARO_ERR_DESTROYED);
  }
}

// A message the caller built is sent as it is: never served from the
// cache, never kept, never joined to a shared query.
TEST(Cache, SubmittedMessagesBypassIt) {
  cache_fixture f(VARO_FLAG_COALESCE);
  f.server.set_default(fake_reply::answer({a_record(300)}));
  f.lookup("kept.example");
  wire::bytes kept = wire::query(0x1111, "kept.example"), only = wire::query(0x2222, "only.example"),
              fresh = wire::query(0x3333, "fresh.example");
  query_outcome r[4];
  varo_submit(f.channel, kept.data(), static_cast<int>(kept.size()), query_outcome::callback, &r[0]);
  varo_submit(f.channel, only.data(), static_cast<int>(only.size()), query_outcome::callback, &r[1]);
  varo_submit(f.channel, fresh.data(), static_cast<int>(fresh.size()), query_outcome::callback, &r[2]);
  varo_lookup_record(f.channel, "fresh.example", WIRE_CLASS_IN, wire::A, query_outcome::callback, &r[3]);
  ASSERT_TRUE(drive(f.channel, {&f.server}, [&] { return r[0].calls && r[1].calls && r[2].calls && r[3].calls; }));
  for (const query_outcome &o : r) EXPECT_EQ(o.status, VARO_OK);
  EXPECT_EQ(wire::id_of(r[0].answer), 0x1111);
  EXPECT_EQ(f.sent(), 5u) << "every submitted message went out, and the lookup joined none";
  varo_stats s = stats_of(f.channel);
  EXPECT_EQ(s.joined_lookups, 0u);
  EXPECT_EQ(s.cache_entries, 2u) << "kept and fresh from the lookups; only.example not";
  EXPECT_EQ(s.cache_hits, 0u);
}
