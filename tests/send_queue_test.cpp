// A full send queue (ENOBUFS, EAGAIN from a datagram send) is a reason to
// wait: the tries stay queued, go out once the queue drains, and no lookup
// ends as refused. The program's own send calls stand in for a kernel whose
// queue is full for the next few sends on a datagram socket.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/fake_server.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "varo.h"

namespace {
int full_sends = 0;   // sends on datagram sockets still to fail
int full_errno = 0;   // with this error
int failed_sends = 0;

bool datagram(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

bool queue_full(int fd) {
  if (full_sends <= 0 || !datagram(fd)) return false;
  full_sends--;
  failed_sends++;
  errno = full_errno;
  return true;
}
}  // namespace

extern "C" ssize_t send(int fd, const void *data, size_t length, int flags) {
  if (queue_full(fd)) return -1;
  return ::syscall(SYS_sendto, fd, data, length, flags, nullptr, 0);
}

extern "C" int sendmmsg(int fd, struct mmsghdr *messages, unsigned int count, int flags) {
  if (queue_full(fd)) return -1;
  return static_cast<int>(::syscall(SYS_sendmmsg, fd, messages, count, flags));
}

namespace {

constexpr int STAYS_FULL = 1000;  // full until the test lets it drain

struct full_case {
  const char *name;
  int error;
  int sends;  // how many sends in a row find the queue full
};

class FullSendQueue : public ::testing::TestWithParam<full_case> {};

// One try each, so a send failure taken for a refusal would end the lookup.
TEST_P(FullSendQueue, TriesWaitAndGoOutInsteadOfEndingAsRefused) {
  const full_case &c = GetParam();
  test_clock clock;
  fake_server server;
  fake_channel_options o;
  o.tries = 1;
  varo_channel *channel = make_fake_channel({&server}, o);
  constexpr int LOOKUPS = 20;
  std::vector<query_outcome> out(LOOKUPS);
  full_sends = c.sends;
  full_errno = c.error;
  failed_sends = 0;
  for (int i = 0; i < LOOKUPS; i++) {
    wire::bytes q = wire::header({static_cast<std::uint16_t>(i + 1), wire::RD, 1, 0, 0, 0}) +
                    wire::question(wire::name("n" + std::to_string(i) + ".example"), wire::A);
    varo_submit(channel, q.data(), static_cast<int>(q.size()), query_outcome::callback, &out[static_cast<std::size_t>(i)]);
  }
  EXPECT_GE(failed_sends, 1) << "the first send found the queue full";
  if (c.sends >= STAYS_FULL) {
    // Held back, not lost: the caller is told to come back soon, not to
    // wait for a socket or the whole time-out.
    int wait = varo_wait_ms(channel, -1);
    EXPECT_GE(wait, 0);
    EXPECT_LE(wait, 100);
    for (const query_outcome &r : out) EXPECT_EQ(r.calls, 0);
    full_sends = 0;  // the queue drains
  }
  ASSERT_TRUE(drive(channel, {&server}, [&] {
    for (const query_outcome &r : out)
      if (r.calls == 0) return false;
    return true;
  }));
  if (c.sends < STAYS_FULL) {
    EXPECT_EQ(failed_sends, c.sends);
  }
  for (int i = 0; i < LOOKUPS; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[static_cast<std::size_t>(i)].calls, 1);
    EXPECT_EQ(out[static_cast<std::size_t>(i)].status, VARO_OK);
  }
  EXPECT_EQ(server.received().size(), static_cast<std::size_t>(LOOKUPS)) << "each query sent once";
  varo_shutdown(channel);
  for (const query_outcome &r : out) EXPECT_EQ(r.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Errors, FullSendQueue,
                         ::testing::Values(full_case{"NoBufferSpace", ENOBUFS, 1},
                                           full_case{"NoBufferSpaceThreeTimes", ENOBUFS, 3},
                                           full_case{"WouldBlock", EAGAIN, 2},
                                           full_case{"FullUntilItDrains", ENOBUFS, STAYS_FULL}),
                         [](const ::testing::TestParamInfo<full_case> &i) { return std::string(i.param.name); });

}  // namespace
