// The address lookup of both families: one pass over the sources and the
// search candidates, A and AAAA asked together, one owned result in the
// system's destination order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <net/if.h>
#endif

#include "support/alloc_fault.h"
#include "support/lookup_responder.h"
#include "support/portable.h"
#include "support/temp_file.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

// What one callback saw: the addresses as text in list order, the canonical
// name; the result is checked for its shape and released here.
struct addresses_result {
  // A count rather than a flag, so a second report of the same lookup shows up.
  int calls = 0;
  int status = -1;
  bool had_result = false;
  std::string canonical;
  std::vector<std::string> addresses;
};

// Callback for varo_get_addresses, with an addresses_result as its argument. It copies what the
// tests compare into strings before it frees the list, so nothing in the record points into the
// released result.
void record_addresses(void *arg, int status, addrinfo *result) {
  auto *r = static_cast<addresses_result *>(arg);
  r->calls++;
  r->status = status;
  r->had_result = result != nullptr;
  for (addrinfo *info = result; info; info = info->ai_next) {
    // The 16 extra bytes hold a zone suffix: a percent sign, up to ten digits and the terminator
    // take 12. The text stays "?" if inet_ntop fails, which then shows in the comparison.
    char text[INET6_ADDRSTRLEN + 16] = "?";
    if (info->ai_family == AF_INET6) {
      EXPECT_EQ(info->ai_addrlen, sizeof(sockaddr_in6));
      auto *sa = reinterpret_cast<sockaddr_in6 *>(info->ai_addr);
      EXPECT_EQ(sa->sin6_family, AF_INET6);
      EXPECT_EQ(sa->sin6_port, 0);
      inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
      // Appends the zone only when it is not zero, so fe80::1 with scope 7 reads "fe80::1%7" and
      // an unscoped address stays plain.
      if (sa->sin6_scope_id) std::snprintf(text + std::strlen(text), 16, "%%%u", static_cast<unsigned>(sa->sin6_scope_id));
    } else {
      EXPECT_EQ(info->ai_family, AF_INET);
      EXPECT_EQ(info->ai_addrlen, sizeof(sockaddr_in));
      auto *sa = reinterpret_cast<sockaddr_in *>(info->ai_addr);
      EXPECT_EQ(sa->sin_family, AF_INET);
      inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    }
    // The canonical name belongs to the first entry alone; the later ones must leave it null, as
    // getaddrinfo does.
    if (info == result) {
      EXPECT_NE(info->ai_canonname, nullptr);
      if (info->ai_canonname) r->canonical = info->ai_canonname;
    } else {
      EXPECT_EQ(info->ai_canonname, nullptr);
    }
    r->addresses.push_back(text);
  }
  // Reached on failure as well, with a null list.
  varo_free_addresses(result);
}

using names = std::vector<std::string>;

// One row of the table: how the channel is set up, what the server answers, and then the queries
// and the report expected from it.
struct asked_case {
  const char *label;
  // The sources in the order they are tried: "b" is the DNS server, "f" the hosts file.
  const char *order;
  // Search domains; when empty, the name is asked as it stands.
  std::vector<const char *> domains;
  const char *name;
  int family;
  std::vector<std::pair<std::string, scripted_answer>> script;  // others: not found
  std::vector<std::string> asked;  // "name TYPE" in the order received
  int status;
  // Empty in the rows that fail, because the record's string is then never assigned.
  const char *canonical;
  names addresses;
};

// The lines are built for particular rows. file4 stands on two lines whose addresses must be
// merged, fd-alias is an alias on an IPv4 line only, and lo6 has just ::1. "both" is an alias on
// an IPv6 and an IPv4 line with different first names, so the canonical name shows which line
// supplied it.
const std::string HOSTS =
    "192.0.2.70 filedual fd-alias\n2001:db8::70 filedual\n192.0.2.71 file4\n::1 lo6\n192.0.2.72 file4 f4-alias\n"
    "2001:db8::73 sixcanon both\n192.0.2.73 fourcanon both\n";

// The machine's routes, as the order sees them, for one test: the results
// must not depend on the routes of the machine the tests run on.
struct routes_as {
  // The check is global state, so the destructor resets it even when a failed ASSERT leaves the
  // test early. Keep the object alive until the lookup has reported.
  explicit routes_as(route_check check) { set_route_check(check); }
  ~routes_as() { set_route_check(nullptr); }
};

bool every_route(int, const std::uint8_t *) { return true; }
// Plays a machine on which no IPv6 destination, not even ::1, can be reached.
bool ipv4_routes_only(int family, const std::uint8_t *) { return family == AF_INET; }

// A type other than A or AAAA becomes "?", which matches no expected entry, so an unexpected query
// fails the comparison.
std::string type_text(std::uint16_t type) { return type == wire::A ? "A" : type == wire::AAAA ? "AAAA" : "?"; }

}  // namespace

// Runs each row on its own server, clock and channel, and compares the status, the canonical name,
// the addresses in order and the exact list of queries. An empty list of queries is itself a
// check: literals, names found in the file first, and bad names must send nothing.
TEST(GetAddresses, AsksBothFamiliesOncePerCandidateAndReportsOnce) {
  routes_as routes(every_route);
  temp_file hosts(HOSTS);
  hosts_at use(hosts.path);
  // The reply is scripted by name, not by type, and carries records of both families. The IPv4
  // only and IPv6 only rows therefore also show that records of the other family are left out.
  const auto dual = answer_with({aaaa_record("dual.example", "2001:db8::1"), a_record("dual.example", "192.0.2.1"),
                                 a_record("dual.example", "192.0.2.2")});
  const asked_case cases[] = {
      {"both families, IPv6 first", "bf", {}, "dual.example", AF_UNSPEC, {{"dual.example", dual}},
       {"dual.example A", "dual.example AAAA"}, VARO_OK, "dual.example", {"2001:db8::1", "192.0.2.1", "192.0.2.2"}},
      {"IPv4 only", "b", {}, "dual.example", AF_INET, {{"dual.example", dual}}, {"dual.example A"}, VARO_OK,
       "dual.example", {"192.0.2.1", "192.0.2.2"}},
      {"IPv6 only", "b", {}, "dual.example", AF_INET6, {{"dual.example", dual}}, {"dual.example AAAA"}, VARO_OK,
       "dual.example", {"2001:db8::1"}},
      {"a name with A records only", "b", {}, "four.example", AF_UNSPEC,
       {{"four.example", answer_with({a_record("four.example", "192.0.2.4")})}},
       {"four.example A", "four.example AAAA"}, VARO_OK, "four.example", {"192.0.2.4"}},
      {"the CNAME target is the canonical name", "b", {}, "alias.example", AF_UNSPEC,
       {{"alias.example", answer_with({cname_record("alias.example", "real.example"),
                                       aaaa_record("real.example", "2001:db8::5"),
                                       a_record("real.example", "192.0.2.5")})}},
       {"alias.example A", "alias.example AAAA"}, VARO_OK, "real.example", {"2001:db8::5", "192.0.2.5"}},
      {"search: the first candidate with an address ends it", "b", {"one.example", "two.example", "three.example"},
       "www", AF_UNSPEC,
       {{"www.two.example", answer_with({aaaa_record("www.two.example", "2001:db8::22")})}},
       {"www.one.example A", "www.one.example AAAA", "www.two.example A", "www.two.example AAAA"}, VARO_OK,
       "www.two.example", {"2001:db8::22"}},
      {"every candidate not found", "b", {"one.example"}, "nowhere", AF_UNSPEC, {},
       {"nowhere.one.example A", "nowhere.one.example AAAA", "nowhere A", "nowhere AAAA"}, VARO_ERR_NOT_FOUND, "",
       {}},
      {"a search name's server failure outlives the name's not found, as in host lookups", "b", {"one.example"},
       "flaky", AF_UNSPEC, {{"flaky.one.example", answer_rcode(2)}},
       {"flaky.one.example A", "flaky.one.example AAAA", "flaky A", "flaky AAAA"}, VARO_ERR_SERVER_FAIL, "", {}},
      {"a name without addresses is no data", "b", {}, "empty.example", AF_UNSPEC,
       {{"empty.example", answer_rcode(0)}}, {"empty.example A", "empty.example AAAA"}, VARO_ERR_NO_DATA, "", {}},
      {"a silent server is a time-out, not not-found", "bf", {}, "silent.example", AF_UNSPEC,
       {{"silent.example", stay_silent()}}, {"silent.example A", "silent.example AAAA"}, VARO_ERR_TIMEOUT, "", {}},
      {"a silent server, then the file", "bf", {}, "filedual", AF_UNSPEC, {{"filedual", stay_silent()}},
       {"filedual A", "filedual AAAA"}, VARO_OK, "filedual", {"2001:db8::70", "192.0.2.70"}},
      {"the file first: both lines, no query", "fb", {}, "filedual", AF_UNSPEC, {}, {}, VARO_OK, "filedual",
       {"2001:db8::70", "192.0.2.70"}},
      {"the file by alias, one family", "f", {}, "fd-alias", AF_UNSPEC, {}, {}, VARO_OK, "filedual", {"192.0.2.70"}},
      {"a name on two lines: both addresses", "f", {}, "file4", AF_UNSPEC, {}, {}, VARO_OK, "file4",
       {"192.0.2.71", "192.0.2.72"}},
      {"::1 asked for IPv4 alone is 127.0.0.1", "f", {}, "lo6", AF_INET, {}, {}, VARO_OK, "lo6", {"127.0.0.1"}},
      {"::1 beside IPv6 stays ::1", "f", {}, "lo6", AF_UNSPEC, {}, {}, VARO_OK, "lo6", {"::1"}},
      {"the first line naming it gives the canonical name", "f", {}, "both", AF_UNSPEC, {}, {}, VARO_OK, "sixcanon",
       {"2001:db8::73", "192.0.2.73"}},
      {"IPv4 alone: the IPv4 line's", "f", {}, "both", AF_INET, {}, {}, VARO_OK, "fourcanon", {"192.0.2.73"}},
      {"numeric IPv4 literal", "b", {}, "192.0.2.9", AF_UNSPEC, {}, {}, VARO_OK, "192.0.2.9", {"192.0.2.9"}},
      {"numeric IPv6 literal", "b", {}, "2001:DB8::9", AF_UNSPEC, {}, {}, VARO_OK, "2001:DB8::9", {"2001:db8::9"}},
      {"literal of the other family", "b", {}, "192.0.2.9", AF_INET6, {}, {}, VARO_ERR_NO_DATA, "", {}},
      {"literal that is no address", "b", {}, "1.2.3.256", AF_UNSPEC, {}, {}, VARO_ERR_BAD_NAME, "", {}},
      {"inet_aton form, as getaddrinfo reads it", "b", {}, "0x7f.1", AF_UNSPEC, {}, {}, VARO_OK, "0x7f.1",
       {"127.0.0.1"}},
      {"one number is the whole address", "b", {}, "4294967295", AF_INET, {}, {}, VARO_OK, "4294967295",
       {"255.255.255.255"}},
      {"unknown family", "b", {}, "dual.example", 12345, {}, {}, VARO_ERR_NOT_IMPL, "", {}},
      // Scoped IPv6 literals, as getaddrinfo takes them: a numeric zone for
      // any address, up to 2^32 - 1; an interface name for link-local ones.
      {"numeric zone", "b", {}, "fe80::1%7", AF_UNSPEC, {}, {}, VARO_OK, "fe80::1%7", {"fe80::1%7"}},
      {"numeric zone on any address", "b", {}, "2001:db8::1%01", AF_INET6, {}, {}, VARO_OK, "2001:db8::1%01",
       {"2001:db8::1%1"}},
      {"largest zone", "b", {}, "fe80::1%4294967295", AF_UNSPEC, {}, {}, VARO_OK, "fe80::1%4294967295",
       {"fe80::1%4294967295"}},
      {"zone past 32 bits", "b", {}, "fe80::1%4294967296", AF_UNSPEC, {}, {}, VARO_ERR_BAD_NAME, "", {}},
      {"zone 0 is none", "b", {}, "fe80::1%0", AF_UNSPEC, {}, {}, VARO_ERR_BAD_NAME, "", {}},
      {"empty zone", "b", {}, "fe80::1%", AF_UNSPEC, {}, {}, VARO_ERR_BAD_NAME, "", {}},
      {"no such interface", "b", {}, "fe80::1%no-such-if0", AF_UNSPEC, {}, {}, VARO_ERR_BAD_NAME, "", {}},
      {"an interface name on a global address", "b", {}, "::1%lo", AF_UNSPEC, {}, {}, VARO_ERR_BAD_NAME, "", {}},
      {"digits then letters", "b", {}, "fe80::1%1x", AF_UNSPEC, {}, {}, VARO_ERR_BAD_NAME, "", {}},
      {"a scoped literal is IPv6", "b", {}, "fe80::1%7", AF_INET, {}, {}, VARO_ERR_NO_DATA, "", {}},
      {"an empty name is no name: nothing asked", "fb", {"one.example"}, "", AF_UNSPEC, {}, {}, VARO_ERR_BAD_NAME,
       "", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    test_clock clock;
    lookup_responder server;
    // Names that are not scripted get a not found answer, which is what moves a search on to its
    // next candidate.
    for (const auto &s : c.script) server.on(s.first, s.second);
    varo_channel *channel = responder_channel(server, 0, 1, c.domains, c.order);
    ASSERT_NE(channel, nullptr);
    addresses_result r;
    varo_get_addresses(channel, c.name, c.family, record_addresses, &r);
    EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
    // Fatal for this test, since the fields compared below mean nothing without exactly one
    // report.
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
    // A list must come with success and with nothing else; a failure that still handed one over
    // would be caught here.
    EXPECT_EQ(r.had_result, c.status == VARO_OK);
    EXPECT_EQ(r.canonical, c.canonical);
    EXPECT_EQ(r.addresses, c.addresses);
    // Flattens the received queries to "name TYPE" in arrival order, so a repeated, missing or
    // reordered query fails as surely as a wrong one.
    std::vector<std::string> asked;
    for (const auto &q : server.queries()) asked.push_back(q.name + " " + type_text(q.type));
    EXPECT_EQ(asked, c.asked);
    varo_shutdown(channel);
    // Shutdown must not report a finished lookup again. The record is declared after the channel
    // is made but outlives its shutdown, so such a late callback would still write to a live
    // object.
    EXPECT_EQ(r.calls, 1);
  }
}

TEST(GetAddresses, ZoneByInterfaceNameIsThatInterfacesIndex) {
#ifdef _WIN32
  GTEST_SKIP() << "interface names are not taken on Windows (numeric zones only)";
#else
  // if_nametoindex returns 0 when there is no such interface, so the test is skipped on systems
  // that call their loopback something else.
  unsigned lo = if_nametoindex("lo");
  if (lo == 0) GTEST_SKIP() << "no interface named lo";
  // Link-local in both forms, unicast and multicast; the table above shows that an interface name
  // on the global ::1 is refused.
  for (const char *name : {"fe80::1%lo", "ff02::1%lo"}) {
    SCOPED_TRACE(name);
    lookup_responder server;
    varo_channel *channel = responder_channel(server, 0, 1, {}, "b");
    addresses_result r;
    varo_get_addresses(channel, name, AF_UNSPEC, record_addresses, &r);
    // Lets the server take in whatever was sent, so that the empty list below is evidence that the
    // literal caused no query.
    server.serve();
    EXPECT_TRUE(server.queries().empty());
    varo_shutdown(channel);
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, VARO_OK);
    EXPECT_EQ(r.canonical, name);
    ASSERT_EQ(r.addresses.size(), 1u);
    // Drops the two letters of "lo" and appends the index: with index 1, "fe80::1%lo" becomes
    // "fe80::1%1". The canonical name keeps the spelling of the caller.
    EXPECT_EQ(r.addresses[0], std::string(name).substr(0, std::strlen(name) - 2) + std::to_string(lo));
  }
#endif
}

// Gives the server one mixed answer and compares the complete order. With a route to each
// destination, only precedence, scope and the order of the answers can decide.
TEST(GetAddresses, OrderFollowsTheSystemsDefaultDestinationPolicy) {
  // Precedence (::1 50, other IPv6 40, 2002::/16 30, IPv4-compatible 20,
  // IPv4 and IPv4-mapped 10), then the smaller scope, then answer order.
  routes_as routes(every_route);
  test_clock clock;
  lookup_responder server;
  // Deliberately scrambled, so that passing the records through unsorted cannot give the expected
  // list.
  server.on("mix.example",
            answer_with({a_record("mix.example", "192.0.2.1"), aaaa_record("mix.example", "2002:c000:201::1"),
                         aaaa_record("mix.example", "::ffff:192.0.2.7"), aaaa_record("mix.example", "2001:db8::1"),
                         a_record("mix.example", "127.0.0.1"), aaaa_record("mix.example", "::1"),
                         aaaa_record("mix.example", "fe80::1"), aaaa_record("mix.example", "::192.0.2.8"),
                         a_record("mix.example", "169.254.0.1")}));
  varo_channel *channel = responder_channel(server, 0, 1, {}, "b");
  addresses_result r;
  varo_get_addresses(channel, "mix.example", AF_UNSPEC, record_addresses, &r);
  EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
  ASSERT_EQ(r.status, VARO_OK);
  EXPECT_EQ(r.addresses, (names{"::1", "fe80::1", "2001:db8::1", "2002:c000:201::1", "::192.0.2.8",
                                "127.0.0.1", "169.254.0.1", "::ffff:192.0.2.7", "192.0.2.1"}));
  varo_shutdown(channel);
}

TEST(GetAddresses, DestinationsWithoutARouteGoLast) {
  // A machine with IPv4 routes only: IPv4 first, as glibc orders it; each
  // group keeps the policy's order within it.
  routes_as routes(ipv4_routes_only);
  test_clock clock;
  lookup_responder server;
  server.on("mix.example", answer_with({a_record("mix.example", "192.0.2.1"), aaaa_record("mix.example", "2001:db8::1"),
                                        aaaa_record("mix.example", "::1"), a_record("mix.example", "127.0.0.1")}));
  varo_channel *channel = responder_channel(server, 0, 1, {}, "b");
  addresses_result r;
  varo_get_addresses(channel, "mix.example", AF_UNSPEC, record_addresses, &r);
  EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
  ASSERT_EQ(r.status, VARO_OK);
  EXPECT_EQ(r.addresses, (names{"127.0.0.1", "192.0.2.1", "::1", "2001:db8::1"}));
  varo_shutdown(channel);
}

// Leaves the query unanswered, so that varo_shutdown finds the lookup still running and has to end
// it.
TEST(GetAddresses, ShutdownEndsAnOutstandingLookupOnceWithDestroyed) {
  lookup_responder server;
  server.on("silent.example", stay_silent());
  varo_channel *channel = responder_channel(server, 0, 1, {}, "bf");
  addresses_result r;
  varo_get_addresses(channel, "silent.example", AF_UNSPEC, record_addresses, &r);
  // Shows that the lookup is outstanding; without this, the single call counted below could have
  // come from the start itself.
  EXPECT_EQ(r.calls, 0);
  varo_shutdown(channel);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.status, VARO_ERR_DESTROYED);
}

// Repeats one lookup under allocation failures, once through the server and once through the hosts
// file, because the two sources build their results along different paths.
TEST(GetAddressesAllocation, EveryShortageReportsNoMemoryOnceAndLeaksNothing) {
  temp_file hosts(HOSTS);
  hosts_at use(hosts.path);
  for (const char *order : {"b", "f"}) {
    SCOPED_TRACE(order);
    test_clock clock;
    lookup_responder server;
    server.on("filedual", answer_with({aaaa_record("filedual", "2001:db8::1"), a_record("filedual", "192.0.2.1")}));
    // Made outside the sweep, so the shortages fall on the lookup and not on the setup. The same
    // channel must stay usable after each failed run.
    varo_channel *channel = responder_channel(server, 0, 1, {}, order);
    std::size_t runs = alloc_sweep([&](std::size_t) {
      // Fresh for each run, so the count of calls covers that run alone.
      addresses_result r;
      varo_get_addresses(channel, "filedual", AF_UNSPEC, record_addresses, &r);
      drive_lookup(channel, server, clock, r.calls);
      ASSERT_EQ(r.calls, 1);
      // A run hit by a shortage must fail cleanly, with no partial list such as the addresses of
      // one family; a run that was not hit must give the full result.
      if (alloc_fault_hit()) {
        EXPECT_EQ(r.status, VARO_ERR_NO_MEMORY);
        EXPECT_FALSE(r.had_result);
      } else {
        EXPECT_EQ(r.status, VARO_OK);
        EXPECT_EQ(r.addresses.size(), 2u);
      }
    });
    // Guards the sweep itself: too few runs would mean that it hardly reached the allocations of
    // the lookup.
    EXPECT_GT(runs, 4u);
    varo_shutdown(channel);
  }
}

// A cancelled lookup, or one out of time, ends with that status at once:
// neither the other family's query nor the hosts file that has the name
// may turn it into an answer.
TEST(GetAddresses, CancelAndTimeLimitEndItWithoutFallingBack) {
  // The file holds filedual and the order is "bf", so falling back after the server would turn the
  // outcome into VARO_OK with two addresses.
  temp_file hosts(HOSTS);
  hosts_at use(hosts.path);
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "out of time");
    test_clock clock;
    lookup_responder server;
    server.on("filedual", stay_silent());
    varo_channel *channel = responder_channel(server, 0, 1, {}, "bf");
    addresses_result r;
    varo_get_addresses(channel, "filedual", AF_UNSPEC, record_addresses, &r);
    // One identifier covers the A and the AAAA query together, so a single cancel or limit must
    // end both.
    std::uint64_t id = varo_last_lookup(channel);
    ASSERT_NE(id, 0u) << "the address lookup is one lookup to name";
    if (cancel) {
      // Nothing drives the channel in this branch, so the callback has to run before varo_cancel
      // returns for the count below to be 1.
      EXPECT_EQ(varo_cancel(channel, id), VARO_OK);
    } else {
      // The limit is set after the start, on a lookup already under way; the silent server leaves
      // it as the way for the lookup to end while the test clock is driven.
      ASSERT_EQ(varo_set_lookup_limit(channel, id, 500), VARO_OK);
      EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
    }
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, cancel ? VARO_ERR_CANCELLED : VARO_ERR_TIMEOUT);
    EXPECT_FALSE(r.had_result);
    varo_shutdown(channel);
    // Also catches a report from the query of the other family, should shutdown find one left
    // over.
    EXPECT_EQ(r.calls, 1);
  }
}
