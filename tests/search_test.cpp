// Name search: which names are tried, in which order, with host aliases, and
// which status the caller receives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_file.h"
#include "support/alloc_fault.h"
#include "support/portable.h"
#include "support/lookup_responder.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

// Sets HOSTALIASES for the life of the object; null leaves it unset.
struct aliases_env {
  explicit aliases_env(const char *path) { set_environment("HOSTALIASES", path); }
  // The variable is cleared, not put back to an earlier value, so two of these must not overlap:
  // the inner one would end the outer one's setting as well.
  ~aliases_env() { set_environment("HOSTALIASES", nullptr); }
};

// A directory where a file is expected: it opens on POSIX, and reading fails.
struct temp_dir {
  // Users of this declare it before the aliases_env that points at it. Locals die in reverse
  // order, so the variable is unset before the directory goes away.
  std::string path = make_temp_dir();
  ~temp_dir() { remove_path(path); }
};

const std::uint32_t LOOPBACK = htonl(0x7F000001);

// A channel on a loopback server that these tests never let send anything.
varo_channel *make_channel(int flags, const std::vector<const char *> &domains, int ndots = 1) {
  // Value initialization zeroes each option that is not assigned below, and the mask passed to
  // varo_init_ex names the four that are.
  varo_options options{};
  options.flags = flags;
  options.ndots = ndots;
  options.servers = &LOOPBACK;
  options.server_count = 1;
  // Callers pass temporary vectors, so this pointer is good only until the full expression that
  // calls make_channel ends.
  options.domains = domains.data();
  // An empty vector gives a count of 0 while VARO_SET_DOMAINS stays in the mask, so "no domains"
  // is passed as an explicit setting and not left out.
  options.domain_count = static_cast<int>(domains.size());
  varo_channel *channel = nullptr;
  // EXPECT and not ASSERT, because an ASSERT returns without a value and this function returns a
  // pointer. After a failed creation the caller can therefore receive null.
  EXPECT_EQ(varo_init_ex(&channel, &options,
                         VARO_SET_FLAGS | VARO_SET_NDOTS | VARO_SET_SERVERS | VARO_SET_DOMAINS),
            VARO_OK);
  return channel;
}

struct as_is_case {
  const char *label;
  int flags;
  bool with_domains;
  const char *aliases;  // content of the HOSTALIASES file, or null for none
  const char *name;
  int status;
  const char *result;  // null: run the search
  // The row with an embedded NUL passes 14: 7 bytes of "myalias", the NUL, 5 bytes of " real" and
  // the newline.
  std::size_t aliases_len = 0;  // for contents with NUL bytes; 0: up to the first NUL
};

}  // namespace

// as_is_name answers in two ways on VARO_OK: a string to query once exactly as it stands, or null,
// which tells the caller to run the search. The rows also fix the precedence: a trailing dot or an
// inner dot keeps a name away from the alias file, and a matching alias wins over the domain list,
// so "myalias short" gives "short" even with two domains set.
TEST(AsIsName, DecidesBetweenOneNameAndTheSearch) {
  const as_is_case cases[] = {
      {"trailing dot is kept, domains ignored", 0, true, nullptr, "host.example.", VARO_OK, "host.example."},
      {"lone dot", 0, true, nullptr, ".", VARO_OK, "."},
      {"trailing dot skips the alias file", 0, true, "host. other\n", "host.", VARO_OK, "host."},
      {"domains run the search", 0, true, nullptr, "host", VARO_OK, nullptr},
      {"dotted name with domains runs the search", 0, true, nullptr, "a.b", VARO_OK, nullptr},
      {"no domains: the name unchanged", 0, false, nullptr, "host", VARO_OK, "host"},
      {"skip-domains flag: the name unchanged", VARO_FLAG_SKIP_DOMAINS, true, nullptr, "host", VARO_OK, "host"},
      {"empty name without domains", 0, false, nullptr, "", VARO_OK, ""},
      {"alias after a tab replaces the name", 0, true, "myalias\treal.example.com\n", "myalias", VARO_OK,
       "real.example.com"},
      {"alias ignores case", 0, true, "MyAlias real\n", "myALIAS", VARO_OK, "real"},
      {"first matching line wins", 0, true, "other x\nmyalias first\nmyalias second\n", "myalias", VARO_OK, "first"},
      {"text after the replacement is ignored", 0, false, "myalias real extra words\n", "myalias", VARO_OK, "real"},
      {"carriage return ends the replacement", 0, false, "myalias real\r\n", "myalias", VARO_OK, "real"},
      {"replacement keeps its dots and is not searched", 0, true, "myalias short\n", "myalias", VARO_OK, "short"},
      {"last line without newline", 0, true, "x y\nmyalias real", "myalias", VARO_OK, "real"},
      {"name glued to other text", 0, true, "myaliasX real\n", "myalias", VARO_OK, nullptr},
      {"line holding only the name", 0, false, "myalias\n", "myalias", VARO_OK, "myalias"},
      {"name and whitespace only", 0, false, "myalias   \n", "myalias", VARO_OK, "myalias"},
      {"line shorter than the name", 0, true, "my\nm\n\n", "myalias", VARO_OK, nullptr},
      {"line is a prefix of the name", 0, true, "myali real\n", "myalias", VARO_OK, nullptr},
      {"leading whitespace is no alias", 0, true, " myalias real\n", "myalias", VARO_OK, nullptr},
      {"no matching line leaves the search", 0, true, "other real\n", "myalias", VARO_OK, nullptr},
      {"dotted name never looked up", 0, true, "my.alias real\n", "my.alias", VARO_OK, nullptr},
      {"dotted name, no domains", 0, false, "my.alias real\n", "my.alias", VARO_OK, "my.alias"},
      {"ignore-aliases flag", VARO_FLAG_IGNORE_HOSTALIASES, true, "myalias real\n", "myalias", VARO_OK, nullptr},
      {"empty name is no alias", 0, false, " real\n", "", VARO_OK, ""},
      {"NUL hides the rest of the line", 0, true, "myalias\0 real\n", "myalias", VARO_OK,
       nullptr, 14},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before env, so the variable is unset before the file is destroyed. It stays null
    // for rows without alias contents, and env then leaves HOSTALIASES unset.
    std::unique_ptr<temp_file> file;
    if (c.aliases) {
      // The constructor with a length keeps bytes beyond a NUL. The other one stops at the first
      // NUL and would cut the file short for the row that tests it.
      file.reset(new temp_file(c.aliases_len ? std::string(c.aliases, c.aliases_len) : std::string(c.aliases)));
    }
    aliases_env env(file ? file->path.c_str() : nullptr);
    varo_channel *channel = make_channel(c.flags, c.with_domains ? std::vector<const char *>{"one.example", "two.example"}
                                                                 : std::vector<const char *>{});
    ASSERT_NE(channel, nullptr);
    char sentinel = 0;
    // Starting from the address of a local tells "null was written" apart from "nothing was
    // written". Starting from null, the rows that expect a search would pass even if as_is_name
    // never stored a result.
    char *result = &sentinel;
    EXPECT_EQ(as_is_name(channel, c.name, &result), c.status);
    if (!c.result) {
      EXPECT_EQ(result, nullptr);
    } else {
      ASSERT_NE(result, nullptr);
      // This has to stop the test before mem_free, which would otherwise be given the address of a
      // stack variable.
      ASSERT_NE(result, &sentinel);
      EXPECT_STREQ(result, c.result);
      mem_free(result);
    }
    varo_shutdown(channel);
  }
}

// A file that cannot be opened counts as having no aliases, while one that opens but cannot be
// read is an error. The difference matters to callers: the first goes on with the name, the second
// must not query it.
TEST(AsIsName, UnusableAliasFile) {
  // Must outlive the table below, which keeps a pointer into dir.path.
  temp_dir dir;
  struct file_case {
    const char *label;
    const char *path;
    int status;
    const char *result;
  } cases[] = {
      {"missing file: no alias", "/nonexistent/varo/aliases", VARO_OK, "myalias"},
      {"empty variable: no alias", "", VARO_OK, "myalias"},
      {"unreadable file: the error, nothing queried", dir.path.c_str(), VARO_ERR_FILE, nullptr},
  };
  std::string skipped;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
#ifdef _WIN32
    if (!*c.path) {
      skipped += " [empty variable: the Windows runtime cannot hold an empty environment variable]";
      continue;
    }
#endif
    aliases_env env(c.path);
    // With no domains, "no alias" yields the name itself. With a domain set it would yield null,
    // and the rows could not check that a string comes back.
    varo_channel *channel = make_channel(0, {});
    char sentinel = 0;
    char *result = &sentinel;
    EXPECT_EQ(as_is_name(channel, "myalias", &result), c.status);
    if (c.result) {
      ASSERT_NE(result, &sentinel);
      EXPECT_STREQ(result, c.result);
      mem_free(result);
    } else {
      // On an error the result is not even set to null, so a caller must look at the status before
      // it reads the pointer.
      EXPECT_EQ(result, &sentinel);
    }
    varo_shutdown(channel);
  }
  // GTEST_SKIP returns from the test, so it waits until the loop is over. Inside the loop it would
  // drop the rows that can still run.
  if (!skipped.empty()) GTEST_SKIP() << "rows not run (the others ran):" << skipped;
}

TEST(AsIsName, AllocationFailuresLeaveTheResultUntouched) {
  temp_file file("first line that is long enough to need the line buffer to grow past its first size once\n"
                 "myalias replacement.example\n");
  aliases_env env(file.path.c_str());
  varo_channel *channel = make_channel(0, {"one.example"});
  // Each round is judged by whether the injected failure was reached. If it was, the status must
  // be VARO_ERR_NO_MEMORY and the result untouched, so a failed allocation can't pass for "no
  // alias found". If it was not, the replacement must come back whole.
  alloc_sweep([&](std::size_t) {
    char sentinel = 0;
    char *result = &sentinel;
    int status = as_is_name(channel, "myalias", &result);
    if (alloc_fault_hit()) {
      EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
      EXPECT_EQ(result, &sentinel);
      // Leaves this round only; the enclosing test goes on to the shutdown below.
      return;
    }
    ASSERT_EQ(status, VARO_OK);
    EXPECT_STREQ(result, "replacement.example");
    mem_free(result);
  });
  varo_shutdown(channel);
}

// The dot is written even when one side is empty: "" and "d" give ".d", and "a.b" and "" give
// "a.b.". Rejecting such names is left to the code that encodes them.
TEST(JoinDomain, WritesNameDotDomain) {
  struct join_case {
    const char *name;
    const char *domain;
    const char *joined;
  } cases[] = {{"host", "example.com", "host.example.com"}, {"", "d", ".d"}, {"a.b", "", "a.b."}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.joined);
    char *joined = nullptr;
    ASSERT_EQ(join_domain(c.name, c.domain, &joined), VARO_OK);
    EXPECT_STREQ(joined, c.joined);
    mem_free(joined);
  }
  // 255 bytes on the wire and one past; an escaped byte counts once.
  const std::string l63(63, 'x'), three = l63 + "." + l63 + "." + l63 + ".";
  // The sum for "host" with 56 y's: 5 bytes for "host" with its length byte, 3 * 64 for the long
  // labels, 57 for the last label and 1 for the root make 255. One more y makes 256. "ho\.t" is
  // five characters of text but a four-byte label, so it also comes to 255; counting text would
  // reject it.
  struct limit_case {
    std::string name, domain;
    int status;
  } limits[] = {{"host", three + std::string(56, 'y'), VARO_OK},
                {"host", three + std::string(57, 'y'), VARO_ERR_BAD_NAME},
                {"ho\\.t", three + std::string(56, 'y'), VARO_OK}};
  for (const auto &c : limits) {
    SCOPED_TRACE(c.name + " + " + std::to_string(c.domain.size()));
    char sentinel = 0;
    char *joined = &sentinel;
    ASSERT_EQ(join_domain(c.name.c_str(), c.domain.c_str(), &joined), c.status);
    if (c.status == VARO_OK) {
      unsigned char *message = nullptr;
      int length = 0;
      // Encoding the joined name checks join_domain's limit against the encoder, so that the two
      // can't drift apart unnoticed.
      EXPECT_EQ(varo_build_query(joined, 1, 1, 0, 1, &message, &length), VARO_OK) << "the limit is the codec's";
      varo_free_query(message);
      mem_free(joined);
    } else {
      EXPECT_EQ(joined, &sentinel);
    }
  }
  // The checks up to the uninstall are EXPECTs, which don't return early. The fault is therefore
  // removed even when one fails, and later tests don't inherit it.
  alloc_fault_install(1);
  char sentinel = 0;
  char *joined = &sentinel;
  EXPECT_EQ(join_domain("host", "example.com", &joined), VARO_ERR_NO_MEMORY);
  EXPECT_EQ(joined, &sentinel);
  alloc_fault_uninstall();
}

namespace {

struct query_result {
  int calls = 0;
  int status = -1;
  int answer_len = 0;
};

// Counts calls instead of setting a flag, so that a second callback for the same search shows up.
// Only the length is kept, not the answer pointer, and a null answer counts as length 0 whatever
// length came with it.
void record_query(void *arg, int status, const unsigned char *answer, int answer_len) {
  auto *r = static_cast<query_result *>(arg);
  r->calls++;
  r->status = status;
  r->answer_len = answer ? answer_len : 0;
}

wire::bytes a_record(const std::string &owner, std::uint8_t last) {
  return wire::record(wire::name(owner), wire::A, wire::CLASS_IN, 60, wire::a(192, 0, 2, last));
}

// RCODE_NOERROR without records is how the scripts say "no data": the name exists but has no
// record of the type asked for.
const std::uint16_t RCODE_NXDOMAIN = 3, RCODE_SERVFAIL = 2, RCODE_NOERROR = 0;

struct search_case {
  const char *label;
  int flags;
  int ndots;
  std::vector<const char *> domains;
  const char *name;
  std::vector<std::pair<std::string, scripted_answer>> script;  // others: not found
  // Compared as a whole list, so a missing, extra or misplaced query fails the row.
  std::vector<std::string> asked;
  int status;
  // Tells a direct query from a search. "host." is not found yet passes the server's reply on,
  // while a search that runs out of candidates reports a status without bytes.
  bool answer;  // answer bytes reach the caller
};

}  // namespace

// One byte over the 63 that a DNS label can hold. The static_assert adds 1 because sizeof counts
// the terminating NUL.
const char *const LABEL64_DOMAIN =
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.example";
static_assert(sizeof "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" == 64 + 1, "a 64-byte label");

// When no candidate gives an answer, the rows fix which status wins. A server failure on any
// candidate is reported, even if the name itself was not found. Without one, the name's own "not
// found" stands although the domains gave "no data". An answer or a time-out stops the search
// where it is, and later candidates are not asked.
TEST(SearchRecord, TriesCandidatesInOrderAndReportsTheRightStatus) {
  const std::vector<const char *> two = {"one.example", "two.example"};
  // "host." and these take 255 and 256 bytes on the wire: the longest name a
  // question holds, and one past it.
  const std::string l63(63, 'x');
  const std::string fits = l63 + "." + l63 + "." + l63 + "." + std::string(56, 'y');
  // On its own this domain takes 251 bytes on the wire and is valid. Only joined with "host" does
  // it reach 256, so it has to be skipped during the search and can't be ruled out when the
  // channel is created.
  const std::string past = l63 + "." + l63 + "." + l63 + "." + std::string(57, 'y');
  const search_case cases[] = {
      {"dotless name below ndots: domains, then the name", 0, 1, two, "host", {},
       {"host.one.example", "host.two.example", "host"}, VARO_ERR_NOT_FOUND, false},
      {"dots reach ndots: the name, then domains", 0, 1, two, "a.b", {},
       {"a.b", "a.b.one.example", "a.b.two.example"}, VARO_ERR_NOT_FOUND, false},
      {"ndots 0: the name first", 0, 0, two, "host", {}, {"host", "host.one.example", "host.two.example"},
       VARO_ERR_NOT_FOUND, false},
      {"ndots above the dot count: domains first", 0, 2, two, "a.b", {},
       {"a.b.one.example", "a.b.two.example", "a.b"}, VARO_ERR_NOT_FOUND, false},
      {"trailing dot: queried once, no domains", 0, 1, two, "host.", {}, {"host"}, VARO_ERR_NOT_FOUND, true},
      {"skip-domains flag: once, status direct", VARO_FLAG_SKIP_DOMAINS, 1, two, "host",
       {{"host", answer_rcode(RCODE_NOERROR)}}, {"host"}, VARO_ERR_NO_DATA, true},
      // A server failure reaches the search only when the engine delivers any answer.
      {"no domains: once, status direct", VARO_FLAG_ACCEPT_ANY_ANSWER, 1, {}, "host", {{"host", answer_rcode(RCODE_SERVFAIL)}}, {"host"},
       VARO_ERR_SERVER_FAIL, true},
      {"name itself not found, domains no data: not found", 0, 0, two, "host",
       {{"host", answer_rcode(RCODE_NXDOMAIN)},
        {"host.one.example", answer_rcode(RCODE_NOERROR)},
        {"host.two.example", answer_rcode(RCODE_NOERROR)}},
       {"host", "host.one.example", "host.two.example"}, VARO_ERR_NOT_FOUND, false},
      {"domains not found, name itself server failure", VARO_FLAG_ACCEPT_ANY_ANSWER, 1, two, "host", {{"host", answer_rcode(RCODE_SERVFAIL)}},
       {"host.one.example", "host.two.example", "host"}, VARO_ERR_SERVER_FAIL, false},
      // A candidate no server could answer for may exist: not "not found".
      {"domains no data and server failure, name itself not found", VARO_FLAG_ACCEPT_ANY_ANSWER, 1, two, "host",
       {{"host.one.example", answer_rcode(RCODE_NOERROR)}, {"host.two.example", answer_rcode(RCODE_SERVFAIL)}},
       {"host.one.example", "host.two.example", "host"}, VARO_ERR_SERVER_FAIL, false},
      {"an answer ends the search", 0, 1, two, "host",
       {{"host.two.example", answer_with({a_record("host.two.example", 7)})}},
       {"host.one.example", "host.two.example"}, VARO_OK, true},
      {"a time-out ends the search", 0, 1, two, "host", {{"host.one.example", stay_silent()}},
       {"host.one.example"}, VARO_ERR_TIMEOUT, false},
      {"a time-out on the name itself ends it too", 0, 1, two, "a.b", {{"a.b", stay_silent()}}, {"a.b"},
       VARO_ERR_TIMEOUT, false},
      // Explicit domains no query can carry are left out at creation; the
      // others are searched in order.
      {"unencodable explicit domains are skipped, the rest searched", 0, 1,
       {LABEL64_DOMAIN, ".", "a..example", "two.example"}, "host", {}, {"host.two.example", "host"},
       VARO_ERR_NOT_FOUND, false},
      {"a joined name past 255 bytes is skipped, the next domain asked", 0, 1,
       {past.c_str(), fits.c_str(), "one.example"}, "host", {},
       {"host." + fits, "host.one.example", "host"}, VARO_ERR_NOT_FOUND, false},
      {"every domain too long: the name alone", 0, 1, {past.c_str()}, "host",
       {{"host", answer_with({a_record("host", 9)})}}, {"host"}, VARO_OK, true},
      {"name first, then the domains that fit", 0, 0, {past.c_str(), "one.example"}, "host", {},
       {"host", "host.one.example"}, VARO_ERR_NOT_FOUND, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the variable, so that an alias file set in the environment of the test run can't
    // change the names asked.
    aliases_env env(nullptr);
    test_clock clock;
    lookup_responder server;
    // The script is loaded before the search starts, since the first query may go out from within
    // varo_search_record.
    for (const auto &s : c.script) server.on(s.first, s.second);
    varo_channel *channel = responder_channel(server, c.flags, c.ndots, c.domains);
    ASSERT_NE(channel, nullptr);
    query_result r;
    varo_search_record(channel, c.name, WIRE_CLASS_IN, WIRE_TYPE_A, record_query, &r);
    EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.answer_len > 0, c.answer);
    EXPECT_EQ(server.names(), c.asked);
    // The type and class given to the search must carry over to each candidate, not just to the
    // first.
    for (const auto &q : server.queries()) {
      EXPECT_EQ(q.type, WIRE_TYPE_A);
      EXPECT_EQ(q.qclass, WIRE_CLASS_IN);
    }
    varo_shutdown(channel);
    // Shutdown must not report a finished search a second time. r has to be alive here for the
    // same reason: the channel was given its address.
    EXPECT_EQ(r.calls, 1);
  }
}

// No answers are scripted, so each name asked is not found. That makes the alias row strict: a
// search on the replacement would go on to "real.example.net.one.example", and asked would show
// it.
TEST(SearchRecord, HostAliasIsTheOnlyNameQueried) {
  temp_file aliases("other elsewhere.example\nMYALIAS\treal.example.net trailing words\n");
  struct alias_case {
    const char *label;
    int flags;
    const char *name;
    std::vector<std::string> asked;
  } cases[] = {
      {"alias replaces the name, no domains applied", 0, "myalias", {"real.example.net"}},
      {"ignore-aliases flag searches as usual", VARO_FLAG_IGNORE_HOSTALIASES, "myalias",
       {"myalias.one.example", "myalias"}},
      {"no matching line searches as usual", 0, "unlisted", {"unlisted.one.example", "unlisted"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    aliases_env env(aliases.path.c_str());
    test_clock clock;
    lookup_responder server;
    varo_channel *channel = responder_channel(server, c.flags, 1, {"one.example"});
    ASSERT_NE(channel, nullptr);
    query_result r;
    varo_search_record(channel, c.name, WIRE_CLASS_IN, WIRE_TYPE_A, record_query, &r);
    EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
    EXPECT_EQ(r.status, VARO_ERR_NOT_FOUND);
    EXPECT_EQ(server.names(), c.asked);
    varo_shutdown(channel);
  }
}

TEST(SearchRecord, UnreadableAliasFileFailsBeforeAnyQuery) {
  temp_dir dir;
  aliases_env env(dir.path.c_str());
  test_clock clock;
  lookup_responder server;
  varo_channel *channel = responder_channel(server, 0, 1, {"one.example"});
  query_result r;
  varo_search_record(channel, "myalias", WIRE_CLASS_IN, WIRE_TYPE_A, record_query, &r);
  // Checked before the server is served: the callback runs inside varo_search_record, so callers
  // must be ready for it before that call returns.
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.status, VARO_ERR_FILE);
  // Gives a query that was wrongly sent the chance to be received; without this the empty list
  // would prove nothing.
  server.serve();
  EXPECT_TRUE(server.queries().empty());
  varo_shutdown(channel);
}

// The silent server leaves the search waiting on its first candidate. Shutdown must end the whole
// search with one callback, not treat the cancelled query as a failed candidate and move on to
// "two.example".
TEST(SearchRecord, ShutdownEndsAWaitingSearchOnceWithDestroyed) {
  aliases_env env(nullptr);
  test_clock clock;
  lookup_responder server;
  server.otherwise(stay_silent());
  varo_channel *channel = responder_channel(server, 0, 1, {"one.example", "two.example"});
  query_result r;
  varo_search_record(channel, "host", WIRE_CLASS_IN, WIRE_TYPE_A, record_query, &r);
  server.serve();
  EXPECT_EQ(r.calls, 0);
  varo_shutdown(channel);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.status, VARO_ERR_DESTROYED);
  EXPECT_EQ(server.names(), std::vector<std::string>{"host.one.example"});
}

// Unlike a domain that can't be encoded, which is skipped, a bad name fails the whole search. The
// empty name needs its own check, since leaving out the empty label would turn it into a query for
// "one.example".
TEST(SearchRecord, NameThatCannotBeEncodedEndsTheSearchAtOnce) {
  const std::string long_label(64, 'x');
  struct bad_case {
    const char *label;
    std::string name;
    std::vector<const char *> domains;
  } cases[] = {
      {"64-byte label in the name itself", long_label + ".b", {"one.example"}},
      {"an empty name, which would ask a domain alone", "", {"one.example"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    aliases_env env(nullptr);
    test_clock clock;
    lookup_responder server;
    varo_channel *channel = responder_channel(server, 0, 1, c.domains);
    query_result r;
    varo_search_record(channel, c.name.c_str(), WIRE_CLASS_IN, WIRE_TYPE_A, record_query, &r);
    // As with the unreadable alias file, the failure arrives during the call itself, before the
    // server is served.
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, VARO_ERR_BAD_NAME);
    server.serve();
    EXPECT_TRUE(server.queries().empty());
    varo_shutdown(channel);
    EXPECT_EQ(r.calls, 1);
  }
}
