// Channels on several threads at once, one channel each, as the docs allow:
// nothing of one channel's (its identifiers above all) is shared with
// another's. scripts/test also runs this program under ThreadSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/wire.h"
#include "varo.h"

namespace {

constexpr int THREADS = 4;
constexpr int LOOKUPS = 500;

// Every lookup of the thread's own channel ends once, with its answer.
void resolve_all(int *failures) {
  fake_server server;
  server.set_default(fake_reply::answer({wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(192, 0, 2, 1))}));
  varo_channel *channel = make_fake_channel({&server});
  std::vector<query_outcome> out(LOOKUPS);
  for (int i = 0; i < LOOKUPS; i++) {
    wire::bytes q = wire::header({0x4242, wire::RD, 1, 0, 0, 0}) +
                    wire::question(wire::name("n" + std::to_string(i) + ".example"), wire::A);
    varo_submit(channel, q.data(), static_cast<int>(q.size()), query_outcome::callback, &out[static_cast<std::size_t>(i)]);
  }
  bool done = drive(channel, {&server}, [&] {
    for (const query_outcome &r : out)
      if (r.calls == 0) return false;
    return true;
  }, 2000);
  varo_shutdown(channel);
  if (!done) ++*failures;
  for (const query_outcome &r : out)
    if (r.calls != 1 || r.status != VARO_OK) ++*failures;
}

TEST(Threads, ChannelsOnSeparateThreadsEachAnswerEveryLookupOnce) {
  std::vector<int> failures(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) threads.emplace_back(resolve_all, &failures[static_cast<std::size_t>(t)]);
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < THREADS; t++) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

}  // namespace
