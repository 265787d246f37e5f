/*
 * Answers DNS queries from a script keyed by lowercased name, and steps a channel against those
 * answers in a single thread. The fake server passes a query to reply_to, which parses the
 * question, picks the scripted answer or the default and builds the reply bytes. drive_lookup
 * alternates between serving what is waiting and letting the channel process its sockets and
 * time-outs. The questions are not stored separately: queries and names parse them anew from the
 * messages the fake server has received.
 */
#include "support/lookup_responder.h"

#include <gtest/gtest.h>

#include "support/portable.h"

#include <cctype>

wire::bytes a_record(const std::string &owner, const char *address) {
  wire::bytes data(4);
  EXPECT_EQ(inet_pton(AF_INET, address, data.data()), 1) << address;
  return wire::record(wire::name(owner), wire::A, wire::CLASS_IN, 60, data);
}

wire::bytes aaaa_record(const std::string &owner, const char *address) {
  wire::bytes data(16);
  EXPECT_EQ(inet_pton(AF_INET6, address, data.data()), 1) << address;
  return wire::record(wire::name(owner), wire::AAAA, wire::CLASS_IN, 60, data);
}

wire::bytes cname_record(const std::string &owner, const std::string &target) {
  return wire::record(wire::name(owner), wire::CNAME, wire::CLASS_IN, 60, wire::name(target));
}

wire::bytes ptr_record(const std::string &owner, const std::string &target) {
  return wire::record(wire::name(owner), wire::PTR, wire::CLASS_IN, 60, wire::name(target));
}

scripted_answer answer_with(std::vector<wire::bytes> records) {
  scripted_answer a;
  a.records = std::move(records);
  return a;
}

scripted_answer answer_rcode(std::uint16_t rcode) {
  scripted_answer a;
  a.rcode = rcode;
  return a;
}

scripted_answer stay_silent() {
  scripted_answer a;
  a.silent = true;
  return a;
}

static std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The question of a query from the library's builder: plain labels, no
// compression. Dots inside labels are not expected in these tests.
static bool question_of(const wire::bytes &m, asked *q) {
  // Offset 12 skips the fixed DNS header. For a.bc the bytes 1 a 2 b c 0 take p from 12 to 14 and
  // then to 17, where the zero length ends the loop.
  std::size_t p = 12;
  std::string name;
  while (p < m.size() && m[p] != 0) {
    std::size_t n = m[p++];
    // A length above 63 would be a compression pointer or a reserved form; the second test keeps
    // the label's bytes inside the message.
    if (n > 63 || p + n > m.size()) return false;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char *>(&m[p]), n);
    p += n;
  }
  // Five bytes must be left: the zero ending the name, two of type and two of class. This also
  // refuses a message that ran out before that zero, and q is still untouched then.
  if (p + 5 > m.size()) return false;
  q->name = name;
  q->type = static_cast<std::uint16_t>((m[p + 1] << 8) | m[p + 2]);
  q->qclass = static_cast<std::uint16_t>((m[p + 3] << 8) | m[p + 4]);
  return true;
}

lookup_responder::lookup_responder() {
  // Response code 3 is NXDOMAIN.
  default_ = answer_rcode(3);
  // The callback keeps this, so the object must stay at its address. It reads the script when a
  // query arrives, so answers can be changed between queries.
  server_.set_default(fake_reply::from([this](const wire::bytes &query) { return reply_to(query); }));
}

// A second call for the same name, in whatever case, replaces the earlier answer.
void lookup_responder::on(const std::string &name, scripted_answer answer) { script_[lower(name)] = std::move(answer); }

wire::bytes lookup_responder::reply_to(const wire::bytes &query) const {
  asked q{};
  if (!question_of(query, &q)) {
    // Fails the test without ending it; the empty reply is handled like a silent answer.
    ADD_FAILURE() << "malformed query received";
    return {};
  }
  // Only the key is lowercased, so queries still reports the name with the case it was sent in.
  auto it = script_.find(lower(q.name));
  const scripted_answer &a = it == script_.end() ? default_ : it->second;
  if (a.silent) return {};  // nothing sent
  return wire::response_to(query, wire::RA, a.rcode, a.records);
}

std::size_t lookup_responder::serve() {
  // The difference in the log's length is what this pump read, including queries the script leaves
  // unanswered.
  std::size_t before = server_.received().size();
  server_.pump();
  return server_.received().size() - before;
}

std::vector<asked> lookup_responder::queries() const {
  std::vector<asked> out;
  for (const auto &r : server_.received()) {
    asked q{};
    if (question_of(r.message, &q)) out.push_back(q);
  }
  return out;
}

std::vector<std::string> lookup_responder::names() const {
  std::vector<std::string> out;
  for (const auto &q : queries()) out.push_back(q.name);
  return out;
}

varo_channel *responder_channel(const lookup_responder &server, int flags, int ndots,
                                const std::vector<const char *> &domains, const char *lookup_order) {
  static const std::uint32_t loopback = htonl(0x7F000001);
  varo_options options{};
  options.flags = flags;
  options.timeout = 1;
  options.tries = 1;
  options.ndots = ndots;
  // port is already in network order, so it is passed on without htons.
  options.udp_port = server.port();
  options.tcp_port = server.port();
  options.servers = &loopback;
  options.server_count = 1;
  options.domains = domains.data();
  options.domain_count = static_cast<int>(domains.size());
  options.lookup_order = lookup_order;
  varo_channel *channel = nullptr;
  int status = varo_init_ex(&channel, &options,
                            VARO_SET_FLAGS | VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_NDOTS | VARO_SET_UDP_PORT |
                                VARO_SET_TCP_PORT | VARO_SET_SERVERS | VARO_SET_DOMAINS | VARO_SET_LOOKUPS);
  EXPECT_EQ(status, VARO_OK);
  return status == VARO_OK ? channel : nullptr;
}

bool drive_lookup(varo_channel *channel, lookup_responder &server, test_clock &clock, const int &calls) {
  // calls is a reference that the lookup's callback raises while varo_process runs, so it is read
  // anew at each step. The limit of 200 ends a lookup that never reports.
  for (int step = 0; step < 200 && calls == 0; step++) {
    std::size_t served = server.serve();
    fd_set read_set, write_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    int n = varo_select_sets(channel, &read_set, &write_set);
    // A zero time-out makes select a poll that returns at once.
    timeval zero = {0, 0};
    int ready = n > 0 ? ::select(n, &read_set, &write_set, nullptr, &zero) : 0;
    // Without a ready socket the sets may still hold what varo_select_sets put in. Emptying them
    // keeps varo_process from taking those sockets as readable or writable.
    if (ready <= 0) {
      FD_ZERO(&read_set);
      FD_ZERO(&write_set);
      // Nothing in flight: let the deadlines come.
      if (served == 0) clock.advance(1);
    }
    // Runs with empty sets too, since this is where expired time-outs are noticed after the clock
    // has moved.
    varo_process(channel, &read_set, &write_set);
  }
  return calls != 0;
}
