// The C++ interface (varo.hpp) against Knot DNS and a server that never
// answers: the same results as the C calls, one report per lookup, the
// handle's cancel and limit, statuses as std::error_code, and a loop driven
// through the socket watcher.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/knot_fixture.h"
#include "support/silent_server.h"
#include "support/test_clock.h"
#include "varo.hpp"

namespace {

// The fixture loads this text as cpp.test, so a relative name such as "mail" stands for
// mail.cpp.test, while mail2.example.net. with its final dot stays as written. The TTLs along
// alias, alias2 and dual differ (60, 70, then 200 for the A and 300 for the AAAA), so a test can
// tell which record a TTL was read from.
const char *const ZONE = R"(@        SOA ns hostmaster 1 3600 600 86400 300
@        NS  ns
ns       A   127.0.0.1
www  120 A   192.0.2.80
dual 200 A   192.0.2.81
dual 300 AAAA 2001:db8::81
alias 60 CNAME alias2
alias2 70 CNAME dual
v6only AAAA 2001:db8::99
@        MX  10 mail
@        MX  20 mail2.example.net.
text     TXT "first string" "second"
_sip._udp SRV 5 7 5060 sip
@        CAA 0 issue "ca.example"
info     HINFO "cpu" "os"
)";

// Drives a channel with select until done() holds; bounded to `rounds` waits
// of at most 100 ms.
bool drive(varo_channel *channel, const std::function<bool()> &done, int rounds = 100) {
  // done() is asked before each wait, so a lookup that already reported inside its start costs no
  // wait. The default of 100 rounds gives up after about ten seconds.
  for (int round = 0; round < rounds && !done(); round++) {
    fd_set read_set, write_set;
    // select overwrites the sets with what is ready, so they are cleared and filled again in each
    // round. The timeval is also made anew, since some systems write the remaining time into it.
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    int n = varo_select_sets(channel, &read_set, &write_set);
    timeval wait{0, 100000};
    select(n, &read_set, &write_set, nullptr, &wait);
    // This runs after a wait that timed out too, so the channel gets its turn even when no socket
    // is ready.
    varo_process(channel, &read_set, &write_set);
  }
  // Asked once more because the last round may have been the one that finished the work.
  return done();
}

// One knotd process serves the whole suite, while the hosts path is set and put back around each
// test. knot_ stays null where knotd is not installed, and SetUp skips the test before anything
// reads it.
class KnotCpp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (knot_fixture::available()) knot_ = new knot_fixture(std::vector<knot_zone>{{"cpp.test", ZONE}});
  }
  static void TearDownTestSuite() {
    delete knot_;
    knot_ = nullptr;
  }
  void SetUp() override {
    // This must stay ahead of the next check, which dereferences knot_. The skip leaves SetUp at
    // once and keeps the test body from running.
    if (!knot_fixture::available()) GTEST_SKIP() << "knotd is not installed";
    ASSERT_TRUE(knot_->running()) << knot_->error() << knot_->log();
    varo_set_hosts_path("");
  }
  // GoogleTest calls this after a skipped or failed SetUp as well, so it must not touch knot_.
  void TearDown() override { varo_set_hosts_path(nullptr); }

  static varo::options knot_options() {
    varo::options o;
    o.servers = "127.0.0.1:" + std::to_string(knot_->port());
    o.timeout = 2;
    o.tries = 2;
    o.ndots = 1;
    o.domains = std::vector<std::string>{};
    o.lookup_order = "b";
    return o;
  }
  static varo::channel knot_channel() {
    auto made = varo::channel::create(knot_options());
    // ASSERT_TRUE needs a function returning void, so a failure is recorded here and the caller
    // gets an empty channel. The message is evaluated only when the check fails, so error() is not
    // asked for after a success.
    EXPECT_TRUE(made) << made.error().message();
    return made ? std::move(made.value()) : varo::channel();
  }

  static knot_fixture *knot_;
};
// Static storage starts as null without an initialiser, which is what deleting it in
// TearDownTestSuite relies on when no server was started.
knot_fixture *KnotCpp::knot_;

// What the C call gave, as plain values to compare.
struct c_addresses {
  int calls = 0;
  // The -1 is a placeholder until the report comes; calls is what tells whether it has.
  int status = -1;
  std::string name;
  std::vector<varo::address> list;
  std::vector<std::string> chain;
};

// Copies everything into owned values, so the later comparison does not read the C list after the
// callback has returned.
void on_c_list(void *arg, int status, const varo_address_list *list) {
  auto *r = static_cast<c_addresses *>(arg);
  r->calls++;
  r->status = status;
  // Without a list the name, addresses and chain stay empty, which is what the C++ result is
  // compared with for a failed lookup.
  if (!list) return;
  r->name = list->name;
  for (std::size_t i = 0; i < list->count; i++) {
    varo::address a;
    a.family = list->addresses[i].family;
    std::memcpy(a.bytes.data(), list->addresses[i].address, 16);
    a.ttl = list->addresses[i].ttl;
    r->list.push_back(a);
  }
  // Each step becomes one string, such as "alias.cpp.test>alias2.cpp.test/60". The test builds the
  // C++ chain in the same form, so both must change together.
  for (std::size_t i = 0; i < list->chain_count; i++)
    r->chain.push_back(std::string(list->chain[i].name) + ">" + list->chain[i].target + "/" +
                       std::to_string(list->chain[i].ttl));
}

TEST_F(KnotCpp, ResolveGivesWhatTheCCallGives) {
  struct row {
    const char *name;
    int family;
    varo::errc expected;  // errc{} for success
    std::size_t count;
  };
  // The counts follow from the zone: dual has one A and one AAAA, so AF_UNSPEC gives 2, and alias
  // asked for AF_INET6 gives only the AAAA. v6only exists without an A record and so gives
  // no_data, whereas absent has no records and gives not_found.
  const row rows[] = {
      {"www.cpp.test", AF_UNSPEC, varo::errc{}, 1},
      {"dual.cpp.test", AF_UNSPEC, varo::errc{}, 2},
      {"alias.cpp.test", AF_INET6, varo::errc{}, 1},
      {"v6only.cpp.test", AF_INET, varo::errc::no_data, 0},
      {"absent.cpp.test", AF_UNSPEC, varo::errc::not_found, 0},
      {"192.0.2.5", AF_INET, varo::errc{}, 1},
  };
  varo::channel channel = knot_channel();
  ASSERT_TRUE(channel);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    c_addresses c;
    varo_get_address_list(channel.get(), r.name, r.family, on_c_list, &c);
    ASSERT_TRUE(drive(channel.get(), [&] { return c.calls > 0; }));

    int calls = 0;
    std::error_code ec;
    varo::addresses got;
    channel.resolve(r.name, r.family, [&](std::error_code e, varo::addresses a) {
      calls++;
      ec = e;
      got = std::move(a);
    });
    ASSERT_TRUE(drive(channel.get(), [&] { return calls > 0; }));
    // A condition that never holds makes drive use both rounds, up to 200 ms in all, so a second
    // report would show in the counts below.
    drive(channel.get(), [] { return false; }, 2);  // nothing more arrives
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(c.calls, 1);

    // The status is held against both the C call and the table, because two interfaces that were
    // wrong in the same way would still agree with each other.
    EXPECT_EQ(ec, varo::to_error_code(c.status));
    // Equality of std::error_code covers the category as well as the value, so success is compared
    // with a default-constructed code and not with a zero made from errc.
    EXPECT_EQ(ec, r.expected == varo::errc{} ? std::error_code() : make_error_code(r.expected));
    EXPECT_EQ(got.size(), r.count);
    EXPECT_EQ(got.empty(), r.count == 0);
    EXPECT_EQ(got.canonical_name(), c.name);
    // Comparing vectors checks the order of the addresses too, not just which ones are present.
    EXPECT_EQ(std::vector<varo::address>(got.begin(), got.end()), c.list);
    std::vector<std::string> chain;
    for (const auto &step : got.chain()) chain.push_back(step.name + ">" + step.target + "/" + std::to_string(step.ttl));
    EXPECT_EQ(chain, c.chain);
  }
}

TEST_F(KnotCpp, ResolveReadsAddressesTtlsAndTheChain) {
  varo::channel channel = knot_channel();
  int calls = 0;
  varo::addresses got;
  channel.resolve("alias.cpp.test", AF_UNSPEC, [&](std::error_code ec, varo::addresses a) {
    calls++;
    EXPECT_FALSE(ec) << ec.message();
    got = std::move(a);
  });
  ASSERT_TRUE(drive(channel.get(), [&] { return calls > 0; }));
  ASSERT_EQ(got.size(), 2u);
  // The order is part of the check: the AAAA is expected first although the zone lists the A
  // first.
  EXPECT_EQ(got[0].family, AF_INET6);
  EXPECT_EQ(got[0].to_string(), "2001:db8::81");
  EXPECT_EQ(got[0].ttl, 300u);
  EXPECT_EQ(got[1].to_string(), "192.0.2.81");
  EXPECT_EQ(got[1].ttl, 200u);
  EXPECT_EQ(got.canonical_name(), "dual.cpp.test");
  // Two aliases are followed, alias to alias2 with TTL 60 and alias2 to dual with TTL 70, so the
  // last target equals the canonical name.
  ASSERT_EQ(got.chain().size(), 2u);
  EXPECT_EQ(got.chain()[0].name, "alias.cpp.test");
  EXPECT_EQ(got.chain()[0].ttl, 60u);
  EXPECT_EQ(got.chain()[1].target, "dual.cpp.test");
}

TEST_F(KnotCpp, QueryGivesTypedRecordsAsViewsAndCopies) {
  namespace rc = varo::records;
  using sv = std::string_view;
  varo::channel channel = knot_channel();
  struct seen {
    int calls = 0;
    std::error_code ec;
    bool has_reply = false;
    std::vector<std::string> views;  // each record as read through the view
    varo::reply copy;
  };
  // Turns a record into one comparable string by visiting its variant. An alternative without a
  // branch gives "?", which matches no expected row, so a new record type in the table needs its
  // own branch here.
  auto text = [](const varo::record_view &r) -> std::string {
    return std::visit(
        [&](const auto &d) -> std::string {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, rc::mx<sv>>) return std::to_string(d.preference) + " " + std::string(d.exchange);
          else if constexpr (std::is_same_v<T, rc::txt<sv>>) {
            std::string s;
            // The brackets keep the borders between strings visible; without them "ab" "c" and "a"
            // "bc" would look alike.
            for (sv part : d.strings) s += "[" + std::string(part) + "]";
            return s;
          } else if constexpr (std::is_same_v<T, rc::srv<sv>>)
            return std::to_string(d.priority) + " " + std::to_string(d.weight) + " " + std::to_string(d.port) + " " +
                   std::string(d.target);
          else if constexpr (std::is_same_v<T, rc::caa<sv>>)
            return std::to_string(d.flags) + " " + std::string(d.tag) + " " + std::string(d.value);
          else if constexpr (std::is_same_v<T, rc::soa<sv>>)
            return std::string(d.mname) + " " + std::to_string(d.minimum);
          else if constexpr (std::is_same_v<T, rc::other<sv>>) return "other " + std::to_string(d.rdata.size());
          else return "?";
        },
        r.data);
  };
  struct row {
    const char *name;
    int type;
    std::error_code expected;
    std::vector<std::string> answer;
    std::vector<std::string> authority;
  };
  // The numbers are DNS record types: 15 MX, 16 TXT, 33 SRV, 257 CAA, 13 HINFO and 1 A. HINFO data
  // is two strings, each behind a length byte, so "cpu" and "os" take 1+3+1+2 = 7 bytes.
  const std::vector<row> rows = {
      {"cpp.test", 15, {}, {"10 mail.cpp.test", "20 mail2.example.net"}, {}},
      {"text.cpp.test", 16, {}, {"[first string][second]"}, {}},
      {"_sip._udp.cpp.test", 33, {}, {"5 7 5060 sip.cpp.test"}, {}},
      {"cpp.test", 257, {}, {"0 issue ca.example"}, {}},
      {"info.cpp.test", 13, {}, {"other 7"}, {}},  // HINFO has no C++ type: its data as on the wire
      {"absent.cpp.test", 1, varo::errc::not_found, {}, {"ns.cpp.test 300"}},
      {"www.cpp.test", 15, varo::errc::no_data, {}, {"ns.cpp.test 300"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " type " + std::to_string(r.type));
    seen s;
    channel.query(r.name, r.type, [&](std::error_code ec, varo::reply_view reply) {
      s.calls++;
      s.ec = ec;
      s.has_reply = static_cast<bool>(reply);
      // has_reply is stored before this return, so a missing reply fails the assertion below. The
      // rows that end in an error need a reply as well, since their SOA is read from its authority
      // section.
      if (!reply) return;
      for (const auto &v : reply.answer()) s.views.push_back(text(v));
      for (const auto &v : reply.authority()) s.views.push_back("auth " + text(v));
      s.copy = reply.copy();
    });
    ASSERT_TRUE(drive(channel.get(), [&] { return s.calls > 0; }));
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.ec, r.expected);
    ASSERT_TRUE(s.has_reply);
    std::vector<std::string> expected = r.answer;
    // The "auth " prefix keeps a record found in the wrong section from matching.
    for (const auto &a : r.authority) expected.push_back("auth " + a);
    // Both sides are sorted because the two MX records may arrive in either order.
    std::sort(s.views.begin(), s.views.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(s.views, expected);
    // The copy outlives the reply and holds the same records.
    ASSERT_EQ(s.copy.answer.size(), r.answer.size());
    EXPECT_EQ(s.copy.authority.size(), r.authority.size());
    EXPECT_EQ(s.copy.question_name, r.name);
    for (const varo::record &record : s.copy.answer) {
      EXPECT_EQ(record.type, r.type);
      if (r.type == 15) {
        // The copy holds std::string where the view holds std::string_view, so get_if has to name
        // the owning type; any other alternative gives null.
        const auto *mx = std::get_if<rc::mx<std::string>>(&record.data);
        ASSERT_NE(mx, nullptr);
        EXPECT_TRUE(mx->exchange == "mail.cpp.test" || mx->exchange == "mail2.example.net") << mx->exchange;
      }
    }
  }
}

TEST_F(KnotCpp, SocketWatcherDrivesTheChannelFromAPollLoop) {
  // The adapter a loop writes: keep the set the channel reports.
  struct poll_set final : varo::socket_watcher {
    std::map<int, short> fds;
    std::size_t most = 0;
    // Each call replaces what was known about the socket, and a call wanting neither direction
    // removes it. The high-water mark lets the test prove later that sockets were reported, even
    // though the map ends empty.
    void watch(int fd, bool want_read, bool want_write) override {
      if (!want_read && !want_write) fds.erase(fd);
      else fds[fd] = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
      most = std::max(most, fds.size());
    }
  } watched;
  varo::channel channel = knot_channel();
  // Set before the first lookup so that no socket is opened unreported. A false result means no
  // error.
  ASSERT_FALSE(channel.set_socket_watcher(&watched));
  const char *const names[] = {"www.cpp.test", "dual.cpp.test", "alias.cpp.test"};
  std::map<std::string, std::string> got;
  for (const char *name : names)
    channel.resolve(name, AF_INET, [&got, name](std::error_code ec, varo::addresses a) {
      // An error's text goes in place of the address, so a failed lookup ends the wait and shows
      // its reason in the final comparison. a[0] is read only on success.
      got[name] = ec ? ec.message() : a[0].to_string();
    });
  std::time_t end = std::time(nullptr) + 10;
  while (got.size() < 3 && std::time(nullptr) <= end) {
    int wait = channel.wait_ms(100);
    // Polling works on a snapshot, because process_socket may call watch and change the map while
    // the results are being walked.
    std::vector<pollfd> set;
    for (const auto &entry : watched.fds) set.push_back({entry.first, entry.second, 0});
    poll(set.data(), set.size(), wait);
    for (const pollfd &p : set)
      if (p.revents) channel.process_socket(p.fd, (p.revents & POLLIN) != 0, (p.revents & POLLOUT) != 0);
    // Called on each turn, whether or not a socket was ready, so that time limits advance when
    // poll merely ran out.
    channel.process_timeouts();
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"www.cpp.test", "192.0.2.80"}, {"dual.cpp.test", "192.0.2.81"}, {"alias.cpp.test", "192.0.2.81"}}));
  EXPECT_GT(watched.most, 0u);
  channel.reset();
  EXPECT_TRUE(watched.fds.empty()) << "every socket is let go at shutdown";
}

// A channel whose one server is the silent one.
varo::channel silent_channel(const silent_server &server) {
  varo::options o;
  o.servers = "127.0.0.1:" + std::to_string(server.port);
  o.lookup_order = "b";
  auto made = varo::channel::create(o);
  EXPECT_TRUE(made) << made.error().message();
  return made ? std::move(made.value()) : varo::channel();
}

// One lookup of each kind, counting its reports and keeping the last status.
struct three_lookups {
  int calls[3] = {0, 0, 0};
  std::error_code ec[3];
  varo::lookup handle[3];
  explicit three_lookups(varo::channel &channel) {
    handle[0] = channel.resolve("a.cpp.test", AF_UNSPEC, [this](std::error_code e, varo::addresses) { calls[0]++, ec[0] = e; });
    handle[1] = channel.query("a.cpp.test", 16, [this](std::error_code e, varo::reply_view r) {
      calls[1]++, ec[1] = e;
      // The server never answers, so however the query ends there is no reply to view.
      EXPECT_FALSE(r);
    });
    handle[2] = channel.host_by_name("a.cpp.test", AF_INET, [this](std::error_code e, varo::host_entry) { calls[2]++, ec[2] = e; });
  }
};

TEST(CppChannel, HandleCancelEndsEachLookupOnceWithCancelled) {
  silent_server server;
  ASSERT_NE(server.port, 0);
  varo::channel channel = silent_channel(server);
  three_lookups l(channel);
  channel.wait_ms(0);  // sent
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_NE(l.handle[i].id(), 0u);
    EXPECT_EQ(l.calls[i], 0);
    EXPECT_FALSE(l.handle[i].cancel());
    // Nothing drives the channel between cancel and this check, so the report must have come from
    // inside cancel itself.
    EXPECT_EQ(l.calls[i], 1);
    EXPECT_EQ(l.ec[i], varo::errc::cancelled);
    // Once the lookup has ended, its handle finds nothing to act on, and the count after reset
    // shows that it is not reported again.
    EXPECT_EQ(l.handle[i].cancel(), varo::errc::not_found);
    EXPECT_EQ(l.handle[i].limit(10), varo::errc::not_found);
  }
  channel.reset();
  for (int i = 0; i < 3; i++) EXPECT_EQ(l.calls[i], 1);
}

TEST(CppChannel, HandleLimitEndsTheLookupWithTimeout) {
  silent_server server;
  test_clock clock;
  varo::channel channel = silent_channel(server);
  three_lookups l(channel);
  EXPECT_FALSE(l.handle[1].limit(500));
  // The refused value must leave the limit of 500 in place, as the timeout below shows.
  EXPECT_EQ(l.handle[1].limit(-1), varo::errc::bad_query);
  channel.wait_ms(0);
  // 499 ms is one short of the limit and must end nothing; the next step reaches exactly 500.
  clock.advance_ms(499);
  channel.process_timeouts();
  EXPECT_EQ(l.calls[1], 0);
  clock.advance_ms(1);
  channel.process_timeouts();
  EXPECT_EQ(l.calls[1], 1);
  EXPECT_EQ(l.ec[1], varo::errc::timeout);
  EXPECT_EQ(l.calls[0] + l.calls[2], 0) << "the others have no limit";
}

TEST(CppChannel, ShutdownEndsOutstandingLookupsWithDestroyed) {
  silent_server server;
  varo::channel channel = silent_channel(server);
  three_lookups l(channel);
  varo::channel moved = std::move(channel);
  EXPECT_FALSE(channel);
  EXPECT_EQ(l.calls[0] + l.calls[1] + l.calls[2], 0) << "a move ends nothing";
  // Assigning an empty channel shuts down the one held before, and the reports are complete when
  // the assignment returns.
  moved = varo::channel();
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(l.calls[i], 1);
    EXPECT_EQ(l.ec[i], varo::errc::destroyed);
  }
}

TEST(CppChannel, ALookupEndedInsideItsStartHasAHandleToNothing) {
  silent_server server;
  varo::channel channel = silent_channel(server);
  int calls = 0;
  std::error_code ec;
  // The empty label between the two dots makes the name invalid, so the callback runs before
  // resolve returns and the handle has id 0.
  varo::lookup bad = channel.resolve("bad..name", AF_INET, [&](std::error_code e, varo::addresses) { calls++, ec = e; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ec, varo::errc::bad_name);
  EXPECT_EQ(bad.id(), 0u);
  EXPECT_EQ(bad.cancel(), varo::errc::not_found);
  varo::lookup family = channel.resolve("a.cpp.test", 12345, [&](std::error_code e, varo::addresses) { calls++, ec = e; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ec, varo::errc::not_impl);
  EXPECT_EQ(family.id(), 0u);
}

// Each allocation of the library failing in turn: creation, a literal and a
// query each report once, with errc::no_memory where the fault hit them.
TEST(CppChannel, EveryFailedLibraryAllocationReportsOnceAsNoMemory) {
  silent_server server;
  const std::string servers = "127.0.0.1:" + std::to_string(server.port);
  std::size_t runs = alloc_sweep([&](std::size_t) {
    varo::options o;
    o.servers = servers;
    o.lookup_order = "b";
    auto made = varo::channel::create(o);
    if (!made) {
      // Creation may fail only because of the injected fault, and then there is no channel left to
      // test in this run.
      EXPECT_TRUE(alloc_fault_hit());
      EXPECT_EQ(made.error(), varo::errc::no_memory);
      return;
    }
    int calls[2] = {0, 0};
    std::error_code ec[2];
    made->resolve("192.0.2.5", AF_INET, [&](std::error_code e, varo::addresses a) {
      calls[0]++, ec[0] = e;
      EXPECT_EQ(a.empty(), static_cast<bool>(e));
    });
    // The returned handle is dropped, yet the query stays outstanding until reset ends it.
    made->query("a.cpp.test", 1, [&](std::error_code e, varo::reply_view) { calls[1]++, ec[1] = e; });
    made->wait_ms(0);
    made->reset();
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 1);
    // One fault need not hit both lookups, so one no_memory is enough. With no fault the literal
    // succeeds and the unanswered query ends as destroyed.
    if (alloc_fault_hit()) {
      EXPECT_TRUE(ec[0] == varo::errc::no_memory || ec[1] == varo::errc::no_memory) << ec[0] << " " << ec[1];
    } else {
      EXPECT_FALSE(ec[0]);
      EXPECT_EQ(ec[1], varo::errc::destroyed);
    }
  });
  EXPECT_GT(runs, 3u);
}

TEST(CppErrors, StatusesReadAsErrorCodesWithTheLibrarysTexts) {
  EXPECT_STREQ(varo::category().name(), "varo");
  // Error categories are compared by address, so both paths must give the same object.
  EXPECT_EQ(&varo::category(), &varo::make_error_code(varo::errc::busy).category());
  EXPECT_FALSE(varo::to_error_code(VARO_OK));
  for (int status = 1; status < VARO_STATUS_COUNT; status++) {
    SCOPED_TRACE(varo_status_name(status));
    std::error_code ec = varo::to_error_code(status);
    EXPECT_TRUE(ec);
    EXPECT_EQ(ec.value(), status);
    EXPECT_EQ(ec.message(), varo_strerror(status));
    EXPECT_EQ(ec, static_cast<varo::errc>(status));
    // The same number in another category must not compare equal, or an errno value could pass for
    // a library status.
    EXPECT_NE(ec, std::error_code(status, std::generic_category()));
  }
  EXPECT_EQ(varo::make_error_code(varo::errc::fd_limit).value(), VARO_ERR_FD_LIMIT);
  // Ties the last errc to the last status. The loop above casts plain numbers and would not notice
  // a status added without its errc.
  EXPECT_EQ(varo::make_error_code(varo::errc::busy).value(), VARO_STATUS_COUNT - 1) << "a status without an errc";
}

TEST(CppErrors, CreateReportsTheFailureAsErrorCode) {
  varo::options o;
  o.servers = "not-an-address";
  auto made = varo::channel::create(o);
  EXPECT_FALSE(made);
  EXPECT_EQ(made.error(), varo::errc::bad_name);
  o.servers = "127.0.0.1:53";
  o.domains = std::vector<std::string>{"one.test", "two.test"};
  o.udp_port = 5300;
  auto good = varo::channel::create(o);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_NE(good->get(), nullptr);
}

}  // namespace
