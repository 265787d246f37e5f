// The machine's name servers as the IP Helper's GetNetworkParams reports
// them. Built on every platform over the loader seam, so tests run the walk
// against a fake library.
#include "../varo_private.h"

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

int iphelper_servers(varo_channel *channel) {
  const library_loader *loader = current_loader();
  void *library = loader->load("iphlpapi.dll");
  if (!library) return VARO_ERR_NOT_IMPL;
  auto get_params = reinterpret_cast<get_network_params_fn>(loader->find(library, "GetNetworkParams"));
  if (!get_params) {
    loader->unload(library);
    return VARO_ERR_NOT_IMPL;
  }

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
    loader->unload(library);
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
  loader->unload(library);
  return status;
}

}  // namespace varo_internal
