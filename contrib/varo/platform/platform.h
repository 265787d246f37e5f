// The platform interface: sockets, local files, the monotonic clock, the
// random source, the environment and library loading. posix.cpp or
// windows.cpp implements it; nothing above names a system call.
#ifndef VARO_PLATFORM_PLATFORM_H
#define VARO_PLATFORM_PLATFORM_H

#include "internal.h"

namespace varo_internal {

// ---------------------------------------------------------------------------
// Sockets. Every call returns its result: a descriptor, a count of bytes or
// datagrams (>= 0), or one of the negative codes below, which each platform
// file translates from its own error numbers in one place
// (sock_error_from_system). Nothing reads a "last error" afterwards.

constexpr int SOCK_ERR_OTHER = -1;        // anything not below
constexpr int SOCK_ERR_WOULD_BLOCK = -2;  // nothing to read, no room to send: wait for the socket
constexpr int SOCK_ERR_IN_PROGRESS = -3;  // a non-blocking connect under way
constexpr int SOCK_ERR_REFUSED = -4;      // the server's port refused (ICMP port unreachable on UDP)
constexpr int SOCK_ERR_NO_BUFFERS = -5;   // the system's send queue or memory is full: a reason to wait
constexpr int SOCK_ERR_RESET = -6;        // the stream was reset, closed or never connected
constexpr int SOCK_ERR_NO_SOCKETS = -7;   // no descriptor left, in the process or the system

enum socket_kind { SOCKET_UDP, SOCKET_TCP };

// The one translation of a system error number (errno, or a Windows Sockets
// error) into the codes above; 0 and unknown numbers give SOCK_ERR_OTHER.
// kind matters on Windows only, whose datagram sockets report an ICMP port
// unreachable for an earlier send as WSAECONNRESET: SOCK_ERR_REFUSED on
// SOCKET_UDP, SOCK_ERR_RESET on SOCKET_TCP. The calls below pass the kind of
// the socket they were given.
int sock_error_from_system(int system_error, socket_kind kind = SOCKET_TCP);

struct send_piece {
  const void *data;
  std::size_t len;
};

// Non-blocking and not inherited by child processes: a descriptor >= 0, or a
// negative code (SOCK_ERR_NO_SOCKETS when none is left).
int sock_open(socket_kind kind, int family = AF_INET);
int sock_set_nonblocking(int sock);  // 0, or a negative code
// Addresses and ports in network order, IPv6 addresses 16 bytes. 0 when
// connected, SOCK_ERR_IN_PROGRESS while a stream's connection is being made
// (watch for writing), or another negative code.
int sock_connect(int sock, std::uint32_t addr, std::uint16_t port);
int sock_connect6(int sock, const std::uint8_t *addr, std::uint16_t port);
// Bytes sent, or a negative code; never raises SIGPIPE. A datagram socket
// can report SOCK_ERR_REFUSED for an earlier datagram the server refused.
long sock_send(int sock, const void *data, std::size_t len);
// The pieces in order, as one send; at most 64 of them go, the rest are left
// for a later call.
long sock_send_gathered(int sock, const send_piece *pieces, int count);
// Bytes received; 0 when the peer closed the stream (or an empty datagram
// came); or a negative code. A datagram longer than len is cut to len.
long sock_recv(int sock, void *buffer, std::size_t len);
// Batched datagrams: up to count at once where the platform can (recvmmsg,
// sendmmsg), one at a time where it cannot. Receive fills got[i] with each
// datagram's length and returns how many came (>= 1), or a negative code
// when the first receive failed. Send returns how many went (>= 1 when any
// did), or a negative code when the first send failed. A failure after the
// first datagram ends the batch; the next call reports it.
int sock_recv_batch(int sock, std::uint8_t *buffers, std::size_t each, int count, long *got);
int sock_send_batch(int sock, const send_piece *datagrams, int count);
// Asks for the largest receive buffer the system allows; returns the bytes
// the system counts each waiting datagram's footprint (data and
// bookkeeping) against.
int sock_grow_receive_buffer(int sock);
// Asks a UDP socket to keep the details of each refusal it is told of, where
// the system can: 0, or SOCK_ERR_OTHER where it cannot.
int sock_want_refusals(int sock, int family);
// The next refusal kept for a socket that asked for them: the bytes of our
// datagram the refusal quotes (after the UDP header; at most size), so the
// try it refused can be told; SOCK_ERR_WOULD_BLOCK when none is left;
// SOCK_ERR_OTHER when the system keeps none. A refusal of another kind of
// error is skipped.
long sock_read_refusal(int sock, std::uint8_t *quoted, std::size_t size);
// Whether a connected stream has been closed or reset by its peer; never
// waits and consumes nothing.
bool sock_peer_closed(int sock);
void sock_close(int sock);
bool sock_fits_set(int sock);  // false when the socket cannot be put into an fd_set
std::uint32_t address_from_text(const char *text);  // inet_addr: INADDR_NONE when invalid
constexpr std::uint32_t ADDRESS_NONE = 0xFFFFFFFFu;  // what address_from_text gives for invalid text
bool address6_from_text(const char *text, std::uint8_t *out);  // inet_pton AF_INET6 into 16 bytes
// The index of the network interface of that name (if_nametoindex); 0 for
// none, and always 0 where the platform cannot tell (Windows: numeric
// scopes only).
std::uint32_t interface_index(const char *name);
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
