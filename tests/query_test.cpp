// Typed lookups: varo_query's statuses and the reply it lends, its flags as
// they go on the wire, search, cancel and limits, results it has at once;
// varo_get_address_list with the TTL of every address and CNAME step; and
// the allocation sweeps of both.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/fake_server.h"
#include "support/lookup_responder.h"
#include "support/portable.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "varo.h"

namespace {

constexpr std::uint16_t AD = 0x0020;  // header flags, as the 16-bit field
constexpr std::uint16_t CD = 0x0010;
constexpr std::uint16_t OPT = 41;
// Root owner 1 byte, type 2, class 2, TTL 4 and data length 2 make 11, with no options in the
// record.
constexpr std::size_t OPT_SIZE = 11;

// What one reply callback saw, copied while the reply was lent: each record
// as "owner type ttl".
struct reply_seen {
  // A count and not a flag, so that a second report of the same lookup shows up; run() also waits
  // on it.
  int calls = 0;
  // The -1 here and in rcode means "never set": no rcode is negative, and the tables expect -1
  // where no reply comes.
  int status = -1;
  bool had_reply = false;
  int rcode = -1;
  bool ad = false;
  std::string question;
  std::vector<std::string> answer, authority;
  // Static, so that it fits a plain function pointer; the object to fill travels in arg and has to
  // live until the lookup has reported.
  static void callback(void *arg, int status, const varo_reply *reply);
};

std::vector<std::string> records_text(const varo_record *records, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; i++)
    out.push_back(std::string(records[i].name) + " " + std::to_string(records[i].type) + " " +
                  std::to_string(records[i].ttl));
  return out;
}

void reply_seen::callback(void *arg, int status, const varo_reply *reply) {
  auto *seen = static_cast<reply_seen *>(arg);
  seen->calls++;
  seen->status = status;
  seen->had_reply = reply != nullptr;
  // Leaves rcode at -1, ad false and the lists empty, which is what the rows without a reply
  // compare against.
  if (!reply) return;
  seen->rcode = reply->rcode;
  seen->ad = reply->ad != 0;
  seen->question = reply->question_name ? reply->question_name : "";
  seen->answer = records_text(reply->answer, reply->answer_count);
  seen->authority = records_text(reply->authority, reply->authority_count);
}

// The record's own TTL and the minimum in its data are separate arguments, since negative caching
// looks at both. The other numbers, serial to expire, are filler that no test checks. With zone
// "example" and ttl 3600, reply_seen shows it as "example 6 3600".
wire::bytes soa_record(const std::string &zone, std::uint32_t ttl, std::uint32_t minimum) {
  return wire::record(wire::name(zone), wire::SOA, wire::CLASS_IN, ttl,
                      wire::name("ns." + zone) + wire::name("hostmaster." + zone) + wire::u32(1) + wire::u32(3600) +
                          wire::u32(600) + wire::u32(86400) + wire::u32(minimum));
}

// The answer to a query with these flags, rcode and sections.
fake_reply reply_with(std::uint16_t flags, std::uint16_t rcode, std::vector<wire::bytes> answer,
                      std::vector<wire::bytes> authority = {}) {
  // Captures by value: the function runs when a query arrives, long after the arguments of
  // reply_with are gone.
  return fake_reply::from([=](const wire::bytes &q) {
    wire::bytes m = wire::response_to(q, flags, rcode, answer);
    // Authority records follow the answers directly in a DNS message, so appending them is enough
    // once the count below agrees; otherwise a parser would take them for something else or for
    // trailing bytes.
    for (const auto &r : authority) m += r;
    m[9] = static_cast<std::uint8_t>(authority.size());  // NSCOUNT, under 256 here
    return m;
  });
}

// The flags are bytes 2 and 3 of the header, high byte first, so AD and CD are both found in byte
// 3.
std::uint16_t header_flags(const wire::bytes &m) { return static_cast<std::uint16_t>(m[2] << 8 | m[3]); }

// The question name and type of a query from the library's builder (plain
// labels, no dots inside them).
std::string question_name(const wire::bytes &m) {
  std::string name;
  for (std::size_t p = 12; p < m.size() && m[p] != 0; p += m[p] + 1u) {
    if (!name.empty()) name += '.';
    // The length is cut to what is left of the message, so a label that claims more bytes than
    // were received does not read past its end.
    name.append(reinterpret_cast<const char *>(&m[p + 1]), std::min<std::size_t>(m[p], m.size() - p - 1));
  }
  return name;
}

std::uint16_t question_type(const wire::bytes &m) {
  std::size_t p = 12;
  while (p < m.size() && m[p] != 0) p += m[p] + 1u;
  return p + 2 < m.size() ? static_cast<std::uint16_t>(m[p + 1] << 8 | m[p + 2]) : 0;
}

// Runs the channel and the server until calls is above 0; the clock moves a
// second every few idle rounds, so that deadlines come without sleeping.
bool run(varo_channel *channel, fake_server &server, test_clock &clock, const int &calls) {
  // The limit turns a lookup that never reports into a failed test, not a hang. The clock moves in
  // rounds 3, 7, 11 and so on, 100 seconds at most, and the three rounds before each step let
  // packets pass first. calls is a reference because the callback raises it inside drive_once.
  for (int round = 0; round < 400 && calls == 0; round++) {
    drive_once(channel, {&server}, 1);
    if (round % 4 == 3) clock.advance(1);
  }
  return calls != 0;
}

varo_channel *one_try_channel(const fake_server &server, int flags = 0) {
  fake_channel_options o;
  o.flags = flags;
  // One try of one second: a silent server leads to a time-out after a single step or so of the
  // test clock, and the number of queries received stays predictable.
  o.timeout = 1;
  o.tries = 1;
  return make_fake_channel({&server}, o);
}

// A channel on the fake server with search domains and ndots 1.
varo_channel *search_channel(const fake_server &server, std::vector<const char *> domains) {
  std::uint32_t address = server.address();
  varo_options options{};
  options.timeout = 1;
  options.tries = 1;
  // A name without a dot, such as "www", has fewer dots than this, so the search domains are tried
  // before the name itself.
  options.ndots = 1;
  // The port is already in network order, and the fake server takes UDP and TCP on the same
  // number.
  options.udp_port = server.port_network();
  options.tcp_port = server.port_network();
  options.servers = &address;
  options.server_count = 1;
  options.domains = domains.data();
  options.domain_count = static_cast<int>(domains.size());
  // DNS alone, so that the hosts file of the machine running the test cannot answer.
  options.lookup_order = "b";
  varo_channel *channel = nullptr;
  EXPECT_EQ(varo_init_ex(&channel, &options,
                         VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_NDOTS | VARO_SET_UDP_PORT | VARO_SET_TCP_PORT |
                             VARO_SET_SERVERS | VARO_SET_DOMAINS | VARO_SET_LOOKUPS),
            VARO_OK);
  return channel;
}

// What one address-list callback saw: the name, each step as
// "name>target ttl" and each address as "text ttl".
struct list_seen {
  int calls = 0;
  int status = -1;
  bool had_list = false;
  std::string name;
  std::vector<std::string> chain, addresses;
  static void callback(void *arg, int status, const varo_address_list *list);
};

// Copies all it needs into strings, as the list is only lent for the callback. Without a list,
// name, chain and addresses stay empty, and the tables expect just that for a failure.
void list_seen::callback(void *arg, int status, const varo_address_list *list) {
  auto *seen = static_cast<list_seen *>(arg);
  seen->calls++;
  seen->status = status;
  seen->had_list = list != nullptr;
  if (!list) return;
  seen->name = list->name;
  for (std::size_t i = 0; i < list->chain_count; i++)
    seen->chain.push_back(std::string(list->chain[i].name) + ">" + list->chain[i].target + " " +
                          std::to_string(list->chain[i].ttl));
  for (std::size_t i = 0; i < list->count; i++) {
    const varo_address &a = list->addresses[i];
    // Large enough for either family; the "?" stays if inet_ntop rejects the family, so the
    // comparison fails with readable text. inet_ntop writes lower case and shortens zeros, which
    // is why 2001:DB8::9 is expected back as 2001:db8::9.
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(a.family, a.address, text, sizeof text);
    seen->addresses.push_back(std::string(text) + " " + std::to_string(a.ttl));
  }
}

using texts = std::vector<std::string>;

}  // namespace

// ---------------------------------------------------------------------------
// varo_query: statuses and the reply

struct status_case {
  const char *name;
  // What the server does with every query of the case; the default step is used, so a repeated
  // query would get the same treatment.
  fake_reply step;
  int status;
  bool reply;
  // -1 where reply is false, matching the start value in reply_seen.
  int rcode;
  texts answer, authority;
};

TEST(Query, StatusIsTheRecordLookupsAndTheReplyIsLentWheneverOneParsed) {
  const wire::bytes www = wire::name("www.example");
  const status_case cases[] = {
      {"answer with the TTL of each record",
       reply_with(0, 0,
                  {wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 300, wire::a(192, 0, 2, 1)),
                   wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 30, wire::a(192, 0, 2, 2))}),
       VARO_OK, true, 0, {"www.example 1 300", "www.example 1 30"}, {}},
      {"authenticated answer reads back its AD bit",
       reply_with(AD, 0, {wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 5, wire::a(192, 0, 2, 1))}),
       VARO_OK, true, 0, {"www.example 1 5"}, {}},
      {"no data keeps the SOA for the negative TTL", reply_with(0, 0, {}, {soa_record("example", 3600, 300)}),
       VARO_ERR_NO_DATA, true, 0, {}, {"example 6 3600"}},
      {"name not found keeps the SOA", reply_with(0, 3, {}, {soa_record("example", 900, 60)}), VARO_ERR_NOT_FOUND,
       true, 3, {}, {"example 6 900"}},
      {"format error comes with its reply", fake_reply::rcode(1), VARO_ERR_FORMAT, true, 1, {}, {}},
      {"server failure on the only server: no reply", fake_reply::rcode(2), VARO_ERR_SERVER_FAIL, false, -1, {}, {}},
      {"refused: no reply", fake_reply::rcode(5), VARO_ERR_REFUSED, false, -1, {}, {}},
      {"a record whose data does not fit its type is a bad response",
       reply_with(0, 0, {wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::bytes{192, 0, 2})}),
       VARO_ERR_BAD_RESPONSE, false, -1, {}, {}},
      {"silence is a time-out without a reply", fake_reply::silence(), VARO_ERR_TIMEOUT, false, -1, {}, {}},
  };
  for (const status_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clock, server and channel are new for each case, so no time-out or server failure carries
    // over to the next one.
    test_clock clock;
    fake_server server;
    server.set_default(c.step);
    varo_channel *channel = one_try_channel(server);
    reply_seen seen;
    varo_query(channel, "www.example", wire::CLASS_IN, wire::A, 0, reply_seen::callback, &seen);
    // Read before the server has been driven: the query is still open, so it has an id that could
    // be cancelled.
    EXPECT_NE(varo_last_lookup(channel), 0u);
    EXPECT_TRUE(run(channel, server, clock, seen.calls));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, c.status);
    EXPECT_EQ(seen.had_reply, c.reply);
    EXPECT_EQ(seen.rcode, c.rcode);
    EXPECT_EQ(seen.answer, c.answer);
    EXPECT_EQ(seen.authority, c.authority);
    if (c.reply) {
      EXPECT_EQ(seen.question, "www.example");
    }
    // The expected bit is taken from the case's name: just the row whose name contains "AD bit"
    // expects it. Renaming that row, or using the words in another, changes what is checked.
    EXPECT_EQ(seen.ad, std::string(c.name).find("AD bit") != std::string::npos);
    varo_shutdown(channel);
    // The shutdown must not report a finished query again. seen is declared after the channel but
    // outlives this call, so a late callback would still be counted and not write to a dead
    // object.
    EXPECT_EQ(seen.calls, 1);
  }
}

// ---------------------------------------------------------------------------
// Flags on the wire

struct flag_case {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  const char *name;
  int channel_flags;
  int query_flags;
  std::uint16_t header_bits;  // AD, CD
  // Whether the query ends in an OPT record. It may come from the channel's flag or from the
  // query's; when both ask, there is still just one.
  bool opt;
  // The DO bit is carried inside the OPT record, so this can be true only where opt is.
  bool dnssec_ok;
};

class QueryFlags : public ::testing::TestWithParam<flag_case> {};

TEST_P(QueryFlags, GoOnTheWireAndNothingElseChanges) {
  const flag_case &c = GetParam();
  test_clock clock;
  fake_server server;
  // TXT data is a length byte followed by the text, here 2 and "ok".
  server.set_default(fake_reply::answer({wire::record(wire::pointer(12), wire::TXT, wire::CLASS_IN, 60,
                                                      wire::bytes{2, 'o', 'k'})}));
  varo_channel *channel = one_try_channel(server, c.channel_flags);
  reply_seen seen;
  varo_query(channel, "flags.example", wire::CLASS_IN, wire::TXT, c.query_flags, reply_seen::callback, &seen);
  ASSERT_TRUE(run(channel, server, clock, seen.calls));
  EXPECT_EQ(seen.status, VARO_OK);
  // A second query would mean a retry or another search candidate, and the comparison below would
  // then cover only the first of them.
  ASSERT_EQ(server.received().size(), 1u);
  const wire::bytes &sent = server.received()[0].message;
  // The builder's query with these bits, and the OPT record when asked:
  // root owner, type 41, 1232 bytes, DO as the top bit of its flags.
  wire::bytes expected = wire::query(wire::id_of(sent), "flags.example", wire::TXT);
  // Both bits are in the low byte of the flags, so byte 3 is enough: AD and CD together add 0x30.
  // The OR keeps the bits the builder has set already.
  expected[3] = static_cast<std::uint8_t>(expected[3] | c.header_bits);
  if (c.opt) {
    // Byte 11 is the low byte of the additional count, which has to be 1 for the appended OPT
    // record to belong to the message.
    expected[11] = 1;
    // 0x04D0 is 1232, the UDP size, placed where other records have their class. The four bytes
    // after it take the TTL's place: extended rcode 0, version 0, then the flags, 0x8000 with DO.
    // The last two say that no option data follows.
    expected += wire::bytes{0, 0, OPT, 0x04, 0xD0, 0, 0, static_cast<std::uint8_t>(c.dnssec_ok ? 0x80 : 0), 0, 0, 0};
  }
  // The whole message is compared, so an unexpected change anywhere fails, and in hex a failure
  // can be read. The id is taken from the sent query, since it cannot be known beforehand.
  EXPECT_EQ(wire::hex(sent), wire::hex(expected));
  EXPECT_EQ((header_flags(sent) & AD) != 0, (c.header_bits & AD) != 0);
  EXPECT_EQ((header_flags(sent) & CD) != 0, (c.header_bits & CD) != 0);
  varo_shutdown(channel);
}

// The table covers each query flag alone, all three together, EDNS from the channel with and
// without DO, and the search flag, which has no bit of its own on the wire.
INSTANTIATE_TEST_SUITE_P(
    Table, QueryFlags,
    ::testing::Values(flag_case{"None", 0, 0, 0, false, false},
                      flag_case{"AdBit", 0, VARO_QUERY_AD, AD, false, false},
                      flag_case{"CdBit", 0, VARO_QUERY_CD, CD, false, false},
                      flag_case{"DnssecOkAddsOptWithDo", 0, VARO_QUERY_DNSSEC_OK, 0, true, true},
                      flag_case{"AllThree", 0, VARO_QUERY_DNSSEC_OK | VARO_QUERY_AD | VARO_QUERY_CD, AD | CD, true,
                                true},
                      flag_case{"ChannelEdnsAloneHasNoDo", VARO_FLAG_EDNS, 0, 0, true, false},
                      flag_case{"ChannelEdnsWithDoHasOneOpt", VARO_FLAG_EDNS, VARO_QUERY_DNSSEC_OK, 0, true, true},
                      flag_case{"SearchAloneChangesNothing", 0, VARO_QUERY_SEARCH, 0, false, false}),
    [](const ::testing::TestParamInfo<flag_case> &i) { return std::string(i.param.name); });

TEST(Query, ServerRejectingEdnsIsAskedAgainWithoutOptAndSoWithoutDo) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::from([](const wire::bytes &q) {
    // Byte 11 counts the additional records, and OPT is the only one these queries can have, so
    // non-zero means EDNS was used.
    if (q[11] != 0) return wire::response_to(q, 0, 1, {});  // FORMERR to any query with an OPT record
    return wire::response_to(q, 0, 0,
                             {wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(1, 2, 3, 4))});
  }));
  // The channel has a single try, yet two queries are expected: asking again without EDNS does not
  // use up a try.
  varo_channel *channel = one_try_channel(server);
  reply_seen seen;
  varo_query(channel, "old.example", wire::CLASS_IN, wire::A, VARO_QUERY_DNSSEC_OK | VARO_QUERY_CD,
             reply_seen::callback, &seen);
  ASSERT_TRUE(run(channel, server, clock, seen.calls));
  EXPECT_EQ(seen.status, VARO_OK);
  EXPECT_EQ(seen.answer, texts{"old.example 1 60"});
  ASSERT_EQ(server.received().size(), 2u);
  // The two queries differ in length by exactly the OPT record, 11 bytes. DO goes with it, being
  // one of its flags, while CD is in the header and remains.
  EXPECT_EQ(server.received()[0].message.size(), server.received()[1].message.size() + OPT_SIZE);
  EXPECT_EQ(server.received()[1].message[11], 0) << "asked again without the OPT record";
  EXPECT_NE(header_flags(server.received()[1].message) & CD, 0) << "the header bits stay";
  varo_shutdown(channel);
}

// Each search candidate carries the flags; the reply is the one of the
// candidate that answered, and a search every candidate of which failed ends
// without one.
TEST(Query, SearchTriesEachCandidateWithTheFlags) {
  test_clock clock;
  fake_server server;
  server.script({fake_reply::rcode(3), reply_with(0, 0, {wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60,
                                                                       wire::a(192, 0, 2, 20))})});
  server.set_default(fake_reply::rcode(3));
  varo_channel *channel = search_channel(server, {"one.example", "two.example"});
  reply_seen found, missing, plain;
  varo_query(channel, "www", wire::CLASS_IN, wire::A, VARO_QUERY_SEARCH | VARO_QUERY_AD, reply_seen::callback, &found);
  ASSERT_TRUE(run(channel, server, clock, found.calls));
  EXPECT_EQ(found.status, VARO_OK);
  EXPECT_EQ(found.question, "www.two.example");
  ASSERT_EQ(server.received().size(), 2u);
  for (const auto &q : server.received()) EXPECT_NE(header_flags(q.message) & AD, 0);
  // Built anew with the first domain and the AD bit, which also shows that the candidate went out
  // without an OPT record, as DNSSEC_OK was not asked.
  wire::bytes first = wire::query(wire::id_of(server.received()[0].message), "www.one.example", wire::A);
  first[3] = static_cast<std::uint8_t>(first[3] | AD);
  EXPECT_EQ(server.received()[0].message, first);

  varo_query(channel, "nowhere", wire::CLASS_IN, wire::A, VARO_QUERY_SEARCH, reply_seen::callback, &missing);
  ASSERT_TRUE(run(channel, server, clock, missing.calls));
  EXPECT_EQ(missing.status, VARO_ERR_NOT_FOUND);
  EXPECT_FALSE(missing.had_reply);
  // Two queries from the first search and three from this one: nowhere.one.example,
  // nowhere.two.example and nowhere.
  EXPECT_EQ(server.received().size(), 5u) << "two domains and the name itself";

  // Without the flag the name is asked as it is, once.
  varo_query(channel, "www", wire::CLASS_IN, wire::A, 0, reply_seen::callback, &plain);
  ASSERT_TRUE(run(channel, server, clock, plain.calls));
  EXPECT_EQ(plain.status, VARO_ERR_NOT_FOUND);
  EXPECT_TRUE(plain.had_reply) << "one candidate: its reply is passed";
  ASSERT_EQ(server.received().size(), 6u);
  // The bare builder query: neither a search domain nor the AD bit of the first lookup has stayed
  // with the channel.
  EXPECT_EQ(server.received()[5].message, wire::query(wire::id_of(server.received()[5].message), "www", wire::A));
  varo_shutdown(channel);
}

// ---------------------------------------------------------------------------
// Ending a query, and results it has at once

TEST(Query, CancelLimitAndShutdownEachEndItOnceWithoutAReply) {
  for (const char *how : {"cancel", "limit", "shutdown"}) {
    SCOPED_TRACE(how);
    test_clock clock;
    fake_server server;
    server.set_default(fake_reply::silence());
    fake_channel_options o;
    // Long against the limit set below, so a time-out in that case comes from the limit and not
    // from the server's silence.
    o.timeout = 30;
    varo_channel *channel = make_fake_channel({&server}, o);
    reply_seen seen;
    varo_query(channel, "slow.example", wire::CLASS_IN, wire::MX, VARO_QUERY_DNSSEC_OK, reply_seen::callback, &seen);
    std::uint64_t id = varo_last_lookup(channel);
    ASSERT_NE(id, 0u);
    // The result for "shutdown", which has no branch of its own: the shutdown after the branches
    // ends the query that is still open.
    int expected = VARO_ERR_DESTROYED;
    if (std::string(how) == "cancel") {
      EXPECT_EQ(varo_cancel(channel, id), VARO_OK);
      // A second cancel with the same id finds nothing, so the first one ended the lookup for
      // good.
      EXPECT_EQ(varo_cancel(channel, id), VARO_ERR_NOT_FOUND) << "it has reported";
      expected = VARO_ERR_CANCELLED;
    } else if (std::string(how) == "limit") {
      // The limit is 1.5 seconds, and the test clock moves in whole seconds, so it has passed
      // after two steps, long before the 30-second time-out.
      ASSERT_EQ(varo_set_lookup_limit(channel, id, 1500), VARO_OK);
      EXPECT_TRUE(run(channel, server, clock, seen.calls));
      expected = VARO_ERR_TIMEOUT;
    }
    // Runs in all three cases. After a cancel or an expired limit the query has already reported,
    // and the count below proves that shutdown does not do so again.
    varo_shutdown(channel);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, expected);
    EXPECT_FALSE(seen.had_reply);
  }
}

struct at_once_case {
  const char *name;
  // False passes a null channel. There is no channel to keep the result for later, so the callback
  // has to come from the call itself.
  bool channel;
  const char *query_name;
  // Plain ints, wider than the 16-bit fields on the wire, so that the table can hold 65536 and -1.
  int dns_class, type, flags;
  int status;
};

// 64 letters: one past the longest label.
const char *const LONG_LABEL_NAME = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example";

TEST(Query, FailuresAtStartReportBeforeTheCallReturnsAndSendNothing) {
  // 256 bytes on the wire, one past what a question holds; and a name far
  // longer than any query, however it is built. Absolute, so that no search
  // domain is tried after them.
  const std::string l63(63, 'x');
  // Three labels of 63 take 64 bytes each with their length byte, 192 in all; the label of 62
  // takes 63 and the closing root 1, which makes 256. Each label is within its own limit, so it is
  // the total that is refused.
  const std::string past = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'y') + ".";
  std::string huge;
  for (int i = 0; i < 12; i++) huge += l63 + ".";
  // The rows point into past and huge, so both strings must stay alive and unchanged while the
  // table is in use.
  const at_once_case cases[] = {
      {"null name", true, nullptr, wire::CLASS_IN, wire::A, 0, VARO_ERR_BAD_NAME},
      {"label over 63 bytes", true, LONG_LABEL_NAME, wire::CLASS_IN, wire::A, 0, VARO_ERR_BAD_NAME},
      {"name of 256 bytes on the wire", true, past.c_str(), wire::CLASS_IN, wire::A, 0, VARO_ERR_BAD_NAME},
      {"name of 768 bytes on the wire", true, huge.c_str(), wire::CLASS_IN, wire::A, 0, VARO_ERR_BAD_NAME},
      {"unknown flag", true, "www.example", wire::CLASS_IN, wire::A, 0x10, VARO_ERR_BAD_QUERY},
      {"type past 16 bits", true, "www.example", wire::CLASS_IN, 65536, 0, VARO_ERR_BAD_QUERY},
      {"negative class", true, "www.example", -1, wire::A, 0, VARO_ERR_BAD_QUERY},
      {"null channel", false, "www.example", wire::CLASS_IN, wire::A, 0, VARO_ERR_DESTROYED},
  };
  for (const at_once_case &c : cases) {
    SCOPED_TRACE(c.name);
    fake_server server;
    varo_channel *channel = one_try_channel(server);
    reply_seen seen;
    varo_query(c.channel ? channel : nullptr, c.query_name, c.dns_class, c.type, c.flags, reply_seen::callback, &seen);
    // Checked before the channel is driven at all: the callback must have run inside varo_query.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, c.status);
    EXPECT_FALSE(seen.had_reply);
    // The channel is new, so 0 also shows that the failed query never got an id. With the null
    // channel this looks at a channel that was not used.
    EXPECT_EQ(varo_last_lookup(channel), 0u) << "nothing left to cancel";
    // Rounds in which a query wrongly queued would reach the server; without them the check for
    // none received would prove little.
    for (int i = 0; i < 4; i++) drive_once(channel, {&server}, 1);
    EXPECT_TRUE(server.received().empty());
    varo_shutdown(channel);
    EXPECT_EQ(seen.calls, 1);
  }
  varo_query(nullptr, "www.example", wire::CLASS_IN, wire::A, 0, nullptr, nullptr);  // no callback: nothing to do
}

// Started from a callback, results had at once wait until that callback
// has returned, for both calls and in the order they were started.
namespace {

// Shared by the outer callback and the two inner ones as their arg. The log records the order
// across all three, while failed and literal keep what each inner lookup reported. The channel is
// here because the outer callback starts new lookups on it.
struct reentry {
  varo_channel *channel;
  std::vector<std::string> log;
  reply_seen failed;
  list_seen literal;
};

// Logs first, then hands over to the usual collector, so both the order and the content can be
// checked.
void inner_reply(void *arg, int status, const varo_reply *reply) {
  auto *r = static_cast<reentry *>(arg);
  r->log.push_back("inner query " + std::to_string(status));
  reply_seen::callback(&r->failed, status, reply);
}

void inner_list(void *arg, int status, const varo_address_list *list) {
  auto *r = static_cast<reentry *>(arg);
  r->log.push_back("inner list " + std::to_string(status));
  list_seen::callback(&r->literal, status, list);
}

// Both lookups started here have their result without asking the server: one is rejected for its
// flag, the other is a numeric address. If either reported at once, its line would come between
// "outer begins" and "outer ends".
void outer_reply(void *arg, int status, const varo_reply *) {
  auto *r = static_cast<reentry *>(arg);
  r->log.push_back("outer begins " + std::to_string(status));
  varo_query(r->channel, "www.example", wire::CLASS_IN, wire::A, 0x40, inner_reply, r);  // an unknown flag
  varo_get_address_list(r->channel, "192.0.2.7", AF_UNSPEC, inner_list, r);
  r->log.push_back("outer ends");
}

}  // namespace

TEST(Query, ResultsAtOnceFromACallbackWaitUntilItReturns) {
  test_clock clock;
  fake_server server;
  server.set_default(
      fake_reply::answer({wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(1, 2, 3, 4))}));
  varo_channel *channel = one_try_channel(server);
  reentry r{channel, {}, {}, {}};
  varo_query(channel, "www.example", wire::CLASS_IN, wire::A, 0, outer_reply, &r);
  // Waits for the list because it is started last. As results come in the order of their start,
  // the failed query has reported by then too, and the log below would show if it had not.
  ASSERT_TRUE(run(channel, server, clock, r.literal.calls));
  EXPECT_EQ(r.log, (texts{"outer begins 0", "outer ends", "inner query " + std::to_string(VARO_ERR_BAD_QUERY),
                          "inner list 0"}));
  // A literal has no record behind it, so its TTL is given as 0.
  EXPECT_EQ(r.literal.addresses, texts{"192.0.2.7 0"});
  EXPECT_EQ(r.literal.name, "192.0.2.7");
  varo_shutdown(channel);
}

// ---------------------------------------------------------------------------
// varo_get_address_list

// Answers by question type, as a real server does: the CNAME chain (its
// second step first, and a record of another owner in between), then the
// addresses of the type asked.
TEST(AddressList, CnameChainGivesEachStepAndAddressWithItsTtl) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::from([](const wire::bytes &q) {
    // The order is awkward on purpose: the chain has to be followed by name and not by position,
    // and the address of other.example, which is not on the chain, must not appear in the result.
    std::vector<wire::bytes> records = {
        wire::record(wire::name("mid.example"), wire::CNAME, wire::CLASS_IN, 120, wire::name("real.example")),
        wire::record(wire::name("other.example"), wire::A, wire::CLASS_IN, 7, wire::a(198, 51, 100, 1)),
        wire::record(wire::name("alias.example"), wire::CNAME, wire::CLASS_IN, 300, wire::name("mid.example"))};
    if (question_type(q) == wire::A) {
      records.push_back(wire::record(wire::name("real.example"), wire::A, wire::CLASS_IN, 45, wire::a(192, 0, 2, 5)));
      records.push_back(wire::record(wire::name("REAL.example"), wire::A, wire::CLASS_IN, 50, wire::a(192, 0, 2, 6)));
    } else {
      wire::bytes six(16, 0);
      // With the remaining bytes 0 this is 2001:db8::5.
      six[0] = 0x20, six[1] = 0x01, six[2] = 0x0d, six[3] = 0xb8, six[15] = 5;
      records.push_back(wire::record(wire::name("real.example"), wire::AAAA, wire::CLASS_IN, 90, six));
    }
    return wire::response_to(q, 0, 0, records);
  }));
  varo_channel *channel = one_try_channel(server);
  list_seen seen;
  varo_get_address_list(channel, "alias.example", AF_UNSPEC, list_seen::callback, &seen);
  ASSERT_NE(varo_last_lookup(channel), 0u) << "one lookup for both families";
  ASSERT_TRUE(run(channel, server, clock, seen.calls));
  EXPECT_EQ(seen.status, VARO_OK);
  EXPECT_EQ(seen.name, "real.example");
  // Both queries bring the whole chain, yet each step is listed once, from the name asked to the
  // final one, with its own TTL.
  EXPECT_EQ(seen.chain, (texts{"alias.example>mid.example 300", "mid.example>real.example 120"}));
  EXPECT_EQ(seen.addresses, (texts{"2001:db8::5 90", "192.0.2.5 45", "192.0.2.6 50"}));
  // One A and one AAAA query: the addresses came with the chain, so real.example needs no query of
  // its own.
  EXPECT_EQ(server.received().size(), 2u);
  varo_shutdown(channel);
  EXPECT_EQ(seen.calls, 1);
}

struct list_case {
  const char *label;
  // Search domains of the channel; most rows have none.
  std::vector<const char *> domains;
  const char *name;
  int family;
  std::vector<std::pair<std::string, scripted_answer>> script;  // others: not found
  // Empty where the result has to come without any query.
  texts asked;  // "name TYPE" in the order received
  int status;
  // The list's name, or "" when the status is an error: no list is passed then, and list_seen
  // keeps its empty name.
  const char *canonical;
  texts addresses;
};

static std::string type_text(std::uint16_t type) { return type == wire::A ? "A" : type == wire::AAAA ? "AAAA" : "?"; }

TEST(AddressList, StatusesAndCandidatesAsGetAddressesHasThem) {
  const auto dual = answer_with({aaaa_record("dual.example", "2001:db8::1"), a_record("dual.example", "192.0.2.1"),
                                 a_record("dual.example", "192.0.2.2")});
  const list_case cases[] = {
      {"both families, IPv6 first", {}, "dual.example", AF_UNSPEC, {{"dual.example", dual}},
       {"dual.example A", "dual.example AAAA"}, VARO_OK, "dual.example",
       {"2001:db8::1 60", "192.0.2.1 60", "192.0.2.2 60"}},
      {"IPv4 only", {}, "dual.example", AF_INET, {{"dual.example", dual}}, {"dual.example A"}, VARO_OK,
       "dual.example", {"192.0.2.1 60", "192.0.2.2 60"}},
      {"IPv6 only", {}, "dual.example", AF_INET6, {{"dual.example", dual}}, {"dual.example AAAA"}, VARO_OK,
       "dual.example", {"2001:db8::1 60"}},
      {"an answer without the family's records is no data for it", {}, "four.example", AF_UNSPEC,
       {{"four.example", answer_with({a_record("four.example", "192.0.2.4")})}},
       {"four.example A", "four.example AAAA"}, VARO_OK, "four.example", {"192.0.2.4 60"}},
      {"a CNAME alone is no data", {}, "dangling.example", AF_INET,
       {{"dangling.example", answer_with({cname_record("dangling.example", "gone.example")})}},
       {"dangling.example A"}, VARO_ERR_NO_DATA, "", {}},
      {"not found", {}, "missing.example", AF_UNSPEC, {}, {"missing.example A", "missing.example AAAA"},
       VARO_ERR_NOT_FOUND, "", {}},
      {"no addresses at all", {}, "empty.example", AF_UNSPEC, {{"empty.example", answer_rcode(0)}},
       {"empty.example A", "empty.example AAAA"}, VARO_ERR_NO_DATA, "", {}},
      {"server failure", {}, "broken.example", AF_UNSPEC, {{"broken.example", answer_rcode(2)}},
       {"broken.example A", "broken.example AAAA"}, VARO_ERR_SERVER_FAIL, "", {}},
      {"silence is a time-out, not not-found", {}, "silent.example", AF_UNSPEC, {{"silent.example", stay_silent()}},
       {"silent.example A", "silent.example AAAA"}, VARO_ERR_TIMEOUT, "", {}},
      {"search: both families at the second candidate", {"one.example", "two.example"}, "web", AF_UNSPEC,
       {{"web.two.example",
         answer_with({aaaa_record("web.two.example", "2001:db8::2"), a_record("web.two.example", "192.0.2.2")})}},
       {"web.one.example A", "web.one.example AAAA", "web.two.example A", "web.two.example AAAA"}, VARO_OK,
       "web.two.example", {"2001:db8::2 60", "192.0.2.2 60"}},
      {"numeric IPv4 literal: TTL 0, nothing asked", {}, "192.0.2.9", AF_UNSPEC, {}, {}, VARO_OK, "192.0.2.9",
       {"192.0.2.9 0"}},
      {"numeric IPv6 literal keeps the name as given", {}, "2001:DB8::9", AF_INET6, {}, {}, VARO_OK, "2001:DB8::9",
       {"2001:db8::9 0"}},
      {"literal of the other family", {}, "192.0.2.9", AF_INET6, {}, {}, VARO_ERR_NO_DATA, "", {}},
      {"literal that is no address", {}, "1.2.3.256", AF_UNSPEC, {}, {}, VARO_ERR_BAD_NAME, "", {}},
      {"inet_aton's short and hexadecimal forms are addresses", {}, "0x7f.1", AF_UNSPEC, {}, {}, VARO_OK, "0x7f.1",
       {"127.0.0.1 0"}},
      {"one 32-bit number is an address", {}, "4294967295", AF_INET, {}, {}, VARO_OK, "4294967295",
       {"255.255.255.255 0"}},
      {"unknown family", {}, "dual.example", 12345, {}, {}, VARO_ERR_NOT_IMPL, "", {}},
  };
  for (const list_case &c : cases) {
    SCOPED_TRACE(c.label);
    test_clock clock;
    lookup_responder server;
    for (const auto &s : c.script) server.on(s.first, s.second);
    varo_channel *channel = responder_channel(server, 0, 1, c.domains, "b");
    ASSERT_NE(channel, nullptr);
    list_seen seen;
    varo_get_address_list(channel, c.name, c.family, list_seen::callback, &seen);
    // Literals and the unknown family go through this as well, so the test does not depend on
    // whether they report during the call or later.
    EXPECT_TRUE(drive_lookup(channel, server, clock, seen.calls));
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, c.status);
    // A list comes with success and with nothing else; even no data, where the name exists, has
    // none.
    EXPECT_EQ(seen.had_list, c.status == VARO_OK);
    EXPECT_EQ(seen.name, c.canonical);
    EXPECT_EQ(seen.addresses, c.addresses);
    // No row ends in an address reached through a CNAME. The row with a CNAME alone fails, so its
    // step is not shown either.
    EXPECT_TRUE(seen.chain.empty());
    texts asked;
    for (const auto &q : server.queries()) asked.push_back(q.name + " " + type_text(q.type));
    // Compares the order and the count of the queries as well, so a repeated or extra candidate
    // fails here.
    EXPECT_EQ(asked, c.asked);
    varo_shutdown(channel);
    EXPECT_EQ(seen.calls, 1);
  }
}

// Each family is searched on its own: where the first candidate has only
// IPv6 addresses, the IPv4 search goes on to the next one, and what it finds
// there is dropped, as varo_get_addresses ends at the first candidate with
// any address. The server answers by name and type, as a real one does.
TEST(AddressList, FamiliesSearchedApartKeepTheFirstCandidatesAddresses) {
  for (bool six_first : {true, false}) {
    SCOPED_TRACE(six_first ? "IPv6 at the first candidate" : "IPv4 at the first candidate");
    test_clock clock;
    fake_server server;
    server.set_default(fake_reply::from([six_first](const wire::bytes &q) {
      std::string name = question_name(q);
      std::uint16_t type = question_type(q);
      std::uint16_t first = six_first ? wire::AAAA : wire::A;
      // The 16 bytes of 0x22 print as eight groups of 2222, easy to tell from the IPv4 address.
      wire::bytes data = type == wire::A ? wire::a(192, 0, 2, 22) : wire::bytes(16, 0x22);
      // The first domain has just one family and the second has both, so the family missing at the
      // first is sure to find an address at the second, the one that must be dropped.
      bool has = (name == "www.one.example" && type == first) || name == "www.two.example";
      if (!has) return wire::response_to(q, 0, name == "www.one.example" ? 0 : 3, {});
      return wire::response_to(q, 0, 0, {wire::record(wire::pointer(12), type, wire::CLASS_IN, 60, data)});
    }));
    varo_channel *channel = search_channel(server, {"one.example", "two.example"});
    list_seen seen;
    varo_get_address_list(channel, "www", AF_UNSPEC, list_seen::callback, &seen);
    ASSERT_TRUE(run(channel, server, clock, seen.calls));
    EXPECT_EQ(seen.status, VARO_OK);
    EXPECT_EQ(seen.name, "www.one.example");
    EXPECT_EQ(seen.addresses, texts{six_first ? "2222:2222:2222:2222:2222:2222:2222:2222 60" : "192.0.2.22 60"});
    EXPECT_EQ(server.received().size(), 3u) << "the other family went on to www.two.example";
    varo_shutdown(channel);
  }
}

TEST(AddressList, CancelAndShutdownEndBothFamiliesWithOneCallback) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "shut down");
    lookup_responder server;
    server.on("silent.example", stay_silent());
    varo_channel *channel = responder_channel(server, 0, 1, {}, "b");
    list_seen seen;
    // The channel is not driven after this, so both families are still waiting when the lookup is
    // ended.
    varo_get_address_list(channel, "silent.example", AF_UNSPEC, list_seen::callback, &seen);
    std::uint64_t id = varo_last_lookup(channel);
    ASSERT_NE(id, 0u);
    if (cancel) {
      // One id stands for the A and the AAAA query together: cancelling it has to end both and
      // report once.
      EXPECT_EQ(varo_cancel(channel, id), VARO_OK);
    }
    // Ends the lookup in the second pass; in the first it must find nothing more to report.
    varo_shutdown(channel);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, cancel ? VARO_ERR_CANCELLED : VARO_ERR_DESTROYED);
    EXPECT_FALSE(seen.had_list);
  }
}

// ---------------------------------------------------------------------------
// Allocation faults

TEST(TypedLookupAllocation, EveryShortageReportsNoMemoryOnceAndLeaksNothing) {
  test_clock clock;
  lookup_responder server;
  server.on("alias.example", answer_with({cname_record("alias.example", "real.example"),
                                          aaaa_record("real.example", "2001:db8::1"),
                                          a_record("real.example", "192.0.2.1")}));
  // One channel serves all the runs of all the sweeps, so a lookup that fails for want of memory
  // must leave it fit for the next one.
  varo_channel *channel = responder_channel(server, 0, 1, {}, "b");
  std::size_t runs = alloc_sweep([&](std::size_t) {
    reply_seen seen;
    varo_query(channel, "alias.example", wire::CLASS_IN, wire::A, VARO_QUERY_DNSSEC_OK | VARO_QUERY_SEARCH,
               reply_seen::callback, &seen);
    drive_lookup(channel, server, clock, seen.calls);
    // Comes before the status checks: a shortage may neither swallow the report nor cause a second
    // one. ASSERT_EQ leaves just this run's lambda, not the whole test.
    ASSERT_EQ(seen.calls, 1);
    if (alloc_fault_hit()) {
      // Wherever the shortage strikes, it has to surface as this status and not as, say, a
      // time-out or a bad response.
      EXPECT_EQ(seen.status, VARO_ERR_NO_MEMORY);
      EXPECT_FALSE(seen.had_reply);
    } else {
      EXPECT_EQ(seen.status, VARO_OK);
      // varo_query passes on the reply's answer section as it came, so the CNAME and the AAAA
      // record count too, though A was asked.
      EXPECT_EQ(seen.answer.size(), 3u);
    }
  });
  // Guards the sweep itself: with too few runs, hardly any allocation of the lookup would have
  // been tested.
  EXPECT_GT(runs, 3u);
  // The first name goes through the server and a CNAME, the second is a literal answered without a
  // query; their results are built in different ways, so each gets a sweep.
  for (const char *name : {"alias.example", "192.0.2.1"}) {
    SCOPED_TRACE(name);
    runs = alloc_sweep([&](std::size_t) {
      list_seen seen;
      varo_get_address_list(channel, name, AF_UNSPEC, list_seen::callback, &seen);
      drive_lookup(channel, server, clock, seen.calls);
      ASSERT_EQ(seen.calls, 1);
      if (alloc_fault_hit()) {
        EXPECT_EQ(seen.status, VARO_ERR_NO_MEMORY);
        EXPECT_FALSE(seen.had_list);
      } else {
        EXPECT_EQ(seen.status, VARO_OK);
        // The literal gives itself; alias.example gives the IPv6 and the IPv4 address of
        // real.example.
        EXPECT_EQ(seen.addresses.size(), std::string(name) == "192.0.2.1" ? 1u : 2u);
      }
    });
    EXPECT_GT(runs, 1u);
  }
  varo_shutdown(channel);
}
