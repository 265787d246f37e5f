// Re-entry from callbacks: chains of lookups started from callbacks that end
// at once, and the calls a callback must not make (shutting the channel down
// from a query or socket callback, cancelling from a socket callback, a
// setting changed during teardown), which are refused or deferred, never
// undefined. Against the fake server and the test clock; the channels never
// come from the machine's configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "support/fake_server.h"
#include "support/portable.h"
#include "support/temp_file.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "varo.h"

// What varo_cancel returns from a socket callback; a header without the
// constant still builds this file.
#ifndef VARO_ERR_BUSY
#define VARO_ERR_BUSY 19
#endif

namespace {

wire::bytes query_for(const std::string &name, std::uint16_t id, std::size_t pad_to = 0) {
  wire::bytes m = wire::header({id, wire::RD, 1, 0, 0, 0}) + wire::question(wire::name(name), wire::A);
  if (pad_to > m.size()) m.resize(pad_to, 0);  // past 512 bytes: TCP from the start
  return m;
}

// A channel on the fake server with the given lookup order (make_fake_channel
// has DNS only).
varo_channel *ordered_channel(const fake_server &server, const char *lookup_order) {
  std::uint32_t address = server.address();
  varo_options o{};
  o.timeout = 5;
  o.tries = 1;
  o.ndots = 1;
  o.udp_port = server.port_network();
  o.tcp_port = server.port_network();
  o.servers = &address;
  o.server_count = 1;
  o.domain_count = 0;
  o.lookup_order = lookup_order;
  varo_channel *channel = nullptr;
  EXPECT_EQ(varo_init_ex(&channel, &o,
                         VARO_SET_FLAGS | VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_NDOTS | VARO_SET_UDP_PORT |
                             VARO_SET_TCP_PORT | VARO_SET_SERVERS | VARO_SET_DOMAINS | VARO_SET_LOOKUPS),
            VARO_OK);
  return channel;
}

// Callbacks of one test share a depth: raised on entry, lowered on exit. A
// callback that finds it above 1 runs inside another one.
struct nesting {
  int depth = 0;
  int deepest = 0;
  void enter() { deepest = std::max(deepest, ++depth); }
  void leave() { depth--; }
};

// One lookup's reports, under a shared nesting.
struct tracked {
  nesting *n = nullptr;
  int calls = 0;
  int status = -1;
  void report(int s) {
    n->enter();
    calls++;
    status = s;
    n->leave();
  }
  static void on_query(void *arg, int status, const unsigned char *, int) {
    static_cast<tracked *>(arg)->report(status);
  }
  static void on_host(void *arg, int status, hostent *) { static_cast<tracked *>(arg)->report(status); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Chains: each callback starts the next lookup, which ends at once. Each
// link must report after the callback that started it has returned, so the
// chain runs in a loop of the outermost call and not down the stack.

namespace {

struct chain_kind {
  const char *name;
  const char *host;          // what each link looks up
  const char *lookup_order;  // of the channel
  int status;                // what each link reports
};

void PrintTo(const chain_kind &kind, std::ostream *os) { *os << kind.name; }

struct chain;

struct chain_link {
  chain *c;
  int index;
};

struct chain {
  varo_channel *channel = nullptr;
  const char *host = nullptr;
  int expected = -1;
  int started = 0;
  int nested = 0;  // callbacks that ran inside another callback
  int wrong_status = 0;
  nesting n;
  std::vector<int> calls;
  std::vector<chain_link> links;
};

void on_link(void *arg, int status, hostent *);

void start_link(chain *c) {
  chain_link *link = &c->links[static_cast<std::size_t>(c->started++)];
  varo_host_by_name(c->channel, c->host, AF_INET, on_link, link);
}

void on_link(void *arg, int status, hostent *) {
  auto *link = static_cast<chain_link *>(arg);
  chain *c = link->c;
  c->n.enter();
  if (c->n.depth != 1) c->nested++;
  c->calls[static_cast<std::size_t>(link->index)]++;
  if (status != c->expected) c->wrong_status++;
  if (c->started < static_cast<int>(c->links.size())) start_link(c);
  c->n.leave();
}

const chain_kind chain_kinds[] = {
    {"Literal", "127.0.0.1", "bf", VARO_OK},
    {"HostsFileName", "chained-host", "fb", VARO_OK},
    {"FailureAtStart", "bad..name", "bf", VARO_ERR_BAD_NAME},  // an empty label: nothing can be sent
};

class Chain : public ::testing::TestWithParam<std::tuple<chain_kind, int>> {};

}  // namespace

TEST_P(Chain, EachLinkReportsAfterThePreviousCallbackReturned) {
  const chain_kind &kind = std::get<0>(GetParam());
  const int links = std::get<1>(GetParam());
  test_clock clock;
  temp_file hosts("127.0.0.2 chained-host\n");
  hosts_at use(hosts.path);
  fake_server server;  // notices any query sent
  varo_channel *channel = ordered_channel(server, kind.lookup_order);
  ASSERT_NE(channel, nullptr);

  chain c;
  c.channel = channel;
  c.host = kind.host;
  c.expected = kind.status;
  c.calls.assign(static_cast<std::size_t>(links), 0);
  for (int i = 0; i < links; i++) c.links.push_back(chain_link{&c, i});
  start_link(&c);
  // What is left, a caller's loop delivers (bounded; nothing is on the wire).
  drive(channel, {&server}, [&] { return c.started == links && c.calls.back() > 0; }, 20);

  EXPECT_EQ(c.started, links) << "the chain stopped";
  EXPECT_EQ(c.n.deepest, 1) << "a lookup started from a callback reported inside it";
  EXPECT_EQ(c.nested, 0);
  EXPECT_EQ(c.wrong_status, 0) << "links that did not report " << varo_status_name(kind.status);
  int not_once = 0;
  for (int calls : c.calls) not_once += calls != 1;
  EXPECT_EQ(not_once, 0) << "links whose callback did not run exactly once";
  server.pump();
  EXPECT_TRUE(server.received().empty()) << "a chain of lookups that end at once sends nothing";
  varo_shutdown(channel);
  EXPECT_EQ(c.started, links) << "nothing left for the teardown";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Chain, ::testing::Combine(::testing::ValuesIn(chain_kinds), ::testing::Values(3, 100001)),
                         [](const ::testing::TestParamInfo<std::tuple<chain_kind, int>> &i) {
                           return std::string(std::get<0>(i.param).name) + "_" +
                                  std::to_string(std::get<1>(i.param)) + "Links";
                         });

// ---------------------------------------------------------------------------
// varo_shutdown from a query callback: deferred until the callback returns;
// the channel is gone when the varo call that ran the callback returns, and
// every other lookup ends once with VARO_ERR_DESTROYED.

namespace {

struct shutting_down {
  varo_channel *channel;
  tracked first;
  bool gone = false;
  static void on_query(void *arg, int status, const unsigned char *, int) {
    auto *s = static_cast<shutting_down *>(arg);
    s->first.n->enter();
    s->first.calls++;
    s->first.status = status;
    s->gone = true;
    varo_shutdown(s->channel);
    s->first.n->leave();
  }
};

}  // namespace

TEST(ForbiddenFromCallbacks, ShutdownFromAQueryCallbackEndsEveryOtherLookupOnceAfterItReturns) {
  test_clock clock;
  fake_server server;
  server.script({fake_reply::answer()});  // the first query; the rest stay unanswered
  server.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&server});
  ASSERT_NE(channel, nullptr);
  nesting n;
  shutting_down s{channel, {}, false};
  s.first.n = &n;
  tracked submitted, record, searched, by_name, by_address;
  for (tracked *t : {&submitted, &record, &searched, &by_name, &by_address}) t->n = &n;

  wire::bytes first = query_for("first.example", 1);
  varo_submit(channel, first.data(), static_cast<int>(first.size()), shutting_down::on_query, &s);
  wire::bytes other = query_for("other.example", 2);
  varo_submit(channel, other.data(), static_cast<int>(other.size()), tracked::on_query, &submitted);
  varo_lookup_record(channel, "record.example", 1, wire::TXT, tracked::on_query, &record);
  varo_search_record(channel, "searched.example", 1, wire::A, tracked::on_query, &searched);
  varo_host_by_name(channel, "by-name.example", AF_INET, tracked::on_host, &by_name);
  std::uint32_t address = htonl(0xC0000201);  // 192.0.2.1
  varo_host_by_address(channel, &address, 4, AF_INET, tracked::on_host, &by_address);

  // Rounds until the first answer's callback has run; the channel is not
  // touched after the call that ran it.
  if (!drive(channel, {&server}, [&] { return s.gone; })) {
    varo_shutdown(channel);
    FAIL() << "the first lookup was never answered";
  }
  EXPECT_EQ(s.first.calls, 1);
  EXPECT_EQ(s.first.status, VARO_OK);
  for (const tracked *t : {&submitted, &record, &searched, &by_name, &by_address}) {
    EXPECT_EQ(t->calls, 1) << "every other lookup ends once, before the call that shut down returns";
    EXPECT_EQ(t->status, VARO_ERR_DESTROYED) << varo_status_name(t->status);
  }
  EXPECT_EQ(n.deepest, 1) << "the teardown's callbacks ran inside the callback that asked for it";
}

// ---------------------------------------------------------------------------
// varo_shutdown from a socket callback: the moments the callback runs, each
// with lookups outstanding. The shutdown is deferred to the end of the varo
// call the socket callback runs in; nothing touches the channel after it.

namespace {

enum class socket_event { any, opening, closing };

struct socket_shutdown {
  varo_channel *channel = nullptr;
  bool armed = false;
  socket_event on = socket_event::any;
  bool gone = false;
  static void callback(void *arg, int, int want_read, int want_write) {
    auto *s = static_cast<socket_shutdown *>(arg);
    if (s->gone || !s->armed) return;  // the teardown's own closes are told too
    bool closing = !want_read && !want_write;
    if (s->on == socket_event::opening && closing) return;
    if (s->on == socket_event::closing && !closing) return;
    s->gone = true;
    varo_shutdown(s->channel);
  }
};

// A caller's select loop that stops at the call the shutdown ran in.
bool drive_until_gone(varo_channel *channel, fake_server &server, const socket_shutdown &s, int rounds = 200) {
  for (int i = 0; i < rounds && !s.gone; i++) {
    server.pump();
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    int n = varo_select_sets(channel, &r, &w);
    if (s.gone) break;
    n = std::max(n, server.add_to_sets(&r, &w));
    timeval tv{0, 2000};
    if (::select(n, &r, &w, nullptr, &tv) < 0) {
      FD_ZERO(&r);
      FD_ZERO(&w);
    }
    varo_process(channel, &r, &w);
    server.pump();
  }
  return s.gone;
}

// One outstanding lookup of the scene: its report, and the status it must
// end with (-1: any, it may have ended on its own first).
struct outstanding {
  tracked t;
  int status;
};

struct socket_case {
  const char *name;
  // Starts the scene's lookups and arms the shutdown; returns with the
  // channel gone or still to be driven.
  std::function<void(varo_channel *, fake_server &, socket_shutdown &, std::vector<outstanding> &)> arrange;
};

void submit_tracked(varo_channel *channel, const wire::bytes &m, outstanding *o) {
  varo_submit(channel, m.data(), static_cast<int>(m.size()), tracked::on_query, &o->t);
}

const socket_case socket_cases[] = {
    {"ReportOfTheOpenSocketsWhenTheCallbackIsSet",
     [](varo_channel *channel, fake_server &server, socket_shutdown &s, std::vector<outstanding> &lookups) {
       for (std::size_t i = 0; i < lookups.size(); i++)
         submit_tracked(channel, query_for("q" + std::to_string(i) + ".example", static_cast<std::uint16_t>(i + 1)),
                        &lookups[i]);
       drive(channel, {&server}, [&] { return server.received().size() == lookups.size(); });
       ASSERT_EQ(server.received().size(), lookups.size());
       s.armed = true;
       varo_set_socket_callback(channel, socket_shutdown::callback, &s);
       ASSERT_TRUE(s.gone) << "the open socket was reported";
     }},
    {"SocketOpening",
     [](varo_channel *channel, fake_server &server, socket_shutdown &s, std::vector<outstanding> &lookups) {
       varo_set_socket_callback(channel, socket_shutdown::callback, &s);
       for (std::size_t i = 0; i + 1 < lookups.size(); i++)
         submit_tracked(channel, query_for("q" + std::to_string(i) + ".example", static_cast<std::uint16_t>(i + 1)),
                        &lookups[i]);
       drive(channel, {&server}, [&] { return server.received().size() + 1 == lookups.size(); });
       ASSERT_EQ(server.received().size() + 1, lookups.size());
       s.armed = true;
       s.on = socket_event::opening;
       submit_tracked(channel, query_for("over-tcp.example", 99, 600), &lookups.back());  // opens a connection
       if (!s.gone) drive_until_gone(channel, server, s);
     }},
    {"SocketClosing",
     [](varo_channel *channel, fake_server &server, socket_shutdown &s, std::vector<outstanding> &lookups) {
       varo_set_socket_callback(channel, socket_shutdown::callback, &s);
       for (std::size_t i = 0; i + 1 < lookups.size(); i++)
         submit_tracked(channel, query_for("q" + std::to_string(i) + ".example", static_cast<std::uint16_t>(i + 1)),
                        &lookups[i]);
       lookups.back().status = -1;  // its stream is closed under it: it may end before the shutdown
       submit_tracked(channel, query_for("over-tcp.example", 99, 600), &lookups.back());
       drive(channel, {&server}, [&] { return server.received().size() == lookups.size(); });
       ASSERT_EQ(server.received().size(), lookups.size());
       s.armed = true;
       s.on = socket_event::closing;
       server.drop_connections();  // the channel closes its end
       drive_until_gone(channel, server, s);
     }},
};

void PrintTo(const socket_case &c, std::ostream *os) { *os << c.name; }

class SocketCallbackShutdown : public ::testing::TestWithParam<socket_case> {};

}  // namespace

TEST_P(SocketCallbackShutdown, EveryLookupEndsOnceAndTheChannelGoesWithTheCall) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&server});
  ASSERT_NE(channel, nullptr);
  nesting n;
  std::vector<outstanding> lookups(4, outstanding{{}, VARO_ERR_DESTROYED});
  for (outstanding &o : lookups) o.t.n = &n;
  socket_shutdown s;
  s.channel = channel;
  GetParam().arrange(channel, server, s, lookups);
  if (!s.gone) {
    ADD_FAILURE() << "the socket callback never ran at the moment of the case";
    varo_shutdown(channel);
  }
  for (std::size_t i = 0; i < lookups.size(); i++) {
    SCOPED_TRACE("lookup " + std::to_string(i));
    EXPECT_EQ(lookups[i].t.calls, 1);
    if (lookups[i].status != -1) {
      EXPECT_EQ(lookups[i].t.status, lookups[i].status) << varo_status_name(lookups[i].t.status);
    }
  }
  EXPECT_EQ(n.deepest, 1);
}

INSTANTIATE_TEST_SUITE_P(Moments, SocketCallbackShutdown, ::testing::ValuesIn(socket_cases),
                         [](const ::testing::TestParamInfo<socket_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// varo_cancel from a socket callback is refused with VARO_ERR_BUSY, every
// time the callback runs; the lookup then ends once with its own status.

namespace {

struct socket_cancel {
  struct attempt {
    int want_read, want_write;
    bool lookup_ended;  // when the socket callback ran
    int status;         // varo_cancel's
  };
  varo_channel *channel = nullptr;
  std::uint64_t id = 0;  // known once the starting call has returned
  const query_outcome *lookup = nullptr;
  std::vector<attempt> attempts;
  static void callback(void *arg, int, int want_read, int want_write) {
    auto *c = static_cast<socket_cancel *>(arg);
    if (!c->channel || c->id == 0) return;
    c->attempts.push_back(attempt{want_read, want_write, c->lookup->calls > 0, -1});
    std::size_t at = c->attempts.size() - 1;
    c->attempts[at].status = varo_cancel(c->channel, c->id);
  }
};

}  // namespace

TEST(ForbiddenFromCallbacks, CancelFromASocketCallbackIsRefusedAndTheLookupEndsWithItsOwnStatus) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::answer({wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60,
                                                      wire::a(192, 0, 2, 7))}));
  fake_channel_options o;
  o.flags = VARO_FLAG_ALWAYS_TCP;
  varo_channel *channel = make_fake_channel({&server}, o);
  ASSERT_NE(channel, nullptr);
  query_outcome out;
  socket_cancel c;
  c.channel = channel;
  c.lookup = &out;
  ASSERT_EQ(varo_set_socket_callback(channel, socket_cancel::callback, &c), VARO_OK);
  wire::bytes q = query_for("cancelled.example", 7);
  varo_submit(channel, q.data(), static_cast<int>(q.size()), query_outcome::callback, &out);
  c.id = varo_last_lookup(channel);
  ASSERT_NE(c.id, 0u);
  // The connection is written, answered and closed: each change runs the
  // socket callback, which tries to cancel.
  drive(channel, {&server}, [&] { return out.calls > 0; });
  for (int i = 0; i < 6; i++) drive_once(channel, {&server}, 2);
  c.channel = nullptr;  // the teardown's closes are not asked to cancel
  varo_shutdown(channel);
  ASSERT_FALSE(c.attempts.empty()) << "no socket change after the lookup started";
  for (const socket_cancel::attempt &a : c.attempts)
    EXPECT_EQ(a.status, VARO_ERR_BUSY) << "from the socket callback told read " << a.want_read << " write "
                                       << a.want_write << (a.lookup_ended ? ", after" : ", before")
                                       << " the lookup ended: " << varo_status_name(a.status);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, VARO_OK) << varo_status_name(out.status);
}

// ---------------------------------------------------------------------------
// A setting changed from a callback the teardown runs: refused with
// VARO_ERR_DESTROYED, and nothing is kept (the sanitizer build's leak check
// sees a copy that outlives the channel).

namespace {

struct sorting_in_teardown {
  varo_channel *channel;
  int calls = 0;
  int status = -1;
  int sort_status = -1;
  static void on_query(void *arg, int status, const unsigned char *, int) {
    auto *s = static_cast<sorting_in_teardown *>(arg);
    s->calls++;
    s->status = status;
    const sort_entry entries[] = {{htonl(0x0A000000), htonl(0xFF000000)}, {htonl(0xC0A80000), htonl(0xFFFF0000)}};
    s->sort_status = varo_set_sort_list(s->channel, entries, 2);
  }
};

}  // namespace

TEST(ForbiddenFromCallbacks, SortListSetDuringTeardownIsRefusedAndKeepsNothing) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&server});
  ASSERT_NE(channel, nullptr);
  sorting_in_teardown s{channel};
  wire::bytes q = query_for("waiting.example", 3);
  varo_submit(channel, q.data(), static_cast<int>(q.size()), sorting_in_teardown::on_query, &s);
  drive(channel, {&server}, [&] { return !server.received().empty(); });
  ASSERT_EQ(s.calls, 0);
  varo_shutdown(channel);
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.status, VARO_ERR_DESTROYED);
  EXPECT_EQ(s.sort_status, VARO_ERR_DESTROYED) << varo_status_name(s.sort_status);
}

// ---------------------------------------------------------------------------
// The calls that only send and tell what to watch (varo_select_sets,
// varo_wait_ms) may open a socket and so run the socket callback: a
// shutdown asked for there waits until the call returns, and a lookup
// started there reports after the socket callback has returned.

namespace {

struct sending_call {
  const char *name;
  void (*call)(varo_channel *channel);
};

void call_select_sets(varo_channel *channel) {
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  varo_select_sets(channel, &r, &w);
}

void call_wait_ms(varo_channel *channel) { varo_wait_ms(channel, 100); }

struct inside_socket_callback {
  varo_channel *channel = nullptr;
  bool armed = false, ran = false, shut_down = false;
  bool inside = false;
  int record_calls = 0, record_status = -1, literal_calls = 0;
  bool reported_inside = false;
};

inside_socket_callback *active = nullptr;

void on_record_inside(void *, int status, const unsigned char *, int) {
  active->record_calls++;
  active->record_status = status;
  active->reported_inside = active->reported_inside || active->inside;
}

void on_literal_inside(void *, int, struct hostent *) {
  active->literal_calls++;
  active->reported_inside = active->reported_inside || active->inside;
}

void socket_callback_starting(void *arg, int, int want_read, int want_write) {
  auto *s = static_cast<inside_socket_callback *>(arg);
  if (!s->armed || s->ran || (!want_read && !want_write)) return;
  s->ran = true;
  s->inside = true;
  varo_lookup_record(s->channel, "inside.example", 1, 1, on_record_inside, nullptr);
  varo_host_by_name(s->channel, "127.0.0.1", AF_INET, on_literal_inside, nullptr);
  if (s->shut_down) varo_shutdown(s->channel);
  s->inside = false;
}

class SendingCall : public ::testing::TestWithParam<std::tuple<sending_call, bool>> {};

}  // namespace

TEST_P(SendingCall, SocketCallbackInsideItIsAnsweredAfterItReturns) {
  const sending_call &c = std::get<0>(GetParam());
  bool shut_down = std::get<1>(GetParam());
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  test_clock clock;
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::silence());
  b.set_default(fake_reply::silence());
  fake_channel_options o;
  o.flags = VARO_FLAG_ROTATE;  // the second query goes to the second server: a socket opens at its send
  varo_channel *channel = make_fake_channel({&a, &b}, o);
  inside_socket_callback s;
  s.channel = channel;
  s.shut_down = shut_down;
  active = &s;
  ASSERT_EQ(varo_set_socket_callback(channel, socket_callback_starting, &s), VARO_OK);
  query_outcome first, second;
  wire::bytes m1 = wire::header({1, wire::RD, 1, 0, 0, 0}) + wire::question(wire::name("a.example"), wire::A);
  wire::bytes m2 = wire::header({2, wire::RD, 1, 0, 0, 0}) + wire::question(wire::name("b.example"), wire::A);
  varo_submit(channel, m1.data(), static_cast<int>(m1.size()), query_outcome::callback, &first);
  s.armed = true;  // the first query is on the wire: the second waits for the next sending call
  varo_submit(channel, m2.data(), static_cast<int>(m2.size()), query_outcome::callback, &second);
  ASSERT_FALSE(s.ran) << "sent at once, not by the call under test";
  c.call(channel);
  ASSERT_TRUE(s.ran);
  EXPECT_FALSE(s.reported_inside) << "no callback runs inside the socket callback";
  if (shut_down) {
    // Gone with the call: everything ended exactly once.
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(s.record_calls, 1);
    EXPECT_EQ(s.literal_calls, 1);
  } else {
    EXPECT_EQ(s.record_calls, 0) << "reports at the next call that runs callbacks";
    varo_process_timeouts(channel);
    EXPECT_EQ(s.record_calls, 1);
    EXPECT_EQ(s.record_status, VARO_ERR_BUSY);
    EXPECT_EQ(s.literal_calls, 1);
    varo_shutdown(channel);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
  }
  active = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Calls, SendingCall,
                         ::testing::Combine(::testing::Values(sending_call{"SelectSets", call_select_sets},
                                                              sending_call{"WaitMs", call_wait_ms}),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<sending_call, bool>> &i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) ? "ShutDownInside" : "LookupsInside");
                         });
