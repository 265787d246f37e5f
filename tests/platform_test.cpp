// The platform layer's sockets, clock and file opening: socket calls that
// return their result or a code, against loopback peers; a monotonic clock
// that never reads 0; and local files opened only when they are regular
// files, never waiting on what is at the path.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fd_limit.h"
#include "support/temp_file.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

// A directory of its own for FIFOs and the like, removed with the object.
struct temp_dir {
  std::string path;
  temp_dir() {
    char name[] = "/tmp/varo-platform-XXXXXX";
    EXPECT_NE(::mkdtemp(name), nullptr);
    path = name;
  }
  ~temp_dir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
};

}  // namespace

static clock_ms monotonic_ms(const timespec &t) {
  return static_cast<clock_ms>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

TEST(PlatformClock, MonotonicMillisecondsAreNeverZeroAndFollowTheMonotonicClock) {
  timespec before;
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &before), 0);
  clock_ms first = platform_monotonic_ms();
  clock_ms second = platform_monotonic_ms();
  timespec after;
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &after), 0);
  EXPECT_GE(first, 1);
  EXPECT_GE(second, first);
  // One more than the monotonic milliseconds, so the start is no deadline of
  // 0; not the wall clock.
  EXPECT_GE(first, monotonic_ms(before) + 1);
  EXPECT_LE(second, monotonic_ms(after) + 1);
}

TEST(PlatformClock, ClockSeamRestoresTheMonotonicClock) {
  set_clock([]() -> clock_ms { return 42; });
  EXPECT_EQ(clock_now(), 42);
  set_clock(nullptr);
  timespec before;
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &before), 0);
  clock_ms seen = clock_now();
  timespec after;
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &after), 0);
  EXPECT_GE(seen, monotonic_ms(before) + 1);
  EXPECT_LE(seen, monotonic_ms(after) + 1);
}

TEST(PlatformFiles, OnlyRegularFilesAreOpenedAndNothingWaits) {
  temp_dir dir;
  temp_file regular("1.2.3.4 name\r\n");
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string link_to_fifo = dir.path + "/link";
  ASSERT_EQ(::symlink(fifo.c_str(), link_to_fifo.c_str()), 0);
  std::string link_to_file = dir.path + "/file-link";
  ASSERT_EQ(::symlink(regular.path.c_str(), link_to_file.c_str()), 0);
  std::string dangling = dir.path + "/dangling";
  ASSERT_EQ(::symlink("/nonexistent/varo", dangling.c_str()), 0);
  struct kind_case {
    const char *label;
    std::string path;
    int status;
  } cases[] = {
      {"regular file", regular.path, VARO_OK},
      {"link to a regular file", link_to_file, VARO_OK},
      {"missing file", dir.path + "/missing", VARO_ERR_NOT_FOUND},
      {"missing directory", "/nonexistent/varo/hosts", VARO_ERR_NOT_FOUND},
      {"a file used as a directory", regular.path + "/hosts", VARO_ERR_NOT_FOUND},
      {"dangling link", dangling, VARO_ERR_NOT_FOUND},
      {"directory", dir.path, VARO_ERR_FILE},
      {"FIFO nobody writes", fifo, VARO_ERR_FILE},
      {"link to a FIFO", link_to_fifo, VARO_ERR_FILE},
      {"endless device", "/dev/zero", VARO_ERR_FILE},
      {"empty device", "/dev/null", VARO_ERR_FILE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::FILE *file = nullptr;
    file_identity identity{};
    EXPECT_EQ(open_regular_file(c.path.c_str(), &file, &identity), c.status);
    file_identity checked{};
    EXPECT_EQ(regular_file_identity(c.path.c_str(), &checked), c.status);
    if (c.status != VARO_OK) {
      EXPECT_EQ(file, nullptr);
      continue;
    }
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(identity.size, 14u);
    EXPECT_TRUE(same_identity(identity, checked));
    // Binary: the carriage return is read as it is.
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
    EXPECT_STREQ(line, "1.2.3.4 name\r\n");
    // The descriptor does not pass to programs the caller starts.
    EXPECT_NE(::fcntl(::fileno(file), F_GETFD) & FD_CLOEXEC, 0);
    std::fclose(file);
  }
}

// Root reads any file: then the check runs in a child that has become
// another user.
TEST(PlatformFiles, UnreadableFileIsFileError) {
  temp_file secret("1.2.3.4 secret\n");
  ASSERT_EQ(::chmod(secret.path.c_str(), 0), 0);
  auto check = [&]() -> int {
    std::FILE *file = nullptr;
    file_identity identity{};
    int status = open_regular_file(secret.path.c_str(), &file, &identity);
    if (file) std::fclose(file);
    return status;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), VARO_ERR_FILE);
    return;
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(check());
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  ASSERT_NE(WEXITSTATUS(wait_status), 100) << "could not become another user";
  EXPECT_EQ(WEXITSTATUS(wait_status), VARO_ERR_FILE);
}

TEST(PlatformFiles, IdentityChangesWithSizeAndModificationTime) {
  temp_file file("1.2.3.4 a\n");
  file_identity first{}, again{};
  ASSERT_EQ(regular_file_identity(file.path.c_str(), &first), VARO_OK);
  ASSERT_EQ(regular_file_identity(file.path.c_str(), &again), VARO_OK);
  EXPECT_TRUE(same_identity(first, again));

  // Same size, another modification time.
  timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.path.c_str(), times, 0), 0);
  file_identity touched{};
  ASSERT_EQ(regular_file_identity(file.path.c_str(), &touched), VARO_OK);
  EXPECT_EQ(touched.size, first.size);
  EXPECT_FALSE(same_identity(first, touched));

  ASSERT_EQ(::truncate(file.path.c_str(), 3), 0);
  file_identity shorter{};
  ASSERT_EQ(regular_file_identity(file.path.c_str(), &shorter), VARO_OK);
  EXPECT_EQ(shorter.size, 3u);
  EXPECT_FALSE(same_identity(touched, shorter));
}

// ---------------------------------------------------------------------------
// Sockets: what each call returns, from loopback peers that stay silent,
// refuse, close or reset.

namespace {

const std::uint32_t LOOPBACK = htonl(INADDR_LOOPBACK);

// A plain socket bound to 127.0.0.1 on a port the system picks; its port in
// network order.
int bound_socket(int type, std::uint16_t *port) {
  int s = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = LOOPBACK;
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  *port = sa.sin_port;
  return s;
}

// A loopback port nothing listens on: bound to learn a free number, then
// closed again.
std::uint16_t closed_port(int type) {
  std::uint16_t port = 0;
  ::close(bound_socket(type, &port));
  return port;
}

// Whether sock became readable (or writable) within two seconds.
bool ready(int sock, bool write) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock, &set);
  timeval wait{2, 0};
  return ::select(sock + 1, write ? nullptr : &set, write ? &set : nullptr, nullptr, &wait) == 1;
}

// A stream from sock_open to a fresh listener, and the accepted peer.
struct stream_pair {
  int listener = -1, ours = -1, peer = -1;
  stream_pair() {
    std::uint16_t port = 0;
    listener = bound_socket(SOCK_STREAM, &port);
    EXPECT_EQ(::listen(listener, 1), 0);
    ours = sock_open(SOCKET_TCP);
    EXPECT_GE(ours, 0);
    int connected = sock_connect(ours, LOOPBACK, port);
    EXPECT_TRUE(connected == 0 || connected == SOCK_ERR_IN_PROGRESS) << connected;
    EXPECT_TRUE(ready(ours, true));
    peer = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(peer, 0);
  }
  ~stream_pair() {
    if (peer >= 0) ::close(peer);
    if (ours >= 0) sock_close(ours);
    ::close(listener);
  }
};

}  // namespace

TEST(PlatformSockets, SilentUdpPortWouldBlockAndRefusedPortReadsRefused) {
  int sock = sock_open(SOCKET_UDP);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(sock_connect(sock, LOOPBACK, closed_port(SOCK_DGRAM)), 0);
  std::uint8_t buffers[4 * 512];
  long got[4];
  EXPECT_EQ(sock_recv(sock, buffers, 512), SOCK_ERR_WOULD_BLOCK);
  EXPECT_EQ(sock_recv_batch(sock, buffers, 512, 4, got), SOCK_ERR_WOULD_BLOCK);

  // The port unreachable for each datagram is reported by the next call.
  EXPECT_EQ(sock_send(sock, "q", 1), 1);
  ASSERT_TRUE(ready(sock, false));
  EXPECT_EQ(sock_recv_batch(sock, buffers, 512, 4, got), SOCK_ERR_REFUSED);
  EXPECT_EQ(sock_recv(sock, buffers, 512), SOCK_ERR_WOULD_BLOCK) << "reported once";
  EXPECT_EQ(sock_send(sock, "q", 1), 1);
  ASSERT_TRUE(ready(sock, false));
  EXPECT_EQ(sock_recv(sock, buffers, 512), SOCK_ERR_REFUSED);
  sock_close(sock);
}

TEST(PlatformSockets, BatchesCountTheDatagramsThatWent) {
  std::uint16_t port = 0;
  int server = bound_socket(SOCK_DGRAM, &port);
  int sock = sock_open(SOCKET_UDP);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(sock_connect(sock, LOOPBACK, port), 0);
  const send_piece datagrams[3] = {{"a", 1}, {"bb", 2}, {"ccc", 3}};
  EXPECT_EQ(sock_send_batch(sock, datagrams, 3), 3);
  // The server's socket blocks: each batch waits for readable first.
  std::vector<long> lengths;
  while (lengths.size() < 3 && ready(server, false)) {
    std::uint8_t buffers[8 * 16];
    long got[8] = {};
    int n = sock_recv_batch(server, buffers, 16, 8, got);
    ASSERT_GE(n, 1);
    lengths.insert(lengths.end(), got, got + n);
  }
  EXPECT_EQ(lengths, (std::vector<long>{1, 2, 3}));
  sock_close(sock);
  ::close(server);
}

TEST(PlatformSockets, ConnectToClosedTcpPortIsRefused) {
  int sock = sock_open(SOCKET_TCP);
  ASSERT_GE(sock, 0);
  int connected = sock_connect(sock, LOOPBACK, closed_port(SOCK_STREAM));
  if (connected == SOCK_ERR_IN_PROGRESS) {
    ASSERT_TRUE(ready(sock, true));
    char byte;
    connected = static_cast<int>(sock_recv(sock, &byte, 1));
  }
  EXPECT_EQ(connected, SOCK_ERR_REFUSED);
  sock_close(sock);
}

TEST(PlatformSockets, StreamReadsZeroWhenClosedAndResetWhenReset) {
  {
    SCOPED_TRACE("closed");
    stream_pair pair;
    char buffer[8];
    EXPECT_EQ(sock_recv(pair.ours, buffer, sizeof buffer), SOCK_ERR_WOULD_BLOCK);
    ASSERT_EQ(::send(pair.peer, "ab", 2, 0), 2);
    ASSERT_TRUE(ready(pair.ours, false));
    EXPECT_EQ(sock_recv(pair.ours, buffer, sizeof buffer), 2);
    ::close(pair.peer);
    pair.peer = -1;
    ASSERT_TRUE(ready(pair.ours, false));
    EXPECT_EQ(sock_recv(pair.ours, buffer, sizeof buffer), 0);
  }
  {
    SCOPED_TRACE("reset");
    stream_pair pair;
    linger abort{1, 0};  // closing sends a reset
    ASSERT_EQ(::setsockopt(pair.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    ::close(pair.peer);
    pair.peer = -1;
    ASSERT_TRUE(ready(pair.ours, false));
    char buffer[8];
    EXPECT_EQ(sock_recv(pair.ours, buffer, sizeof buffer), SOCK_ERR_RESET);
    // No SIGPIPE either: the test program would end here.
    const send_piece pieces[2] = {{"\0\1", 2}, {"x", 1}};
    EXPECT_EQ(sock_send_gathered(pair.ours, pieces, 2), SOCK_ERR_RESET);
    EXPECT_EQ(sock_send(pair.ours, "x", 1), SOCK_ERR_RESET);
  }
}

TEST(PlatformSockets, NoDescriptorLeftIsNoSockets) {
  file_limit limit(static_cast<rlim_t>(lowest_free_fd()));
  EXPECT_EQ(sock_open(SOCKET_UDP), SOCK_ERR_NO_SOCKETS);
  EXPECT_EQ(sock_open(SOCKET_TCP, AF_INET6), SOCK_ERR_NO_SOCKETS);
}
