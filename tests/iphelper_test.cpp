// The IP Helper walk over a fake library: loading, the two GetNetworkParams
// calls, the server chain, and what is released on every path.
#include <gtest/gtest.h>

#include "support/portable.h"

#include <cstring>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/machine_fake.h"
#include "varo_private.h"

namespace {

struct call_seen {
  std::uint32_t length;  // what the caller said the buffer holds
  bool zero_filled;
};

// One scripted GetNetworkParams call: its result, the length it stores, and
// the chain it writes (texts; a null entry ends the chain with a null link).
struct scripted_call {
  std::uint32_t result;
  std::uint32_t stored_length;  // 0: leave the length alone
  std::vector<const char *> chain;
};

struct fake_state {
  bool library_present = true;
  bool function_present = true;
  int loads = 0, unloads = 0, finds = 0;
  std::vector<scripted_call> script;
  std::vector<call_seen> seen;
  iphelper_addr_string extra[8];  // entries after the first live outside the record
  bool loop = false;              // the last entry links back to the first
} fake;

int library_token;

void *fake_load(const char *name) {
  EXPECT_STREQ(name, "iphlpapi.dll");
  if (!fake.library_present) return nullptr;
  fake.loads++;
  return &library_token;
}

std::uint32_t fake_get_network_params(void *buffer, std::uint32_t *length) {
  std::size_t call = fake.seen.size();
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  bool zero = true;
  for (std::uint32_t i = 0; i < *length; i++) zero = zero && bytes[i] == 0;
  fake.seen.push_back({*length, zero});
  if (call >= fake.script.size()) return 1;
  const scripted_call &step = fake.script[call];
  if (step.result == 0 && *length >= sizeof(iphelper_fixed_info)) {
    auto *info = static_cast<iphelper_fixed_info *>(buffer);
    iphelper_addr_string *entry = &info->DnsServerList;
    for (std::size_t i = 0; i < step.chain.size(); i++) {
      std::memset(entry->IpAddress, 0, sizeof entry->IpAddress);
      std::memcpy(entry->IpAddress, step.chain[i], std::min(std::strlen(step.chain[i]), sizeof entry->IpAddress));
      entry->Next = i + 1 < step.chain.size() ? &fake.extra[i] : (fake.loop ? &info->DnsServerList : nullptr);
      entry = entry->Next;
    }
  }
  if (step.stored_length) *length = step.stored_length;
  return step.result;
}

void *fake_find(void *library, const char *function) {
  EXPECT_EQ(library, &library_token);
  EXPECT_STREQ(function, "GetNetworkParams");
  fake.finds++;
  return fake.function_present ? reinterpret_cast<void *>(&fake_get_network_params) : nullptr;
}

void fake_unload(void *library) {
  EXPECT_EQ(library, &library_token);
  fake.unloads++;
}

const library_loader FAKE_LOADER = {fake_load, fake_find, fake_unload};

std::vector<std::string> server_texts(const varo_channel *channel) {
  std::vector<std::string> out;
  for (int i = 0; i < channel->server_count; i++) {
    in_addr a;
    a.s_addr = channel->servers[i].addr;
    out.push_back(::inet_ntoa(a));
  }
  return out;
}

// The fake library and the IP Helper as the channel's name-server source for
// the life of the object.
struct iphelper_machine {
  machine_fake machine;
  iphelper_machine() {
    fake = fake_state();
    set_library_loader(&FAKE_LOADER);
    set_server_source(iphelper_servers);
  }
  ~iphelper_machine() { set_library_loader(nullptr); }
};

struct iphelper_case {
  const char *name;
  bool library_present, function_present, loop;
  std::vector<scripted_call> script;
  int status;
  std::vector<std::string> servers;
  std::vector<std::uint32_t> lengths_seen;  // length passed to each call
};

const std::uint32_t FIRST = sizeof(iphelper_fixed_info) > 584 ? sizeof(iphelper_fixed_info) : 584;

const iphelper_case IPHELPER_CASES[] = {
    {"LibraryMissing", false, true, false, {}, VARO_ERR_NOT_IMPL, {}, {}},
    {"FunctionMissing", true, false, false, {}, VARO_ERR_NOT_IMPL, {}, {}},
    {"SecondCallTakesTheSameBuffer", true, true, false, {{0, 0, {"10.1.1.1"}}, {0, 0, {"10.2.2.2"}}}, VARO_OK,
     {"10.2.2.2"}, {FIRST, FIRST}},
    {"OverflowGivesBufferOfStoredLength", true, true, false,
     {{111, 1200, {}}, {0, 0, {"10.0.0.1", "10.0.0.2"}}}, VARO_OK, {"10.0.0.1", "10.0.0.2"}, {FIRST, 1200}},
    {"OverflowWithTooSmallLengthStillTakesTheRecord", true, true, false, {{111, 16, {}}, {0, 0, {"10.0.0.3"}}},
     VARO_OK, {"10.0.0.3"}, {FIRST, FIRST}},
    {"FirstCallFailingOtherwiseStillCallsAgain", true, true, false, {{87, 0, {}}, {0, 0, {"10.0.0.4"}}}, VARO_OK,
     {"10.0.0.4"}, {FIRST, FIRST}},
    {"SecondCallFails", true, true, false, {{111, 1200, {}}, {111, 0, {}}}, VARO_ERR_NO_DATA, {}, {FIRST, 1200}},
    {"SecondCallFailsWithoutOverflow", true, true, false, {{0, 0, {}}, {50, 0, {}}}, VARO_ERR_NO_DATA, {},
     {FIRST, FIRST}},
    {"EmptyChainMeansLoopback", true, true, false, {{0, 0, {}}, {0, 0, {}}}, VARO_OK, {"127.0.0.1"},
     {FIRST, FIRST}},
    {"ChainOfThreeInOrder", true, true, false,
     {{0, 0, {}}, {0, 0, {"10.0.0.1", "192.168.7.9", "10.0.0.3"}}}, VARO_OK,
     {"10.0.0.1", "192.168.7.9", "10.0.0.3"}, {FIRST, FIRST}},
    {"ChainStopsAtEmptyText", true, true, false, {{0, 0, {}}, {0, 0, {"10.0.0.1", "", "10.0.0.3"}}}, VARO_OK,
     {"10.0.0.1"}, {FIRST, FIRST}},
    {"EmptyFirstTextMeansLoopback", true, true, false, {{0, 0, {}}, {0, 0, {"", "10.0.0.3"}}}, VARO_OK,
     {"127.0.0.1"}, {FIRST, FIRST}},
    {"NonAddressTextIsBroadcast", true, true, false, {{0, 0, {}}, {0, 0, {"not-an-address", "10.0.0.2"}}},
     VARO_OK, {"255.255.255.255", "10.0.0.2"}, {FIRST, FIRST}},
    {"UnterminatedSixteenCharacterText", true, true, false, {{0, 0, {}}, {0, 0, {"1234567890123456"}}}, VARO_OK,
     {"255.255.255.255"}, {FIRST, FIRST}},
};

void PrintTo(const iphelper_case &c, std::ostream *out) { *out << c.name; }

}  // namespace

class IpHelper : public ::testing::TestWithParam<iphelper_case> {};

TEST_P(IpHelper, ServersStatusAndReleasedResources) {
  const iphelper_case &c = GetParam();
  iphelper_machine machine;
  fake.library_present = c.library_present;
  fake.function_present = c.function_present;
  fake.script = c.script;
  varo_channel *const untouched = reinterpret_cast<varo_channel *>(0x10);
  varo_channel *channel = untouched;
  alloc_fault_install(0);  // counts blocks, fails none
  int status = varo_init_ex(&channel, nullptr, 0);
  if (status == VARO_OK) {
    EXPECT_EQ(server_texts(channel), c.servers);
    varo_shutdown(channel);
  } else {
    EXPECT_EQ(channel, untouched);
  }
  EXPECT_EQ(alloc_fault_live_blocks(), 0u) << "the buffer or the servers leaked";
  alloc_fault_uninstall();
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(fake.loads, fake.unloads) << "library load and unload unbalanced";
  EXPECT_EQ(fake.loads, c.library_present ? 1 : 0);
  std::vector<std::uint32_t> lengths;
  for (std::size_t i = 0; i < fake.seen.size(); i++) {
    lengths.push_back(fake.seen[i].length);
    // A fresh buffer follows the start and every overflow; otherwise the
    // second call gets the first call's buffer as it was left.
    if (i == 0 || c.script[i - 1].result == 111) {
      EXPECT_TRUE(fake.seen[i].zero_filled) << "call " << i << " got a buffer that was not zero-filled";
    }
  }
  EXPECT_EQ(lengths, c.lengths_seen);
}

INSTANTIATE_TEST_SUITE_P(Rows, IpHelper, ::testing::ValuesIn(IPHELPER_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A chain that links back to its start ends the walk instead of looping.
TEST(IpHelperChain, LoopedChainEnds) {
  iphelper_machine machine;
  fake.loop = true;
  fake.script = {{0, 0, {}}, {0, 0, {"10.0.0.1", "10.0.0.2"}}};
  varo_channel *channel = nullptr;
  ASSERT_EQ(varo_init_ex(&channel, nullptr, 0), VARO_OK);
  EXPECT_GE(channel->server_count, 2);
  EXPECT_LE(static_cast<std::size_t>(channel->server_count), FIRST / sizeof(iphelper_addr_string) + 1);
  auto texts = server_texts(channel);
  for (std::size_t i = 0; i < texts.size(); i++) EXPECT_EQ(texts[i], i % 2 ? "10.0.0.2" : "10.0.0.1") << i;
  varo_shutdown(channel);
  EXPECT_EQ(fake.loads, fake.unloads);
}

// Without the IP Helper, explicit servers still make a channel: the source is
// never asked.
TEST(IpHelperChain, ExplicitServersNeverLoadTheLibrary) {
  iphelper_machine machine;
  fake.library_present = false;
  const std::uint32_t loopback = htonl(0x7F000001);
  varo_options options{};
  options.servers = &loopback;
  options.server_count = 1;
  varo_channel *channel = nullptr;
  ASSERT_EQ(varo_init_ex(&channel, &options, VARO_SET_SERVERS), VARO_OK);
  EXPECT_EQ(fake.loads, 0);
  varo_shutdown(channel);
}

// Every allocation of a creation through the IP Helper fails in turn, on the
// overflow path with a chain of two: a parameter buffer that cannot be had
// counts as a failed call (no data), any other shortage as out of memory; the
// buffer is released and the library unloaded each time.
TEST(IpHelperFaults, EveryFailedAllocationReportsItsStatus) {
  iphelper_machine machine;
  std::uint32_t before = 0;
  alloc_sweep([&](std::size_t n) {
    fake.loads = fake.unloads = 0;
    fake.seen.clear();
    fake.script = {{111, 1200, {}}, {0, 0, {"10.0.0.1", "10.0.0.2"}}};
    set_query_id_counter(500);
    before = query_id_counter();
    varo_channel *const untouched = reinterpret_cast<varo_channel *>(0x10);
    varo_channel *channel = untouched;
    int status = varo_init_ex(&channel, nullptr, 0);
    if (alloc_fault_hit()) {
      // Allocation 1 is the channel, 2 and 3 the two parameter buffers.
      EXPECT_EQ(status, n == 2 || n == 3 ? VARO_ERR_NO_DATA : VARO_ERR_NO_MEMORY);
      EXPECT_EQ(channel, untouched);
      EXPECT_EQ(query_id_counter(), before);
    } else {
      ASSERT_EQ(status, VARO_OK);
      EXPECT_EQ(server_texts(channel), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
      varo_shutdown(channel);
    }
    EXPECT_EQ(fake.loads, fake.unloads);
  });
}
