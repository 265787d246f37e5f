// Server health across lookups: a server that let a try pass its deadline
// is asked after the healthy ones by later lookups, until its back-off
// ends; it is then asked first again, with a real query, and keeps its
// place once it answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/portable.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "varo.h"

namespace {

fake_reply address_answer() {
  return fake_reply::answer({wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(192, 0, 2, 1))});
}

// One lookup to its end; the clock moves a whole time-out each time nothing
// more can happen without it. Returns the time-outs it took.
int resolve_one(varo_channel *channel, const std::vector<fake_server *> &servers, test_clock &clock, int n,
                query_outcome *out) {
  wire::bytes q = wire::header({static_cast<std::uint16_t>(n), wire::RD, 1, 0, 0, 0}) +
                  wire::question(wire::name("n" + std::to_string(n) + ".example"), wire::A);
  varo_submit(channel, q.data(), static_cast<int>(q.size()), query_outcome::callback, out);
  int timeouts = 0;
  while (out->calls == 0 && timeouts < 20) {
    if (drive(channel, servers, [&] { return out->calls > 0; }, 4)) break;
    clock.advance(5);
    timeouts++;
  }
  return timeouts;
}

}  // namespace

TEST(Health, SilentFirstOfThreeServersCostsAFewTimeOutsNotOneALookup) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  test_clock clock;
  fake_server a(1), b(2, a.port()), c(3, a.port());
  a.set_default(fake_reply::silence());
  b.set_default(address_answer());
  c.set_default(address_answer());
  fake_channel_options o;
  o.timeout = 5;
  o.tries = 2;
  varo_channel *channel = make_fake_channel({&a, &b, &c}, o);
  constexpr int LOOKUPS = 1000;
  std::vector<query_outcome> out(LOOKUPS);
  int timeouts = 0;
  for (int i = 0; i < LOOKUPS; i++) timeouts += resolve_one(channel, {&a, &b, &c}, clock, i + 1, &out[static_cast<std::size_t>(i)]);
  for (const query_outcome &r : out) {
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, VARO_OK);
  }
  EXPECT_LE(timeouts, 3) << "the silent server is asked after the others";
  EXPECT_LE(a.received().size(), 3u);
  EXPECT_EQ(b.received().size(), static_cast<std::size_t>(LOOKUPS)) << "the next server in the list takes its place";
  EXPECT_EQ(c.received().size(), 0u);
  varo_shutdown(channel);
}

TEST(Health, BackedOffServerIsAskedFirstAgainWhenItsBackOffEndsAndKeepsItsPlace) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  test_clock clock;
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::silence());
  b.set_default(address_answer());
  fake_channel_options o;
  o.timeout = 5;
  varo_channel *channel = make_fake_channel({&a, &b}, o);
  query_outcome first, backed_off, back, kept;
  EXPECT_EQ(resolve_one(channel, {&a, &b}, clock, 1, &first), 1);
  EXPECT_EQ(resolve_one(channel, {&a, &b}, clock, 2, &backed_off), 0) << "straight to the second server";
  EXPECT_EQ(a.received().size(), 1u);
  a.set_default(address_answer());  // the first server is back
  clock.advance(6);                 // past its back-off
  EXPECT_EQ(resolve_one(channel, {&a, &b}, clock, 3, &back), 0);
  EXPECT_EQ(a.received().size(), 2u) << "asked first again, with a real query";
  EXPECT_EQ(resolve_one(channel, {&a, &b}, clock, 4, &kept), 0);
  EXPECT_EQ(a.received().size(), 3u) << "its place kept after it answered";
  EXPECT_EQ(b.received().size(), 2u);
  for (const query_outcome *r : {&first, &backed_off, &back, &kept}) {
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->status, VARO_OK);
  }
  varo_shutdown(channel);
}
