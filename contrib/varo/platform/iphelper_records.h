// The IP Helper records as their public documentation lays them out; seen
// only by iphelper.cpp and the tests that fake the IP Helper.
#ifndef VARO_PLATFORM_IPHELPER_RECORDS_H
#define VARO_PLATFORM_IPHELPER_RECORDS_H

#include <cstddef>
#include <cstdint>

namespace varo_internal {

// The IP Helper's fixed-information record, laid out as its public
// documentation gives it (FIXED_INFO and IP_ADDR_STRING).
struct iphelper_addr_string {
  iphelper_addr_string *Next;
  char IpAddress[16];  // dotted decimal, at most 15 characters
  char IpMask[16];
  std::uint32_t Context;
};

struct iphelper_fixed_info {
  char HostName[128 + 4];
  char DomainName[128 + 4];
  iphelper_addr_string *CurrentDnsServer;
  iphelper_addr_string DnsServerList;
  std::uint32_t NodeType;
  char ScopeId[256 + 4];
  std::uint32_t EnableRouting;
  std::uint32_t EnableProxy;
  std::uint32_t EnableDns;
};

// The leading fields of the IP Helper's adapter-addresses records
// (IP_ADAPTER_ADDRESSES up to OperStatus, IP_ADAPTER_DNS_SERVER_ADDRESS,
// SOCKET_ADDRESS and the two socket addresses), laid out as their public
// documentation gives them. Windows' ULONG and DWORD are 32 bits wide on
// every Windows, so fixed-width types keep the layout the same in a fake
// built on a machine whose long is 64 bits. The first field of the adapter
// and server records shares a union with a 64-bit integer: alignas(8).
constexpr std::uint32_t IPHELPER_AF_UNSPEC = 0;
constexpr std::uint16_t IPHELPER_AF_INET = 2;
constexpr std::uint16_t IPHELPER_AF_INET6 = 23;  // Windows' value, not this machine's AF_INET6
constexpr std::uint32_t IPHELPER_OPER_UP = 1;    // IfOperStatusUp
constexpr std::uint32_t IPHELPER_SKIP_UNICAST = 0x1;
constexpr std::uint32_t IPHELPER_SKIP_ANYCAST = 0x2;
constexpr std::uint32_t IPHELPER_SKIP_MULTICAST = 0x4;
constexpr std::uint32_t IPHELPER_SKIP_FRIENDLY_NAME = 0x20;

struct iphelper_socket_address {
  void *lpSockaddr;
  std::int32_t iSockaddrLength;
};

struct iphelper_dns_server {
  alignas(8) std::uint32_t Length;
  std::uint32_t Reserved;
  iphelper_dns_server *Next;
  iphelper_socket_address Address;
};

struct iphelper_adapter {
  alignas(8) std::uint32_t Length;
  std::uint32_t IfIndex;
  iphelper_adapter *Next;
  char *AdapterName;
  void *FirstUnicastAddress;
  void *FirstAnycastAddress;
  void *FirstMulticastAddress;
  iphelper_dns_server *FirstDnsServerAddress;
  void *DnsSuffix;
  void *Description;
  void *FriendlyName;
  std::uint8_t PhysicalAddress[8];
  std::uint32_t PhysicalAddressLength;
  std::uint32_t Flags;
  std::uint32_t Mtu;
  std::uint32_t IfType;
  std::uint32_t OperStatus;
};

struct iphelper_sockaddr_in {
  std::uint16_t sin_family;
  std::uint16_t sin_port;
  std::uint8_t sin_addr[4];
  std::uint8_t sin_zero[8];
};

struct iphelper_sockaddr_in6 {
  std::uint16_t sin6_family;
  std::uint16_t sin6_port;
  std::uint32_t sin6_flowinfo;
  std::uint8_t sin6_addr[16];
  std::uint32_t sin6_scope_id;
};

static_assert(sizeof(iphelper_sockaddr_in) == 16 && sizeof(iphelper_sockaddr_in6) == 28,
              "socket addresses as Windows lays them out");
static_assert(sizeof(void *) != 8 || (offsetof(iphelper_adapter, Next) == 8 &&
                                      offsetof(iphelper_adapter, FirstDnsServerAddress) == 48 &&
                                      offsetof(iphelper_adapter, OperStatus) == 104),
              "IP_ADAPTER_ADDRESSES as 64-bit Windows lays it out");
static_assert(sizeof(void *) != 8 || (offsetof(iphelper_dns_server, Next) == 8 &&
                                      offsetof(iphelper_dns_server, Address) == 16 &&
                                      offsetof(iphelper_socket_address, iSockaddrLength) == 8 &&
                                      sizeof(iphelper_dns_server) == 32),
              "IP_ADAPTER_DNS_SERVER_ADDRESS as 64-bit Windows lays it out");
static_assert(sizeof(void *) != 4 || (offsetof(iphelper_adapter, Next) == 8 &&
                                      offsetof(iphelper_adapter, FirstDnsServerAddress) == 24 &&
                                      offsetof(iphelper_adapter, OperStatus) == 64 &&
                                      offsetof(iphelper_dns_server, Address) == 12),
              "the same records as 32-bit Windows lays them out");


}  // namespace varo_internal

#endif  // VARO_PLATFORM_IPHELPER_RECORDS_H
