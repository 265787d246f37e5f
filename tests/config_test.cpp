// Configuration sources: explicit options, LOCALDOMAIN and RES_OPTIONS, the
// machine's defaults, and the resolver configuration file as server source.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/fake_server.h"
#include "support/machine_fake.h"
#include "support/test_clock.h"
#include "support/portable.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

// An empty list and a list holding one empty string both give "[]", and {"", "a.example"} gives
// "[|a.example]". Callers that must tell the first two apart, such as describe with its domains,
// put the count in front.
std::string join(const std::vector<std::string> &items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); i++) out += (i ? "|" : "") + items[i];
  return out + "]";
}

std::string dotted(std::uint32_t addr) {
  in_addr a;
  a.s_addr = addr;
  return ::inet_ntoa(a);
}

// The channel's configuration as key=value pairs, so a table row names only
// what differs from the defaults and a failure shows every field.
std::map<std::string, std::string> describe(const varo_channel *c) {
  std::vector<std::string> servers, domains;
  for (int i = 0; i < c->server_count; i++) {
    const name_server &server = c->servers[i];
    // The IPv4 text is made first and replaced for an IPv6 server, whose address lies in another
    // field. If inet_ntop fails the text is "?", which matches no expected address and so fails
    // the comparison.
    std::string text = dotted(server.addr);
    if (server.family == AF_INET6) {
      char six[INET6_ADDRSTRLEN];
      text = inet_ntop(AF_INET6, server.addr6, six, sizeof six) ? six : "?";
    }
    // A port of 0 means the server has none of its own and adds nothing. Otherwise the port is
    // turned from network order, so 2001:db8::1 with port 5353 reads "2001:db8::1@5353".
    if (server.port) text += "@" + std::to_string(ntohs(server.port));
    servers.push_back(text);
  }
  for (int i = 0; i < c->domain_count; i++) domains.push_back(c->domains[i]);
  // The casts to 16 bits come before ntohs, so a port with all bits set reads 65535 even if the
  // field is signed. The domain count stands outside the brackets because no domain ("0[]") and
  // one empty domain ("1[]") would otherwise look alike. Sort is "empty" only when both the
  // pointer and the count are clear; sort_text shows the entries themselves.
  return {
      {"flags", std::to_string(c->flags)},
      {"timeout", std::to_string(c->timeout)},
      {"tries", std::to_string(c->tries)},
      {"ndots", std::to_string(c->ndots)},
      {"udp", std::to_string(ntohs(static_cast<std::uint16_t>(c->udp_port)))},
      {"tcp", std::to_string(ntohs(static_cast<std::uint16_t>(c->tcp_port)))},
      {"servers", join(servers)},
      {"domains", std::to_string(domains.size()) + join(domains)},
      {"sort", c->sort_list || c->sort_count ? "set" : "empty"},
      {"lookup", c->lookup_order ? c->lookup_order : "(null)"},
  };
}

// The keys must be exactly those that describe returns, since the tests compare whole maps. The
// servers are the ones the machine fake supplies, and the domain is what follows the first dot of
// HOST.
const std::map<std::string, std::string> DEFAULTS = {
    {"flags", "0"},        {"timeout", "5"},
    {"tries", "4"},        {"ndots", "1"},
    {"udp", "53"},         {"tcp", "53"},
    {"servers", "[10.0.0.1|10.0.0.2]"},
    {"domains", "1[office.example]"},
    {"sort", "empty"},     {"lookup", "bf"},
};

// "ndots=3 timeout=9" over the defaults.
std::map<std::string, std::string> expected(const std::string &changes) {
  // Works on a copy, so one row's changes never reach the next.
  auto want = DEFAULTS;
  std::istringstream in(changes);
  std::string pair;
  // Extraction splits on white space, so no expected value may contain a space.
  while (in >> pair) {
    auto eq = pair.find('=');
    // Only the first "=" splits, and a later pair for the same key replaces an earlier one. A
    // misspelt key adds an entry that describe never makes, so the row fails instead of passing
    // unnoticed.
    want[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return want;
}

// In network byte order, as the options expect. These arrays have static storage, so the
// captureless lambdas in the table can name them and the pointers stay good after fill returns.
const std::uint32_t TWO_SERVERS[] = {htonl(0x7F000002), htonl(0x7F000003)};
const char *const TWO_DOMAINS[] = {"a.example", "b.example"};

// One test: the settings of every source and the resulting differences. A null fill also makes the
// test pass a null options pointer, which is how NullOptionsWithMask gets a mask with nothing
// behind it.
struct config_case {
  const char *name;
  int mask;
  std::function<void(varo_options &)> fill;  // null: options stay zero
  const char *localdomain;                    // null: unset
  const char *res_options;                    // null: unset
  const char *host_name;                      // null: gethostname fails
  const char *want;                           // changes from DEFAULTS
};

// Everything after the first dot becomes the default domain, here office.example, so rows that use
// this name and set no domain keep the value in DEFAULTS.
const char *const HOST = "pda.office.example";

// Together the rows fix the order of the sources: a masked option, then the environment, then the
// machine. A value of -1 counts as unset at each step, so "ndots:-1 ndots:4" gives 4, while any
// other value is clamped and then holds: an explicit timeout of 0 becomes 1 and still beats
// "retrans:9". Within RES_OPTIONS the first setting of a key wins. A number too long for an int
// saturates before the clamp, so twenty nines for ndots end as 15. The names become test names, so
// they must be unique and contain no spaces.
const config_case CONFIG_CASES[] = {
    // Nothing given: the machine's servers and host-name domain.
    {"MachineDefaults", 0, nullptr, nullptr, nullptr, HOST, ""},
    {"MaskZeroNeverReadsOptions", 0,
     [](varo_options &o) {
       // Each scalar differs from its default, so reading any of them in spite of the zero mask
       // would show in the comparison.
       o.flags = 0x7F;
       o.timeout = o.tries = o.ndots = 99;
       o.server_count = o.domain_count = 12345;
       // Address 8 is not mapped in a normal process, so following one of these pointers would
       // crash the test rather than pass quietly.
       o.servers = reinterpret_cast<const std::uint32_t *>(8);
       o.domains = reinterpret_cast<const char *const *>(8);
       o.lookup_order = reinterpret_cast<const char *>(8);
     },
     nullptr, nullptr, HOST, ""},

    // Each mask bit takes its field; -1 leaves it for the later sources.
    {"Flags", VARO_SET_FLAGS, [](varo_options &o) { o.flags = VARO_FLAG_KEEP_SOCKETS; }, nullptr, nullptr, HOST,
     "flags=16"},
    {"FlagsMinusOne", VARO_SET_FLAGS, [](varo_options &o) { o.flags = -1; }, nullptr, nullptr, HOST, ""},
    {"Timeout", VARO_SET_TIMEOUT, [](varo_options &o) { o.timeout = 7; }, nullptr, nullptr, HOST, "timeout=7"},
    {"TimeoutMinusOne", VARO_SET_TIMEOUT, [](varo_options &o) { o.timeout = -1; }, nullptr, nullptr, HOST, ""},
    {"Tries", VARO_SET_TRIES, [](varo_options &o) { o.tries = 2; }, nullptr, nullptr, HOST, "tries=2"},
    {"TriesMinusOne", VARO_SET_TRIES, [](varo_options &o) { o.tries = -1; }, nullptr, nullptr, HOST, ""},
    {"Ndots", VARO_SET_NDOTS, [](varo_options &o) { o.ndots = 0; }, nullptr, nullptr, HOST, "ndots=0"},
    {"NdotsMinusOne", VARO_SET_NDOTS, [](varo_options &o) { o.ndots = -1; }, nullptr, nullptr, HOST, ""},
    {"UdpPort", VARO_SET_UDP_PORT, [](varo_options &o) { o.udp_port = htons(5353); }, nullptr, nullptr, HOST,
     "udp=5353"},
    {"TcpPort", VARO_SET_TCP_PORT, [](varo_options &o) { o.tcp_port = htons(5354); }, nullptr, nullptr, HOST,
     "tcp=5354"},
    {"PortsAllBitsSet", VARO_SET_UDP_PORT | VARO_SET_TCP_PORT,
     [](varo_options &o) { o.udp_port = o.tcp_port = 0xFFFF; }, nullptr, nullptr, HOST, "udp=65535 tcp=65535"},
    {"Servers", VARO_SET_SERVERS,
     [](varo_options &o) {
       o.servers = TWO_SERVERS;
       o.server_count = 2;
     },
     nullptr, nullptr, HOST, "servers=[127.0.0.2|127.0.0.3]"},
    {"ZeroServersTakeTheMachines", VARO_SET_SERVERS,
     [](varo_options &o) {
       // The array is valid and only the count is zero, so the fall back to the machine's servers
       // is decided by the count. Domains differ: there a count of zero is itself a choice and
       // means no domain at all.
       o.servers = TWO_SERVERS;
       o.server_count = 0;
     },
     nullptr, nullptr, HOST, ""},
    {"Domains", VARO_SET_DOMAINS,
     [](varo_options &o) {
       // LOCALDOMAIN is set to x.example in this row and must lose to the explicit pair, not be
       // added to it.
       o.domains = TWO_DOMAINS;
       o.domain_count = 2;
     },
     "x.example", nullptr, HOST, "domains=2[a.example|b.example]"},
    {"ZeroDomainsBeatLocalDomainAndHostName", VARO_SET_DOMAINS, [](varo_options &o) { o.domain_count = 0; },
     "x.example", nullptr, HOST, "domains=0[]"},
    {"Lookups", VARO_SET_LOOKUPS, [](varo_options &o) { o.lookup_order = "fb"; }, nullptr, nullptr, HOST,
     "lookup=fb"},
    {"BitsNotInMaskIgnored", VARO_SET_TRIES,
     [](varo_options &o) {
       o.tries = 3;
       // The time-out and the lookup order hold usable values, but their mask bits are missing, so
       // both must stay at their defaults.
       o.timeout = 9;
       o.lookup_order = "f";
     },
     nullptr, nullptr, HOST, "tries=3"},
    {"NullOptionsWithMask", VARO_SET_FLAGS | VARO_SET_SERVERS, nullptr, nullptr, nullptr, HOST, ""},

    // LOCALDOMAIN
    {"LocalDomainEmptyMeansNoDomain", 0, nullptr, "", nullptr, HOST, "domains=0[]"},
    {"LocalDomainTwoWords", 0, nullptr, "a.example b.example", nullptr, HOST, "domains=2[a.example|b.example]"},
    {"LocalDomainLeadingSpaceGivesEmptyFirst", 0, nullptr, " a.example b.example", nullptr, HOST,
     "domains=3[|a.example|b.example]"},
    {"LocalDomainTrailingSpaceAddsNothing", 0, nullptr, "a.example ", nullptr, HOST, "domains=1[a.example]"},
    {"LocalDomainRunsOfWhiteSpace", 0, nullptr, "a.example \t\n\v\f\r b.example", nullptr, HOST,
     "domains=2[a.example|b.example]"},
    {"LocalDomainOnlyWhiteSpaceIsOneEmptyDomain", 0, nullptr, "   ", nullptr, HOST, "domains=1[]"},
    {"LocalDomainOtherBytesAreNotWhite", 0, nullptr, "a\xa0z b", nullptr, HOST, "domains=2[a\xa0z|b]"},
    {"LocalDomainBeatsHostName", 0, nullptr, "x.example", nullptr, HOST, "domains=1[x.example]"},
    // A domain no query can carry would end every searched lookup: "." (and
    // an empty label), a 64-byte label; a 63-byte one is kept.
    {"LocalDomainSkipsDomainsNoQueryCarries", 0, nullptr,
     ". a.example b..example aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example", nullptr, HOST,
     "domains=2[a.example|aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example]"},
    {"HostNameDomainNoQueryCarriesGivesNone", 0, nullptr, nullptr, nullptr, "pda.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example", "domains=0[]"},

    // RES_OPTIONS
    {"ResOptionsThreeKeys", 0, nullptr, nullptr, "ndots:3 retry:2 retrans:9", HOST, "ndots=3 tries=2 timeout=9"},
    {"ResOptionsFirstWins", 0, nullptr, nullptr, "ndots:3 ndots:5", HOST, "ndots=3"},
    {"ResOptionsKeyWithoutValue", 0, nullptr, nullptr, "ndots:", HOST, ""},
    {"ResOptionsKeyIsCaseSensitive", 0, nullptr, nullptr, "NDOTS:3", HOST, ""},
    {"ResOptionsKeyMustStartToken", 0, nullptr, nullptr, "xndots:3", HOST, ""},
    {"ResOptionsMinusOneLeavesUnset", 0, nullptr, nullptr, "ndots:-1", HOST, ""},
    {"ResOptionsMinusOneThenValue", 0, nullptr, nullptr, "ndots:-1 ndots:4", HOST, "ndots=4"},
    {"ResOptionsNoDigitsGiveZero", 0, nullptr, nullptr, "ndots:abc", HOST, "ndots=0"},
    {"ResOptionsDigitsUpToOtherCharacter", 0, nullptr, nullptr, "ndots:2x", HOST, "ndots=2"},
    {"ResOptionsOutOfRangeIsClamped", 0, nullptr, nullptr, "retry:0 retrans:-2 ndots:+7", HOST,
     "tries=1 timeout=1 ndots=7"},
    {"ResOptionsOverflowSaturatesThenClamps", 0, nullptr, nullptr,
     "ndots:99999999999999999999 retry:-99999999999999999999", HOST, "ndots=15 tries=1"},
    // debug, a bare ndots and retry=3 mean nothing; rotate and timeout: are the system resolver's.
    {"ResOptionsUnknownTokensIgnored", 0, nullptr, nullptr, "rotate debug ndots retry=3 timeout:3", HOST,
     "flags=256 timeout=3"},
    {"ResOptionsSurroundingWhiteSpace", 0, nullptr, nullptr, " \t ndots:3 \n", HOST, "ndots=3"},
    {"ResOptionsEmpty", 0, nullptr, nullptr, "", HOST, ""},
    {"ExplicitTimeoutBeatsRetrans", VARO_SET_TIMEOUT, [](varo_options &o) { o.timeout = 3; }, nullptr,
     "retrans:9", HOST, "timeout=3"},
    {"ExplicitMinusOneLeavesRetrans", VARO_SET_TIMEOUT, [](varo_options &o) { o.timeout = -1; }, nullptr,
     "retrans:9", HOST, "timeout=9"},
    {"ExplicitNdotsBeatsResOptions", VARO_SET_NDOTS | VARO_SET_TRIES,
     [](varo_options &o) {
       // RES_OPTIONS asks for ndots 5 and three tries in the same row; both lose because each
       // field has its mask bit.
       o.ndots = 2;
       o.tries = 1;
     },
     nullptr, "ndots:5 retry:3", HOST, "ndots=2 tries=1"},

    // Each source's time-out, tries and ndots at, below and above the limits
    // 1-30, 1-5 and 0-15.
    {"ExplicitAtLowerLimits", VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_NDOTS,
     [](varo_options &o) { o.timeout = 1, o.tries = 1, o.ndots = 0; }, nullptr, nullptr, HOST,
     "timeout=1 tries=1 ndots=0"},
    {"ExplicitBelowLowerLimits", VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_NDOTS,
     [](varo_options &o) { o.timeout = 0, o.tries = 0, o.ndots = -2; }, nullptr, nullptr, HOST,
     "timeout=1 tries=1 ndots=0"},
    {"ExplicitFarBelowLowerLimits", VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_NDOTS,
     [](varo_options &o) { o.timeout = o.tries = o.ndots = INT_MIN; }, nullptr, nullptr, HOST,
     "timeout=1 tries=1 ndots=0"},
    {"ExplicitAtUpperLimits", VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_NDOTS,
     [](varo_options &o) { o.timeout = 30, o.tries = 5, o.ndots = 15; }, nullptr, nullptr, HOST,
     "timeout=30 tries=5 ndots=15"},
    {"ExplicitAboveUpperLimits", VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_NDOTS,
     [](varo_options &o) { o.timeout = 31, o.tries = 6, o.ndots = 16; }, nullptr, nullptr, HOST,
     "timeout=30 tries=5 ndots=15"},
    {"ExplicitFarAboveUpperLimits", VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_NDOTS,
     [](varo_options &o) { o.timeout = o.tries = o.ndots = INT_MAX; }, nullptr, nullptr, HOST,
     "timeout=30 tries=5 ndots=15"},
    {"ExplicitClampedValueStillBeatsResOptions", VARO_SET_TIMEOUT, [](varo_options &o) { o.timeout = 0; }, nullptr,
     "retrans:9", HOST, "timeout=1"},
    {"ResOptionsAtLowerLimits", 0, nullptr, nullptr, "retrans:1 retry:1 ndots:0", HOST, "timeout=1 tries=1 ndots=0"},
    {"ResOptionsBelowLowerLimits", 0, nullptr, nullptr, "retrans:0 retry:0 ndots:-2", HOST,
     "timeout=1 tries=1 ndots=0"},
    {"ResOptionsAtUpperLimits", 0, nullptr, nullptr, "retrans:30 retry:5 ndots:15", HOST,
     "timeout=30 tries=5 ndots=15"},
    {"ResOptionsAboveUpperLimits", 0, nullptr, nullptr, "retrans:31 retry:6 ndots:16", HOST,
     "timeout=30 tries=5 ndots=15"},
    {"ResOptionsRunaway", 0, nullptr, nullptr, "retrans:99999999999 retry:2147483647", HOST, "timeout=30 tries=5"},

    // The host name's domain.
    {"HostNameWithoutDot", 0, nullptr, nullptr, nullptr, "pda", "domains=0[]"},
    {"HostNameTrailingDotGivesEmptyDomain", 0, nullptr, nullptr, nullptr, "pda.", "domains=1[]"},
    {"HostNameDomainAfterFirstDot", 0, nullptr, nullptr, nullptr, "a.b.c.", "domains=1[b.c.]"},
    {"HostNameFails", 0, nullptr, nullptr, nullptr, nullptr, "domains=0[]"},
};

// Google Test finds this through argument-dependent lookup, so it must stay in the namespace of
// config_case. Without it a failing row is printed as raw bytes.
void PrintTo(const config_case &c, std::ostream *out) { *out << c.name; }

}  // namespace

class ConfigSources : public ::testing::TestWithParam<config_case> {};

TEST_P(ConfigSources, ChannelHoldsWhatTheFirstSettingSourceGave) {
  const config_case &c = GetParam();
  // Without empty values such a variable would look unset. The row with an empty LOCALDOMAIN would
  // then take office.example from the host name instead of having no domain.
  if (!environment_holds_empty_values() && ((c.localdomain && !*c.localdomain) || (c.res_options && !*c.res_options)))
    GTEST_SKIP() << "the Windows runtime cannot hold an empty environment variable";
  // The fake and all its settings must be in place before varo_init_ex, because creation is when
  // the sources are consulted.
  machine_fake machine;
  machine.set_host_name(c.host_name);
  if (c.localdomain) machine.set_env("LOCALDOMAIN", c.localdomain);
  if (c.res_options) machine.set_env("RES_OPTIONS", c.res_options);
  varo_options options{};
  if (c.fill) c.fill(options);
  varo_channel *channel = nullptr;
  // Has to be a fatal assertion: after a failure channel is still null and describe would
  // dereference it.
  ASSERT_EQ(varo_init_ex(&channel, c.fill ? &options : nullptr, c.mask), VARO_OK);
  // Comparing the whole map means that a row also fails when a source disturbs a field the row
  // does not mention.
  EXPECT_EQ(describe(channel), expected(c.want));
  varo_shutdown(channel);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConfigSources, ::testing::ValuesIn(CONFIG_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The one clamp every source uses, the resolver configuration file's options
// included.
TEST(ClampOption, LimitsAndOnePastThemUnsetPassesThrough) {
  // For every kind -1 comes back as -1, since it means unset and a later source must still be able
  // to fill the field. The next value down is a real setting: -2 becomes 0 for ndots and 1 for the
  // time-out.
  struct clamp_case {
    option_kind kind;
    int value;
    int clamped;
  } cases[] = {
      {OPTION_TIMEOUT, INT_MIN, 1}, {OPTION_TIMEOUT, -2, 1}, {OPTION_TIMEOUT, 0, 1},  {OPTION_TIMEOUT, 1, 1},
      {OPTION_TIMEOUT, 30, 30},     {OPTION_TIMEOUT, 31, 30}, {OPTION_TIMEOUT, INT_MAX, 30},
      {OPTION_TRIES, 0, 1},         {OPTION_TRIES, 1, 1},     {OPTION_TRIES, 5, 5},    {OPTION_TRIES, 6, 5},
      {OPTION_TRIES, INT_MAX, 5},   {OPTION_NDOTS, -2, 0},    {OPTION_NDOTS, 0, 0},    {OPTION_NDOTS, 15, 15},
      {OPTION_NDOTS, 16, 15},       {OPTION_NDOTS, INT_MAX, 15},
      {OPTION_TIMEOUT, -1, -1},     {OPTION_TRIES, -1, -1},   {OPTION_NDOTS, -1, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " value " + std::to_string(c.value));
    EXPECT_EQ(clamp_option(c.kind, c.value), c.clamped);
  }
}

// What the clamp is for: a silent server and options from the environment
// that asked for queries without end, or for a wait of years.
TEST(ClampOption, RunawayResOptionsGiveABoundedLookup) {
  // The first row clamps to a one-second wait and five tries. The waits then double, 1, 2, 4, 8
  // and 16 seconds, so queries go out at 0, 1, 3, 7 and 15, and the lookup ends at 15 + 16 = 31.
  // The second clamps to 30 seconds and one try, so it ends at 30.
  struct runaway_case {
    const char *label;
    const char *res_options;
    std::vector<int> send_times;  // seconds after the start
    int ends_at;
  } cases[] = {
      {"no wait, endless tries", "retrans:0 retry:2147483647", {0, 1, 3, 7, 15}, 31},
      {"a wait of years", "retrans:99999999999 retry:1", {0}, 30},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    machine_fake machine;
    machine.set_env("RES_OPTIONS", c.res_options);
    // Simulated time, so the half minute passes without real waiting. Times in the table are
    // offsets from this start value.
    test_clock clock(1000000);
    fake_server server;
    // Queries still arrive and are counted by received(), but no answer comes back, so only
    // time-outs can move the lookup on.
    server.set_default(fake_reply::silence());
    const std::uint32_t addr = server.address();
    varo_options o{};
    // Already in network byte order, as both port fields require, so no htons here.
    o.udp_port = o.tcp_port = server.port_network();
    o.servers = &addr;
    o.server_count = 1;
    varo_channel *channel = nullptr;
    ASSERT_EQ(varo_init_ex(&channel, &o, VARO_SET_SERVERS | VARO_SET_UDP_PORT | VARO_SET_TCP_PORT), VARO_OK);
    // Must outlive the channel's use of it: the callback writes here, and the count is read again
    // after varo_shutdown.
    query_outcome out;
    varo_lookup_record(channel, "runaway.example", 1, 1, query_outcome::callback, &out);
    std::vector<int> sent;
    int ended = -1;
    // The limit of 120 seconds lies far beyond both expected ends. A lookup that never finishes
    // leaves ended at -1 and fails the test instead of hanging it.
    for (int t = 0; t <= 120 && out.calls == 0; t++) {
      // The clock moves before the channel is driven, so a wait that ends at second t is acted on,
      // and its query recorded, in step t.
      clock.set(1000000 + t);
      // Several rounds at one clock value, none of them waiting, let a query that has just been
      // sent also reach the fake server before time moves on. Otherwise its send time could be
      // recorded one second late.
      for (int k = 0; k < 4; k++) drive_once(channel, {&server}, 0);
      while (sent.size() < server.received().size()) sent.push_back(t);
      // The loop condition stops the next step once the callback has run, so this keeps the step
      // in which the lookup ended.
      if (out.calls) ended = t;
    }
    EXPECT_EQ(sent, c.send_times);
    EXPECT_EQ(ended, c.ends_at);
    EXPECT_EQ(out.status, VARO_ERR_TIMEOUT);
    varo_shutdown(channel);
    // Checked after shutdown to show that a finished lookup is not reported a second time when its
    // channel goes away.
    EXPECT_EQ(out.calls, 1);
  }
}

// ---------------------------------------------------------------------------
// The resolver configuration file as the machine's name-server source. These
// channels are created and destroyed only: nothing is ever sent to what the
// files name.

namespace {

// Markers for cases that no file content can express. resolv_file compares them by address, not by
// text, so a row must name these constants; an equal literal might be written out as content.
constexpr const char *MISSING = "\x01missing";
constexpr const char *DIRECTORY = "\x01directory";
constexpr const char *UNDER_FILE = "\x01under-file";

// Servers is compared only when status is VARO_OK. Rows whose content cannot be a plain literal
// leave it empty and get it from content_of, which looks them up by name.
struct resolv_case {
  const char *name;
  const char *content;  // or MISSING, DIRECTORY, UNDER_FILE
  int status;
  const char *servers;
};

const std::string LONG_COMMENT = "#" + std::string(3000, 'x') + " nameserver 127.0.0.66\n";
const std::string MANY = [] {
  std::string s;
  for (int i = 1; i <= 10; i++) s += "nameserver 127.0.1." + std::to_string(i) + "\n";
  return s;
}();

const resolv_case RESOLV_CASES[] = {
    {"FileOrder", "nameserver 127.0.0.2\nnameserver 127.0.0.3\n", VARO_OK, "[127.0.0.2|127.0.0.3]"},
    {"CommentsAndOtherKeywords",
     "# nameserver 127.0.0.50\n; nameserver 127.0.0.51\nsearch a.example\noptions ndots:4\n"
     "domain b.example\nnameserver 127.0.0.5 # trailing\nnameserver 127.0.0.6;x\n",
     VARO_OK, "[127.0.0.5|127.0.0.6]"},
    {"Ipv6KeptScopedAndJunkSkipped",
     "nameserver ::1\nnameserver fe80::1%eth0\nnameserver junk\nnameserver 1.2.3\nnameserver 127.0.0.256\n"
     "nameserver\nnameservers 127.0.0.8\nnameserver127.0.0.8\nnameserver 127.0.0.9\nnameserver [::2]:53\n"
     "nameserver 127.0.0.10:53\nnameserver 2001:DB8::1 # six\n",
     VARO_OK, "[::1|127.0.0.9|2001:db8::1]"},
    {"LeadingWhiteSpaceAndTabs", "  \tnameserver\t 127.0.0.4  \n", VARO_OK, "[127.0.0.4]"},
    {"LastLineWithoutNewline", "nameserver 127.0.0.2\nnameserver 127.0.0.7", VARO_OK, "[127.0.0.2|127.0.0.7]"},
    {"CrLfLines", "nameserver 127.0.0.2\r\nnameserver 127.0.0.3\r\n", VARO_OK, "[127.0.0.2|127.0.0.3]"},
    {"TailOfLongLineIsNoLine", "", VARO_OK, "[127.0.0.6]"},  // content built below
    {"ManyServersAllKept", "", VARO_OK, ""},                 // content built below
    {"NulByteEndsOnlyItsLine", "", VARO_OK, "[127.0.0.2|127.0.0.3]"},  // content built below
    {"LineFillingTheReadBufferExactly", "", VARO_OK, "[127.0.0.4|127.0.0.5|127.0.0.6]"},
    {"EmptyFileMeansLoopback", "", VARO_OK, "[127.0.0.1]"},
    {"NoNameserverLineMeansLoopback", "search a.example\n", VARO_OK, "[127.0.0.1]"},
    {"MissingFileMeansLoopback", MISSING, VARO_OK, "[127.0.0.1]"},
    {"PathUnderAFileMeansLoopback", UNDER_FILE, VARO_OK, "[127.0.0.1]"},
    {"UnreadableFileFailsCreation", DIRECTORY, VARO_ERR_NO_DATA, ""},
};

// The lookup is by row name: rename a row in the table without changing it here and its content
// silently becomes the empty string.
std::string content_of(const resolv_case &c) {
  if (std::string(c.name) == "TailOfLongLineIsNoLine") return LONG_COMMENT + "nameserver 127.0.0.6\n";
  if (std::string(c.name) == "ManyServersAllKept") return MANY;
  // Joined as std::string because a C string would end at the zero byte. The rest of that line, "
  // junk", is dropped, and the line after the newline must still be read.
  if (std::string(c.name) == "NulByteEndsOnlyItsLine")
    return std::string("nameserver 127.0.0.2") + '\0' + " junk\nnameserver 127.0.0.3\n";
  if (std::string(c.name) == "LineFillingTheReadBufferExactly") {
    // Lines of 1022 and 1023 bytes before the newline, around the reader's
    // 1024-byte buffer.
    std::string first = "nameserver 127.0.0.4";
    std::string second = "nameserver 127.0.0.5";
    // The first line is padded with 1002 spaces to 1022 bytes; with its newline and a terminating
    // zero it just fits in 1024. The second is one byte longer, so its newline no longer fits
    // beside a terminating zero. The third line shows that reading carries on in step after that.
    return first + std::string(1022 - first.size(), ' ') + "\n" + second + std::string(1023 - second.size(), ' ') +
           "\nnameserver 127.0.0.6\n";
  }
  // The markers do not get this far, since resolv_file handles them before it asks for content.
  return c.content;
}

std::string expected_servers(const resolv_case &c) {
  if (std::string(c.name) != "ManyServersAllKept") return c.servers;
  std::vector<std::string> all;
  for (int i = 1; i <= 10; i++) all.push_back("127.0.1." + std::to_string(i));
  return join(all);
}

// A temporary directory with one file, removed at the end; the library's
// path setting points at the case's file meanwhile, and the reader is the
// channel's name-server source (the platform's own on POSIX; on Windows the
// platform takes the IP Helper's list, so the reader is set in its place).
struct resolv_file {
  std::string dir, path;
  explicit resolv_file(const resolv_case &c) {
    dir = make_temp_dir();
    // Not fatal, because Google Test's ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_FALSE(dir.empty());
    std::string file = dir + "/resolv.conf";
    // The path names the directory itself, which exists but holds no lines to read.
    if (c.content == DIRECTORY) {
      path = dir;
    } else if (c.content == MISSING) {
      // The path is inside the new directory, but the file is never created.
      path = file;
    } else if (c.content == UNDER_FILE) {
      // A plain file is used as if it were a directory in the path. The system reports this
      // differently from a missing file, yet the result must be the same loopback server.
      std::ofstream(file) << "nameserver 127.0.0.2\n";
      path = file + "/resolv.conf";
    } else {
      // Binary mode keeps carriage returns, newlines and the zero byte exactly as the row gives
      // them. The temporary stream closes at the end of the statement, so the content is on disk
      // before the library opens the file.
      std::ofstream(file, std::ios::binary) << content_of(c);
      path = file;
    }
    // The path is a member, so the text stays valid for as long as the setting points to it.
    EXPECT_EQ(varo_set_resolv_conf_path(path.c_str()), VARO_OK);
#ifdef _WIN32
    set_server_source(resolv_conf_servers);
#else
    set_server_source(nullptr);
#endif
    set_options_source(resolv_conf_options);
  }
  // The settings are cleared before the file goes, so the library is never left pointing at a
  // deleted path. The file is removed first because a directory must be empty to be removed; some
  // rows created no file and have nothing to delete in that step.
  ~resolv_file() {
    set_options_source(nullptr);
    varo_set_resolv_conf_path(nullptr);
    remove_path(dir + "/resolv.conf");
    remove_path(dir);
  }
};

std::size_t open_descriptors() { return open_handle_count(); }

void PrintTo(const resolv_case &c, std::ostream *out) { *out << c.name; }

}  // namespace

class ResolvConf : public ::testing::TestWithParam<resolv_case> {};

// The rows compare only the servers, since their search, domain and options lines also change
// other fields, such as ndots in CommentsAndOtherKeywords.
TEST_P(ResolvConf, NameserverLinesBecomeTheServers) {
  const resolv_case &c = GetParam();
  machine_fake machine;
  // Made after the machine fake and so destroyed before it: the sources set here take the place of
  // the fake's.
  resolv_file file(c);
  // A value that is no real channel. It lets the test see that a failed creation leaves the
  // caller's pointer alone rather than setting it to null.
  varo_channel *const untouched = reinterpret_cast<varo_channel *>(0x10);
  varo_channel *channel = untouched;
  // Counted once the test's own file is written and closed, so a difference can come only from
  // varo_init_ex.
  std::size_t descriptors = open_descriptors();
  int status = varo_init_ex(&channel, nullptr, 0);
  // Checked before the status, so rows where creation fails are held to the same rule.
  EXPECT_EQ(open_descriptors(), descriptors) << "the file stays open";
  ASSERT_EQ(status, c.status);
  if (status != VARO_OK) {
    EXPECT_EQ(channel, untouched);
    // There is no channel to shut down here, and the pointer still holds the made-up address.
    return;
  }
  EXPECT_EQ(describe(channel)["servers"], expected_servers(c));
  varo_shutdown(channel);
}

INSTANTIATE_TEST_SUITE_P(Rows, ResolvConf, ::testing::ValuesIn(RESOLV_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The file's search, domain, options and sortlist lines fill what the
// caller and the environment left unset, before the built-in defaults.
struct options_case {
  const char *name;
  const char *content;
  const char *localdomain;  // null: unset
  const char *res_options;  // null: unset
  // A std::string and not a pointer, because some rows build the text from flag constants at run
  // time.
  std::string changes;      // over DEFAULTS, as expected() reads them
  const char *sort;         // "addr/mask,..." in order
};

const options_case OPTIONS_CASES[] = {
    {"SearchLine", "search a.example b.example\n", nullptr, nullptr, "domains=2[a.example|b.example]", ""},
    {"DomainLineIsOneDomain", "domain c.example d.example\n", nullptr, nullptr, "domains=1[c.example]", ""},
    {"LastOfSearchAndDomainWins", "search a.example\ndomain c.example\n", nullptr, nullptr, "domains=1[c.example]", ""},
    {"SearchAfterDomainWins", "domain c.example\nsearch a.example b.example # x\n", nullptr, nullptr,
     "domains=2[a.example|b.example]", ""},
    {"TrailingWhiteSpaceIsNoDomain", "search a.example \t\r\n", nullptr, nullptr, "domains=1[a.example]", ""},
    {"Options", "options ndots:3 timeout:2 attempts:3\n", nullptr, nullptr, "ndots=3 timeout=2 tries=3", ""},
    {"OptionsAcrossLines", "options ndots:2\noptions timeout:7 rotate\n", nullptr, nullptr,
     "ndots=2 timeout=7 flags=256", ""},
    {"FlagOptions", "options edns0 use-vc rotate debug inet6 single-request\n", nullptr, nullptr,
     "flags=" + std::to_string(VARO_FLAG_EDNS | VARO_FLAG_ALWAYS_TCP | VARO_FLAG_ROTATE), ""},
    {"OptionsAreClamped", "options ndots:99 timeout:0 attempts:100\n", nullptr, nullptr, "ndots=15 timeout=1 tries=5",
     ""},
    {"EnvironmentBeatsTheFile", "search a.example\noptions ndots:3 timeout:2\n", "env.example", "ndots:4", 
     "domains=1[env.example] ndots=4 timeout=2", ""},
    {"EnvironmentFlagsAddToTheFiles", "options rotate\n", nullptr, "edns0",
     "flags=" + std::to_string(VARO_FLAG_ROTATE | VARO_FLAG_EDNS), ""},
    {"SortList", "sortlist 130.155.160.0/255.255.240.0 130.155.0.0 10.1.2.3/255.0.0.0 bad 192.0.2.9\n", nullptr,
     nullptr, "sort=set", "130.155.160.0/255.255.240.0,130.155.0.0/255.255.0.0,10.0.0.0/255.0.0.0,192.0.2.0/255.255.255.0"},
    {"LastSortListWins", "sortlist 10.0.0.0\nsortlist 172.16.0.0/255.240.0.0\n", nullptr, nullptr, "sort=set",
     "172.16.0.0/255.240.0.0"},
    {"CommentsAndUnknownLines", "# search x.example\n; options ndots:9\nlookup file bind\nsearch a.example ;c\n",
     nullptr, nullptr, "domains=1[a.example]", ""},
    {"NoLinesKeepTheDefaults", "nameserver 127.0.0.2\n", nullptr, nullptr, "servers=[127.0.0.2]", ""},
};

void PrintTo(const options_case &c, std::ostream *out) { *out << c.name; }

// Keeps the entries in list order, because the order is part of what the rows check. An empty list
// gives an empty string, which is what rows without a sortlist line expect.
std::string sort_text(const varo_channel *c) {
  std::vector<std::string> entries;
  for (int i = 0; i < c->sort_count; i++) entries.push_back(dotted(c->sort_list[i].addr) + "/" + dotted(c->sort_list[i].mask));
  std::string out;
  for (const auto &e : entries) out += (out.empty() ? "" : ",") + e;
  return out;
}

class ResolvConfOptions : public ::testing::TestWithParam<options_case> {};

TEST_P(ResolvConfOptions, FillWhatEarlierSourcesLeftUnset) {
  const options_case &c = GetParam();
  machine_fake machine;
  if (c.localdomain) machine.set_env("LOCALDOMAIN", c.localdomain);
  if (c.res_options) machine.set_env("RES_OPTIONS", c.res_options);
  // Wraps the content so that resolv_file can write it. The status and servers given here are not
  // read, but the name must not match one that content_of replaces.
  resolv_case file_case{c.name, c.content, VARO_OK, ""};
  resolv_file file(file_case);
  set_server_source(resolv_conf_servers);  // the file's servers, not the machine fake's
  varo_channel *channel = nullptr;
  ASSERT_EQ(varo_init_ex(&channel, nullptr, 0), VARO_OK);
  auto want = expected(c.changes);
  // A file without nameserver lines gives the loopback address, not the machine's servers listed
  // in DEFAULTS. A row that names its own servers keeps them.
  if (c.changes.find("servers=") == std::string::npos) want["servers"] = "[127.0.0.1]";
  EXPECT_EQ(describe(channel), want);
  EXPECT_EQ(sort_text(channel), c.sort);
  varo_shutdown(channel);
}

INSTANTIATE_TEST_SUITE_P(Rows, ResolvConfOptions, ::testing::ValuesIn(OPTIONS_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ResolvConfOptions, ExplicitOptionsBeatTheFile) {
  machine_fake machine;
  // Sets one thing of each sort: a domain, ndots and a flag that explicit options must beat, and a
  // sort list that nothing else supplies.
  resolv_case file_case{"explicit", "search a.example\noptions ndots:3 rotate\nsortlist 10.0.0.0\n", VARO_OK, ""};
  resolv_file file(file_case);
  varo_options options{};
  options.ndots = 2;
  options.flags = VARO_FLAG_KEEP_SOCKETS;
  const char *const domains[] = {"mine.example"};
  options.domains = domains;
  options.domain_count = 1;
  varo_channel *channel = nullptr;
  ASSERT_EQ(varo_init_ex(&channel, &options, VARO_SET_NDOTS | VARO_SET_FLAGS | VARO_SET_DOMAINS), VARO_OK);
  EXPECT_EQ(channel->ndots, 2);
  // With rotate added from the file the value would be 16 + 256 = 272. Explicit flags shut the
  // file's out, unlike flags from the environment, which are combined with them.
  EXPECT_EQ(channel->flags, VARO_FLAG_KEEP_SOCKETS) << "explicit flags are the whole flags";
  // Fatal, because the next line reads the first domain.
  ASSERT_EQ(channel->domain_count, 1);
  EXPECT_STREQ(channel->domains[0], "mine.example");
  EXPECT_EQ(sort_text(channel), "10.0.0.0/255.0.0.0") << "no explicit sort list: the file's";
  varo_shutdown(channel);
}

TEST(ResolvConfOptionsFaults, EveryFailedAllocationReportsNoMemory) {
  machine_fake machine;
  // Several domains and sort entries, so that the failures fall inside the building of both lists
  // as well as around them.
  resolv_case file_case{"faults", "search a.example b.example c.example\nsortlist 10.0.0.0 192.0.2.0\n", VARO_OK, ""};
  resolv_file file(file_case);
  // Each run creates a channel afresh. One that met the forced failure must report it and leave
  // the pointer alone; one that did not must give a complete channel.
  std::size_t runs = alloc_sweep([&](std::size_t) {
    varo_channel *const untouched = reinterpret_cast<varo_channel *>(0x10);
    varo_channel *channel = untouched;
    int status = varo_init_ex(&channel, nullptr, 0);
    if (alloc_fault_hit()) {
      EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
      EXPECT_EQ(channel, untouched);
    } else {
      // Inside the lambda a fatal assertion leaves only this run, so the sweep itself goes on.
      ASSERT_EQ(status, VARO_OK);
      EXPECT_EQ(channel->domain_count, 3);
      EXPECT_EQ(channel->sort_count, 2);
      varo_shutdown(channel);
    }
  });
  // Guards the test itself: a sweep that ended after a run or two would have proved almost nothing
  // about the lists.
  EXPECT_GT(runs, 5u);
}

// Servers given as text, in order, either family, with their own ports.
TEST(ServerList, TextEntriesBecomeTheServersInOrder) {
  struct list_case {
    const char *label;
    const char *text;
    int status;
    const char *servers;
  } cases[] = {
      {"both families and ports", "192.0.2.1, [2001:db8::1]:5353 ::1\t192.0.2.2:54", VARO_OK,
       "[192.0.2.1|2001:db8::1@5353|::1|192.0.2.2@54]"},
      {"a bracketed address without a port", "[::1]", VARO_OK, "[::1]"},
      {"an empty list counts as not set", " , ", VARO_OK, "[10.0.0.1|10.0.0.2]"},
      {"a name is no address", "192.0.2.1,ns.example", VARO_ERR_BAD_NAME, ""},
      {"port 0", "192.0.2.1:0", VARO_ERR_BAD_NAME, ""},
      {"port past 65535", "[::1]:65536", VARO_ERR_BAD_NAME, ""},
      {"a scoped address", "fe80::1%eth0", VARO_ERR_BAD_NAME, ""},
      {"inet_addr's short form", "10.1", VARO_ERR_BAD_NAME, ""},
      {"an unclosed bracket", "[::1", VARO_ERR_BAD_NAME, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    machine_fake machine;
    varo_options options{};
    options.server_list = c.text;
    const std::uint32_t ignored = htonl(0x7F000099);
    options.servers = &ignored;
    options.server_count = 1;
    varo_channel *const untouched = reinterpret_cast<varo_channel *>(0x10);
    varo_channel *channel = untouched;
    int status = varo_init_ex(&channel, &options, VARO_SET_SERVER_LIST);
    ASSERT_EQ(status, c.status);
    if (status != VARO_OK) {
      EXPECT_EQ(channel, untouched);
      // Goes on to the next row without a shutdown, as no channel was made.
      continue;
    }
    EXPECT_EQ(describe(channel)["servers"], c.servers);
    varo_shutdown(channel);
  }
}

// Both mask bits are set, and the text list replaces the array entirely; the two are not merged.
TEST(ServerList, TakenBeforeTheAddressArray) {
  machine_fake machine;
  varo_options options{};
  options.server_list = "[::1]:5300";
  const std::uint32_t array[] = {htonl(0x7F000002)};
  options.servers = array;
  options.server_count = 1;
  varo_channel *channel = nullptr;
  ASSERT_EQ(varo_init_ex(&channel, &options, VARO_SET_SERVER_LIST | VARO_SET_SERVERS), VARO_OK);
  EXPECT_EQ(describe(channel)["servers"], "[::1@5300]");
  varo_shutdown(channel);
}

// Growing the address list fails at every step in turn: each failure is
// reported, the file is closed and nothing stays allocated.
TEST(ResolvConfFaults, EveryFailedAllocationReportsNoMemory) {
  machine_fake machine;
  resolv_file file(RESOLV_CASES[7]);  // the platform's own source, with many lines
  ASSERT_STREQ(RESOLV_CASES[7].name, "ManyServersAllKept");
  std::size_t descriptors = open_descriptors();
  std::size_t runs = alloc_sweep([&](std::size_t) {
    varo_channel *const untouched = reinterpret_cast<varo_channel *>(0x10);
    varo_channel *channel = untouched;
    int status = varo_init_ex(&channel, nullptr, 0);
    if (alloc_fault_hit()) {
      EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
      EXPECT_EQ(channel, untouched);
    } else {
      ASSERT_EQ(status, VARO_OK);
      EXPECT_EQ(channel->server_count, 10);
      varo_shutdown(channel);
    }
    // Checked after every run, because a failure halfway through the file is where a descriptor
    // would most easily be left open.
    EXPECT_EQ(open_descriptors(), descriptors);
  });
  EXPECT_GT(runs, 4u);  // the list grew at least twice
}

// ---------------------------------------------------------------------------
// The platform layer's one translation of system errors into the codes the
// engine reads: each number the engine acts on, and numbers it must not
// mistake for one of them.

namespace {

// The kind of socket is part of the input because one system number can need two answers, as
// WSAECONNRESET does on Windows.
struct error_row {
  const char *name;
  int error;
  socket_kind kind;
  int expected;
};

#ifndef _WIN32
// EAGAIN and EWOULDBLOCK are the same number on many systems but need not be, so both have a row.
// A broken pipe and a socket that is not connected count as a reset. EALREADY and ETIMEDOUT must
// stay apart from the in-progress and refused codes, and 0 is not taken as success.
const error_row ERROR_ROWS[] = {
    {"EAGAIN", EAGAIN, SOCKET_UDP, SOCK_ERR_WOULD_BLOCK},
    {"EWOULDBLOCK", EWOULDBLOCK, SOCKET_TCP, SOCK_ERR_WOULD_BLOCK},
    {"EINPROGRESS", EINPROGRESS, SOCKET_TCP, SOCK_ERR_IN_PROGRESS},
    {"ECONNREFUSED on UDP", ECONNREFUSED, SOCKET_UDP, SOCK_ERR_REFUSED},
    {"ECONNREFUSED on TCP", ECONNREFUSED, SOCKET_TCP, SOCK_ERR_REFUSED},
    {"ENOBUFS", ENOBUFS, SOCKET_UDP, SOCK_ERR_NO_BUFFERS},
    {"ENOMEM", ENOMEM, SOCKET_UDP, SOCK_ERR_NO_BUFFERS},
    {"ECONNRESET", ECONNRESET, SOCKET_TCP, SOCK_ERR_RESET},
    {"EPIPE", EPIPE, SOCKET_TCP, SOCK_ERR_RESET},
    {"ENOTCONN", ENOTCONN, SOCKET_TCP, SOCK_ERR_RESET},
    {"EMFILE", EMFILE, SOCKET_UDP, SOCK_ERR_NO_SOCKETS},
    {"ENFILE", ENFILE, SOCKET_TCP, SOCK_ERR_NO_SOCKETS},
    {"EACCES", EACCES, SOCKET_UDP, SOCK_ERR_OTHER},
    {"EALREADY", EALREADY, SOCKET_TCP, SOCK_ERR_OTHER},
    {"ETIMEDOUT", ETIMEDOUT, SOCKET_TCP, SOCK_ERR_OTHER},
    {"no error recorded", 0, SOCKET_UDP, SOCK_ERR_OTHER},
};
#else
// Winsock reports WSAECONNRESET on a UDP socket when an earlier datagram met a closed port, so
// there it has to mean refused. On TCP the same number is a real reset of the connection.
const error_row ERROR_ROWS[] = {
    {"WSAEWOULDBLOCK", WSAEWOULDBLOCK, SOCKET_UDP, SOCK_ERR_WOULD_BLOCK},
    {"WSAEINPROGRESS", WSAEINPROGRESS, SOCKET_TCP, SOCK_ERR_IN_PROGRESS},
    {"WSAECONNREFUSED", WSAECONNREFUSED, SOCKET_TCP, SOCK_ERR_REFUSED},
    {"WSAECONNRESET on UDP is a refused port", WSAECONNRESET, SOCKET_UDP, SOCK_ERR_REFUSED},
    {"WSAECONNRESET on TCP is a reset", WSAECONNRESET, SOCKET_TCP, SOCK_ERR_RESET},
    {"WSAECONNABORTED", WSAECONNABORTED, SOCKET_TCP, SOCK_ERR_RESET},
    {"WSAENOTCONN", WSAENOTCONN, SOCKET_TCP, SOCK_ERR_RESET},
    {"WSAENOBUFS", WSAENOBUFS, SOCKET_UDP, SOCK_ERR_NO_BUFFERS},
    {"WSAEMFILE", WSAEMFILE, SOCKET_TCP, SOCK_ERR_NO_SOCKETS},
    {"WSAEACCES", WSAEACCES, SOCKET_UDP, SOCK_ERR_OTHER},
    {"WSAETIMEDOUT", WSAETIMEDOUT, SOCKET_TCP, SOCK_ERR_OTHER},
    {"no error recorded", 0, SOCKET_UDP, SOCK_ERR_OTHER},
};
#endif

}  // namespace

TEST(Platform, SystemErrorsTranslateToTheEngineCodes) {
  for (const error_row &r : ERROR_ROWS) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(sock_error_from_system(r.error, r.kind), r.expected);
  }
}

TEST(Platform, HostNameIsTerminatedOrFails) {
  start_sockets();  // gethostname needs them on Windows
  // The large buffer has room for the name and must succeed. Two bytes hold one character and the
  // terminator, so most names do not fit; the call may then fail, but success must still mean a
  // terminated string.
  for (std::size_t size : {std::size_t{257}, std::size_t{2}}) {
    SCOPED_TRACE("buffer of " + std::to_string(size));
    // The extra bytes past the stated size are filled with "x", so a write just beyond the limit
    // can be seen afterwards.
    std::vector<char> buffer(size + 8, 'x');
    int status = platform_host_name(buffer.data(), size);
    if (size == 257) {
      EXPECT_EQ(status, 0);
    }
    // The text is examined only on success; after a failure nothing is assumed about what the
    // buffer holds.
    if (status == 0) {
      EXPECT_LT(std::strlen(buffer.data()), size);
    }
    EXPECT_EQ(buffer[size], 'x') << "written past the buffer";
  }
}
