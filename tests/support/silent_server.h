// A UDP socket on loopback that takes queries and never answers, for tests
// of time-outs, limits and cancelling (POSIX).
#ifndef VARO_TEST_SILENT_SERVER_H
#define VARO_TEST_SILENT_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

struct silent_server {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;  // host order; 0 when the socket could not be bound
  silent_server() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
      port = ntohs(a.sin_port);
  }
  ~silent_server() { close(fd); }
  silent_server(const silent_server &) = delete;
  silent_server &operator=(const silent_server &) = delete;
};

#endif
