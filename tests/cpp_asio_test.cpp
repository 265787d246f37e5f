// varo::asio::resolver on one io_context: against Knot DNS with each kind
// of completion token, and against a server that never answers for
// cancellation (slot and cancel()), limits and destruction; every operation
// completes once, never inside its starting call, on the caller's thread.
#include <gtest/gtest.h>

// Built where Asio is installed and has coroutines for this compiler (Asio
// 1.22 has none for Clang with libstdc++).
#if __has_include(<asio.hpp>)
#include <asio/detail/config.hpp>
#endif
#if defined(ASIO_HAS_CO_AWAIT)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/knot_fixture.h"
#include "support/silent_server.h"
#include "varo_asio.hpp"

namespace {

// The names are relative to the zone asio.test, so the mail exchanger comes back as
// "mail.asio.test". The two records of "dual" have different TTLs, which lets a test see that an
// address carries the TTL of its own record.
const char *const ZONE = R"(@        SOA ns hostmaster 1 3600 600 86400 300
@        NS  ns
ns       A   127.0.0.1
www  120 A   192.0.2.80
dual 200 A   192.0.2.81
dual 300 AAAA 2001:db8::81
@        MX  10 mail
)";

// Linux lists one directory per thread of the process here, so a result of 1 means that nothing
// but the calling thread exists.
int thread_count() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

std::vector<std::string> texts(const varo::addresses &a) {
  std::vector<std::string> out;
  for (const auto &address : a) out.push_back(address.to_string() + "/" + std::to_string(address.ttl));
  return out;
}

// Sets the options explicitly so that the tests depend on the one loopback server given here. If
// creation fails, the test is marked failed and an empty channel is returned.
varo::channel channel_on(std::uint16_t port) {
  varo::options o;
  o.servers = "127.0.0.1:" + std::to_string(port);
  o.lookup_order = "b";
  o.timeout = 1;  // a datagram lost under load is asked again soon
  o.tries = 3;
  o.ndots = 1;
  o.domains = std::vector<std::string>{};
  auto made = varo::channel::create(o);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(made) << made.error().message();
  return made ? std::move(made.value()) : varo::channel();
}

// One Knot server serves the whole suite, held by a static pointer that stays null when knotd is
// not installed.
class KnotAsio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (knot_fixture::available()) knot_ = new knot_fixture(std::vector<knot_zone>{{"asio.test", ZONE}});
  }
  static void TearDownTestSuite() {
    delete knot_;
    knot_ = nullptr;
  }
  void SetUp() override {
    // This must come before the next line, which dereferences a pointer that is null in exactly
    // this case. The skip also keeps the test body from running.
    if (!knot_fixture::available()) GTEST_SKIP() << "knotd is not installed";
    ASSERT_TRUE(knot_->running()) << knot_->error() << knot_->log();
  }
  static knot_fixture *knot_;
};
knot_fixture *KnotAsio::knot_;

// The direct channel sets the expected list; then a callback, two futures and a coroutine share
// one resolver. All are started before the context runs, so they are in flight together.
TEST_F(KnotAsio, EachCompletionTokenGetsTheChannelsResult) {
  // What the channel alone gives, driven by select.
  varo::channel direct = channel_on(knot_->port());
  std::vector<std::string> expected;
  int direct_calls = 0;
  direct.resolve("dual.asio.test", AF_UNSPEC, [&](std::error_code ec, varo::addresses a) {
    direct_calls++;
    EXPECT_FALSE(ec);
    expected = texts(a);
  });
  // At most 100 rounds of 0.1 s, so about 10 s if no answer comes; the loop ends once the callback
  // has been counted.
  for (int round = 0; round < 100 && direct_calls == 0; round++) {
    fd_set r, w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    int n = varo_select_sets(direct.get(), &r, &w);
    timeval wait{0, 100000};
    select(n, &r, &w, nullptr, &wait);
    varo_process(direct.get(), &r, &w);
  }
  // Pins the list to literal values; without this, two empty lists would compare equal further
  // down and the test would pass on nothing.
  ASSERT_EQ(expected, (std::vector<std::string>{"2001:db8::81/300", "192.0.2.81/200"}));

  asio::io_context context(1);
  varo::asio::resolver resolver(context, channel_on(knot_->port()));
  int callback_calls = 0;
  std::vector<std::string> by_callback, by_coroutine;
  resolver.async_resolve("dual.asio.test", [&](std::error_code ec, varo::addresses a) {
    callback_calls++;
    EXPECT_FALSE(ec) << ec.message();
    by_callback = texts(a);
  });
  std::future<varo::addresses> future = resolver.async_resolve("dual.asio.test", asio::use_future);
  std::future<varo::addresses> missing = resolver.async_resolve("absent.asio.test", asio::use_future);
  // Starts as an error so that success has to be written by the query. If the coroutine ends
  // before that, the check at the end still sees busy.
  std::error_code coroutine_ec = varo::errc::busy;
  std::string mx;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // A failure here throws out of the coroutine, and detached drops the exception. It still
        // shows, because by_coroutine then stays empty and coroutine_ec stays busy.
        varo::addresses a = co_await resolver.async_resolve("dual.asio.test", asio::use_awaitable);
        by_coroutine = texts(a);
        varo::reply reply =
            co_await resolver.async_query("asio.test", 15, asio::redirect_error(asio::use_awaitable, coroutine_ec));
        if (!reply.answer.empty())
          if (auto *m = std::get_if<varo::records::mx<std::string>>(&reply.answer[0].data)) mx = m->exchange;
      },
      asio::detached);
  EXPECT_EQ(callback_calls, 0) << "never inside the starting call";
  // Returns when no work is left, so the callback, both futures and the coroutine should have
  // finished by the checks below.
  context.run();
  EXPECT_EQ(thread_count(), 1) << "use_future's executor must not start the system executor's threads";

  EXPECT_EQ(callback_calls, 1);
  EXPECT_EQ(by_callback, expected);
  EXPECT_EQ(by_coroutine, expected);
  // Asked before get(), which would block forever on a future that nobody can complete now that
  // the context has stopped running.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(texts(future.get()), expected);
  try {
    // use_future turns the error code into a std::system_error thrown by get(), so reaching the
    // next line is itself a failure.
    missing.get();
    ADD_FAILURE() << "an absent name gave addresses";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code(), varo::errc::not_found);
  }
  EXPECT_FALSE(coroutine_ec) << coroutine_ec.message();
  EXPECT_EQ(mx, "mail.asio.test");
}

TEST_F(KnotAsio, ManyLookupsInFlightOnTheCallersThreadAlone) {
  asio::io_context context(1);
  varo::asio::resolver resolver(context, channel_on(knot_->port()));
  constexpr int LOOKUPS = 300;
  // most_threads starts at 0, so the final comparison with 1 also proves that the count was
  // sampled at all.
  int done = 0, good = 0, most_threads = 0;
  for (int i = 0; i < LOOKUPS; i++)
    resolver.async_resolve(i % 2 ? "www.asio.test" : "dual.asio.test", AF_INET,
                           [&](std::error_code ec, varo::addresses a) {
                             done++;
                             // Only AF_INET is asked for, so "dual" gives its A record without the
                             // AAAA one, and both names must yield exactly one address.
                             if (!ec && a.size() == 1) good++;
                             if (done % 50 == 0) most_threads = std::max(most_threads, thread_count());
                           });
  context.run_for(std::chrono::seconds(20));
  EXPECT_EQ(done, LOOKUPS);
  EXPECT_EQ(good, LOOKUPS);
  EXPECT_EQ(most_threads, 1);
}

// Records how often a handler ran and its last error. The handler keeps a pointer to this object,
// which must therefore stay in place until the operation has completed. Its second parameter
// accepts addresses and replies alike, so the same handler fits async_resolve and async_query.
struct counted {
  int calls = 0;
  std::error_code ec;
  auto handler() {
    return [this](std::error_code e, auto &&) { calls++, ec = e; };
  }
};

TEST(CppAsio, CancellationSlotEndsOnlyItsOperation) {
  silent_server server;
  asio::io_context context(1);
  varo::asio::resolver resolver(context, channel_on(server.port));
  asio::cancellation_signal signal;
  counted cancelled, other, query;
  resolver.async_resolve("a.asio.test", asio::bind_cancellation_slot(signal.slot(), cancelled.handler()));
  resolver.async_resolve("b.asio.test", other.handler());
  asio::steady_timer timer(context, std::chrono::milliseconds(20));
  // Emitted from inside the running loop, when the lookup has already been started and is waiting
  // for its answer.
  timer.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
  context.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cancelled.calls, 1);
  EXPECT_EQ(cancelled.ec, varo::errc::cancelled);
  EXPECT_EQ(other.calls, 0) << "the other lookup is still waiting";

  resolver.async_query("c.asio.test", 16, query.handler());
  // Posted, so it runs within the next run_for, after the query has been started; it has to reach
  // both that query and the older lookup.
  asio::post(context, [&] { resolver.cancel(); });
  context.restart();
  context.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(other.calls, 1);
  EXPECT_EQ(other.ec, varo::errc::cancelled);
  EXPECT_EQ(query.calls, 1);
  EXPECT_EQ(query.ec, varo::errc::cancelled);
  // The resolver-wide cancel must not complete an operation a second time that its slot had
  // already ended.
  EXPECT_EQ(cancelled.calls, 1);
}

TEST(CppAsio, AwaitableOrTimerCancelsTheLookup) {
  using namespace asio::experimental::awaitable_operators;
  silent_server server;
  asio::io_context context(1);
  varo::asio::resolver resolver(context, channel_on(server.port));
  // Stays -1 if the coroutine never gets past the co_await, which the check for 1 also catches.
  int outcome = -1;  // 0: the lookup won, 1: the timer
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(context, std::chrono::milliseconds(30));
        std::error_code ec;
        // The operator cancels the loser and waits for it too. redirect_error makes the cancelled
        // lookup store its error instead of throwing.
        auto first = co_await (resolver.async_resolve("a.asio.test", asio::redirect_error(asio::use_awaitable, ec)) ||
                               timer.async_wait(asio::use_awaitable));
        outcome = static_cast<int>(first.index());
      },
      asio::detached);
  context.run_for(std::chrono::seconds(5));
  EXPECT_EQ(outcome, 1);
  EXPECT_TRUE(context.stopped()) << "the cancelled lookup left nothing behind";
}

TEST(CppAsio, LimitEndsOperationsWithTimeout) {
  silent_server server;
  asio::io_context context(1);
  varo::asio::resolver resolver(context, channel_on(server.port));
  EXPECT_FALSE(resolver.set_limit(std::chrono::milliseconds(50)));
  counted r, q;
  resolver.async_resolve("a.asio.test", r.handler());
  resolver.async_query("a.asio.test", 1, q.handler());
  // The 5 s are only a ceiling: run_for returns early once both operations have ended, and
  // stopped() below confirms that no work was left.
  context.run_for(std::chrono::seconds(5));
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.ec, varo::errc::timeout);
  EXPECT_EQ(q.calls, 1);
  EXPECT_EQ(q.ec, varo::errc::timeout);
  EXPECT_TRUE(context.stopped());
}

TEST(CppAsio, DestroyingTheResolverEndsOperationsOnceWithDestroyed) {
  silent_server server;
  asio::io_context context(1);
  // Declared outside the block because the handlers of r and q write to them after the resolver is
  // gone.
  counted r, q, literal;
  {
    varo::asio::resolver resolver(context, channel_on(server.port));
    resolver.async_resolve("a.asio.test", r.handler());
    resolver.async_query("a.asio.test", 1, q.handler());
    // Text that already is an address completes with success although the server never answers, so
    // it is finished before the destructor runs.
    resolver.async_resolve("192.0.2.9", literal.handler());
    context.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(literal.calls, 1);
    EXPECT_FALSE(literal.ec);
  }
  EXPECT_EQ(r.calls + q.calls, 0) << "handlers are posted, not run by the destructor";
  // Clears a stopped state, if the earlier run left one; run_for would otherwise return at once
  // without running the posted handlers.
  context.restart();
  context.run_for(std::chrono::seconds(1));
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.ec, varo::errc::destroyed);
  EXPECT_EQ(q.calls, 1);
  EXPECT_EQ(q.ec, varo::errc::destroyed);
  EXPECT_TRUE(context.stopped());
}

}  // namespace
#endif
