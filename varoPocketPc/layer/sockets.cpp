// The socket calls of the program, over BSD sockets.
#include <cstdio>
#include <cstring>

#include "backend.h"
#include "pocket.h"

namespace pocket {

int socket_startup(std::uint16_t requested, socket_startup_data *data) {
  // BSD sockets need no start; grant what was asked as long as it is no
  // newer than what this layer stands in for.
  constexpr std::uint16_t highest = make_version(2, 2);
  unsigned major = requested & 0xFF;
  unsigned minor = requested >> 8;
  if (major == 0 || major > 2 || (major == 2 && minor > 2)) return -1;
  data->version = requested;
  data->high_version = highest;
  std::snprintf(data->description, sizeof data->description, "BSD sockets");
  return 0;
}

void clear_socket_set(fd_set *set) { FD_ZERO(set); }

int select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *error_set, timeval *wait) {
  current_backend().before_select(wait);
  return ::select(nfds, read_set, write_set, error_set, wait);
}

const char *address_text(ipv4_address address) {
  static char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address.bytes[0], address.bytes[1],
                address.bytes[2], address.bytes[3]);
  return text;
}

}  // namespace pocket
