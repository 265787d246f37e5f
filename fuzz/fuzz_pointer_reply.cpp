// The pointer reply parser on any bytes, with a fixed looked-up address.
#include <cstdlib>
#include <cstring>

#include "wire.h"

using namespace varo_internal;

// Hands each input to varo_parse_pointer_reply and aborts through check when the outcome breaks
// the contract: either one of three error statuses with a null host, or a complete IPv4 host
// without aliases whose one address is the looked-up one.
static void check(bool condition) {
  if (!condition) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > WIRE_MESSAGE_MAX) return 0;
  std::uint8_t *message = static_cast<std::uint8_t *>(std::malloc(size ? size : 1));
  std::memcpy(message, data, size);
  const std::uint8_t looked_up[4] = {192, 0, 2, 1};
  // Starts as a non-null marker, so the null check after a failure proves that the parser itself
  // cleared the pointer.
  hostent *host = reinterpret_cast<hostent *>(0x1);
  int status = varo_parse_pointer_reply(message, static_cast<int>(size), looked_up, 4, AF_INET, &host);
  if (status != VARO_OK) {
    check(status == VARO_ERR_NO_DATA || status == VARO_ERR_BAD_NAME || status == VARO_ERR_BAD_RESPONSE);
    check(host == nullptr);
    std::free(message);
    return 0;
  }
  check(host && host->h_name && host->h_aliases && host->h_addr_list);
  check(host->h_aliases[0] == nullptr);
  check(host->h_addrtype == AF_INET && host->h_length == 4);
  check(host->h_addr_list[0] && host->h_addr_list[1] == nullptr);
  check(std::memcmp(host->h_addr_list[0], looked_up, 4) == 0);
  varo_free_host(host);
  std::free(message);
  return 0;
}
