#include "support/icmp.h"

#ifdef _WIN32

std::vector<udp_flow> connected_udp_flows(const std::vector<int> &) { return {}; }
icmp_forger::icmp_forger() : unavailable_("raw ICMP sockets are used on POSIX systems only") {}
icmp_forger::~icmp_forger() {}
bool icmp_forger::port_unreachable(const udp_flow &) { return false; }
bool icmp_forger::port_unreachable_quoting(const udp_flow &, const std::vector<std::uint8_t> &) { return false; }

#else

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::vector<udp_flow> connected_udp_flows(const std::vector<int> &fds) {
  std::vector<udp_flow> flows;
  for (int fd : fds) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) != 0 || local.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0)
      continue;
    flows.push_back({fd, local.sin_addr.s_addr, local.sin_port, peer.sin_addr.s_addr, peer.sin_port});
  }
  return flows;
}

icmp_forger::icmp_forger() {
  raw_ = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (raw_ < 0) unavailable_ = std::string("no raw ICMP socket (needs root or CAP_NET_RAW): ") + std::strerror(errno);
}

icmp_forger::~icmp_forger() {
  if (raw_ >= 0) ::close(raw_);
}

// The Internet checksum over bytes already in network order.
static std::uint16_t checksum(const std::uint8_t *p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

static void put16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

// ICMP header, then the quoted datagram: its IPv4 header, its UDP header
// (all the kernel needs to find the socket, RFC 792) and the first quoted
// bytes of its payload; both headers give the datagram's length as sent,
// payload_length bytes of payload.
bool icmp_forger::send_unreachable(const udp_flow &flow, const std::uint8_t *quoted, std::size_t quoted_length,
                                   std::size_t payload_length) {
  constexpr std::size_t QUOTED_MAX = 512;
  if (raw_ < 0 || quoted_length > QUOTED_MAX) return false;
  std::uint8_t packet[8 + 20 + 8 + QUOTED_MAX] = {};
  std::size_t size = 8 + 20 + 8 + quoted_length;
  packet[0] = 3;  // destination unreachable
  packet[1] = 3;  // port unreachable
  std::uint8_t *ip = packet + 8;
  ip[0] = 0x45;
  put16(ip + 2, static_cast<std::uint16_t>(20 + 8 + payload_length));
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  std::memcpy(ip + 12, &flow.local_address, 4);
  std::memcpy(ip + 16, &flow.peer_address, 4);
  put16(ip + 10, checksum(ip, 20));
  std::uint8_t *udp = ip + 20;
  std::memcpy(udp, &flow.local_port, 2);
  std::memcpy(udp + 2, &flow.peer_port, 2);
  put16(udp + 4, static_cast<std::uint16_t>(8 + payload_length));
  if (quoted_length) std::memcpy(udp + 8, quoted, quoted_length);
  put16(packet + 2, checksum(packet, size));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = flow.local_address;
  return ::sendto(raw_, packet, size, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
         static_cast<long>(size);
}

// The headers alone, of a datagram that carried a 40-byte DNS query.
bool icmp_forger::port_unreachable(const udp_flow &flow) { return send_unreachable(flow, nullptr, 0, 40); }

// The payload behind the UDP header too: the kernel hands it to the
// socket's error queue.
bool icmp_forger::port_unreachable_quoting(const udp_flow &flow, const std::vector<std::uint8_t> &payload) {
  if (payload.empty()) return false;
  return send_unreachable(flow, payload.data(), payload.size(), payload.size());
}

#endif
