// BSD sockets, local files, the clock, the random source, the environment,
// dlopen. Sockets need no start-up here.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#if defined(__linux__)
#include <linux/errqueue.h>
#endif
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

namespace varo_internal {

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // platforms without it set SO_NOSIGPIPE on the socket instead
#endif

// errno as the engine reads it. ENOTCONN only comes from a stream: a send
// on one whose connection failed.
int sock_error_from_system(int system_error, socket_kind) {
  switch (system_error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return SOCK_ERR_WOULD_BLOCK;
    case EINPROGRESS:
      return SOCK_ERR_IN_PROGRESS;
    case ECONNREFUSED:
      return SOCK_ERR_REFUSED;
    case ENOBUFS:
    case ENOMEM:
      return SOCK_ERR_NO_BUFFERS;
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
      return SOCK_ERR_RESET;
    case EMFILE:
    case ENFILE:
      return SOCK_ERR_NO_SOCKETS;
    default:
      return SOCK_ERR_OTHER;
  }
}

static int last_error() { return sock_error_from_system(errno); }

int sock_open(socket_kind kind, int family) {
  int type = kind == SOCKET_TCP ? SOCK_STREAM : SOCK_DGRAM;
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  // Atomic, so a thread of the caller that forks and execs cannot inherit
  // it; and no extra calls for a sequential caller's socket per lookup.
  int s = ::socket(family == AF_INET6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return last_error();
#else
  int s = ::socket(family == AF_INET6 ? AF_INET6 : AF_INET, type, 0);
  if (s < 0) return last_error();
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  int error = sock_set_nonblocking(s);
  if (error != 0) {
    ::close(s);
    return error;
  }
#endif
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return s;
}

int sock_set_nonblocking(int sock) {
  int flags = ::fcntl(sock, F_GETFL, 0);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return last_error();
  return 0;
}

int sock_connect(int sock, std::uint32_t addr, std::uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = port;
  sa.sin_addr.s_addr = addr;
  return ::connect(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : last_error();
}

int sock_connect6(int sock, const std::uint8_t *addr, std::uint16_t port) {
  sockaddr_in6 sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = port;
  std::memcpy(&sa.sin6_addr, addr, 16);
  return ::connect(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ? 0 : last_error();
}

// EINTR: a signal came before anything moved, so the call is made again.
long sock_send(int sock, const void *data, std::size_t len) {
  ssize_t sent;
  do sent = ::send(sock, data, len, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent < 0 ? last_error() : static_cast<long>(sent);
}

long sock_send_gathered(int sock, const send_piece *pieces, int count) {
  // sendmsg takes at most IOV_MAX pieces; the rest go in a later flush.
  if (count <= 0) return 0;
  iovec vectors[64];
  int n = count < 64 ? count : 64;
  for (int i = 0; i < n; i++) {
    vectors[i].iov_base = const_cast<void *>(pieces[i].data);
    vectors[i].iov_len = pieces[i].len;
  }
  msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = vectors;
  msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(n);
  ssize_t sent;
  do sent = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  return sent < 0 ? last_error() : static_cast<long>(sent);
}

long sock_recv(int sock, void *buffer, std::size_t len) {
  ssize_t got;
  do got = ::recv(sock, buffer, len, 0);
  while (got < 0 && errno == EINTR);
  return got < 0 ? last_error() : static_cast<long>(got);
}

int sock_recv_batch(int sock, std::uint8_t *buffers, std::size_t each, int count, long *got) {
  if (count <= 0) return 0;
#if defined(__linux__)
  if (count > 1) {
    constexpr int MAX = 64;
    if (count > MAX) count = MAX;
    mmsghdr messages[MAX];
    iovec vectors[MAX];
    std::memset(messages, 0, sizeof(mmsghdr) * static_cast<std::size_t>(count));
    for (int i = 0; i < count; i++) {
      vectors[i].iov_base = buffers + static_cast<std::size_t>(i) * each;
      vectors[i].iov_len = each;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do n = ::recvmmsg(sock, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    while (n < 0 && errno == EINTR);
    if (n < 0) return last_error();
    for (int i = 0; i < n; i++) got[i] = static_cast<long>(messages[i].msg_len);
    return n;
  }
#endif
  int n = 0;
  for (; n < count; n++) {
    long r = sock_recv(sock, buffers + static_cast<std::size_t>(n) * each, each);
    if (r < 0) return n > 0 ? n : static_cast<int>(r);
    got[n] = r;
  }
  return n;
}

int sock_send_batch(int sock, const send_piece *datagrams, int count) {
  if (count <= 0) return 0;
#if defined(__linux__)
  if (count > 1) {
    constexpr int MAX = 64;
    if (count > MAX) count = MAX;
    mmsghdr messages[MAX];
    iovec vectors[MAX];
    std::memset(messages, 0, sizeof(mmsghdr) * static_cast<std::size_t>(count));
    for (int i = 0; i < count; i++) {
      vectors[i].iov_base = const_cast<void *>(datagrams[i].data);
      vectors[i].iov_len = datagrams[i].len;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do n = ::sendmmsg(sock, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n < 0 ? last_error() : n;
  }
#endif
  int n = 0;
  for (; n < count; n++) {
    long r = sock_send(sock, datagrams[n].data, datagrams[n].len);
    if (r < 0) return n > 0 ? n : static_cast<int>(r);
  }
  return n;
}

// The system's maximum, asked for beyond it: with the privilege the forced
// form takes it whole, without it the plain form is capped at the maximum.
int sock_grow_receive_buffer(int sock) {
  int room = 8 << 20;
#if defined(SO_RCVBUFFORCE)
  if (::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
#endif
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  int got = 0;
  socklen_t len = sizeof got;
  // Linux reports twice the size asked for: the doubled value is what it
  // counts each datagram's data and bookkeeping against.
  if (::getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return 0;
  return got;
}

#if defined(__linux__)
int sock_want_refusals(int sock, int family) {
  int one = 1;
  int r = family == AF_INET6 ? ::setsockopt(sock, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one)
                             : ::setsockopt(sock, IPPROTO_IP, IP_RECVERR, &one, sizeof one);
  return r == 0 ? 0 : SOCK_ERR_OTHER;
}

// Port and host unreachable, from ICMP or ICMPv6: what a server that is not
// there sends back.
static bool is_refusal(const sock_extended_err *e) {
  if (e->ee_origin == SO_EE_ORIGIN_ICMP) return e->ee_type == 3;
  if (e->ee_origin == SO_EE_ORIGIN_ICMP6) return e->ee_type == 1;
  return false;
}

long sock_read_refusal(int sock, std::uint8_t *quoted, std::size_t size) {
  for (;;) {
    iovec vector = {quoted, size};
    alignas(cmsghdr) unsigned char control[512];
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &vector;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? SOCK_ERR_WOULD_BLOCK : last_error();
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
      bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if ((v4 || v6) && is_refusal(reinterpret_cast<const sock_extended_err *>(CMSG_DATA(c))))
        return static_cast<long>(got);
    }
  }
}
#else
int sock_want_refusals(int, int) { return SOCK_ERR_OTHER; }
long sock_read_refusal(int, std::uint8_t *, std::size_t) { return SOCK_ERR_OTHER; }
#endif

bool sock_peer_closed(int sock) {
  char byte;
  ssize_t got = ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) return true;
  if (got > 0) return false;
  return errno == ECONNRESET || errno == ECONNREFUSED || errno == ETIMEDOUT || errno == EPIPE;
}

void sock_close(int sock) { ::close(sock); }

bool sock_fits_set(int sock) { return sock >= 0 && sock < FD_SETSIZE; }

std::uint32_t address_from_text(const char *text) { return ::inet_addr(text); }

bool address6_from_text(const char *text, std::uint8_t *out) { return ::inet_pton(AF_INET6, text, out) == 1; }

std::uint32_t interface_index(const char *name) { return ::if_nametoindex(name); }

const char *platform_hosts_file() { return "/etc/hosts"; }

static void fill_identity(const struct stat &st, file_identity *identity) {
  identity->device = static_cast<std::uint64_t>(st.st_dev);
  identity->inode = static_cast<std::uint64_t>(st.st_ino);
  identity->size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
  identity->modified_seconds = st.st_mtimespec.tv_sec;
  identity->modified_nanoseconds = st.st_mtimespec.tv_nsec;
  identity->changed_seconds = st.st_ctimespec.tv_sec;
  identity->changed_nanoseconds = st.st_ctimespec.tv_nsec;
#else
  identity->modified_seconds = st.st_mtim.tv_sec;
  identity->modified_nanoseconds = st.st_mtim.tv_nsec;
  identity->changed_seconds = st.st_ctim.tv_sec;
  identity->changed_nanoseconds = st.st_ctim.tv_nsec;
#endif
}

static int missing_or_unusable(int error) {
  return error == ENOENT || error == ENOTDIR ? VARO_ERR_NOT_FOUND : VARO_ERR_FILE;
}

int regular_file_identity(const char *path, file_identity *identity) {
  struct stat st;
  if (::stat(path, &st) != 0) return missing_or_unusable(errno);
  if (!S_ISREG(st.st_mode)) return VARO_ERR_FILE;
  fill_identity(st, identity);
  return VARO_OK;
}

// The path is looked at before it is opened, so that a device is never
// opened (opening some has effects); the open itself does not wait on a FIFO
// swapped in meanwhile, and the descriptor is checked again.
int open_regular_file(const char *path, std::FILE **file, file_identity *identity) {
  file_identity before;
  int status = regular_file_identity(path, &before);
  if (status != VARO_OK) return status;
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return missing_or_unusable(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return VARO_ERR_FILE;
  }
  std::FILE *stream = ::fdopen(fd, "r");
  if (!stream) {
    int error = errno;
    ::close(fd);
    return error == ENOMEM ? VARO_ERR_NO_MEMORY : VARO_ERR_FILE;
  }
  fill_identity(st, identity);
  *file = stream;
  return VARO_OK;
}

// CLOCK_MONOTONIC counts from boot and may read 0 at first; the 1 added
// keeps it apart from "no deadline".
clock_ms platform_monotonic_ms() {
  timespec now;
  if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 1;
  return static_cast<clock_ms>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + 1;
}

bool platform_random(void *out, std::size_t len) {
#if defined(__linux__)
  if (::getrandom(out, len, 0) == static_cast<ssize_t>(len)) return true;
#endif
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = ::read(fd, out, len);
  ::close(fd);
  return got == static_cast<ssize_t>(len);
}

// A set-user-id or set-group-id program does not take its resolver settings
// from the user who started it.
const char *read_environment(const char *name) {
#if defined(__GLIBC__)
  return ::secure_getenv(name);
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
  return ::issetugid() ? nullptr : std::getenv(name);
#else
  return ::getuid() != ::geteuid() || ::getgid() != ::getegid() ? nullptr : std::getenv(name);
#endif
}

int platform_host_name(char *buffer, std::size_t size) {
  if (::gethostname(buffer, size) != 0) return -1;
  buffer[size - 1] = '\0';
  return 0;
}

static void *posix_load(const char *name) { return ::dlopen(name, RTLD_NOW | RTLD_LOCAL); }
static void *posix_find(void *library, const char *function) { return ::dlsym(library, function); }
static void posix_unload(void *library) { ::dlclose(library); }
static const library_loader posix_loader = {posix_load, posix_find, posix_unload};

const library_loader *platform_loader() { return &posix_loader; }

int sockets_start() { return VARO_OK; }
void sockets_stop() {}

}  // namespace varo_internal
