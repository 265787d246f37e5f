// Channel creation, configuration sources and teardown.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "support/alloc_fault.h"
#include "varo_private.h"

static const std::uint32_t LOOPBACK = htonl(0x7F000001);

TEST(Init, ExplicitLoopbackServerTakesDefaultsForEverythingElse) {
  varo_options options{};
  options.servers = &LOOPBACK;
  options.server_count = 1;
  options.domain_count = 0;
  varo_channel *channel = nullptr;
  ASSERT_EQ(varo_init_ex(&channel, &options, VARO_SET_SERVERS | VARO_SET_DOMAINS), VARO_OK);
  EXPECT_EQ(channel->server_count, 1);
  EXPECT_EQ(channel->servers[0].addr, LOOPBACK);
  EXPECT_EQ(channel->timeout, 5);
  EXPECT_EQ(channel->tries, 4);
  EXPECT_STREQ(channel->lookup_order, "bf");
  varo_shutdown(channel);
}
