// The socket calls of the program, over BSD sockets or Windows Sockets.
#include <cstdio>
#include <cstring>

#include "backend.h"
#include "pocket.h"

namespace pocket {

// The versions this layer grants, on both platforms: 1.0 up to 2.2.
static bool granted(std::uint16_t requested) {
  unsigned major = requested & 0xFF;
  unsigned minor = requested >> 8;
  return !(major == 0 || major > 2 || (major == 2 && minor > 2));
}

#ifdef _WIN32

// Windows Sockets would grant 2.2 for a newer request; the layer refuses it,
// as it does on POSIX, so the program sees one behaviour.
int socket_startup(std::uint16_t requested, socket_startup_data *data) {
  if (!granted(requested)) return -1;
  WSADATA wsa;
  if (::WSAStartup(requested, &wsa) != 0) return -1;
  data->version = wsa.wVersion;
  data->high_version = wsa.wHighVersion;
  std::snprintf(data->description, sizeof data->description, "%s", wsa.szDescription);
  return 0;
}

static bool empty(const fd_set *set) { return !set || set->fd_count == 0; }

int select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *error_set, timeval *wait) {
  current_backend().before_select(wait);
  if (empty(read_set) && empty(write_set) && empty(error_set)) {
    // Windows refuses a select on no socket at all (WSAEINVAL, at once):
    // wait as POSIX select would, then report nothing ready.
    ::Sleep(wait ? static_cast<DWORD>(wait->tv_sec * 1000 + wait->tv_usec / 1000) : INFINITE);
    return 0;
  }
  return ::select(nfds, read_set, write_set, error_set, wait);
}

#else

int socket_startup(std::uint16_t requested, socket_startup_data *data) {
  // BSD sockets need no start; grant what was asked as long as it is no
  // newer than what this layer stands in for.
  constexpr std::uint16_t highest = make_version(2, 2);
  if (!granted(requested)) return -1;
  data->version = requested;
  data->high_version = highest;
  std::snprintf(data->description, sizeof data->description, "BSD sockets");
  return 0;
}

int select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *error_set, timeval *wait) {
  current_backend().before_select(wait);
  return ::select(nfds, read_set, write_set, error_set, wait);
}

#endif

void clear_socket_set(fd_set *set) { FD_ZERO(set); }

const char *address_text(ipv4_address address) {
  static char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address.bytes[0], address.bytes[1],
                address.bytes[2], address.bytes[3]);
  return text;
}

}  // namespace pocket
