// Memory per lookup in flight: the bytes the library holds, through its own
// allocator, for each lookup waiting on a server, for the three kinds of
// lookup a program keeps many of at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/portable.h"
#include "support/test_clock.h"
#include "lookups.h"

namespace {

// Counts the bytes asked for and not yet given back; each block carries its
// size in a header of its own.
struct byte_counter {
  static std::size_t live;
  static std::size_t blocks;
  static constexpr std::size_t HEADER = 16;  // keeps the caller's block aligned
  static void *alloc(std::size_t size) {
    auto *p = static_cast<unsigned char *>(std::malloc(size + HEADER));
    if (!p) return nullptr;
    std::memcpy(p, &size, sizeof size);
    live += size;
    blocks++;
    return p + HEADER;
  }
  static void release(void *block) {
    if (!block) return;
    auto *p = static_cast<unsigned char *>(block) - HEADER;
    std::size_t size;
    std::memcpy(&size, p, sizeof size);
    live -= size;
    blocks--;
    std::free(p);
  }
  static void *resize(void *block, std::size_t size) {
    if (!block) return alloc(size);
    auto *p = static_cast<unsigned char *>(block) - HEADER;
    std::size_t old;
    std::memcpy(&old, p, sizeof old);
    auto *grown = static_cast<unsigned char *>(std::realloc(p, size + HEADER));
    if (!grown) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    live = live - old + size;
    return grown + HEADER;
  }
};
std::size_t byte_counter::live = 0;
std::size_t byte_counter::blocks = 0;

struct counted_allocator {
  counted_allocator() {
    static const varo_internal::allocator hooks = {byte_counter::alloc, byte_counter::resize, byte_counter::release};
    varo_internal::set_allocator(&hooks);
  }
  ~counted_allocator() { varo_internal::set_allocator(nullptr); }
};

void ignore_record(void *, int, const unsigned char *, int) {}
void ignore_host(void *, int, hostent *) {}
void ignore_addresses(void *, int, addrinfo *) {}

struct memory_case {
  const char *name;
  void (*start)(varo_channel *channel, const char *name);
  int queries;        // in flight for each lookup
  std::size_t limit;  // bytes per lookup in flight
  int block_limit;    // heap blocks per lookup in flight: each costs the allocator's own header
};

constexpr int LOOKUPS = 1000;

class Memory : public ::testing::TestWithParam<memory_case> {};

// The lookups wait on a silent server, on the wire; what they hold is
// measured from just before the first starts, so the channel's own fixed
// state does not count, and the identifier table's growth does.
TEST_P(Memory, BytesPerLookupInFlightStayWithinTheLimit) {
  const memory_case &c = GetParam();
  test_clock clock;
  counted_allocator counting;
  fake_server server;
  server.set_default(fake_reply::silence());
  fake_channel_options o;
  o.timeout = 60;
  varo_channel *channel = make_fake_channel({&server}, o);
  std::size_t before = byte_counter::live, blocks_before = byte_counter::blocks;
  for (int i = 0; i < LOOKUPS; i++) {
    std::string name = "host" + std::to_string(i) + ".example";
    c.start(channel, name.c_str());
  }
  varo_process(channel, nullptr, nullptr);  // every try goes out
  ASSERT_EQ(varo_internal::queries_in_flight(channel), LOOKUPS * c.queries);
  double per_lookup = static_cast<double>(byte_counter::live - before) / LOOKUPS;
  double blocks = static_cast<double>(byte_counter::blocks - blocks_before) / LOOKUPS;
  std::printf("%s: %.0f bytes in %.1f blocks per lookup in flight\n", c.name, per_lookup, blocks);
  RecordProperty("bytes_per_lookup", static_cast<int>(per_lookup));
  EXPECT_LE(per_lookup, static_cast<double>(c.limit));
  EXPECT_LE(blocks, static_cast<double>(c.block_limit));
  varo_shutdown(channel);
  EXPECT_EQ(byte_counter::live, 0u) << "everything given back";
}

// The identifier table's share is 12 bytes per slot, at most half full
// after it grows: 24 to 48 bytes per query on the wire.
const memory_case MEMORY_CASES[] = {
    {"Record",
     [](varo_channel *channel, const char *name) {
       varo_lookup_record(channel, name, 1, 1, ignore_record, nullptr);
     },
     1, 328, 1},
    {"Host",
     [](varo_channel *channel, const char *name) { varo_host_by_name(channel, name, AF_INET, ignore_host, nullptr); },
     1, 398, 2},
    {"Addresses",  // an A and an AAAA query in flight for each
     [](varo_channel *channel, const char *name) {
       varo_get_addresses(channel, name, AF_UNSPEC, ignore_addresses, nullptr);
     },
     2, 786, 3},
};

INSTANTIATE_TEST_SUITE_P(Table, Memory, ::testing::ValuesIn(MEMORY_CASES),
                         [](const ::testing::TestParamInfo<memory_case> &info) { return info.param.name; });

}  // namespace
