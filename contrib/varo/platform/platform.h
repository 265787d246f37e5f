// The platform interface: sockets, local files, the monotonic clock, the
// random source, the environment and library loading. posix.cpp or
// windows.cpp implements it; nothing above names a system call.
#ifndef VARO_PLATFORM_PLATFORM_H
#define VARO_PLATFORM_PLATFORM_H

#include "internal.h"

namespace varo_internal {

// ---------------------------------------------------------------------------
// Platform interface. Engine code uses only these; the platform file maps
// its own errors once, here, to the Windows Sockets numbers.

constexpr int SOCK_ERR_WOULD_BLOCK = 10035;
constexpr int SOCK_ERR_IN_PROGRESS = 10036;
constexpr int SOCK_ERR_OTHER = 10000;

enum socket_kind { SOCKET_UDP, SOCKET_TCP };

struct send_piece {
  const void *data;
  std::size_t len;
};

int sock_open(socket_kind kind, int family = AF_INET);  // non-blocking; -1 on failure
int sock_set_nonblocking(int sock);  // 0, or -1
int sock_connect(int sock, std::uint32_t addr, std::uint16_t port);  // network order; 0, or -1
int sock_connect6(int sock, const std::uint8_t *addr, std::uint16_t port);  // 16 bytes, network order
long sock_send(int sock, const void *data, std::size_t len);  // never raises SIGPIPE
long sock_send_gathered(int sock, const send_piece *pieces, int count);
long sock_recv(int sock, void *buffer, std::size_t len);
// Batched datagrams: up to count at once where the platform can (recvmmsg,
// sendmmsg), one at a time where it cannot. Receive fills got[i] with each
// datagram's length and returns how many came, or -1 when the first receive
// failed (sock_last_error tells why). Send returns how many went, or -1 when
// the first send failed.
int sock_recv_batch(int sock, std::uint8_t *buffers, std::size_t each, int count, long *got);
int sock_send_batch(int sock, const send_piece *datagrams, int count);
// Asks for the largest receive buffer the system allows; returns the size
// obtained in bytes.
int sock_grow_receive_buffer(int sock);
// Whether a connected stream has been closed or reset by its peer; never
// waits and consumes nothing.
bool sock_peer_closed(int sock);
void sock_close(int sock);
int sock_last_error();          // 10035 would block, 10036 in progress, else another value
bool sock_fits_set(int sock);   // false when the socket cannot be put into an fd_set
std::uint32_t address_from_text(const char *text);  // inet_addr: INADDR_NONE when invalid
constexpr std::uint32_t ADDRESS_NONE = 0xFFFFFFFFu;  // what address_from_text gives for invalid text
bool address6_from_text(const char *text, std::uint8_t *out);  // inet_pton AF_INET6 into 16 bytes
const char *platform_hosts_file();
// What tells one state of a file from another: a cached reading of it is
// stale when any field differs. Fields a platform lacks stay 0.
struct file_identity {
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t size;
  std::int64_t modified_seconds;
  std::int64_t modified_nanoseconds;
  std::int64_t changed_seconds;
  std::int64_t changed_nanoseconds;
};
bool same_identity(const file_identity &a, const file_identity &b);
// Opens a local file for reading, in binary mode, without ever blocking: only
// a regular file is opened (a FIFO, a device or a directory never is).
// VARO_OK with *file open (the caller closes it) and *identity filled;
// VARO_ERR_NOT_FOUND when nothing is at the path; VARO_ERR_FILE when what is
// there is no regular file or cannot be opened; VARO_ERR_NO_MEMORY. *file is
// set only on VARO_OK.
int open_regular_file(const char *path, std::FILE **file, file_identity *identity);
// The same checks without opening: the identity of the regular file at path.
int regular_file_identity(const char *path, file_identity *identity);
// Milliseconds since an arbitrary start, from a clock no setting of the date
// moves; 1 or more.
clock_ms platform_monotonic_ms();
bool platform_random(void *out, std::size_t len);  // the system's cryptographic source
const char *read_environment(const char *name);  // the secure form where the platform has one
// Windows Sockets started for one channel (VARO_OK, or VARO_ERR_NOT_IMPL when
// they cannot be), and released again; counted by the system, no-ops on POSIX.
int sockets_start();
void sockets_stop();

// Host name source: fills buffer (NUL-terminated), 0 on success, -1 on failure.
using host_name_source = int (*)(char *buffer, std::size_t size);
int machine_host_name(char *buffer, std::size_t size);
int platform_host_name(char *buffer, std::size_t size);
void set_host_name_source(host_name_source source);  // test seam; null restores


// Run-time library loading, replaceable so the IP Helper walk runs in tests.
struct library_loader {
  void *(*load)(const char *name);
  void *(*find)(void *library, const char *function);
  void (*unload)(void *library);
};
const library_loader *platform_loader();
void set_library_loader(const library_loader *loader);  // test seam; null restores
const library_loader *current_loader();


}  // namespace varo_internal

#endif  // VARO_PLATFORM_PLATFORM_H
