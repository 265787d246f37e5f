// One-record lookups against a real server: Knot DNS on a loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/select.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/host_view.h"
#include "support/fake_server.h"
#include "support/knot_fixture.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

// Each name serves one kind of outcome: "www" has one address, "text" exists without an address,
// and "many" has too many for a plain UDP answer.
std::string zone_text() {
  std::string z =
      "@ SOA ns hostmaster 1 3600 600 86400 60\n"
      "@ NS ns\n"
      "ns A 127.0.0.1\n"
      "www A 192.0.2.1\n"
      "text TXT \"nothing but text\"\n";
  // An A record takes at least 16 bytes even with a compressed name, so 40 of them need 640 bytes,
  // past the 512 that UDP carries without EDNS.
  for (int i = 1; i <= 40; i++) z += "many A 10.0.0." + std::to_string(i) + "\n";
  return z;
}

// Real time here: select on the channel's sockets with its own wait,
// bounded in rounds and in wall time.
bool run_real(varo_channel *channel, const std::function<bool()> &done) {
  // Two bounds: idle rounds of 0.1 s run into the 20 s first, while rounds that return at once run
  // into the count of 2000.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 2000 && std::chrono::steady_clock::now() < until; round++) {
    if (done()) return true;
    select_round(channel, {0, 100000});
  }
  // Asked once more, since the last round may have been the one that finished the work.
  return done();
}

// The suite shares one server, but each lookup gets a channel of its own, so no state of one
// channel reaches the next lookup.
class KnotLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!knot_fixture::available()) return;
    knot = std::make_unique<knot_fixture>(std::vector<knot_zone>{{"e2e.test", zone_text()}});
  }
  static void TearDownTestSuite() { knot.reset(); }
  void SetUp() override {
    // Has to precede the use of knot, which is still null when knotd is missing.
    if (!knot_fixture::available()) GTEST_SKIP() << "knotd is not installed";
    ASSERT_TRUE(knot->running()) << knot->error();
  }

  // Looks the name up on a channel with these flags; the one answer kept.
  query_outcome lookup(const char *name, int type, int flags) {
    fake_channel_options o;
    o.flags = flags;
    o.timeout = 2;
    o.tries = 2;
    varo_channel *channel = make_loopback_channel({htonl(INADDR_LOOPBACK)}, knot->port(), knot->port(), o);
    query_outcome out;
    // Without a channel the untouched outcome goes back to the caller, whose own checks then judge
    // it.
    if (!channel) return out;
    varo_lookup_record(channel, name, 1, type, query_outcome::callback, &out);
    run_real(channel, [&] { return out.calls > 0; });
    // Checked before the shutdown, which would otherwise hide a query left behind.
    EXPECT_EQ(queries_in_flight(channel), 0);
    varo_shutdown(channel);
    // Checked after the shutdown, so a second callback made while closing would be counted as
    // well.
    EXPECT_EQ(out.calls, 1);
    return out;
  }

  static std::unique_ptr<knot_fixture> knot;
};

std::unique_ptr<knot_fixture> KnotLookup::knot;

// Gives 0 when the answer does not parse, so a broken answer fails a comparison with a positive
// count. The host is freed only on the path where parsing succeeded.
int address_count(const wire::bytes &answer) {
  hostent *host = nullptr;
  if (varo_parse_address_reply(answer.data(), static_cast<int>(answer.size()), &host) != VARO_OK) return 0;
  int n = 0;
  while (host->h_addr_list[n]) n++;
  varo_free_host(host);
  return n;
}

}  // namespace

TEST_F(KnotLookup, StatusTable) {
  struct row {
    const char *name;
    const char *qname;
    int type;
    int status;
    int addresses;
  };
  const row rows[] = {
      {"AddressRecord", "www.e2e.test", 1, VARO_OK, 1},
      {"AddressRecordAnyCase", "WwW.E2E.test", 1, VARO_OK, 1},
      {"NameError", "missing.e2e.test", 1, VARO_ERR_NOT_FOUND, 0},
      {"OnlyOtherType", "text.e2e.test", 1, VARO_ERR_NO_DATA, 0},
      {"OtherTypeAsked", "text.e2e.test", 16, VARO_OK, 0},
      {"OutsideZoneRefused", "www.elsewhere.test", 1, VARO_ERR_REFUSED, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    query_outcome out = lookup(r.qname, r.type, 0);
    EXPECT_EQ(out.status, r.status);
    // The TXT row also ends with VARO_OK but holds no addresses to parse, hence the test of the
    // type.
    if (r.status == VARO_OK && r.type == 1) {
      EXPECT_EQ(address_count(out.answer), r.addresses);
    }
    if (r.status == VARO_ERR_NOT_FOUND || r.status == VARO_ERR_NO_DATA) {
      // 12 bytes is the size of a DNS header, the least that a real answer can have.
      ASSERT_GE(out.answer.size(), 12u) << "the answer comes with the status";
    }
  }
}

TEST_F(KnotLookup, LargeAnswerTruncatedOverUdpComesWholeOverTcp) {
  // Over UDP alone the server cuts the answer: the flag is set and fewer than
  // the 40 records arrive.
  query_outcome cut = lookup("many.e2e.test", 1, VARO_FLAG_ACCEPT_TRUNCATED);
  // Must stop the test on failure, because the lines below read the header from these bytes.
  ASSERT_GE(cut.answer.size(), 12u);
  EXPECT_LE(cut.answer.size(), 512u);
  EXPECT_TRUE(wire_tc(cut.answer.data())) << "TC set by the server";
  EXPECT_LT(wire_ancount(cut.answer.data()), 40);

  // The default path sees the truncation and asks again over TCP.
  query_outcome whole = lookup("many.e2e.test", 1, 0);
  EXPECT_EQ(whole.status, VARO_OK);
  EXPECT_GT(whole.answer.size(), 512u);
  EXPECT_FALSE(wire_tc(whole.answer.data()));
  EXPECT_EQ(wire_ancount(whole.answer.data()), 40);
  EXPECT_EQ(address_count(whole.answer), 40);

  // Going to TCP from the start must give the same 40 addresses as falling back to it.
  query_outcome tcp = lookup("many.e2e.test", 1, VARO_FLAG_ALWAYS_TCP);
  EXPECT_EQ(tcp.status, VARO_OK);
  EXPECT_EQ(address_count(tcp.answer), 40);
}

TEST_F(KnotLookup, ManyQueriesInFlightOnOneChannelAllEndOnce) {
  fake_channel_options o;
  o.timeout = 2;
  o.tries = 3;
  varo_channel *channel = make_loopback_channel({htonl(INADDR_LOOPBACK)}, knot->port(), knot->port(), o);
  ASSERT_NE(channel, nullptr);
  // Sized once and never grown: the channel holds pointers to the elements, and a reallocation
  // would leave them dangling.
  std::vector<query_outcome> outs(300);
  for (std::size_t i = 0; i < outs.size(); i++) {
    // Of the 300 queries, 100 go to each name, so simple answers, name errors and answers that
    // need TCP overlap on one channel.
    const char *name = i % 3 == 0 ? "www.e2e.test" : i % 3 == 1 ? "missing.e2e.test" : "many.e2e.test";
    varo_lookup_record(channel, name, 1, 1, query_outcome::callback, &outs[i]);
  }
  run_real(channel, [&] { return queries_in_flight(channel) == 0; });
  // Shut down before the counts are read, so that a callback repeated at this point would show as
  // 2 calls.
  varo_shutdown(channel);
  for (std::size_t i = 0; i < outs.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outs[i].calls, 1);
    EXPECT_EQ(outs[i].status, i % 3 == 1 ? VARO_ERR_NOT_FOUND : VARO_OK);
  }
}
