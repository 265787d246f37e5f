// The address reply parsers (A and AAAA) on any bytes. A success must give a
// whole entry of the one heap shape; every outcome must leave nothing behind.
#include <cstdlib>
#include <cstring>

#include "wire.h"

using namespace varo_internal;

static void check(bool condition) {
  if (!condition) std::abort();
}

static void parse_one(const std::uint8_t *message, std::size_t size, bool six) {
  hostent *host = reinterpret_cast<hostent *>(0x1);
  int status = six ? varo_parse_aaaa_reply(message, static_cast<int>(size), &host)
                   : varo_parse_address_reply(message, static_cast<int>(size), &host);
  if (status != VARO_OK) {
    check(status == VARO_ERR_NO_DATA || status == VARO_ERR_BAD_NAME || status == VARO_ERR_BAD_RESPONSE);
    check(host == nullptr);
    return;
  }
  int length = six ? 16 : 4;
  check(host && host->h_name && host->h_aliases && host->h_addr_list);
  check(host->h_addrtype == (six ? AF_INET6 : AF_INET) && host->h_length == length);
  std::size_t aliases = 0, addresses = 0;
  for (char **a = host->h_aliases; *a; a++) aliases++;
  for (char **a = host->h_addr_list; *a; a++) {
    check(*a == host->h_addr_list[0] + length * static_cast<long>(addresses));
    addresses++;
  }
  // Each record adds at most one address or alias; a record takes 11 bytes.
  check(addresses >= 1 && addresses + aliases <= size / 11);
  varo_free_host(host);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > WIRE_MESSAGE_MAX) return 0;
  // An exact heap copy, so that any read past the bytes shows under ASan.
  std::uint8_t *message = static_cast<std::uint8_t *>(std::malloc(size ? size : 1));
  std::memcpy(message, data, size);
  parse_one(message, size, false);
  parse_one(message, size, true);
  std::free(message);
  return 0;
}
