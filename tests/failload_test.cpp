// Failures under load: hundreds of lookups in flight when a stream is reset,
// servers answer SERVFAIL or REFUSED, a refusal is pinned on one try among
// answered ones, a request is cut by a short write, several failures land in
// one round, allocations fail during failover, more answers wait than one
// read takes as the deadline passes, or many TCP fall-backs share a stream
// that fails. Every lookup must end exactly once, with the status and the
// answer a lone lookup would have had. The clock is the test's; nothing
// sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lookups.h"
#include "support/alloc_fault.h"
#include "support/fake_server.h"
#include "support/icmp.h"
#include "support/portable.h"
#include "support/test_clock.h"
#include "support/wire.h"

using namespace varo_internal;

namespace {

constexpr int TIMEOUT_MS = 5000;  // fake_channel_options' default, 5 s

std::string question_name(const wire::bytes &m) {
  std::string name;
  for (std::size_t at = 12; at < m.size() && m[at] != 0; at += 1u + m[at]) {
    if (!name.empty()) name += '.';
    name.append(m.begin() + static_cast<long>(at) + 1,
                m.begin() + static_cast<long>(std::min(m.size(), at + 1u + m[at])));
  }
  return name;
}

// Lookups are named <stem><index>.example; the stem and the index of a
// query's name ("" and -1 for anything else).
std::pair<std::string, int> stem_index(const wire::bytes &m) {
  std::string name = question_name(m);
  std::size_t dot = name.find('.');
  if (dot == std::string::npos || name.substr(dot) != ".example") return {"", -1};
  std::size_t digits = name.find_first_of("0123456789");
  if (digits == std::string::npos || digits >= dot) return {"", -1};
  return {name.substr(0, digits), std::stoi(name.substr(digits, dot - digits))};
}

// An answer with one address, 192.0.2.<host>: which server answered shows.
wire::bytes answer_from(const wire::bytes &q, std::uint8_t host, std::uint16_t flags = 0) {
  return wire::response_to(q, flags, 0,
                           {wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(192, 0, 2, host))});
}

fake_reply answers_from(std::uint8_t host) {
  return fake_reply::from([host](const wire::bytes &q) { return answer_from(q, host); });
}

// The host octet of the answer's address; -1 without one.
int answering_host(const query_outcome &o) {
  if (!o.had_answer || o.answer.size() < 16) return -1;
  return o.answer.back();
}

wire::bytes framed(const wire::bytes &m) { return wire::u16(static_cast<std::uint16_t>(m.size())) + m; }

// A batch of record lookups, each with its outcome and lookup id.
struct load {
  std::vector<std::string> names;
  std::vector<query_outcome> out;
  std::vector<std::uint64_t> ids;

  load(int count, const std::string &stem) : names(static_cast<std::size_t>(count)), out(names.size()), ids(names.size()) {
    for (std::size_t i = 0; i < names.size(); i++) names[i] = stem + std::to_string(i) + ".example";
  }
  void start(varo_channel *channel) {
    for (std::size_t i = 0; i < names.size(); i++) {
      varo_lookup_record(channel, names[i].c_str(), wire::CLASS_IN, wire::A, query_outcome::callback, &out[i]);
      ids[i] = varo_last_lookup(channel);
    }
  }
  int size() const { return static_cast<int>(out.size()); }
  bool all_ended() const {
    return std::all_of(out.begin(), out.end(), [](const query_outcome &o) { return o.calls > 0; });
  }
  std::string statuses() const {
    std::map<int, int> seen;
    for (const query_outcome &o : out) seen[o.calls == 0 ? -1 : o.status]++;
    std::string text;
    for (const auto &s : seen)
      text += std::string(s.first == -1 ? "not ended" : varo_status_name(s.first)) + ": " + std::to_string(s.second) + " ";
    return text;
  }
  // Each lookup ended once with the status expected(i) gives; one that ended
  // VARO_OK carries its own question and an address from a host allowed(i)
  // accepts.
  void expect(const std::function<int(int)> &expected, const std::function<bool(int, int)> &allowed) const {
    int wrong = 0;
    std::string first;
    for (int i = 0; i < size(); i++) {
      const query_outcome &o = out[static_cast<std::size_t>(i)];
      std::string what;
      if (o.calls != 1)
        what = std::to_string(o.calls) + " callbacks";
      else if (o.status != expected(i))
        what = std::string("ended ") + varo_status_name(o.status) + ", not " + varo_status_name(expected(i));
      else if (o.status == VARO_OK && question_name(o.answer) != names[static_cast<std::size_t>(i)])
        what = "the answer to " + question_name(o.answer);
      else if (o.status == VARO_OK && !allowed(i, answering_host(o)))
        what = "answered by host " + std::to_string(answering_host(o));
      if (what.empty()) continue;
      if (wrong++ < 5) first += "\n  " + names[static_cast<std::size_t>(i)] + ": " + what;
    }
    EXPECT_EQ(wrong, 0) << wrong << " of " << size() << " lookups wrong (" << statuses() << "):" << first;
  }
  void expect_all(int status, int host) const {
    expect([status](int) { return status; }, [host](int, int h) { return h == host; });
  }
  // After the teardown: every callback ran exactly once.
  void expect_each_called_once() const {
    int wrong = 0;
    for (const query_outcome &o : out) wrong += o.calls != 1;
    EXPECT_EQ(wrong, 0) << "lookups whose callback did not run exactly once";
  }
};

// How often the server received each name of the stem, over via.
std::map<int, int> asked(const fake_server &s, const std::string &stem, transport via) {
  std::map<int, int> n;
  for (const received_query &r : s.received()) {
    auto si = stem_index(r.message);
    if (r.via == via && si.first == stem) n[si.second]++;
  }
  return n;
}

// Each index below count that should(i) was asked exactly once, every other
// never.
void expect_asked_once(const fake_server &s, const std::string &stem, int count, transport via, const char *what,
                       const std::function<bool(int)> &should = [](int) { return true; }) {
  std::map<int, int> n = asked(s, stem, via);
  int wrong = 0, others = static_cast<int>(n.size());
  for (int i = 0; i < count; i++) {
    wrong += n.count(i) ? n[i] != (should(i) ? 1 : 0) : should(i);
    others -= n.count(i) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0) << what << ": names of " << stem << " not asked as expected";
  EXPECT_EQ(others, 0) << what << ": other names asked";
}

// Every query the server read is one of the lookups' (a stream out of step
// shows as garbage or a cut message).
void expect_only_whole_queries(const fake_server &s) {
  int bad = 0;
  for (const received_query &r : s.received()) bad += stem_index(r.message).second < 0;
  EXPECT_EQ(bad, 0) << "messages that are no lookup's query";
}

bool drive_until(varo_channel *channel, const std::vector<fake_server *> &servers, const std::function<bool()> &done,
                 int max_rounds = 300) {
  for (int i = 0; i < max_rounds && !done(); i++) drive_once(channel, servers, 2);
  return done();
}

// A round in which the channel reads but writes nothing on its streams: a
// request cut by a short write stays cut.
void read_round(varo_channel *channel, const std::vector<fake_server *> &servers) {
  for (fake_server *s : servers) s->pump();
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  int n = varo_select_sets(channel, &r, &w);
  for (fake_server *s : servers) n = std::max(n, s->add_to_sets(&r, nullptr));
  timeval tv{0, 2000};
  if (::select(n, &r, nullptr, nullptr, &tv) < 0) FD_ZERO(&r);
  varo_process(channel, &r, nullptr);
  for (fake_server *s : servers) s->pump();
}

}  // namespace

// ---------------------------------------------------------------------------
// A stream that fails with many requests on it, in the round where the UDP
// tries beside it pass their deadline

enum class stream_failure { reset, close, reset_mid_answer };

struct reset_case {
  const char *name;
  stream_failure how;
  bool deadlines_same_round;
};

void PrintTo(const reset_case &c, std::ostream *os) { *os << c.name; }

class StreamFailsBesideDeadlines : public ::testing::TestWithParam<reset_case> {};

// The first server truncates the "t" lookups over UDP and takes them on its
// stream without answering; it never answers the "u" lookups. The stream
// fails (reset, closed, or reset inside an answer) while the UDP tries are
// at their deadline: each t lookup is asked once of the second server over
// TCP, each u lookup once over UDP, and all end VARO_OK with its answer.
TEST_P(StreamFailsBesideDeadlines, EveryLookupMovesOnOnceAndIsAnswered) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  const reset_case &c = GetParam();
  constexpr int EACH = 150;
  test_clock clock;
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::from([](const wire::bytes &q) {
    return stem_index(q).first == "t" ? answer_from(q, 1, wire::TC) : wire::bytes{};
  }));
  a.set_tcp_reply(fake_reply::silence());
  b.set_default(answers_from(2));
  fake_channel_options o;
  o.tries = 2;
  varo_channel *channel = make_fake_channel({&a, &b}, o);
  load t(EACH, "t"), u(EACH, "u");
  t.start(channel);
  u.start(channel);
  ASSERT_TRUE(drive_until(channel, {&a, &b}, [&] { return a.received_over(transport::tcp) == EACH; }))
      << a.received_over(transport::tcp) << " of " << EACH << " requests reached the stream";
  ASSERT_EQ(a.received_over(transport::udp), 2u * EACH);
  ASSERT_EQ(b.received().size(), 0u);

  if (c.how == stream_failure::reset_mid_answer) {
    wire::bytes whole = framed(answer_from(a.received().back().message, 1));
    a.inject_tcp(wire::bytes(whole.begin(), whole.begin() + 9));
    read_round(channel, {&a, &b});  // the channel holds a partial answer
  }
  if (c.how == stream_failure::close)
    a.drop_connections();
  else
    a.reset_connections();
  if (c.deadlines_same_round) clock.advance_ms(TIMEOUT_MS + 1);
  drive_once(channel, {&a, &b}, 5);
  if (!c.deadlines_same_round) {
    // The t lookups are answered on the second server's stream first.
    EXPECT_TRUE(drive_until(channel, {&a, &b}, [&] { return t.all_ended(); })) << t.statuses();
    clock.advance_ms(TIMEOUT_MS + 1);
  }
  drive_until(channel, {&a, &b}, [&] { return t.all_ended() && u.all_ended(); });

  t.expect_all(VARO_OK, 2);
  u.expect_all(VARO_OK, 2);
  expect_asked_once(b, "t", EACH, transport::tcp, "second server over TCP");
  expect_asked_once(b, "u", EACH, transport::udp, "second server over UDP");
  expect_asked_once(a, "t", EACH, transport::tcp, "first server over TCP");
  varo_shutdown(channel);
  t.expect_each_called_once();
  u.expect_each_called_once();
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamFailsBesideDeadlines,
    ::testing::Values(reset_case{"ResetWithDeadlines", stream_failure::reset, true},
                      reset_case{"ResetBeforeDeadlines", stream_failure::reset, false},
                      reset_case{"ClosedWithDeadlines", stream_failure::close, true},
                      reset_case{"ResetInsideAnAnswerWithDeadlines", stream_failure::reset_mid_answer, true}),
    [](const ::testing::TestParamInfo<reset_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// SERVFAIL and REFUSED from some servers, to all or some lookups

namespace {

// What a server answers to lookup i: 0 (an address), or an rcode.
using rcode_rule = int (*)(int i);
int all_ok(int) { return 0; }
int all_servfail(int) { return 2; }
int all_refused(int) { return 5; }
int refuses_odd(int i) { return i % 2 ? 5 : 0; }
int servfails_odd(int i) { return i % 2 ? 2 : 0; }
int servfail_odd_refuse_even(int i) { return i % 2 ? 2 : 5; }

fake_reply by_rule(rcode_rule rule, std::uint8_t host) {
  return fake_reply::from([rule, host](const wire::bytes &q) {
    int code = rule(stem_index(q).second);
    return code == 0 ? answer_from(q, host) : wire::response_to(q, 0, static_cast<std::uint16_t>(code), {});
  });
}

int status_of(int code) {
  return code == 0 ? VARO_OK : code == 2 ? VARO_ERR_SERVER_FAIL : VARO_ERR_REFUSED;
}

}  // namespace

struct rcode_case {
  const char *name;
  rcode_rule rules[3];
  int flags;
};

void PrintTo(const rcode_case &c, std::ostream *os) { *os << c.name; }

class RcodeFailover : public ::testing::TestWithParam<rcode_case> {};

// 300 lookups over three servers. Each is asked of the servers in its pass
// order (the list, or from where rotation starts it, wrapping), once each,
// until one answers; when none does it ends with the last one's rcode. The
// clock never moves: an rcode moves a lookup on at once.
TEST_P(RcodeFailover, EachLookupEndsWithTheFirstAnswerInItsPassOrder) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  const rcode_case &c = GetParam();
  constexpr int LOOKUPS = 300;
  test_clock clock;
  fake_server a(1), b(2, a.port()), d(3, a.port());
  std::vector<fake_server *> servers = {&a, &b, &d};
  for (int s = 0; s < 3; s++) servers[static_cast<std::size_t>(s)]->set_default(by_rule(c.rules[s], static_cast<std::uint8_t>(s + 1)));
  fake_channel_options o;
  o.flags = c.flags;
  o.tries = 3;
  varo_channel *channel = make_fake_channel({&a, &b, &d}, o);
  load l(LOOKUPS, "r");
  l.start(channel);
  EXPECT_TRUE(drive_until(channel, servers, [&] { return l.all_ended(); })) << l.statuses();

  bool first_only = (c.flags & VARO_FLAG_FIRST_SERVER_ONLY) != 0;
  bool rotate = (c.flags & VARO_FLAG_ROTATE) && !first_only;
  int count = first_only ? 1 : 3;
  std::vector<std::map<int, int>> seen;
  for (fake_server *s : servers) seen.push_back(asked(*s, "r", transport::udp));
  // Lookup i's pass starts at the first server, or with rotation at
  // (offset + i) for the channel's random offset: the rows hold for one
  // offset. Each server of the pass is asked once, up to the first that
  // answers; the lookup ends with that answer, or with the last rcode.
  auto judge = [&](int offset, std::string *first) {
    int wrong = 0;
    for (int i = 0; i < LOOKUPS; i++) {
      const query_outcome &o = l.out[static_cast<std::size_t>(i)];
      int start = rotate ? (offset + i) % count : 0, code = 0, host = 0;
      bool answered = false;
      std::string what;
      for (int k = 0; k < 3; k++) {
        int s = (start + k) % 3;
        int want = s < count && !answered ? 1 : 0;
        if (want) {
          code = c.rules[s](i);
          host = s + 1;
          answered = code == 0;
        }
        if (seen[static_cast<std::size_t>(s)][i] != want && what.empty())
          what = "asked " + std::to_string(seen[static_cast<std::size_t>(s)][i]) + " times of server " + std::to_string(s + 1);
      }
      if (what.empty() && (o.calls != 1 || o.status != status_of(code)))
        what = std::to_string(o.calls) + " callbacks, " + varo_status_name(o.status) + " not " + varo_status_name(status_of(code));
      if (what.empty() && code == 0 && (question_name(o.answer) != l.names[static_cast<std::size_t>(i)] || answering_host(o) != host))
        what = "another answer";
      if (!what.empty() && wrong++ == 0) *first = l.names[static_cast<std::size_t>(i)] + ": " + what;
    }
    return wrong;
  };
  int best = LOOKUPS + 1;
  std::string first;
  for (int offset = 0; offset < (rotate ? count : 1); offset++) {
    std::string f;
    int wrong = judge(offset, &f);
    if (wrong < best) {
      best = wrong;
      first = f;
    }
  }
  EXPECT_EQ(best, 0) << best << " lookups wrong for every rotation offset (" << l.statuses() << "); first: " << first;
  varo_shutdown(channel);
  l.expect_each_called_once();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RcodeFailover,
    ::testing::Values(
        rcode_case{"FirstFailsAllSecondRefusesOdd", {all_servfail, refuses_odd, all_ok}, 0},
        rcode_case{"FirstFailsAllSecondRefusesOddRotating", {all_servfail, refuses_odd, all_ok}, VARO_FLAG_ROTATE},
        rcode_case{"NoServerAnswers", {all_servfail, all_refused, servfail_odd_refuse_even}, 0},
        rcode_case{"NoServerAnswersRotating", {all_servfail, all_refused, servfail_odd_refuse_even}, VARO_FLAG_ROTATE},
        rcode_case{"LastRefusesOdd", {all_servfail, all_servfail, refuses_odd}, 0},
        rcode_case{"LastRefusesOddRotating", {all_servfail, all_servfail, refuses_odd}, VARO_FLAG_ROTATE},
        rcode_case{"FirstServerOnly", {servfails_odd, all_ok, all_ok}, VARO_FLAG_FIRST_SERVER_ONLY},
        rcode_case{"FirstServerOnlyRotating", {servfails_odd, all_ok, all_ok},
                   VARO_FLAG_FIRST_SERVER_ONLY | VARO_FLAG_ROTATE}),
    [](const ::testing::TestParamInfo<rcode_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// A refusal that quotes one try, among answers to the others on its socket

namespace {

std::vector<int> watched(varo_channel *channel) {
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  int n = varo_select_sets(channel, &r, &w);
  std::vector<int> fds;
  for (int fd = 0; fd < n; fd++)
    if (is_in_set(fd, &r)) fds.push_back(fd);
  return fds;
}

}  // namespace

class PinnedRefusal : public ::testing::TestWithParam<bool> {};

// A refusal forged on the first server's socket, quoting nothing, sends
// every try to the second server on sockets that read what refusals quote.
// Then, with the answers to all of them waiting, a refusal quoting one of
// those tries arrives: that lookup alone moves on (the first server now
// answers it); every other takes its waiting answer, in the same round, even
// when the clock has passed its deadline meanwhile (an answer that arrived
// in time counts).
TEST_P(PinnedRefusal, EndsOnlyTheQuotedTryAndTheOthersTakeTheirAnswers) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  bool past_deadline = GetParam();
  icmp_forger forger;
  if (!forger.unavailable().empty()) GTEST_SKIP() << forger.unavailable();
  constexpr int LOOKUPS = 100;
  test_clock clock;
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::silence());
  b.set_default(answers_from(2));
  b.hold_answers();
  varo_channel *channel = make_fake_channel({&a, &b});
  load l(LOOKUPS, "p");
  l.start(channel);
  ASSERT_TRUE(drive_until(channel, {&a, &b}, [&] { return a.received().size() == LOOKUPS; }));
  std::vector<udp_flow> flows = connected_udp_flows(watched(channel));
  ASSERT_FALSE(flows.empty());
  for (const udp_flow &f : flows) ASSERT_TRUE(forger.port_unreachable(f));
  ASSERT_TRUE(drive_until(channel, {&a, &b}, [&] { return b.received().size() == LOOKUPS; }))
      << b.received().size() << " of " << LOOKUPS << " retries reached the second server";
  ASSERT_EQ(a.received().size(), static_cast<std::size_t>(LOOKUPS)) << "a refusal costs no send to the refused server";
  ASSERT_EQ(l.statuses(), "not ended: 100 ");

  // The quoted try: the middle one, on whichever socket carried it.
  const received_query &quoted = b.received()[LOOKUPS / 2];
  int victim = stem_index(quoted.message).second;
  flows = connected_udp_flows(watched(channel));
  auto flow = std::find_if(flows.begin(), flows.end(), [&](const udp_flow &f) {
    return f.peer_address == b.address() && ntohs(f.local_port) == quoted.from_port;
  });
  ASSERT_NE(flow, flows.end()) << "the socket the try went out on";
  a.set_default(answers_from(1));
  b.release_answers();
  for (int i = 0; i < 4; i++) b.pump();  // every answer is on its way
  ASSERT_TRUE(forger.port_unreachable_quoting(*flow, quoted.message));
  if (past_deadline) clock.advance_ms(TIMEOUT_MS + 1);
  drive_once(channel, {&a, &b}, 5);
  int ended = 0;
  for (const query_outcome &o : l.out) ended += o.calls;
  EXPECT_EQ(ended, LOOKUPS - 1) << "every waiting answer taken in the round it was there; " << l.statuses();
  drive_until(channel, {&a, &b}, [&] { return l.all_ended(); });
  l.expect([](int) { return VARO_OK; }, [victim](int i, int host) { return host == (i == victim ? 1 : 2); });
  EXPECT_EQ(asked(a, "p", transport::udp)[victim], 2) << "the refused lookup asked again of the first server";
  varo_shutdown(channel);
  l.expect_each_called_once();
}

INSTANTIATE_TEST_SUITE_P(Table, PinnedRefusal, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &i) {
  return std::string(i.param ? "ClockPastDeadline" : "ClockStill");
});

// ---------------------------------------------------------------------------
// A request cut by a short write, with many requests behind it

enum class cut_event { peer_resets, peer_resets_then_write, deadline_passes, copy_fails, copy_kept_then_reset, stream_survives };

struct cut_case {
  const char *name;
  cut_event event;
};

void PrintTo(const cut_case &c, std::ostream *os) { *os << c.name; }

class CutRequest : public ::testing::TestWithParam<cut_case> {};

// 100 lookups over TCP wait on the first server's stream, the first request
// three bytes out. The stream fails (reset, its deadline, or a cancelled cut
// request whose rest cannot be kept), or the cut request is cancelled and
// the stream goes on from the copy of its rest. Every lookup still in play
// is asked exactly once of a server that reads only whole queries, and ends
// with its answer; a cancelled one ends VARO_ERR_CANCELLED.
TEST_P(CutRequest, EveryRequestBehindItEndsOnceWithItsAnswer) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  const cut_case &c = GetParam();
  constexpr int LOOKUPS = 100;
  test_clock clock;
  fake_server a(1), b(2, a.port());
  bool survives = c.event == cut_event::stream_survives;
  a.set_tcp_reply(survives ? answers_from(1) : fake_reply::silence());
  b.set_default(answers_from(2));
  fake_channel_options o;
  o.flags = VARO_FLAG_ALWAYS_TCP;
  varo_channel *channel = make_fake_channel({&a, &b}, o);
  load l(LOOKUPS, "c");
  l.start(channel);
  ASSERT_EQ(queries_in_flight(channel), LOOKUPS);
  long sent = 0;
  for (int i = 0; i < 50 && sent <= 0; i++) {
    a.pump();
    sent = transport_send_part(channel, 0, 3);
  }
  ASSERT_EQ(sent, 3) << "three bytes of the first request out";
  a.pump();
  ASSERT_EQ(a.tcp_connections_accepted(), 1u);

  std::vector<bool> cancelled(LOOKUPS, false);
  auto cancel = [&](int i) {
    EXPECT_EQ(varo_cancel(channel, l.ids[static_cast<std::size_t>(i)]), VARO_OK);
    cancelled[static_cast<std::size_t>(i)] = true;
  };
  switch (c.event) {
    case cut_event::peer_resets:
    case cut_event::peer_resets_then_write:
      a.reset_connections();
      break;
    case cut_event::deadline_passes:
      clock.advance_ms(TIMEOUT_MS + 1);
      break;
    case cut_event::copy_fails:
      alloc_fault_install(1, 1);  // the copy of the cut request's rest
      cancel(0);
      alloc_fault_uninstall();
      EXPECT_EQ(transport_tcp_socket(channel, 0), -1) << "a stream out of step is given up";
      break;
    case cut_event::copy_kept_then_reset:
    case cut_event::stream_survives:
      cancel(0);
      for (int i = 10; i < LOOKUPS; i += 10) cancel(i);
      if (c.event == cut_event::copy_kept_then_reset) {
        ASSERT_NE(transport_tcp_socket(channel, 0), -1);
        a.reset_connections();
      }
      break;
  }
  // The failure shows on a read, or (when the channel writes first) on the
  // write of the cut request's rest.
  if (c.event != cut_event::peer_resets_then_write)
    for (int i = 0; i < 3; i++) read_round(channel, {&a, &b});
  drive_until(channel, {&a, &b}, [&] { return l.all_ended(); });

  l.expect([&](int i) { return cancelled[static_cast<std::size_t>(i)] ? VARO_ERR_CANCELLED : VARO_OK; },
           [&](int, int host) { return host == (survives ? 1 : 2); });
  fake_server &answering = survives ? a : b;
  std::map<int, int> n = asked(answering, "c", transport::tcp);
  int wrong = 0;
  for (int i = 1; i < LOOKUPS; i++) wrong += n[i] != (cancelled[static_cast<std::size_t>(i)] ? 0 : 1);
  EXPECT_EQ(wrong, 0) << "lookups not asked exactly once of the answering server";
  if (survives) {
    EXPECT_EQ(n[0], 1) << "the cut request went out whole from its copy";
  }
  expect_only_whole_queries(a);
  expect_only_whole_queries(b);
  varo_shutdown(channel);
  l.expect_each_called_once();
}

INSTANTIATE_TEST_SUITE_P(Table, CutRequest,
                         ::testing::Values(cut_case{"PeerResets", cut_event::peer_resets},
                                           cut_case{"PeerResetsThenTheRestIsWritten", cut_event::peer_resets_then_write},
                                           cut_case{"DeadlinePasses", cut_event::deadline_passes},
                                           cut_case{"CopyOfTheRestFails", cut_event::copy_fails},
                                           cut_case{"CopyKeptThenPeerResets", cut_event::copy_kept_then_reset},
                                           cut_case{"StreamGoesOnFromTheCopy", cut_event::stream_survives}),
                         [](const ::testing::TestParamInfo<cut_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Several failures in one round

namespace {

// A lookup whose callback cancels another one.
struct canceller {
  varo_channel *channel = nullptr;
  std::uint64_t victim = 0;
  int cancel_status = -1;
  query_outcome out;
  static void callback(void *arg, int status, const unsigned char *answer, int length) {
    auto *c = static_cast<canceller *>(arg);
    query_outcome::callback(&c->out, status, answer, length);
    c->cancel_status = varo_cancel(c->channel, c->victim);
  }
};

}  // namespace

// In one varo_process: the first server's stream resets with the "t"
// lookups on it (they move to the second server's stream), the "u" lookups
// pass their deadline on the second server, silent over UDP (they move to
// the third), and the limited lookups pass their time limit, each of whose
// callbacks cancels one t or u lookup that has just moved. The limited end
// VARO_ERR_TIMEOUT, their victims VARO_ERR_CANCELLED, the rest VARO_OK: t
// from the second server, u from the third.
TEST(MixedFailures, StreamResetTimeOutsLimitsAndCancelsInOneRound) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  constexpr int EACH = 100, LIMITED = 40;
  test_clock clock;
  fake_server a(1), b(2, a.port()), d(3, a.port());
  std::vector<fake_server *> servers = {&a, &b, &d};
  // Over UDP the first server truncates t (and lt), fails u (and lu).
  a.set_default(fake_reply::from([](const wire::bytes &q) {
    std::string stem = stem_index(q).first;
    return stem == "t" || stem == "lt" ? answer_from(q, 1, wire::TC) : wire::response_to(q, 0, 2, {});
  }));
  a.set_tcp_reply(fake_reply::silence());
  b.set_default(fake_reply::silence());
  b.set_tcp_reply(answers_from(2));
  d.set_default(answers_from(3));
  fake_channel_options o;
  o.tries = 2;
  varo_channel *channel = make_fake_channel({&a, &b, &d}, o);
  load t(EACH, "t"), u(EACH, "u");
  t.start(channel);
  u.start(channel);
  std::vector<canceller> limited(2 * LIMITED);
  for (int i = 0; i < 2 * LIMITED; i++) {
    canceller &k = limited[static_cast<std::size_t>(i)];
    k.channel = channel;
    k.victim = i < LIMITED ? t.ids[static_cast<std::size_t>(i)] : u.ids[static_cast<std::size_t>(i - LIMITED)];
    std::string name = (i < LIMITED ? "lt" : "lu") + std::to_string(i) + ".example";
    varo_lookup_record(channel, name.c_str(), wire::CLASS_IN, wire::A, canceller::callback, &k);
    ASSERT_EQ(varo_set_lookup_limit(channel, varo_last_lookup(channel), TIMEOUT_MS), VARO_OK);
  }
  std::size_t on_stream = EACH + LIMITED, on_b = EACH + LIMITED;
  ASSERT_TRUE(drive_until(channel, servers, [&] {
    return a.received_over(transport::tcp) == on_stream && b.received().size() == on_b;
  })) << a.received_over(transport::tcp) << " on the stream, " << b.received().size() << " at the second server";
  ASSERT_EQ(d.received().size(), 0u);

  a.reset_connections();
  clock.advance_ms(TIMEOUT_MS + 1);
  drive_once(channel, servers, 5);
  int limited_ended = 0;
  for (const canceller &k : limited) limited_ended += k.out.calls;
  EXPECT_EQ(limited_ended, 2 * LIMITED) << "the limits expired in that round";
  drive_until(channel, servers, [&] { return t.all_ended() && u.all_ended(); });

  for (int i = 0; i < 2 * LIMITED; i++) {
    const canceller &k = limited[static_cast<std::size_t>(i)];
    SCOPED_TRACE("limited lookup " + std::to_string(i));
    EXPECT_EQ(k.out.calls, 1);
    EXPECT_EQ(k.out.status, VARO_ERR_TIMEOUT) << varo_status_name(k.out.status);
    EXPECT_EQ(k.cancel_status, VARO_OK) << "its victim was still outstanding";
  }
  auto status = [&](int i) { return i < LIMITED ? VARO_ERR_CANCELLED : VARO_OK; };
  t.expect(status, [](int, int host) { return host == 2; });
  u.expect(status, [](int, int host) { return host == 3; });
  // Each lookup that went on was asked once where it went; a cancelled one
  // at most once (its try may have gone out before the cancel).
  std::map<int, int> tb = asked(b, "t", transport::tcp), ud = asked(d, "u", transport::udp);
  int wrong = 0;
  for (int i = 0; i < EACH; i++) {
    wrong += i < LIMITED ? tb[i] > 1 : tb[i] != 1;
    wrong += i < LIMITED ? ud[i] > 1 : ud[i] != 1;
  }
  EXPECT_EQ(wrong, 0) << "lookups not asked once where they moved";
  EXPECT_EQ(d.received_over(transport::tcp), 0u);
  varo_shutdown(channel);
  t.expect_each_called_once();
  u.expect_each_called_once();
  for (const canceller &k : limited) EXPECT_EQ(k.out.calls, 1);
}

class FailoverAllocation : public ::testing::TestWithParam<bool> {};

// The first server fails every lookup; the second truncates them over UDP
// and answers over TCP. The n-th allocation after the lookups started fails
// (that one alone, or every one from it on), for every n until one whole run
// injects none: each lookup still ends once, VARO_OK with its answer or
// VARO_ERR_NO_MEMORY (no other status: a lookup that lost its answer to
// memory did not meet a failing server), and nothing leaks.
TEST_P(FailoverAllocation, FaultEndsEachLookupOnceWithItsAnswerOrNoMemory) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  std::size_t fail_count = GetParam() ? 1000000 : 1;
  constexpr int LOOKUPS = 30;
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::rcode(2));
  b.set_default(fake_reply::from([](const wire::bytes &q) { return answer_from(q, 2, wire::TC); }));
  b.set_tcp_reply(answers_from(2));
  std::size_t runs = 0, faulted = 0;
  for (std::size_t n = 1; n <= 400; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " after the start fails");
    test_clock clock;
    alloc_fault_install(0);
    varo_channel *channel = make_fake_channel({&a, &b});
    ASSERT_NE(channel, nullptr);
    load l(LOOKUPS, "m");
    l.start(channel);
    alloc_fault_fail_next(n, fail_count);
    drive_until(channel, {&a, &b}, [&] { return l.all_ended(); }, 200);
    bool injected = alloc_fault_hit();
    alloc_fault_fail_next(0);
    int failed = 0;
    for (const query_outcome &o : l.out) failed += o.calls == 1 && o.status == VARO_ERR_NO_MEMORY;
    l.expect([&](int i) { return l.out[static_cast<std::size_t>(i)].status == VARO_ERR_NO_MEMORY ? VARO_ERR_NO_MEMORY : VARO_OK; },
             [](int, int host) { return host == 2; });
    varo_shutdown(channel);
    l.expect_each_called_once();
    std::size_t leaked = alloc_fault_live_blocks();
    alloc_fault_uninstall();
    EXPECT_EQ(leaked, 0u) << "blocks leaked";
    runs++;
    faulted += failed > 0;
    if (!injected || ::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(faulted, 0u) << "no run lost a lookup to memory: the faults missed the failover";
  std::printf("[  sweep   ] %zu runs, %zu with a lookup ended VARO_ERR_NO_MEMORY\n", runs, faulted);
}

INSTANTIATE_TEST_SUITE_P(Table, FailoverAllocation, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &i) {
  return std::string(i.param ? "EveryAllocationFromTheNth" : "TheNthAllocation");
});

// ---------------------------------------------------------------------------
// Answers that arrived in time, more than one read takes

class AnswersInTime : public ::testing::TestWithParam<bool> {};

// 200 requests wait on one stream; their answers all arrive at once, and
// the clock passes the deadline before the channel reads them (in one
// varo_process, or in varo_process_socket then varo_process_timeouts, as an
// event loop does). An answer that arrived by its deadline is taken: every
// lookup ends VARO_OK from the first server, none is asked of the second.
TEST_P(AnswersInTime, EveryAnswerWaitingOnTheStreamIsTakenPastTheDeadline) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  bool per_socket = GetParam();
  constexpr int LOOKUPS = 200;
  test_clock clock;
  fake_server a(1), b(2, a.port());
  a.set_tcp_reply(fake_reply::silence());
  b.set_default(answers_from(2));
  fake_channel_options o;
  o.flags = VARO_FLAG_ALWAYS_TCP;
  varo_channel *channel = make_fake_channel({&a, &b}, o);
  load l(LOOKUPS, "w");
  l.start(channel);
  ASSERT_TRUE(drive_until(channel, {&a, &b}, [&] { return a.received_over(transport::tcp) == LOOKUPS; }));
  wire::bytes all;
  for (const received_query &r : a.received()) all += framed(answer_from(r.message, 1));
  a.inject_tcp(all);
  clock.advance_ms(TIMEOUT_MS + 1);
  if (per_socket) {
    int fd = transport_tcp_socket(channel, 0);
    ASSERT_NE(fd, -1);
    fd_set r;
    FD_ZERO(&r);
    add_to_set(fd, &r);
    timeval tv{1, 0};
    ASSERT_EQ(::select(fd + 1, &r, nullptr, nullptr, &tv), 1) << "the answers are there";
    varo_process_socket(channel, fd, 1, 0);
    varo_process_timeouts(channel);
  } else {
    drive_once(channel, {&a, &b}, 5);
  }
  int ended = 0;
  for (const query_outcome &q : l.out) ended += q.calls;
  EXPECT_EQ(ended, LOOKUPS) << "answers taken in the round they were there; " << l.statuses();
  drive_until(channel, {&a, &b}, [&] { return l.all_ended(); });
  l.expect_all(VARO_OK, 1);
  EXPECT_EQ(b.received().size(), 0u) << "no lookup asked again";
  varo_shutdown(channel);
  l.expect_each_called_once();
}

// The same over UDP: more answers wait on each of the sixteen sockets than
// one call reads from a socket, all arrived before the deadline passed.
TEST(DatagramAnswersInTime, EveryAnswerWaitingOnTheSocketsIsTakenPastTheDeadline) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  constexpr int LOOKUPS = 16 * 600, CHUNK = 400;
  test_clock clock;
  fake_server a(1), b(2, a.port());
  a.set_default(answers_from(1));
  a.hold_answers();
  b.set_default(answers_from(2));
  varo_channel *channel = make_fake_channel({&a, &b});
  load l(LOOKUPS, "d");
  // Out in pieces the server's socket has room for.
  for (int at = 0; at < LOOKUPS; at += CHUNK) {
    for (int i = at; i < at + CHUNK; i++) {
      std::size_t k = static_cast<std::size_t>(i);
      varo_lookup_record(channel, l.names[k].c_str(), wire::CLASS_IN, wire::A, query_outcome::callback, &l.out[k]);
    }
    for (int round = 0; round < 20 && a.received().size() < static_cast<std::size_t>(at + CHUNK); round++)
      drive_once(channel, {&a, &b}, 2);
  }
  // Each socket carries only what its receive buffer has room for: 600
  // answers need what a privileged process gets.
  int smallest = 0;
  for (int fd : watched(channel)) {
    int got = 0;
    socklen_t len = sizeof got;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&got), &len) == 0)
      smallest = smallest == 0 ? got : std::min(smallest, got);
  }
  if (smallest < static_cast<int>(answer_footprint(WIRE_UDP_MAX)) * LOOKUPS / 16) {
    varo_shutdown(channel);
    GTEST_SKIP() << "receive buffers of " << smallest << " bytes hold fewer than " << LOOKUPS / 16 << " answers";
  }
  ASSERT_EQ(a.received().size(), static_cast<std::size_t>(LOOKUPS));
  std::size_t sockets = watched(channel).size();
  ASSERT_EQ(sockets, 16u) << "every socket the channel opens to one server";
  a.release_answers();
  for (int i = 0; i < LOOKUPS / 64 + 2; i++) a.pump();  // every answer is sent; the channel reads none yet
  clock.advance_ms(TIMEOUT_MS + 1);
  drive_once(channel, {&a, &b}, 5);
  int ended = 0;
  for (const query_outcome &q : l.out) ended += q.calls;
  EXPECT_EQ(ended, LOOKUPS) << "answers taken in the round they were there; " << l.statuses();
  drive_until(channel, {&a, &b}, [&] { return l.all_ended(); });
  l.expect_all(VARO_OK, 1);
  EXPECT_EQ(b.received().size(), 0u) << "no lookup asked again";
  varo_shutdown(channel);
  l.expect_each_called_once();
}

INSTANTIATE_TEST_SUITE_P(Table, AnswersInTime, ::testing::Bool(), [](const ::testing::TestParamInfo<bool> &i) {
  return std::string(i.param ? "ProcessSocket" : "Process");
});

// ---------------------------------------------------------------------------
// Address lookups (A and AAAA together) when a stream fails between the two

namespace {

std::uint16_t question_type(const wire::bytes &m) {
  std::size_t at = 12;
  while (at < m.size() && m[at] != 0) at += 1u + m[at];
  at += 1;
  return at + 2 <= m.size() ? static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]) : 0;
}

// One address of the type asked: 192.0.2.<host> or 2001:db8::<host>.
wire::bytes typed_answer(const wire::bytes &q, std::uint8_t host) {
  std::uint16_t type = question_type(q);
  wire::bytes data = type == wire::AAAA ? wire::bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, host}
                                        : wire::a(192, 0, 2, host);
  return wire::response_to(q, 0, 0, {wire::record(wire::pointer(12), type, wire::CLASS_IN, 60, data)});
}

struct addresses_seen {
  int calls = 0;
  int status = -1;
  std::vector<std::string> found;  // "4:<last byte>" and "6:<last byte>"
  static void callback(void *arg, int status, addrinfo *result) {
    auto *o = static_cast<addresses_seen *>(arg);
    o->calls++;
    o->status = status;
    for (addrinfo *r = result; r; r = r->ai_next) {
      if (r->ai_family == AF_INET)
        o->found.push_back("4:" + std::to_string(reinterpret_cast<const unsigned char *>(&reinterpret_cast<sockaddr_in *>(r->ai_addr)->sin_addr)[3]));
      else if (r->ai_family == AF_INET6)
        o->found.push_back("6:" + std::to_string(reinterpret_cast<sockaddr_in6 *>(r->ai_addr)->sin6_addr.s6_addr[15]));
    }
    std::sort(o->found.begin(), o->found.end());
    varo_free_addresses(result);
  }
};

}  // namespace

// 100 address lookups are truncated over UDP, both queries of each; the
// first server's stream answers the A queries and is reset with the AAAA
// ones on it, which the second server answers. Each lookup reports once,
// VARO_OK, with the IPv4 address from the first server and the IPv6 one
// from the second.
TEST(AddressLookups, StreamResetBetweenTheirTwoQueriesReportsEachOnceWithBoth) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  constexpr int LOOKUPS = 100;
  test_clock clock;
  fake_server a(1), b(2, a.port());
  a.set_default(fake_reply::from([](const wire::bytes &q) { return answer_from(q, 1, wire::TC); }));
  a.set_tcp_reply(fake_reply::from(
      [](const wire::bytes &q) { return question_type(q) == wire::A ? typed_answer(q, 1) : wire::bytes{}; }));
  b.set_default(fake_reply::from([](const wire::bytes &q) { return typed_answer(q, 2); }));
  varo_channel *channel = make_fake_channel({&a, &b});
  std::vector<addresses_seen> out(LOOKUPS);
  for (int i = 0; i < LOOKUPS; i++) {
    std::string name = "h" + std::to_string(i) + ".example";
    varo_get_addresses(channel, name.c_str(), AF_UNSPEC, addresses_seen::callback, &out[static_cast<std::size_t>(i)]);
  }
  ASSERT_TRUE(drive_until(channel, {&a, &b}, [&] { return a.received_over(transport::tcp) == 2 * LOOKUPS; }))
      << a.received_over(transport::tcp) << " requests on the stream";
  // Every A answer read (a lookup reports only once both queries end).
  auto answers = [&] {
    varo_stats stats;
    varo_get_stats(channel, &stats, sizeof stats);
    return stats.answers;
  };
  ASSERT_TRUE(drive_until(channel, {&a, &b}, [&] { return answers() == LOOKUPS; })) << answers() << " answers read";
  a.reset_connections();
  drive_until(channel, {&a, &b}, [&] {
    return std::all_of(out.begin(), out.end(), [](const addresses_seen &o) { return o.calls > 0; });
  });
  int wrong = 0;
  std::string first;
  for (int i = 0; i < LOOKUPS; i++) {
    const addresses_seen &o = out[static_cast<std::size_t>(i)];
    std::vector<std::string> want = {"4:1", "6:2"};
    if (o.calls == 1 && o.status == VARO_OK && o.found == want) continue;
    if (wrong++ == 0)
      first = "h" + std::to_string(i) + ": " + std::to_string(o.calls) + " calls, " + varo_status_name(o.status) +
              ", addresses " + (o.found.empty() ? "" : o.found[0]) + " " + (o.found.size() > 1 ? o.found[1] : "");
  }
  EXPECT_EQ(wrong, 0) << first;
  EXPECT_EQ(b.received_over(transport::tcp), static_cast<std::size_t>(LOOKUPS)) << "each AAAA query asked again once";
  varo_shutdown(channel);
  int not_once = 0;
  for (const addresses_seen &o : out) not_once += o.calls != 1;
  EXPECT_EQ(not_once, 0);
}

// ---------------------------------------------------------------------------
// Many truncated answers at once: many fall-backs on one stream, which fails

enum class fallback_failure { reset_before_answers, reset_after_half, closed_inside_answer, port_closed };

struct fallback_case {
  const char *name;
  fallback_failure how;
  bool second_server;
};

void PrintTo(const fallback_case &c, std::ostream *os) { *os << c.name; }

class FallbackStreamFails : public ::testing::TestWithParam<fallback_case> {};

// 200 lookups are truncated over UDP at once and all fall back to one stream
// of the first server, which answers the even ones (or none) and then
// fails, or whose TCP port refuses the connection. The answered end VARO_OK from it; each other one is asked once of
// the second server over TCP and answered, or, with no server left, ends
// VARO_ERR_CONN_REFUSED.
TEST_P(FallbackStreamFails, AnsweredOnesStayAndTheRestMoveOnOnce) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  const fallback_case &c = GetParam();
  constexpr int LOOKUPS = 200;
  test_clock clock;
  fake_server a(1), b(2, a.port());
  bool half = c.how == fallback_failure::reset_after_half || c.how == fallback_failure::closed_inside_answer;
  if (c.how == fallback_failure::port_closed) a.stop_listening();
  a.set_default(fake_reply::from([](const wire::bytes &q) { return answer_from(q, 1, wire::TC); }));
  a.set_tcp_reply(fake_reply::from([half](const wire::bytes &q) {
    return half && stem_index(q).second % 2 == 0 ? answer_from(q, 1) : wire::bytes{};
  }));
  b.set_default(answers_from(2));
  std::vector<fake_server *> servers = {&a};
  if (c.second_server) servers.push_back(&b);
  std::vector<const fake_server *> used(servers.begin(), servers.end());
  varo_channel *channel = make_fake_channel(used);
  load l(LOOKUPS, "f");
  l.start(channel);
  auto answered = [&] {
    int n = 0;
    for (const query_outcome &o : l.out) n += o.calls;
    return n;
  };
  bool refused = c.how == fallback_failure::port_closed;
  ASSERT_TRUE(drive_until(channel, servers, [&] {
    return refused ? a.received_over(transport::udp) == LOOKUPS
                   : a.received_over(transport::tcp) == LOOKUPS && answered() == (half ? LOOKUPS / 2 : 0);
  })) << a.received_over(transport::tcp) << " requests on the stream, " << answered() << " answered";
  EXPECT_EQ(a.tcp_connections_accepted(), refused ? 0u : 1u) << "one stream for every fall-back";
  if (refused) {
    // Nothing to fail: the connection itself was refused.
  } else if (c.how == fallback_failure::closed_inside_answer) {
    wire::bytes whole = framed(answer_from(a.received().back().message, 1));
    a.inject_tcp(wire::bytes(whole.begin(), whole.begin() + 20));
    read_round(channel, servers);
    a.drop_connections();
  } else {
    a.reset_connections();
  }
  EXPECT_TRUE(drive_until(channel, servers, [&] { return l.all_ended(); })) << "ended without the clock moving";
  auto moved = [&](int i) { return !half || i % 2 == 1; };
  l.expect([&](int i) { return moved(i) && !c.second_server ? VARO_ERR_CONN_REFUSED : VARO_OK; },
           [&](int i, int host) { return host == (moved(i) ? 2 : 1); });
  if (c.second_server) expect_asked_once(b, "f", LOOKUPS, transport::tcp, "second server", moved);
  EXPECT_EQ(b.received_over(transport::udp), 0u) << "a truncated lookup stays on TCP";
  expect_asked_once(a, "f", LOOKUPS, transport::tcp, "first server over TCP", [&](int) { return !refused; });
  varo_shutdown(channel);
  l.expect_each_called_once();
}

INSTANTIATE_TEST_SUITE_P(
    Table, FallbackStreamFails,
    ::testing::Values(fallback_case{"ResetBeforeAnyAnswer", fallback_failure::reset_before_answers, true},
                      fallback_case{"ResetAfterHalf", fallback_failure::reset_after_half, true},
                      fallback_case{"ClosedInsideAnAnswer", fallback_failure::closed_inside_answer, true},
                      fallback_case{"ResetAfterHalfNoServerLeft", fallback_failure::reset_after_half, false},
                      fallback_case{"TcpPortClosed", fallback_failure::port_closed, true},
                      fallback_case{"TcpPortClosedNoServerLeft", fallback_failure::port_closed, false}),
    [](const ::testing::TestParamInfo<fallback_case> &i) { return std::string(i.param.name); });
