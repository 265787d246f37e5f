// The machine's name servers as the IP Helper's GetNetworkParams reports
// them. Built on every platform over the loader seam, so tests run the walk
// against a fake library.
#include "../varo_private.h"

static const library_loader *loader_override;

void set_library_loader(const library_loader *loader) { loader_override = loader; }
const library_loader *current_loader() { return loader_override ? loader_override : platform_loader(); }

#if defined(_WIN32) && defined(_M_IX86)
#define IPHELPER_CALL __stdcall
#else
#define IPHELPER_CALL
#endif

using get_network_params_fn = std::uint32_t(IPHELPER_CALL *)(void *info, std::uint32_t *length);

constexpr std::size_t IPHELPER_INFO_SIZE = 584;  // the fixed-information record on the device
constexpr std::uint32_t IPHELPER_BUFFER_OVERFLOW = 111;

int iphelper_servers(varo_channel *channel) {
  const library_loader *loader = current_loader();
  void *library = loader->load("iphlpapi.dll");
  if (!library) return VARO_ERR_NOT_IMPL;
  auto get_params = reinterpret_cast<get_network_params_fn>(loader->find(library, "GetNetworkParams"));
  if (!get_params) {
    loader->unload(library);
    return VARO_ERR_NOT_IMPL;
  }

  std::uint32_t length = IPHELPER_INFO_SIZE;
  void *buffer = mem_calloc(1, length);
  if (buffer && get_params(buffer, &length) == IPHELPER_BUFFER_OVERFLOW) {
    mem_free(buffer);
    buffer = mem_calloc(1, length);
  }
  if (!buffer || get_params(buffer, &length) != 0) {
    mem_free(buffer);
    loader->unload(library);
    return VARO_ERR_NO_DATA;
  }

  const auto *info = static_cast<const iphelper_fixed_info *>(buffer);
  int count = 0;
  for (const iphelper_addr_string *e = &info->DnsServerList; e && e->IpAddress[0]; e = e->Next) count++;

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
      for (const iphelper_addr_string *e = &info->DnsServerList; e && e->IpAddress[0]; e = e->Next) {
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
