// The IP Helper walks over a fake library: loading, the GetAdaptersAddresses
// calls and the adapters' server lists (preferred), the two GetNetworkParams
// calls and the server chain (the fallback), and what is released on every
// path.
#include <gtest/gtest.h>

#include "support/portable.h"

#include <cstring>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "platform/iphelper_records.h"
#include "support/machine_fake.h"
#include "lookups.h"

using namespace varo_internal;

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

// One adapter GetAdaptersAddresses lists, and its DNS server addresses.
struct fake_address {
  std::uint16_t family;  // Windows' values (IPHELPER_AF_*), whatever this machine's are
  std::int32_t length;   // the iSockaddrLength reported
  const char *text;      // parsed as IPv6 when it holds a colon
  enum { IN_BUFFER, AT_BUFFER_END, OUTSIDE } place = IN_BUFFER;
};

struct fake_adapter {
  std::uint32_t oper_status;
  std::vector<fake_address> servers;
  std::uint32_t length = sizeof(iphelper_adapter);  // the record's Length
};

// Links the fake breaks on purpose.
enum link_fault { LINKS_SOUND, ADAPTERS_LOOP, SERVERS_LOOP, ADAPTER_LINK_OUTSIDE, SERVER_LINK_OUTSIDE };

struct adapters_call {
  std::uint32_t result;
  std::uint32_t stored_length;  // 0: leave the length alone
  std::vector<fake_adapter> adapters;
};

struct adapters_call_seen {
  std::uint32_t family, flags, length;
  bool reserved_null, zero_filled;
};

fake_address v4(const char *text) { return {IPHELPER_AF_INET, sizeof(iphelper_sockaddr_in), text}; }
fake_address v6(const char *text) { return {IPHELPER_AF_INET6, sizeof(iphelper_sockaddr_in6), text}; }

struct fake_state {
  bool library_present = true;
  bool function_present = true;
  bool adapters_present = false;  // GetAdaptersAddresses; off for the GetNetworkParams rows
  std::vector<adapters_call> adapters_script;
  std::vector<adapters_call_seen> adapters_seen;
  link_fault fault = LINKS_SOUND;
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

// Records outside the caller's buffer, each naming a server that must never
// be taken: a walk that follows a link here has left the library's output.
iphelper_sockaddr_in outside_sockaddr;
iphelper_dns_server outside_server;
iphelper_adapter outside_adapter;

void fill_outside_records() {
  outside_sockaddr = {};
  outside_sockaddr.sin_family = IPHELPER_AF_INET;
  inet_pton(AF_INET, "10.6.6.6", outside_sockaddr.sin_addr);
  outside_server = {};
  outside_server.Length = sizeof outside_server;
  outside_server.Address = {&outside_sockaddr, sizeof outside_sockaddr};
  outside_adapter = {};
  outside_adapter.Length = sizeof outside_adapter;
  outside_adapter.OperStatus = IPHELPER_OPER_UP;
  outside_adapter.FirstDnsServerAddress = &outside_server;
}

// Lays the scripted adapters out in the caller's buffer as the library does:
// the adapter records first, then each adapter's servers and their socket
// addresses, 8-byte aligned.
void write_adapters(unsigned char *buffer, std::uint32_t size, const std::vector<fake_adapter> &adapters) {
  fill_outside_records();
  std::size_t used = 0;
  auto take = [&](std::size_t n) -> unsigned char * {
    used = (used + 7) & ~static_cast<std::size_t>(7);
    if (used + n > size) {
      ADD_FAILURE() << "the scripted adapters do not fit in " << size << " bytes";
      return nullptr;
    }
    used += n;
    return buffer + used - n;
  };
  std::vector<iphelper_adapter *> records;
  for (std::size_t i = 0; i < adapters.size(); i++) {
    records.push_back(reinterpret_cast<iphelper_adapter *>(take(sizeof(iphelper_adapter))));
    if (!records.back()) return;
  }
  for (std::size_t i = 0; i < adapters.size(); i++) {
    iphelper_adapter *a = records[i];
    a->Length = adapters[i].length;
    a->IfIndex = static_cast<std::uint32_t>(i + 1);
    a->OperStatus = adapters[i].oper_status;
    a->Next = i + 1 < adapters.size() ? records[i + 1] : nullptr;
    if (i + 1 == adapters.size() && fake.fault == ADAPTERS_LOOP) a->Next = records[0];
    if (i + 1 == adapters.size() && fake.fault == ADAPTER_LINK_OUTSIDE) a->Next = &outside_adapter;
    iphelper_dns_server **link = &a->FirstDnsServerAddress;
    for (const fake_address &address : adapters[i].servers) {
      auto *server = reinterpret_cast<iphelper_dns_server *>(take(sizeof(iphelper_dns_server)));
      if (!server) return;
      server->Length = sizeof *server;
      iphelper_sockaddr_in6 bytes = {};  // large enough for either family
      bytes.sin6_family = address.family;
      bool six = std::strchr(address.text, ':') != nullptr;
      if (six)
        EXPECT_EQ(inet_pton(AF_INET6, address.text, bytes.sin6_addr), 1) << address.text;
      else
        EXPECT_EQ(inet_pton(AF_INET, address.text, reinterpret_cast<unsigned char *>(&bytes) + 4), 1)
            << address.text;
      std::size_t room = six ? sizeof(iphelper_sockaddr_in6) : sizeof(iphelper_sockaddr_in);
      unsigned char *place;
      if (address.place == fake_address::OUTSIDE) {
        place = reinterpret_cast<unsigned char *>(&outside_sockaddr);
      } else if (address.place == fake_address::AT_BUFFER_END) {
        place = buffer + size - room / 2;  // the family fits, the rest runs past the end
        room /= 2;
      } else {
        place = take(room);
        if (!place) return;
      }
      if (address.place != fake_address::OUTSIDE) std::memcpy(place, &bytes, room);
      server->Address = {place, address.length};
      *link = server;
      link = &server->Next;
    }
    if (fake.fault == SERVERS_LOOP) *link = a->FirstDnsServerAddress;
    if (fake.fault == SERVER_LINK_OUTSIDE) *link = &outside_server;
  }
}

std::uint32_t fake_get_adapters_addresses(std::uint32_t family, std::uint32_t flags, void *reserved, void *buffer,
                                          std::uint32_t *length) {
  std::size_t call = fake.adapters_seen.size();
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  bool zero = true;
  for (std::uint32_t i = 0; i < *length; i++) zero = zero && bytes[i] == 0;
  fake.adapters_seen.push_back({family, flags, *length, reserved == nullptr, zero});
  if (call >= fake.adapters_script.size()) return 1;
  const adapters_call &step = fake.adapters_script[call];
  if (step.result == 0) write_adapters(static_cast<unsigned char *>(buffer), *length, step.adapters);
  if (step.stored_length) *length = step.stored_length;
  return step.result;
}

void *fake_find(void *library, const char *function) {
  EXPECT_EQ(library, &library_token);
  fake.finds++;
  if (std::strcmp(function, "GetAdaptersAddresses") == 0)
    return fake.adapters_present ? reinterpret_cast<void *>(&fake_get_adapters_addresses) : nullptr;
  EXPECT_STREQ(function, "GetNetworkParams");
  return fake.function_present ? reinterpret_cast<void *>(&fake_get_network_params) : nullptr;
}

void fake_unload(void *library) {
  EXPECT_EQ(library, &library_token);
  fake.unloads++;
}

const library_loader FAKE_LOADER = {fake_load, fake_find, fake_unload};

// The channel's servers as text; an own port (none is expected) shows as @port.
std::vector<std::string> server_texts(const varo_channel *channel) {
  std::vector<std::string> out;
  for (int i = 0; i < channel->server_count; i++) {
    const name_server &server = channel->servers[i];
    char text[INET6_ADDRSTRLEN] = "?";
    if (server.family == AF_INET6) {
      inet_ntop(AF_INET6, server.addr6, text, sizeof text);
    } else {
      in_addr a;
      a.s_addr = server.addr;
      std::strcpy(text, ::inet_ntoa(a));
    }
    out.push_back(text + (server.port ? "@" + std::to_string(ntohs(server.port)) : std::string()));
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

namespace {

constexpr std::uint32_t UP = IPHELPER_OPER_UP, DOWN = 2, LOWER_LAYER_DOWN = 7;
constexpr std::uint16_t LINUX_AF_INET6 = 10;  // what a walk using this machine's constant would take
constexpr std::uint32_t SKIP_FLAGS = 0x1 | 0x2 | 0x4 | 0x20;

struct adapters_case {
  const char *name;
  bool adapters_present, params_present;
  link_fault fault;
  std::vector<adapters_call> adapters_script;
  int status;
  std::vector<std::string> servers;
  std::vector<std::uint32_t> later_lengths;  // GetAdaptersAddresses' calls after the first
  std::size_t params_calls;                   // GetNetworkParams calls
};

// GetNetworkParams' answer wherever the walk falls back to it.
const std::vector<scripted_call> PARAMS_SCRIPT = {{0, 0, {}}, {0, 0, {"10.9.9.9"}}};
const std::vector<std::string> PARAMS_SERVERS = {"10.9.9.9"};

const adapters_case ADAPTERS_CASES[] = {
    {"BothFamiliesInAdapterOrder", true, true, LINKS_SOUND,
     {{0, 0, {{UP, {v4("10.0.0.1"), v6("2001:db8::53")}}, {UP, {v6("2001:db8::54"), v4("192.0.2.7")}}}}},
     VARO_OK, {"10.0.0.1", "2001:db8::53", "2001:db8::54", "192.0.2.7"}, {}, 0},
    {"AdapterNotUpIsSkipped", true, true, LINKS_SOUND,
     {{0, 0, {{DOWN, {v4("10.0.0.9")}}, {UP, {v4("10.0.0.2")}}, {LOWER_LAYER_DOWN, {v6("2001:db8::9")}}}}},
     VARO_OK, {"10.0.0.2"}, {}, 0},
    {"ServerOnSeveralAdaptersTakenOnce", true, true, LINKS_SOUND,
     {{0, 0,
       {{UP, {v4("10.0.0.1"), v6("2001:db8::1")}},
        {UP, {v6("2001:db8::1"), v4("10.0.0.1"), v4("10.0.0.3"), v4("10.0.0.3")}}}}},
     VARO_OK, {"10.0.0.1", "2001:db8::1", "10.0.0.3"}, {}, 0},
    // fe80::/10 runs to febf::, fec0::/10 to feff::; fe7f:: is outside both.
    {"ScopedAndUnspecifiedAddressesSkipped", true, true, LINKS_SOUND,
     {{0, 0,
       {{UP,
         {v6("fe80::1"), v6("febf::1"), v6("fec0:0:0:ffff::1"), v6("fec0:0:0:ffff::2"), v6("fec0:0:0:ffff::3"),
          v6("feff::1"), v6("::"), v4("0.0.0.0"), v6("fe7f::1"), v6("::1"), v6("2001:db8::2")}}}}},
     VARO_OK, {"fe7f::1", "::1", "2001:db8::2"}, {}, 0},
    {"SocketAddressLengthsChecked", true, true, LINKS_SOUND,
     {{0, 0,
       {{UP,
         {{IPHELPER_AF_INET, 15, "10.0.1.1"},
          {IPHELPER_AF_INET6, 27, "2001:db8::1:1"},
          {IPHELPER_AF_INET, 0, "10.0.1.2"},
          {IPHELPER_AF_INET, -16, "10.0.1.3"},
          {IPHELPER_AF_INET6, 16, "2001:db8::1:2"},
          {99, 16, "10.0.1.4"},
          {LINUX_AF_INET6, 28, "2001:db8::1:4"},
          {IPHELPER_AF_INET, 16, "10.0.1.5", fake_address::AT_BUFFER_END},
          {IPHELPER_AF_INET, 16, "10.0.1.6", fake_address::OUTSIDE},
          {IPHELPER_AF_INET, 28, "10.0.1.7"},  // longer than needed, still inside the buffer
          v6("2001:db8::1:3")}}}}},
     VARO_OK, {"10.0.1.7", "2001:db8::1:3"}, {}, 0},
    {"AdapterShorterThanItsFieldsEndsTheWalk", true, true, LINKS_SOUND,
     {{0, 0, {{UP, {v4("10.0.0.1")}}, {UP, {v4("10.0.0.2")}, 104}, {UP, {v4("10.0.0.3")}}}}}, VARO_OK,
     {"10.0.0.1"}, {}, 0},
    {"OverflowThenSecondCallInTheBiggerBuffer", true, true, LINKS_SOUND,
     {{111, 40000, {}}, {0, 0, {{UP, {v4("10.0.0.1")}}}}}, VARO_OK, {"10.0.0.1"}, {40000}, 0},
    {"SizeGrowingBetweenCallsTriesAgain", true, true, LINKS_SOUND,
     {{111, 20000, {}}, {111, 30000, {}}, {0, 0, {{UP, {v6("2001:db8::7")}}}}}, VARO_OK, {"2001:db8::7"},
     {20000, 30000}, 0},
    {"StillOverflowingAfterThreeCallsFallsBack", true, true, LINKS_SOUND,
     {{111, 20000, {}}, {111, 30000, {}}, {111, 40000, {}}, {0, 0, {{UP, {v4("10.0.0.1")}}}}}, VARO_OK,
     PARAMS_SERVERS, {20000, 30000}, 2},
    {"OverflowAskingNoMoreRoomFallsBack", true, true, LINKS_SOUND, {{111, 100, {}}}, VARO_OK, PARAMS_SERVERS, {}, 2},
    {"OverflowAskingAbsurdRoomFallsBack", true, true, LINKS_SOUND, {{111, 0xFFFFFFF0u, {}}}, VARO_OK,
     PARAMS_SERVERS, {}, 2},
    {"FailureFallsBackToNetworkParams", true, true, LINKS_SOUND, {{87, 0, {}}}, VARO_OK, PARAMS_SERVERS, {}, 2},
    {"NoAdaptersFallsBack", true, true, LINKS_SOUND, {{232, 0, {}}}, VARO_OK, PARAMS_SERVERS, {}, 2},
    {"NoUsableServerFallsBack", true, true, LINKS_SOUND,
     {{0, 0, {{DOWN, {v4("10.0.0.1")}}, {UP, {v6("fe80::1")}}, {UP, {}}}}}, VARO_OK, PARAMS_SERVERS, {}, 2},
    {"MissingFunctionFallsBack", false, true, LINKS_SOUND, {}, VARO_OK, PARAMS_SERVERS, {}, 2},
    {"NeitherFunctionMeansNotImplemented", false, false, LINKS_SOUND, {}, VARO_ERR_NOT_IMPL, {}, {}, 0},
    {"NoServerAndNoNetworkParamsMeansLoopback", true, false, LINKS_SOUND, {{0, 0, {{UP, {}}}}}, VARO_OK,
     {"127.0.0.1"}, {}, 0},
    {"FailureAndNoNetworkParamsFails", true, false, LINKS_SOUND, {{87, 0, {}}}, VARO_ERR_NO_DATA, {}, {}, 0},
    {"LoopedAdapterChainEnds", true, true, ADAPTERS_LOOP,
     {{0, 0, {{UP, {v4("10.0.0.1")}}, {UP, {v6("2001:db8::1")}}}}}, VARO_OK, {"10.0.0.1", "2001:db8::1"}, {}, 0},
    // The loop spends the walk's budget: the later adapter is not reached.
    {"LoopedServerChainEnds", true, true, SERVERS_LOOP,
     {{0, 0, {{UP, {v4("10.0.0.1"), v4("10.0.0.2")}}, {UP, {v4("10.0.0.3")}}}}}, VARO_OK,
     {"10.0.0.1", "10.0.0.2"}, {}, 0},
    {"AdapterLinkLeavingTheBufferEndsTheWalk", true, true, ADAPTER_LINK_OUTSIDE,
     {{0, 0, {{UP, {v4("10.0.0.1")}}}}}, VARO_OK, {"10.0.0.1"}, {}, 0},
    {"ServerLinkLeavingTheBufferEndsTheAdaptersList", true, true, SERVER_LINK_OUTSIDE,
     {{0, 0, {{UP, {v4("10.0.0.1")}}, {UP, {v6("2001:db8::1")}}}}}, VARO_OK, {"10.0.0.1", "2001:db8::1"}, {}, 0},
};

void PrintTo(const adapters_case &c, std::ostream *out) { *out << c.name; }

}  // namespace

class IpHelperAdapters : public ::testing::TestWithParam<adapters_case> {};

TEST_P(IpHelperAdapters, ServersStatusCallsAndReleasedResources) {
  const adapters_case &c = GetParam();
  iphelper_machine machine;
  fake.adapters_present = c.adapters_present;
  fake.function_present = c.params_present;
  fake.fault = c.fault;
  fake.adapters_script = c.adapters_script;
  fake.script = PARAMS_SCRIPT;
  varo_channel *const untouched = reinterpret_cast<varo_channel *>(0x10);
  varo_channel *channel = untouched;
  alloc_fault_install(0);
  int status = varo_init_ex(&channel, nullptr, 0);
  if (status == VARO_OK) {
    EXPECT_EQ(server_texts(channel), c.servers);
    varo_shutdown(channel);
  } else {
    EXPECT_EQ(channel, untouched);
  }
  EXPECT_EQ(alloc_fault_live_blocks(), 0u) << "a buffer or the servers leaked";
  alloc_fault_uninstall();
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(fake.loads, 1);
  EXPECT_EQ(fake.unloads, 1);
  std::vector<std::uint32_t> later;
  for (std::size_t i = 0; i < fake.adapters_seen.size(); i++) {
    const adapters_call_seen &seen = fake.adapters_seen[i];
    SCOPED_TRACE("GetAdaptersAddresses call " + std::to_string(i));
    EXPECT_EQ(seen.family, 0u) << "both families: AF_UNSPEC";
    EXPECT_EQ(seen.flags & SKIP_FLAGS, SKIP_FLAGS) << "the address lists and names the walk never reads";
    EXPECT_TRUE(seen.reserved_null);
    EXPECT_TRUE(seen.zero_filled) << "each call gets a fresh buffer";
    if (i == 0)
      EXPECT_GE(seen.length, 15000u) << "a first buffer too small for most machines";
    else
      later.push_back(seen.length);
  }
  EXPECT_EQ(fake.adapters_seen.empty(), !c.adapters_present);
  EXPECT_EQ(later, c.later_lengths);
  EXPECT_EQ(fake.seen.size(), c.params_calls);
}

INSTANTIATE_TEST_SUITE_P(Rows, IpHelperAdapters, ::testing::ValuesIn(ADAPTERS_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// Every allocation fails in turn on the adapters' path (an overflow, then a
// list of both families) and on its fallback (no server listed, then
// GetNetworkParams' overflow path): out of memory on the adapters' path
// fails creation at once, without the fallback; the fallback keeps its own
// statuses; nothing leaks and the library is unloaded each time.
TEST(IpHelperFaults, EveryFailedAllocationOnTheAdaptersPathReportsItsStatus) {
  struct sweep_case {
    const char *name;
    std::vector<adapters_call> adapters_script;
    std::vector<scripted_call> params_script;
    std::vector<std::string> servers;
    std::size_t no_data_from, no_data_to;  // allocations that count as failed GetNetworkParams calls
  };
  const sweep_case cases[] = {
      {"Adapters", {{111, 20000, {}}, {0, 0, {{UP, {v4("10.0.0.1"), v6("2001:db8::1")}}}}}, {},
       {"10.0.0.1", "2001:db8::1"}, 0, 0},
      // Allocation 1 is the channel, 2 the adapters' buffer, 3 and 4 the
      // parameter buffers.
      {"FallbackToNetworkParams", {{0, 0, {{UP, {}}}}}, {{111, 1200, {}}, {0, 0, {"10.0.0.1", "10.0.0.2"}}},
       {"10.0.0.1", "10.0.0.2"}, 3, 4},
  };
  for (const sweep_case &c : cases) {
    SCOPED_TRACE(c.name);
    iphelper_machine machine;
    fake.adapters_present = true;
    std::size_t runs = alloc_sweep([&](std::size_t n) {
      fake.loads = fake.unloads = 0;
      fake.seen.clear();
      fake.adapters_seen.clear();
      fake.adapters_script = c.adapters_script;
      fake.script = c.params_script;
      set_query_id_counter(500);
      std::uint32_t before = query_id_counter();
      varo_channel *const untouched = reinterpret_cast<varo_channel *>(0x10);
      varo_channel *channel = untouched;
      int status = varo_init_ex(&channel, nullptr, 0);
      if (alloc_fault_hit()) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        EXPECT_EQ(status, n >= c.no_data_from && n <= c.no_data_to ? VARO_ERR_NO_DATA : VARO_ERR_NO_MEMORY);
        EXPECT_EQ(channel, untouched);
        EXPECT_EQ(query_id_counter(), before);
        if (c.params_script.empty()) {
          EXPECT_TRUE(fake.seen.empty()) << "fell back on a shortage of memory";
        }
      } else {
        ASSERT_EQ(status, VARO_OK);
        EXPECT_EQ(server_texts(channel), c.servers);
        varo_shutdown(channel);
      }
      EXPECT_EQ(fake.loads, fake.unloads);
      EXPECT_EQ(fake.loads, alloc_fault_hit() && n == 1 ? 0 : 1) << "allocation 1 is the channel";
    });
    EXPECT_GE(runs, 4u) << "the sweep reached past the walk's allocations";
  }
}
