// Which status a lookup ends with, from what each source it asked did. "Not
// found" (or "no data") only when every source asked answered definitely;
// a source that could not answer (silence, refusal, server failure, no
// socket) is reported as such when no later source answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/fd_limit.h"
#include "support/host_view.h"
#include "support/lookup_responder.h"
#include "support/temp_file.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

// Response codes as a DNS header carries them. NOERROR stands for success and also, when no record
// comes with it, for "no data".
constexpr std::uint16_t NOERROR = 0, FORMERR = 1, SERVFAIL = 2, NXDOMAIN = 3, NOTIMP = 4, REFUSED = 5;

// What DNS does with the one name a row asks.
enum class dns { none, address, nxdomain, nodata, servfail, refused, notimp, formerr, silent };
// What the hosts file holds.
enum class file { has, lacks, missing, disabled, directory };

// The record is used only for dns::address; the caller supplies an A or a PTR record to suit its
// lookup. Silent and none get the same silence, but for none the tests also require that no query
// arrived.
scripted_answer dns_reply(dns d, const wire::bytes &record) {
  switch (d) {
    case dns::address: return answer_with({record});
    case dns::nxdomain: return answer_rcode(NXDOMAIN);
    case dns::nodata: return answer_rcode(NOERROR);
    case dns::servfail: return answer_rcode(SERVFAIL);
    case dns::refused: return answer_rcode(REFUSED);
    case dns::notimp: return answer_rcode(NOTIMP);
    case dns::formerr: return answer_rcode(FORMERR);
    case dns::silent:
    case dns::none: break;
  }
  return stay_silent();
}

// Puts the hosts file into the state a row asks for, for as long as the object lives. Members are
// destroyed in reverse order, so use goes before the temporary file it refers to; keep content
// declared first.
struct hosts_setup {
  std::unique_ptr<temp_file> content;
  std::unique_ptr<hosts_at> use;
  explicit hosts_setup(file f, const std::string &line) {
    switch (f) {
      case file::has: content.reset(new temp_file(line + "\n")); break;
      // A readable file with some other entry, so the lookup gets a definite miss and not a read
      // failure.
      case file::lacks: content.reset(new temp_file("192.0.2.200 someone-else\n")); break;
      default: break;
    }
    // Matters only when no temporary file was made. The empty path is the disabled case, and /tmp
    // stands in for a file that exists but cannot be read as one, being a directory.
    const char *path = f == file::missing ? "/nonexistent/varo/hosts" : f == file::disabled ? "" : "/tmp";
    use.reset(new hosts_at(content ? content->path : path));
  }
};


// Each letter of order is one source to ask, in turn: b for DNS, f for the hosts file. So "bf"
// falls back to the file, and "bb" asks DNS twice.
struct outcome_case {
  const char *label;
  const char *order;
  dns reply;
  file hosts;
  int status;
};

// A definite miss never hides an earlier failure: with "bf", silence and then a file without the
// name stays a time-out. An unreadable file does replace the time-out, with VARO_ERR_FILE. A
// missing or disabled file counts as one that lacks the name, and "no data" from DNS followed by a
// file miss ends as "not found".
const outcome_case OUTCOMES[] = {
    {"DNS answers", "bf", dns::address, file::lacks, VARO_OK},
    {"no such name, file lacks it", "bf", dns::nxdomain, file::lacks, VARO_ERR_NOT_FOUND},
    {"no data, file lacks it", "bf", dns::nodata, file::lacks, VARO_ERR_NOT_FOUND},
    {"no such name, file has it", "bf", dns::nxdomain, file::has, VARO_OK},
    {"no such name, no file", "bf", dns::nxdomain, file::missing, VARO_ERR_NOT_FOUND},
    {"no such name, file disabled", "bf", dns::nxdomain, file::disabled, VARO_ERR_NOT_FOUND},
    {"silence, file lacks it", "bf", dns::silent, file::lacks, VARO_ERR_TIMEOUT},
    {"silence, no file", "bf", dns::silent, file::missing, VARO_ERR_TIMEOUT},
    {"silence, file has it", "bf", dns::silent, file::has, VARO_OK},
    {"server failure, file lacks it", "bf", dns::servfail, file::lacks, VARO_ERR_SERVER_FAIL},
    {"refusal, file lacks it", "bf", dns::refused, file::lacks, VARO_ERR_REFUSED},
    {"not implemented, file lacks it", "bf", dns::notimp, file::lacks, VARO_ERR_NOT_IMPL},
    {"format error, file lacks it", "bf", dns::formerr, file::lacks, VARO_ERR_FORMAT},
    {"refusal, file has it", "bf", dns::refused, file::has, VARO_OK},
    {"silence, unreadable file", "bf", dns::silent, file::directory, VARO_ERR_FILE},
    {"file first and unreadable: DNS not asked", "fb", dns::none, file::directory, VARO_ERR_FILE},
    {"file lacks it, then silence", "fb", dns::silent, file::lacks, VARO_ERR_TIMEOUT},
    {"file lacks it, then no such name", "fb", dns::nxdomain, file::lacks, VARO_ERR_NOT_FOUND},
    {"file has it: DNS not asked", "fb", dns::none, file::has, VARO_OK},
    {"DNS only, no such name", "b", dns::nxdomain, file::has, VARO_ERR_NOT_FOUND},
    {"DNS only, silence", "b", dns::silent, file::has, VARO_ERR_TIMEOUT},
    {"each of two attempts silent", "bb", dns::silent, file::lacks, VARO_ERR_TIMEOUT},
    {"file only, lacks it", "f", dns::none, file::lacks, VARO_ERR_NOT_FOUND},
    {"no source", "", dns::none, file::has, VARO_ERR_NOT_FOUND},
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// outcome_case. Without it, a failure would print the row as raw bytes.
void PrintTo(const outcome_case &c, std::ostream *out) { *out << c.label; }

// Googletest accepts only letters, digits and underscores here, and names must be unique: "no such
// name, no file" becomes no_such_name__no_file. Labels that differ only in punctuation would
// clash. The cast is needed because isalnum is undefined for negative char values.
std::string test_name(const ::testing::TestParamInfo<outcome_case> &info) {
  std::string name;
  for (const char *p = info.param.label; *p; p++) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}


}  // namespace

// Each row of OUTCOMES runs through both tests below, so its status must hold for lookups by name
// and by address alike.
class SourceOutcomes : public ::testing::TestWithParam<outcome_case> {};

TEST_P(SourceOutcomes, ByNameReportsNotFoundOnlyWhenEverySourceSaidSo) {
  const outcome_case &c = GetParam();
  const std::string name = "target.example";
  hosts_setup hosts(c.hosts, "192.0.2.99 target.example");
  test_clock clock;
  lookup_responder server;
  server.on(name, dns_reply(c.reply, a_record(name, "192.0.2.10")));
  varo_channel *channel = responder_channel(server, 0, 1, {}, c.order);
  ASSERT_NE(channel, nullptr);
  host_outcome seen;
  varo_host_by_name(channel, name.c_str(), AF_INET, host_outcome::callback, &seen);
  EXPECT_TRUE(drive_lookup(channel, server, clock, seen.calls));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, c.status) << varo_strerror(seen.status);
  // A status alone would not show that DNS was left out, so the server's record of queries must be
  // empty too.
  if (c.reply == dns::none) {
    EXPECT_TRUE(server.queries().empty());
  }
  varo_shutdown(channel);
  // Shutting down must not report a finished lookup a second time.
  EXPECT_EQ(seen.calls, 1);
}

TEST_P(SourceOutcomes, ByAddressReportsNotFoundOnlyWhenEverySourceSaidSo) {
  const outcome_case &c = GetParam();
  const std::string reverse = "99.2.0.192.in-addr.arpa";
  hosts_setup hosts(c.hosts, "192.0.2.99 target.example");
  test_clock clock;
  lookup_responder server;
  server.on(reverse, dns_reply(c.reply, ptr_record(reverse, "pointer.example")));
  varo_channel *channel = responder_channel(server, 0, 1, {}, c.order);
  ASSERT_NE(channel, nullptr);
  host_outcome seen;
  // inet_addr gives network byte order, so the four bytes in memory are 192, 0, 2, 99, as the
  // lookup expects them.
  std::uint32_t address = inet_addr("192.0.2.99");
  varo_host_by_address(channel, &address, 4, AF_INET, host_outcome::callback, &seen);
  EXPECT_TRUE(drive_lookup(channel, server, clock, seen.calls));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, c.status) << varo_strerror(seen.status);
  if (c.reply == dns::none) {
    EXPECT_TRUE(server.queries().empty());
  }
  varo_shutdown(channel);
  EXPECT_EQ(seen.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, SourceOutcomes, ::testing::ValuesIn(OUTCOMES), test_name);

namespace {


// The field asked lists the names the server must see, in order; a shorter list than the full
// three shows that the search stopped early.
struct search_case {
  const char *label;
  std::vector<std::pair<std::string, dns>> replies;  // others: no such name
  std::vector<std::string> asked;
  int status;
};

}  // namespace

// "host" with ndots 1 and two domains: host.one.example, host.two.example,
// then host. Definite answers and server failures lead on; anything else
// ends the search with its status. With every candidate failed, "not found"
// only if none met a server failure.
TEST(SearchOutcomes, FinalStatusFollowsWhatEveryCandidateGot) {
  const std::vector<std::string> all = {"host.one.example", "host.two.example", "host"};
  // When all candidates fail without a server failure, the last one decides: "no data" for host
  // itself is reported, while "no data" for host.one.example gives way to the later "not found". A
  // server failure at any candidate outranks both, unless a later candidate answers.
  const search_case cases[] = {
      {"every candidate not found", {}, all, VARO_ERR_NOT_FOUND},
      {"not found and no data: the name itself's", {{"host", dns::nodata}}, all, VARO_ERR_NO_DATA},
      {"no data under a domain, the name not found", {{"host.one.example", dns::nodata}}, all, VARO_ERR_NOT_FOUND},
      {"server failure under a domain", {{"host.one.example", dns::servfail}}, all, VARO_ERR_SERVER_FAIL},
      {"server failure on the name itself", {{"host", dns::servfail}}, all, VARO_ERR_SERVER_FAIL},
      {"server failure, then an answer", {{"host.one.example", dns::servfail}, {"host.two.example", dns::address}},
       {"host.one.example", "host.two.example"}, VARO_OK},
      {"silence ends the search", {{"host.one.example", dns::silent}}, {"host.one.example"}, VARO_ERR_TIMEOUT},
      {"a refusal ends the search", {{"host.two.example", dns::refused}}, {"host.one.example", "host.two.example"},
       VARO_ERR_REFUSED},
      {"not implemented ends the search", {{"host.one.example", dns::notimp}}, {"host.one.example"},
       VARO_ERR_NOT_IMPL},
      {"a format error ends the search", {{"host.one.example", dns::formerr}}, {"host.one.example"},
       VARO_ERR_FORMAT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // This variable conventionally maps names without dots to others, so a value left in the
    // environment could change what "host" asks for.
    unsetenv("HOSTALIASES");
    test_clock clock;
    // A new server for each row, so names() holds only this row's queries.
    lookup_responder server;
    for (const auto &r : c.replies) server.on(r.first, dns_reply(r.second, a_record(r.first, "192.0.2.10")));
    varo_channel *channel = responder_channel(server, 0, 1, {"one.example", "two.example"}, "b");
    ASSERT_NE(channel, nullptr);
    query_outcome seen;
    varo_search_record(channel, "host", WIRE_CLASS_IN, WIRE_TYPE_A, query_outcome::callback, &seen);
    EXPECT_TRUE(drive_lookup(channel, server, clock, seen.calls));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, c.status) << varo_strerror(seen.status);
    EXPECT_EQ(server.names(), c.asked);
    varo_shutdown(channel);
  }
}

namespace {


}  // namespace

// With no descriptor to spare DNS has no socket: the lookups report what a
// lone record lookup does in that state, and never "not found", although the
// hosts file (read before, so no descriptor is needed) lacks the name.
TEST(SourceOutcomes, NoUsableSocketIsNoNegativeAnswer) {
  temp_file content("192.0.2.200 someone-else\n");
  hosts_at use(content.path);
  hostent *warm = nullptr;
  ASSERT_EQ(hosts_file_by_name("target.example", AF_INET, &warm), VARO_ERR_NOT_FOUND);
  lookup_responder server;
  // The server and channel are set up before the limit takes hold, so that it affects only what
  // the lookups try to open.
  varo_channel *channel = responder_channel(server, 0, 1, {}, "bf");
  ASSERT_NE(channel, nullptr);
  query_outcome record;
  host_outcome by_name, by_address;
  {
    // The limit is one more than the highest number a descriptor may have. If 0 to 8 are open, the
    // lowest free is 9, and a limit of 9 makes the next open fail while the existing ones keep
    // working.
    file_limit limit(static_cast<rlim_t>(lowest_free_fd()));
    varo_lookup_record(channel, "target.example", WIRE_CLASS_IN, WIRE_TYPE_A, query_outcome::callback, &record);
    varo_host_by_name(channel, "target.example", AF_INET, host_outcome::callback, &by_name);
    std::uint32_t address = inet_addr("192.0.2.99");
    varo_host_by_address(channel, &address, 4, AF_INET, host_outcome::callback, &by_address);
  }
  // Nothing has driven the channel, so the callbacks must have run inside the calls above. The
  // record lookup's status is then the yardstick for the other two.
  ASSERT_EQ(record.calls, 1);
  EXPECT_NE(record.status, VARO_OK);
  EXPECT_NE(record.status, VARO_ERR_NOT_FOUND);
  EXPECT_EQ(by_name.calls, 1);
  EXPECT_EQ(by_name.status, record.status) << varo_strerror(by_name.status);
  EXPECT_EQ(by_address.calls, 1);
  EXPECT_EQ(by_address.status, record.status) << varo_strerror(by_address.status);
  // The server has not been run in this test yet, so it gets a turn to take in any query before
  // its list is checked for being empty.
  server.serve();
  EXPECT_TRUE(server.queries().empty());
  varo_shutdown(channel);
}
