// Forged ICMP errors on loopback, for the cases where a refusal reaches a
// channel's UDP socket that no datagram of its own caused: a burst of port
// unreachable messages, as a host on the path (or anyone who can send raw
// packets) can send at will. Needs a raw socket: root or CAP_NET_RAW, and
// POSIX; elsewhere the forger says why it cannot work.
#ifndef VARO_TEST_ICMP_H
#define VARO_TEST_ICMP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A connected UDP socket's two ends; addresses and ports in network order.
struct udp_flow {
  int fd;
  std::uint32_t local_address;
  std::uint16_t local_port;
  std::uint32_t peer_address;
  std::uint16_t peer_port;
};

// The connected UDP sockets among fds, with their ends.
std::vector<udp_flow> connected_udp_flows(const std::vector<int> &fds);

class icmp_forger {
 public:
  icmp_forger();
  ~icmp_forger();
  icmp_forger(const icmp_forger &) = delete;
  icmp_forger &operator=(const icmp_forger &) = delete;

  // Empty when raw packets can be sent; otherwise the reason they cannot.
  const std::string &unavailable() const { return unavailable_; }
  // Sends the flow's local end a port unreachable message (type 3, code 3)
  // quoting a datagram of the flow, as the peer's host would on finding no
  // socket there; false when it could not be sent.
  bool port_unreachable(const udp_flow &flow);
  // The same, quoting the datagram's payload too (a DNS query the flow
  // sent): what a real refusal carries, and what pins it on that query.
  bool port_unreachable_quoting(const udp_flow &flow, const std::vector<std::uint8_t> &payload);

 private:
  bool send_unreachable(const udp_flow &flow, const std::uint8_t *quoted, std::size_t quoted_length,
                        std::size_t payload_length);
  int raw_ = -1;
  std::string unavailable_;
};

#endif
