// A configuration source living beside the platform code: it fills a channel_config.
// The machine's name servers as the IP Helper reports them: the adapters'
// DNS servers of both families from GetAdaptersAddresses, or, where that is
// missing, fails or lists none, the IPv4 list of GetNetworkParams. Built on
// every platform over the loader seam, so tests run the walks against a fake
// library.
#include "config.h"
#include "platform/iphelper_records.h"

#include <cstdint>

namespace varo_internal {

static const library_loader *loader_override;

void set_library_loader(const library_loader *loader) { loader_override = loader; }
const library_loader *current_loader() { return loader_override ? loader_override : platform_loader(); }

// WINAPI: __stdcall on 32-bit x86 (named _M_IX86 by MSVC, __i386__ by GCC).
#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#define IPHELPER_CALL __stdcall
#else
#define IPHELPER_CALL
#endif

using get_network_params_fn = std::uint32_t(IPHELPER_CALL *)(void *info, std::uint32_t *length);
using get_adapters_addresses_fn = std::uint32_t(IPHELPER_CALL *)(std::uint32_t family, std::uint32_t flags,
                                                                 void *reserved, void *addresses,
                                                                 std::uint32_t *length);

// The record is 584 bytes on the 32-bit devices; where pointers are wider it
// is larger, and a buffer smaller than the record would be read past its end.
constexpr std::size_t IPHELPER_INFO_SIZE =
    sizeof(iphelper_fixed_info) > 584 ? sizeof(iphelper_fixed_info) : 584;
constexpr std::uint32_t IPHELPER_BUFFER_OVERFLOW = 111;

// The chain lives in the buffer, so it holds at most one entry per entry-sized
// piece of it; the bound ends the walk on a looped chain.
static int chain_length(const iphelper_fixed_info *info, std::size_t buffer_size) {
  std::size_t limit = buffer_size / sizeof(iphelper_addr_string) + 1;
  std::size_t count = 0;
  for (const iphelper_addr_string *e = &info->DnsServerList; e && e->IpAddress[0] && count < limit; e = e->Next)
    count++;
  return static_cast<int>(count);
}

// The IPv4 servers of GetNetworkParams: VARO_OK (the channel holds them, or
// 127.0.0.1 for none), VARO_ERR_NOT_IMPL (no such function), VARO_ERR_NO_DATA,
// VARO_ERR_NO_MEMORY. The library stays loaded either way.
static int network_params_servers(const library_loader *loader, void *library, channel_config *channel) {
  auto get_params = reinterpret_cast<get_network_params_fn>(loader->find(library, "GetNetworkParams"));
  if (!get_params) return VARO_ERR_NOT_IMPL;

  // length tells each call the buffer's size; buffer_size is what was taken.
  std::uint32_t buffer_size = IPHELPER_INFO_SIZE;
  std::uint32_t length = buffer_size;
  void *buffer = mem_calloc(1, buffer_size);
  if (buffer && get_params(buffer, &length) == IPHELPER_BUFFER_OVERFLOW) {
    mem_free(buffer);
    buffer_size = length < IPHELPER_INFO_SIZE ? static_cast<std::uint32_t>(IPHELPER_INFO_SIZE) : length;
    buffer = mem_calloc(1, buffer_size);
  }
  length = buffer_size;
  // A buffer that cannot be obtained counts as a failed call.
  if (!buffer || get_params(buffer, &length) != 0) {
    mem_free(buffer);
    return VARO_ERR_NO_DATA;
  }

  const auto *info = static_cast<const iphelper_fixed_info *>(buffer);
  int count = chain_length(info, buffer_size);

  int status;
  if (count == 0) {
    status = set_servers(channel, nullptr, 0);
  } else {
    auto *servers = static_cast<name_server *>(mem_calloc(static_cast<std::size_t>(count), sizeof(name_server)));
    if (!servers) {
      status = VARO_ERR_NO_MEMORY;
    } else {
      channel->servers = servers;
      channel->server_count = 0;
      const iphelper_addr_string *e = &info->DnsServerList;
      for (; channel->server_count < count; e = e->Next) {
        char text[sizeof e->IpAddress + 1];  // the device's text is not trusted to be terminated
        std::memcpy(text, e->IpAddress, sizeof e->IpAddress);
        text[sizeof e->IpAddress] = '\0';
        servers[channel->server_count++].addr = address_from_text(text);
      }
      status = VARO_OK;
    }
  }
  mem_free(buffer);
  return status;
}

// GetAdaptersAddresses writes every record into the caller's buffer, so a
// link or an address that points outside it, or a record that runs past its
// end, is a fault of the library: the walk stops there (a link) or skips the
// entry (an address).
struct adapter_buffer {
  std::uintptr_t start;
  std::size_t size;
  bool holds(const void *p, std::size_t n) const {
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    return at >= start && at - start <= size && n <= size - (at - start);
  }
};

constexpr std::size_t IPHELPER_ADAPTER_PREFIX = offsetof(iphelper_adapter, OperStatus) + sizeof(std::uint32_t);
// Microsoft's suggested first size, which fits most machines in one call;
// the size may grow between the calls as adapters come up, so a few calls.
constexpr std::uint32_t IPHELPER_ADAPTERS_FIRST_SIZE = 15000;
constexpr int IPHELPER_ADAPTERS_CALLS = 3;
// Far beyond any machine's list; a larger claim counts as a failed call.
constexpr std::uint32_t IPHELPER_ADAPTERS_MAX_SIZE = 1u << 20;
constexpr std::uint32_t IPHELPER_NO_DATA = 232;  // no adapters at all

// One DNS server address as a server record; false for an address the
// channel cannot use: a length short of its family's socket address, a
// family other than the two, no address (0.0.0.0, ::), and IPv6 link-local
// and site-local ones (fe80::/10, fec0::/10, the latter also Windows'
// fec0:0:0:ffff::1-3 placeholders), which need a scope a server record does
// not carry. The port is the channel's.
static bool server_from_socket_address(const adapter_buffer &buffer, const iphelper_socket_address &address,
                                       name_server *out) {
  if (address.iSockaddrLength < static_cast<std::int32_t>(sizeof(std::uint16_t))) return false;
  std::size_t length = static_cast<std::size_t>(address.iSockaddrLength);
  if (!buffer.holds(address.lpSockaddr, length)) return false;
  std::uint16_t family;
  std::memcpy(&family, address.lpSockaddr, sizeof family);
  name_server server;
  std::memset(&server, 0, sizeof server);
  static const std::uint8_t none[16] = {};
  if (family == IPHELPER_AF_INET && length >= sizeof(iphelper_sockaddr_in)) {
    iphelper_sockaddr_in in;
    std::memcpy(&in, address.lpSockaddr, sizeof in);
    if (std::memcmp(in.sin_addr, none, sizeof in.sin_addr) == 0) return false;
    server.family = AF_INET;
    std::memcpy(&server.addr, in.sin_addr, sizeof server.addr);
  } else if (family == IPHELPER_AF_INET6 && length >= sizeof(iphelper_sockaddr_in6)) {
    iphelper_sockaddr_in6 in6;
    std::memcpy(&in6, address.lpSockaddr, sizeof in6);
    const std::uint8_t *a = in6.sin6_addr;
    if (a[0] == 0xfe && (a[1] & 0x80) == 0x80) return false;  // fe80::/10 and fec0::/10
    if (std::memcmp(a, none, sizeof in6.sin6_addr) == 0) return false;
    server.family = AF_INET6;
    std::memcpy(server.addr6, a, sizeof server.addr6);
  } else {
    return false;
  }
  *out = server;
  return true;
}

static bool same_server(const name_server &a, const name_server &b) {
  if (a.family != b.family) return false;
  return a.family == AF_INET ? a.addr == b.addr : std::memcmp(a.addr6, b.addr6, sizeof a.addr6) == 0;
}

// The usable DNS servers of the adapters that are up, in adapter order and
// each adapter's order, a server listed again (on another adapter) dropped.
// With out null, counts them without dropping repeats (an upper bound). The
// records are copied out before they are read, as the library's links may
// be misaligned. Every record visited is a distinct piece of the buffer
// unless the links loop, so the visits are capped by what the buffer holds.
static int adapter_servers(const adapter_buffer &buffer, name_server *out) {
  std::size_t budget = buffer.size / sizeof(iphelper_dns_server) + 1;
  int count = 0;
  const void *link = reinterpret_cast<const void *>(buffer.start);
  while (link && budget > 0 && buffer.holds(link, IPHELPER_ADAPTER_PREFIX)) {
    budget--;
    iphelper_adapter adapter;
    std::memcpy(&adapter, link, IPHELPER_ADAPTER_PREFIX);
    if (adapter.Length < IPHELPER_ADAPTER_PREFIX || !buffer.holds(link, adapter.Length)) break;
    const void *entry = adapter.OperStatus == IPHELPER_OPER_UP ? adapter.FirstDnsServerAddress : nullptr;
    while (entry && budget > 0 && buffer.holds(entry, sizeof(iphelper_dns_server))) {
      budget--;
      iphelper_dns_server server;
      std::memcpy(&server, entry, sizeof server);
      name_server record;
      if (server.Length >= sizeof(iphelper_dns_server) && server_from_socket_address(buffer, server.Address, &record)) {
        bool repeat = false;
        for (int i = 0; out && i < count && !repeat; i++) repeat = same_server(out[i], record);
        if (!repeat) {
          if (out) out[count] = record;
          count++;
        }
      }
      entry = server.Next;
    }
    link = adapter.Next;
  }
  return count;
}

// The servers of GetAdaptersAddresses. VARO_OK: the channel holds them;
// VARO_ERR_NOT_FOUND: the call worked and lists none; VARO_ERR_NOT_IMPL: no
// such function; VARO_ERR_NO_DATA: the calls failed; VARO_ERR_NO_MEMORY. On
// any status but VARO_OK the channel's servers are left as they were.
static int adapters_addresses_servers(const library_loader *loader, void *library, channel_config *channel) {
  auto get_adapters =
      reinterpret_cast<get_adapters_addresses_fn>(loader->find(library, "GetAdaptersAddresses"));
  if (!get_adapters) return VARO_ERR_NOT_IMPL;
  constexpr std::uint32_t flags =
      IPHELPER_SKIP_UNICAST | IPHELPER_SKIP_ANYCAST | IPHELPER_SKIP_MULTICAST | IPHELPER_SKIP_FRIENDLY_NAME;

  std::uint32_t size = IPHELPER_ADAPTERS_FIRST_SIZE;
  mem_owner<void> buffer;
  std::uint32_t result = IPHELPER_BUFFER_OVERFLOW;
  for (int call = 0; call < IPHELPER_ADAPTERS_CALLS && result == IPHELPER_BUFFER_OVERFLOW; call++) {
    mem_free(buffer.release());
    buffer.p = mem_calloc(1, size);  // zero-filled: a short write leaves null links
    if (!buffer.get()) return VARO_ERR_NO_MEMORY;
    std::uint32_t length = size;
    result = get_adapters(IPHELPER_AF_UNSPEC, flags, nullptr, buffer.get(), &length);
    if (result == IPHELPER_BUFFER_OVERFLOW) {
      // A call that asks for no more room, or for an absurd amount, will not
      // succeed on another try.
      if (length <= size || length > IPHELPER_ADAPTERS_MAX_SIZE) return VARO_ERR_NO_DATA;
      size = length;
    }
  }
  if (result == IPHELPER_NO_DATA) return VARO_ERR_NOT_FOUND;
  if (result != 0) return VARO_ERR_NO_DATA;

  adapter_buffer span = {reinterpret_cast<std::uintptr_t>(buffer.get()), size};
  int bound = adapter_servers(span, nullptr);
  if (bound == 0) return VARO_ERR_NOT_FOUND;
  auto *servers = static_cast<name_server *>(mem_calloc(static_cast<std::size_t>(bound), sizeof(name_server)));
  if (!servers) return VARO_ERR_NO_MEMORY;
  // Nothing fails from here on.
  channel->servers = servers;
  channel->server_count = adapter_servers(span, servers);
  return VARO_OK;
}

// The adapters' list when it names a server, GetNetworkParams' otherwise. A
// shortage of memory ends it at once: falling back then would give the
// channel another list than the machine's, unnoticed.
int iphelper_servers(channel_config *channel) {
  const library_loader *loader = current_loader();
  void *library = loader->load("iphlpapi.dll");
  if (!library) return VARO_ERR_NOT_IMPL;
  int status = adapters_addresses_servers(loader, library, channel);
  if (status != VARO_OK && status != VARO_ERR_NO_MEMORY) {
    int fallback = network_params_servers(loader, library, channel);
    // Without GetNetworkParams the adapters' answer stands: a list that
    // worked and named no server means loopback, as an empty list always
    // does; one that failed fails the source.
    if (fallback != VARO_ERR_NOT_IMPL)
      status = fallback;
    else if (status == VARO_ERR_NOT_FOUND)
      status = set_servers(channel, nullptr, 0);
  }
  loader->unload(library);
  return status;
}

}  // namespace varo_internal
