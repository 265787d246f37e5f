// Channel creation and teardown: new servers, the identifier counter, the
// allocation sweep, outstanding queries at teardown, closing sockets, statuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_fault.h"
#include "support/machine_fake.h"
#include "support/portable.h"
#include "lookups.h"
#include "support/fake_server.h"
#include "support/wire.h"

using namespace varo_internal;

namespace {

// These tests script answers by the identifiers in their own messages, so
// those go on the wire unchanged (tests/forgery_test.cpp covers the random
// source).
const bool caller_ids_on_the_wire = [] {
  // This runs while the program's globals are initialized, ahead of the two reporters below
  // because globals of one source file are initialized in order. The returned value only gives the
  // constant something to hold.
  set_id_source(keep_caller_id);
  return true;
}();

// Addresses are in network byte order, as the channel stores them, so tests can compare them entry
// by entry without conversion. The array is static, so the pointer kept in the options stays valid
// after loopback_options returns.
const std::uint32_t THREE_SERVERS[] = {htonl(0x7F000001), htonl(0x7F000002), htonl(0x7F000003)};
const char *const TWO_DOMAINS[] = {"a.example", "b.example"};

// The count must lie between 1 and 3, the size of THREE_SERVERS. All other fields are zero, and
// the mask given to varo_init_ex decides which fields count, so callers that want these servers
// also pass VARO_SET_SERVERS.
varo_options loopback_options(int server_count) {
  varo_options options{};
  options.servers = THREE_SERVERS;
  options.server_count = server_count;
  return options;
}

bool descriptor_open(int fd) { return socket_is_open(fd); }

// In a child started by FirstIdentifierIsRandomPerProcess: create the first
// channel of the process, print its identifier and the counter, and exit
// before any test runs.
const bool report_first_identifier = [] {
  // In an ordinary run the variable is unset and this returns at once; only the child goes on, and
  // it ends inside this initializer.
  if (!std::getenv("VARO_TEST_REPORT_FIRST_ID")) return false;
  varo_options options = loopback_options(1);
  // Together with VARO_SET_DOMAINS in the mask, the zero makes an empty domain list an explicit
  // choice rather than an unset field.
  options.domain_count = 0;
  varo_channel *channel = nullptr;
  if (varo_init_ex(&channel, &options, VARO_SET_SERVERS | VARO_SET_DOMAINS) != VARO_OK) std::_Exit(2);
  // The counter is read after the creation, so it stands one past the value the channel took. The
  // parent test relies on this when it compares the two numbers.
  std::printf("%u %u\n", static_cast<unsigned>(channel->next_query_id), static_cast<unsigned>(query_id_counter()));
  // std::_Exit need not flush the standard streams, so without this the line could be lost when
  // the output goes to a pipe.
  std::fflush(stdout);
  varo_shutdown(channel);
  std::_Exit(0);
}();

// In a child started by ChannelStartsAndReleasesTheSocketInterface, before
// anything else of the process has touched sockets: whether a socket can be
// opened and the host name read while a channel lives, and a socket after it.
const bool report_socket_startup = [] {
  if (!std::getenv("VARO_TEST_REPORT_SOCKETS")) return false;
  varo_options options = loopback_options(1);
  varo_channel *channel = nullptr;
  if (varo_init_ex(&channel, &options, VARO_SET_SERVERS) != VARO_OK) std::_Exit(2);
  // The results are kept as numbers and not acted on, so a failed call still reaches the report
  // and the parent sees which of the three steps failed.
  int during = sock_open(SOCKET_UDP);
  char host[257];
  int named = platform_host_name(host, sizeof host);
  // The probe is closed before the shutdown, so it does not outlive the channel whose socket
  // interface it uses.
  if (during >= 0) sock_close(during);
  varo_shutdown(channel);
  int after = sock_open(SOCKET_UDP);
  if (after >= 0) sock_close(after);
  // Each field prints as 0 or 1. The parent compares this line literally, so a change of wording
  // here must be made there too.
  std::printf("during=%d host=%d after=%d\n", during >= 0, named == 0, after >= 0);
  std::fflush(stdout);
  std::_Exit(0);
}();

}  // namespace

// Windows Sockets must be started before any socket call: a channel starts
// them itself (else every lookup failed as "not found") and gives them back
// at shutdown, so a program that never started them holds none afterwards.
TEST(Init, ChannelStartsAndReleasesTheSocketInterface) {
  // The child inherits the variable, and the filter excludes every test, so the child would run
  // none even if the reporter did not end it.
  set_environment("VARO_TEST_REPORT_SOCKETS", "1");
  std::string text;
  bool ran = run_this_program("--gtest_filter=-*", &text);
  // Cleared before the assertion, since a failing ASSERT leaves the test and would let later
  // children inherit the variable.
  set_environment("VARO_TEST_REPORT_SOCKETS", nullptr);
  ASSERT_TRUE(ran) << text;
#ifdef _WIN32
  // Cutting at the first carriage return or newline keeps the comparison independent of the
  // platform's line ending.
  EXPECT_EQ(text.substr(0, text.find_first_of("\r\n")), "during=1 host=1 after=0");
#else
  EXPECT_EQ(text.substr(0, text.find_first_of("\r\n")), "during=1 host=1 after=1");  // nothing to start
#endif
}

TEST(Init, NewServersStartClosedWithNothingQueued) {
  machine_fake machine({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  varo_channel *channel = nullptr;
  ASSERT_EQ(varo_init(&channel), VARO_OK);
  ASSERT_EQ(channel->server_count, 3);
  EXPECT_EQ(machine.server_calls(), 1);
  for (int i = 0; i < channel->server_count; i++) {
    SCOPED_TRACE("server " + std::to_string(i));
    EXPECT_EQ(transport_open_udp(channel, i), 0);
    EXPECT_EQ(transport_tcp_socket(channel, i), -1);
    EXPECT_EQ(transport_tcp_queued(channel, i), 0);
  }
  EXPECT_EQ(queries_in_flight(channel), 0);
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  EXPECT_EQ(varo_select_sets(channel, &r, &w), 0);
  timeval max{1, 0}, buffer{};
  // The result is compared as a pointer: with no query waiting, the caller's own maximum comes
  // back and the buffer is not used.
  EXPECT_EQ(varo_wait_time(channel, &max, &buffer), &max);
  EXPECT_EQ(channel->sort_list, nullptr);
  EXPECT_EQ(channel->sort_count, 0);
  varo_shutdown(channel);
}

// One row: how many of THREE_SERVERS are configured, at most three, and how many the channel must
// keep under the given flags.
struct first_server_case {
  const char *name;
  int flags;
  int configured;
  int expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const first_server_case &c, std::ostream *out) { *out << c.name; }

class FirstServerOnly : public ::testing::TestWithParam<first_server_case> {};

TEST_P(FirstServerOnly, KeepsOnlyTheFirstServer) {
  const first_server_case &c = GetParam();
  machine_fake machine;
  varo_options options = loopback_options(c.configured);
  options.flags = c.flags;
  varo_channel *channel = nullptr;
  ASSERT_EQ(varo_init_ex(&channel, &options, VARO_SET_SERVERS | VARO_SET_FLAGS), VARO_OK);
  ASSERT_EQ(channel->server_count, c.expected);
  // Comparing by index shows that the kept servers are the leading ones in their original order,
  // not merely the right number of them.
  for (int i = 0; i < c.expected; i++) EXPECT_EQ(channel->servers[i].addr, THREE_SERVERS[i]) << i;
  varo_shutdown(channel);
}

INSTANTIATE_TEST_SUITE_P(Rows, FirstServerOnly,
                         ::testing::Values(first_server_case{"ThreeBecomeOne", VARO_FLAG_FIRST_SERVER_ONLY, 3, 1},
                                           first_server_case{"OneStaysOne", VARO_FLAG_FIRST_SERVER_ONLY, 1, 1},
                                           first_server_case{"WithoutFlagAllThree", 0, 3, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Init, FirstServerOnlyFromTheMachinesList) {
  machine_fake machine({"10.0.0.1", "10.0.0.2"});
  varo_options options{};
  options.flags = VARO_FLAG_FIRST_SERVER_ONLY;
  varo_channel *channel = nullptr;
  // The mask leaves out VARO_SET_SERVERS, so the list comes from the fake machine and the flag has
  // to shorten that list as well.
  ASSERT_EQ(varo_init_ex(&channel, &options, VARO_SET_FLAGS), VARO_OK);
  ASSERT_EQ(channel->server_count, 1);
  EXPECT_EQ(channel->servers[0].addr, inet_addr("10.0.0.1"));
  varo_shutdown(channel);
}

// ---------------------------------------------------------------------------
// Identifier counter

TEST(QueryIds, ChannelsTakeConsecutiveValuesAndFailuresTakeNone) {
  machine_fake machine;
  // The start is chosen so that the low 16 bits wrap during the test: 0x1FFFE gives 0xFFFE,
  // 0x1FFFF gives 0xFFFF, 0x20000 gives 0, and the counter ends at 0x20001.
  set_query_id_counter(0x1FFFE);
  varo_channel *first = nullptr, *second = nullptr, *third = nullptr;
  ASSERT_EQ(varo_init(&first), VARO_OK);

  // The failure sits between two successful creations. Had it used up a value, the second channel
  // would get 0x0000 instead of 0xFFFF.
  machine.fail_servers(VARO_ERR_NOT_IMPL);
  varo_channel *failed = nullptr;
  EXPECT_EQ(varo_init(&failed), VARO_ERR_NOT_IMPL);
  EXPECT_EQ(failed, nullptr);
  machine.fail_servers(VARO_OK);

  ASSERT_EQ(varo_init(&second), VARO_OK);
  ASSERT_EQ(varo_init(&third), VARO_OK);
  EXPECT_EQ(first->next_query_id, 0xFFFE);  // the low 16 bits of the counter
  EXPECT_EQ(second->next_query_id, 0xFFFF);
  EXPECT_EQ(third->next_query_id, 0x0000);
  EXPECT_EQ(query_id_counter(), 0x20001u);
  varo_shutdown(first);
  varo_shutdown(second);
  varo_shutdown(third);
}

// Event loops on several threads, one channel each: creations at the same
// time still take distinct identifiers and lose no step of the counter.
TEST(QueryIds, ConcurrentCreationsTakeDistinctValues) {
  machine_fake machine;
  // The 1000 creations take 1000 to 1999, well below the 16-bit wrap, so a repeated identifier can
  // only come from two creations taking the same step.
  set_query_id_counter(1000);
  constexpr int THREADS = 4, EACH = 250;
  std::vector<std::vector<unsigned>> taken(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    // The thread number is captured by value because the loop variable changes. Each thread
    // appends only to its own inner vector and the outer one is never resized, so no lock is
    // needed.
    threads.emplace_back([&taken, t] {
      varo_options options = loopback_options(1);
      for (int i = 0; i < EACH; i++) {
        varo_channel *channel = nullptr;
        // A failed creation just ends the thread; its list then stays shorter than EACH and the
        // size check after the join reports it.
        if (varo_init_ex(&channel, &options, VARO_SET_SERVERS) != VARO_OK) return;
        taken[static_cast<std::size_t>(t)].push_back(channel->next_query_id);
        varo_shutdown(channel);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  std::set<unsigned> all;
  for (const auto &ids : taken) {
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(EACH));
    all.insert(ids.begin(), ids.end());
  }
  // A set drops duplicates, so the total reaches 4 * 250 = 1000 only if no identifier was given
  // out twice, within a thread or across threads.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(THREADS * EACH));
  EXPECT_EQ(query_id_counter(), 1000u + THREADS * EACH);
}

// Identifiers an off-path attacker could predict from the process's history
// make forged answers easy: each process starts the counter at a random value.
TEST(QueryIds, FirstIdentifierIsRandomPerProcess) {
  std::set<std::string> ids, counters;
  constexpr int RUNS = 6;
  set_environment("VARO_TEST_REPORT_FIRST_ID", "1");
  // A destructor clears the variable because the assertions in the loop can leave the test early.
  struct unset_at_end {
    ~unset_at_end() { set_environment("VARO_TEST_REPORT_FIRST_ID", nullptr); }
  } unset;
  for (int run = 0; run < RUNS; run++) {
    std::string text;
    ASSERT_TRUE(run_this_program("--gtest_filter=-*", &text)) << "the child failed: " << text;
    unsigned id = 0, counter = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%u %u", &id, &counter), 2) << text;
    // The mask matters when the counter has passed a multiple of 65536: a counter of 65537 means
    // the channel took 65536, whose low 16 bits are 0.
    EXPECT_EQ(id, (counter - 1) & 0xFFFF) << "the channel took the counter's low 16 bits";
    ids.insert(std::to_string(id));
    counters.insert(std::to_string(counter));
  }
  // Six equal 16-bit draws happen with probability 2^-80; a fixed start shows
  // as one value.
  EXPECT_GT(ids.size(), 1u);
  // RUNS / 2u is 3, so at least four of the six full counter values must differ, a stricter demand
  // than the one on the identifiers.
  EXPECT_GT(counters.size(), RUNS / 2u);
}

// ---------------------------------------------------------------------------
// Allocation faults

struct sweep_case {
  const char *name;
  int mask;
  const char *localdomain;
  const char *res_options;
};

void PrintTo(const sweep_case &c, std::ostream *out) { *out << c.name; }

class CreationFaults : public ::testing::TestWithParam<sweep_case> {};

TEST_P(CreationFaults, EveryFailedAllocationReportsNoMemoryAndLeavesNothing) {
  const sweep_case &c = GetParam();
  machine_fake machine({"10.0.0.1", "10.0.0.2"});
  if (c.localdomain) machine.set_env("LOCALDOMAIN", c.localdomain);
  if (c.res_options) machine.set_env("RES_OPTIONS", c.res_options);
  // Every row gets the same filled options; the mask alone decides whether they are used. The two
  // rows with mask 0 ignore them and go through the machine's settings, which takes other
  // allocation paths.
  varo_options options = loopback_options(3);
  options.domains = TWO_DOMAINS;
  options.domain_count = 2;
  options.lookup_order = "fb";
  std::size_t runs = alloc_sweep([&](std::size_t) {
    // Reset on each run, because a run that succeeds moves the counter on to 78.
    set_query_id_counter(77);
    // A marker that is neither null nor a real channel, and is never dereferenced. It tells an
    // output left alone apart from one that a failed creation set to null.
    varo_channel *const untouched = reinterpret_cast<varo_channel *>(0x10);
    varo_channel *channel = untouched;
    int status = varo_init_ex(&channel, &options, c.mask);
    if (alloc_fault_hit()) {
      EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
      EXPECT_EQ(channel, untouched);
      EXPECT_EQ(query_id_counter(), 77u) << "a failed creation took an identifier";
    } else {
      // ASSERT returns only from the lambda, so a failure here ends this run of the sweep and not
      // the whole test.
      ASSERT_EQ(status, VARO_OK);
      EXPECT_EQ(channel->next_query_id, 77);
      EXPECT_EQ(query_id_counter(), 78u);
      varo_shutdown(channel);
    }
  });
  EXPECT_GE(runs, 5u);  // channel, servers, domain array and copies, lookup order
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CreationFaults,
    ::testing::Values(sweep_case{"ExplicitServersDomainsLookups", VARO_SET_SERVERS | VARO_SET_DOMAINS | VARO_SET_LOOKUPS,
                                 nullptr, nullptr},
                      sweep_case{"LocalDomainAndMachineServers", 0, " a.example b.example c.example", "ndots:2"},
                      sweep_case{"HostNameDomainAndMachineServers", 0, nullptr, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Teardown

namespace {

// Shared by all queries of a test. It must outlive the channel, because shutdown still runs
// callbacks that write to it.
struct callback_log {
  std::vector<int> order;  // query tags in callback order
  std::vector<std::string> faults;
};

// The callback argument of one query. Its address is handed to the library, so it must not move
// before the callback has run.
struct query_tag {
  callback_log *log;
  int tag;
};

// Deviations are recorded rather than asserted, and the test decides what counts. Teardown
// requires an empty fault list, while the CloseServer test uses only the order, since its query
// ends with a real answer.
void record_callback(void *arg, int status, const unsigned char *answer, int answer_len) {
  auto *q = static_cast<query_tag *>(arg);
  q->log->order.push_back(q->tag);
  if (status != VARO_ERR_DESTROYED) q->log->faults.push_back("status " + std::to_string(status));
  if (answer != nullptr || answer_len != 0) q->log->faults.push_back("an answer at teardown");
}

// The sockets a channel asks its caller to watch.
std::vector<int> watched_sockets(varo_channel *channel) {
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  // The return value is one past the highest descriptor to look at, and 0 when there is nothing to
  // watch, so the loop below then finds none.
  int n = varo_select_sets(channel, &r, &w);
  std::vector<int> fds;
  for (int fd = 0; fd < n; fd++)
    if (FD_ISSET(fd, &r)) fds.push_back(fd);
  return fds;
}

// The tag doubles as the message identifier, so it must fit in 16 bits. Header 12, name 11 and
// type with class 4 make 27 bytes; zeros pad the message up to the requested size, and a smaller
// size leaves it unchanged.
wire::bytes tagged_query(int tag, std::size_t size) {
  wire::bytes m = wire::header({static_cast<std::uint16_t>(tag), wire::RD, 1, 0, 0, 0}) +
                  wire::question(wire::name("t.example"), wire::A);
  if (m.size() < size) m.resize(size, 0);
  return m;
}

}  // namespace

class Teardown : public ::testing::TestWithParam<int> {};

// Queries on a silent server, every third one over TCP, and the second
// server holding a TCP answer half read: teardown ends each query once,
// newest first, closes every socket and leaves no block behind.
TEST_P(Teardown, EveryOutstandingQueryEndsOnceNewestFirst) {
  const int queries = GetParam();
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  // The second server takes the first one's port, so the two differ only in address.
  fake_server silent(1), half(2, silent.port());
  silent.set_default(fake_reply::silence());
  // The length prefix is written by hand and names the full answer, but only 7 bytes are sent: the
  // prefix and 5 bytes of the message. The channel is thus left waiting in the middle of a read.
  half.set_default(fake_reply::from([](const wire::bytes &q) {
                     wire::bytes a = wire::response_to(q, 0, 0, {});
                     wire::bytes framed = wire::u16(static_cast<std::uint16_t>(a.size())) + a;
                     return wire::bytes(framed.begin(), framed.begin() + 7);
                   }).unframed());
  // Installed before the channel exists, so that the blocks of its creation are counted too.
  alloc_fault_install(0);
  fake_channel_options o;
  varo_channel *channel = make_fake_channel({&silent, &half}, o);
  ASSERT_NE(channel, nullptr);
  callback_log log;
  std::vector<query_tag> tags;
  // The address of each element goes to the library, so the vector must never reallocate while it
  // grows.
  tags.reserve(static_cast<std::size_t>(queries) + 1);
  for (int i = 0; i < queries; i++) {
    tags.push_back({&log, i + 1});
    // The third query has 600 bytes, above the 512 that plain DNS allows over UDP, and so goes
    // over TCP; the others stay at 40. Only the row with three queries reaches this case.
    wire::bytes m = tagged_query(i + 1, i % 3 == 2 ? 600 : 40);
    varo_submit(channel, m.data(), static_cast<int>(m.size()), record_callback, &tags.back());
  }
  if (queries > 0) {
    // A TCP query straight to the second server, whose answer stops half way.
    pending_query *q = find_query(channel->engine, 1);
    ASSERT_NE(q, nullptr);
    restart_query(channel->engine, q, 1, true);
    // Up to 20 rounds let the query reach the second server. The five rounds after it give the
    // partial answer time to arrive, so that teardown meets a read already begun.
    for (int i = 0; i < 20 && half.received().empty(); i++) drive_once(channel, {&silent, &half}, 2);
    for (int i = 0; i < 5; i++) drive_once(channel, {&silent, &half}, 2);
    ASSERT_EQ(half.received().size(), 1u);
  }
  // Collected now because the channel is gone after the shutdown, while the numbers are still
  // needed to check that each was closed.
  std::vector<int> sockets = watched_sockets(channel);
  EXPECT_EQ(sockets.empty(), queries == 0);
  varo_shutdown(channel);
  EXPECT_EQ(alloc_fault_live_blocks(), 0u) << "teardown left blocks behind";
  alloc_fault_uninstall();
  std::vector<int> newest_first;
  // Three queries must end as 3, 2, 1. Query 1 was restarted on another server and still comes
  // last, so a restart does not make a query newer.
  for (int i = queries; i >= 1; i--) newest_first.push_back(i);
  EXPECT_EQ(log.order, newest_first);
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(log.faults.empty()) << log.faults.front();
  for (int fd : sockets) EXPECT_FALSE(descriptor_open(fd)) << fd;
}

INSTANTIATE_TEST_SUITE_P(QueryCounts, Teardown, ::testing::Values(0, 1, 3),
                         [](const auto &info) { return std::to_string(info.param) + "Queries"; });

// Closing what is closed changes nothing, any number of times: a second
// close of a stale number would close someone else's socket.
TEST(CloseServer, ClosedSocketsAreLeftAsTheyAreAnyNumberOfTimes) {
  fake_server server;
  fake_channel_options o;
  // Without this flag the socket need not outlive its last query, and there would be no idle open
  // socket for the first close to act on.
  o.flags = VARO_FLAG_KEEP_SOCKETS;
  varo_channel *channel = make_fake_channel({&server}, o);
  callback_log log;
  query_tag tag{&log, 1};
  wire::bytes m = tagged_query(1, 40);
  varo_submit(channel, m.data(), static_cast<int>(m.size()), record_callback, &tag);
  std::vector<int> sockets = watched_sockets(channel);
  ASSERT_EQ(sockets.size(), 1u);
  ASSERT_TRUE(drive(channel, {&server}, [&] { return !log.order.empty(); }));
  ASSERT_EQ(transport_open_udp(channel, 0), 1) << "kept";
  transport_close_all(&channel->engine->transport);
  EXPECT_FALSE(descriptor_open(sockets[0]));
  // Opened right after the close, this socket can receive the number just freed. A repeated close
  // that still used the old number would then hit it, and the check after the loop would show
  // that.
  int bystander = sock_open(SOCKET_UDP);
  ASSERT_GE(bystander, 0);
  for (int i = 0; i < 3; i++) {
    transport_close_all(&channel->engine->transport);
    EXPECT_EQ(transport_open_udp(channel, 0), 0) << "call " << i;
    EXPECT_EQ(transport_tcp_socket(channel, 0), -1) << "call " << i;
  }
  EXPECT_TRUE(descriptor_open(bystander));
  sock_close(bystander);
  varo_shutdown(channel);
}

// ---------------------------------------------------------------------------
// Status texts

TEST(StatusText, EachStatusHasItsOwnTextAndUnknownValuesOneToo) {
  std::set<std::string> texts;
  // The loop relies on the status values being contiguous, with VARO_ERR_FD_LIMIT as the last; a
  // status added after it must become the new bound here and below.
  for (int status = VARO_OK; status <= VARO_ERR_FD_LIMIT; status++) {
    SCOPED_TRACE("status " + std::to_string(status));
    const char *text = varo_strerror(status);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
    EXPECT_TRUE(texts.insert(text).second) << "shared text: " << text;
  }
  // The values cover both sides of the known range and the smallest int, which is written as a
  // subtraction because 2147483648 does not fit in an int. Their texts are not added to the set,
  // so unknown values may share one.
  for (int status : {-1, VARO_ERR_FD_LIMIT + 1, 1000, -2147483647 - 1}) {
    SCOPED_TRACE("status " + std::to_string(status));
    const char *text = varo_strerror(status);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
    EXPECT_EQ(texts.count(text), 0u) << "an unknown value reads as a known status";
  }
}

// ---------------------------------------------------------------------------
// Sort list and library-wide settings

TEST(SortList, ReplacedByACopyEmptiedByZeroKeptOnFailure) {
  machine_fake machine;
  varo_options options = loopback_options(1);
  varo_channel *channel = nullptr;
  ASSERT_EQ(varo_init_ex(&channel, &options, VARO_SET_SERVERS), VARO_OK);
  sort_entry entries[2] = {{inet_addr("10.0.0.0"), inet_addr("255.0.0.0")}, {inet_addr("192.168.0.0"), inet_addr("255.255.0.0")}};
  ASSERT_EQ(varo_set_sort_list(channel, entries, 2), VARO_OK);
  entries[0].addr = 0;  // the channel holds its own copy
  ASSERT_EQ(channel->sort_count, 2);
  EXPECT_EQ(channel->sort_list[0].addr, inet_addr("10.0.0.0"));
  EXPECT_EQ(channel->sort_list[1].mask, inet_addr("255.255.0.0"));

  alloc_fault_install(1);
  // The refused list differs from the held one in both length and first address, so even a partial
  // replacement would show in the two checks below.
  EXPECT_EQ(varo_set_sort_list(channel, entries, 1), VARO_ERR_NO_MEMORY);
  alloc_fault_uninstall();
  EXPECT_EQ(channel->sort_count, 2) << "a failed replacement dropped the list";
  EXPECT_EQ(channel->sort_list[0].addr, inet_addr("10.0.0.0"));

  // Zero, a negative count and a null list with a positive count all mean an empty list. The list
  // is filled again before each case, so each one really has something to remove.
  for (auto [count, list] : {std::pair<int, const sort_entry *>{0, entries}, {-1, entries}, {3, nullptr}}) {
    SCOPED_TRACE("count " + std::to_string(count));
    ASSERT_EQ(varo_set_sort_list(channel, entries, 2), VARO_OK);
    EXPECT_EQ(varo_set_sort_list(channel, list, count), VARO_OK);
    EXPECT_EQ(channel->sort_count, 0);
    EXPECT_EQ(channel->sort_list, nullptr);
  }
  varo_shutdown(channel);
}

TEST(Settings, NullPathRestoresTheSystemsFileAndFailureKeepsTheOld) {
  // These paths belong to the whole process and not to a channel, so both halves of the test end
  // by passing null, which also restores the defaults for later tests.
  ASSERT_EQ(varo_set_hosts_path("/tmp/varo-hosts"), VARO_OK);
  EXPECT_STREQ(hosts_path(), "/tmp/varo-hosts");
  alloc_fault_install(1);
  EXPECT_EQ(varo_set_hosts_path("/tmp/other"), VARO_ERR_NO_MEMORY);
  alloc_fault_uninstall();
  EXPECT_STREQ(hosts_path(), "/tmp/varo-hosts");
  // Empty and null are different requests: the empty path is stored as given, while null brings
  // back the platform's own file.
  ASSERT_EQ(varo_set_hosts_path(""), VARO_OK);
  EXPECT_STREQ(hosts_path(), "") << "an empty path disables the hosts database";
  ASSERT_EQ(varo_set_hosts_path(nullptr), VARO_OK);
  EXPECT_STREQ(hosts_path(), platform_hosts_file());

  ASSERT_EQ(varo_set_resolv_conf_path("/tmp/varo-resolv"), VARO_OK);
  EXPECT_STREQ(resolv_conf_path(), "/tmp/varo-resolv");
  ASSERT_EQ(varo_set_resolv_conf_path(nullptr), VARO_OK);
  EXPECT_STREQ(resolv_conf_path(), "/etc/resolv.conf");
}
