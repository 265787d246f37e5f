// The one internal header: records, wire constants, the bounded wire reader
// and writer, the allocator and clock seams, the platform interface and the
// internal operations shared between files.
#ifndef VARO_PRIVATE_H
#define VARO_PRIVATE_H

#include "varo.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

// Every internal name lives here, so that neither the shared library nor the
// static archive offers a name a caller could collide with.
namespace varo_internal {

// Times on the library's clock, in milliseconds (see clock_now). Not seconds:
// a try sent late in a second must still wait its whole time-out.
using clock_ms = std::int64_t;

// ---------------------------------------------------------------------------
// DNS wire constants

constexpr std::size_t WIRE_HEADER_SIZE = 12;
constexpr std::size_t WIRE_QUESTION_TRAILER = 4;  // type, class
constexpr std::size_t WIRE_RECORD_FIXED = 10;     // type, class, ttl, data length
constexpr std::size_t WIRE_LABEL_MAX = 63;
constexpr std::size_t WIRE_UDP_MAX = 512;
constexpr std::size_t WIRE_UDP_RECEIVE = WIRE_UDP_MAX + 1;  // one byte more shows an over-long datagram
// EDNS0: the payload size advertised (the size that avoids IP fragmentation
// on any path) and the OPT record the library appends: root name, type,
// payload as class, extended rcode and flags, no data.
constexpr std::size_t WIRE_EDNS_PAYLOAD = 1232;
constexpr std::size_t WIRE_UDP_RECEIVE_EDNS = WIRE_EDNS_PAYLOAD + 1;
constexpr std::size_t WIRE_OPT_SIZE = 11;
constexpr int WIRE_TYPE_OPT = 41;
constexpr std::size_t WIRE_TCP_PREFIX = 2;
constexpr std::size_t WIRE_MESSAGE_MAX = 65535;
constexpr std::uint16_t WIRE_PORT = 53;

constexpr std::size_t WIRE_OFFSET_ID = 0;
constexpr std::size_t WIRE_OFFSET_FLAGS1 = 2;
constexpr std::size_t WIRE_OFFSET_FLAGS2 = 3;
constexpr std::size_t WIRE_OFFSET_QDCOUNT = 4;
constexpr std::size_t WIRE_OFFSET_ANCOUNT = 6;
constexpr std::size_t WIRE_OFFSET_NSCOUNT = 8;
constexpr std::size_t WIRE_OFFSET_ARCOUNT = 10;

constexpr std::uint8_t WIRE_FLAG_QR = 0x80;
constexpr std::uint8_t WIRE_MASK_OPCODE = 0x78;
constexpr std::uint8_t WIRE_FLAG_AA = 0x04;
constexpr std::uint8_t WIRE_FLAG_TC = 0x02;
constexpr std::uint8_t WIRE_FLAG_RD = 0x01;
constexpr std::uint8_t WIRE_FLAG_RA = 0x80;
constexpr std::uint8_t WIRE_MASK_RCODE = 0x0F;

constexpr std::uint8_t WIRE_POINTER = 0xC0;
constexpr int WIRE_TYPE_A = 1;
constexpr int WIRE_TYPE_CNAME = 5;
constexpr int WIRE_TYPE_PTR = 12;
constexpr int WIRE_TYPE_AAAA = 28;
constexpr std::size_t WIRE_ADDRESS4_SIZE = 4;
constexpr std::size_t WIRE_ADDRESS6_SIZE = 16;
constexpr int WIRE_CLASS_IN = 1;

constexpr int WIRE_RCODE_NOERROR = 0;
constexpr int WIRE_RCODE_FORMERR = 1;
constexpr int WIRE_RCODE_SERVFAIL = 2;
constexpr int WIRE_RCODE_NXDOMAIN = 3;
constexpr int WIRE_RCODE_NOTIMP = 4;
constexpr int WIRE_RCODE_REFUSED = 5;

static_assert(WIRE_HEADER_SIZE == WIRE_OFFSET_ARCOUNT + 2, "header ends after the additional count");
static_assert(WIRE_UDP_RECEIVE > WIRE_UDP_MAX, "the receive buffer must show an over-long datagram");
static_assert(WIRE_MESSAGE_MAX + WIRE_TCP_PREFIX <= 0x10001, "the TCP prefix holds any message length");

// ---------------------------------------------------------------------------
// Bounded reader and writer over message bytes. Every read checks the
// remaining length; after the first failure the reader stays failed and
// yields zeros, so a parser checks once per record.

struct wire_reader {
  const std::uint8_t *message;
  std::size_t length;
  std::size_t position;
  bool failed;

  wire_reader(const std::uint8_t *m, std::size_t len, std::size_t pos = 0)
      : message(m), length(len), position(pos), failed(pos > len) {}

  std::size_t left() const { return failed ? 0 : length - position; }
  const std::uint8_t *here() const { return message + position; }
  bool skip(std::size_t n) {
    if (failed || n > length - position) {
      failed = true;
      return false;
    }
    position += n;
    return true;
  }
  std::uint8_t u8() {
    if (failed || length - position < 1) {
      failed = true;
      return 0;
    }
    return message[position++];
  }
  std::uint16_t u16() {
    if (failed || length - position < 2) {
      failed = true;
      return 0;
    }
    std::uint16_t v = static_cast<std::uint16_t>((message[position] << 8) | message[position + 1]);
    position += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  bool copy(void *out, std::size_t n) {
    if (failed || n > length - position) {
      failed = true;
      return false;
    }
    std::memcpy(out, message + position, n);
    position += n;
    return true;
  }
};

// Reads a 16-bit big-endian field at a fixed offset of a message known to be
// at least that long (header fields after the 12-byte check).
inline std::uint16_t wire_get16(const std::uint8_t *message, std::size_t offset) {
  return static_cast<std::uint16_t>((message[offset] << 8) | message[offset + 1]);
}

struct wire_writer {
  std::uint8_t *buffer;
  std::size_t capacity;
  std::size_t position;
  bool failed;

  wire_writer(std::uint8_t *b, std::size_t cap) : buffer(b), capacity(cap), position(0), failed(false) {}

  void u8(std::uint8_t v) {
    if (failed || capacity - position < 1) {
      failed = true;
      return;
    }
    buffer[position++] = v;
  }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v & 0xFF));
  }
  void bytes(const void *data, std::size_t n) {
    if (failed || capacity - position < n) {
      failed = true;
      return;
    }
    std::memcpy(buffer + position, data, n);
    position += n;
  }
};

// ---------------------------------------------------------------------------
// Records

struct engine_state;

// A configured name server; its sockets and streams are the transport's.
// A name server's address: IPv4 (family 0 counts as AF_INET, so records
// zero-filled and given an addr are IPv4 servers) or IPv6, and its own port,
// or 0 for the channel's.
struct name_server {
  std::uint32_t addr;      // AF_INET: network byte order
  int family;              // 0 or AF_INET, or AF_INET6
  std::uint8_t addr6[16];  // AF_INET6: network byte order
  std::uint16_t port;      // network byte order; 0: the channel's udp_port and tcp_port
  bool no_edns;            // answered an EDNS query as one that does not speak it
};

// The lookup that the code now running works for. A public start call gives
// it a fresh id; while a query's callback runs it is that query's, so the
// follow-up queries of the layered lookups stay part of the same lookup.
struct lookup_context {
  unsigned long long id;  // 0 outside any lookup
  clock_ms deadline;      // end of the lookup's time limit; 0 = none
  bool over;              // cancelled or out of time: end it, start nothing more
};

}  // namespace varo_internal

struct varo_channel {
  int flags;
  int timeout;
  int tries;
  int ndots;
  int udp_port;  // 16-bit port in network byte order
  int tcp_port;
  char **domains;
  int domain_count;
  sort_entry *sort_list;
  int sort_count;
  char *lookup_order;
  varo_internal::name_server *servers;
  int server_count;
  std::uint16_t next_query_id;
  varo_internal::engine_state *engine;  // queries and sockets; null until the first submission
  varo_internal::lookup_context lookup;
  unsigned long long lookup_serial;  // the last lookup id given
  unsigned long long last_lookup;    // what varo_last_lookup reports
  // The lookup of the innermost start call, and how many of its queries
  // are alive (in flight or not yet delivered).
  unsigned long long tracked_lookup;
  int tracked_live;
  int default_limit_ms;  // for lookups started from now on; 0 = none
  // Flags that RES_OPTIONS and resolv.conf options ask for (rotate, edns0,
  // use-vc); they become flags when no explicit flags are given.
  int option_flags;
};

namespace varo_internal {

// Held by each public call that starts a lookup: gives the lookup its id
// and default limit for the call's duration, and on leaving records
// whether it is still outstanding (varo_last_lookup). Restores the caller's
// context, so a lookup started from a callback leaves the outer one as it was.
struct lookup_scope {
  varo_channel *channel;
  lookup_context saved;
  unsigned long long saved_tracked;
  int saved_live;
  explicit lookup_scope(varo_channel *c);
  ~lookup_scope();
  lookup_scope(const lookup_scope &) = delete;
  lookup_scope &operator=(const lookup_scope &) = delete;
};

// Whether the lookup whose callback is running was cancelled or ran out of
// time: a layered lookup then ends with the status it got.
inline bool lookup_over(const varo_channel *channel) { return channel && channel->lookup.over; }

// Internal start calls: the layered lookups' follow-ups, which stay in the
// current lookup (the public varo_ calls open a new one).
void submit_query(varo_channel *channel, const unsigned char *message, int length, query_callback callback,
                  void *arg, bool edns = false);
void lookup_record(varo_channel *channel, const char *name, int query_class, int type, query_callback callback,
                   void *arg);
void search_record(varo_channel *channel, const char *name, int query_class, int type, query_callback callback,
                   void *arg);

}  // namespace varo_internal

namespace varo_internal {

// ---------------------------------------------------------------------------
// Allocator seam: every allocation of the library goes through here.

struct allocator {
  void *(*alloc)(std::size_t size);
  void *(*resize)(void *block, std::size_t size);
  void (*release)(void *block);
};

void set_allocator(const allocator *hooks);  // null restores malloc, realloc, free
void *mem_alloc(std::size_t size);
void *mem_calloc(std::size_t count, std::size_t size);  // zero-filled; checks the product
void *mem_resize(void *block, std::size_t size);
void mem_free(void *block);
char *mem_strdup(const char *text);
char *mem_strndup(const char *text, std::size_t length);

// Frees with mem_free on scope exit unless released; for temporaries.
template <typename T>
struct mem_owner {
  T *p;
  explicit mem_owner(T *ptr = nullptr) : p(ptr) {}
  ~mem_owner() { mem_free(p); }
  mem_owner(const mem_owner &) = delete;
  mem_owner &operator=(const mem_owner &) = delete;
  T *get() const { return p; }
  T *release() {
    T *r = p;
    p = nullptr;
    return r;
  }
};

// ---------------------------------------------------------------------------
// Clock seam: every read of the current time goes through here.

// Milliseconds on a clock that only moves forward, so a step of the wall
// clock moves no deadline. Never 0, which a deadline reads as "none".
using clock_source = clock_ms (*)();
void set_clock(clock_source source);  // null restores platform_monotonic_ms
clock_ms clock_now();

// ---------------------------------------------------------------------------
// Process-wide identifier counter and library-wide settings

std::uint32_t query_id_counter();
void set_query_id_counter(std::uint32_t value);  // test seam
std::uint32_t take_query_id();  // returns the counter and advances it; seeds it on first use

const char *hosts_path();        // the hosts database; "" = disabled
const char *resolv_conf_path();  // the resolver configuration file (POSIX source)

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

// Name-server source: fills channel->servers and server_count from the
// machine's list, one server 127.0.0.1 when it lists none. Statuses: VARO_OK,
// VARO_ERR_NO_MEMORY, VARO_ERR_NOT_IMPL (facility missing), VARO_ERR_NO_DATA.
using server_source = int (*)(varo_channel *channel);
int machine_name_servers(varo_channel *channel);
int platform_name_servers(varo_channel *channel);  // resolv_conf_servers or iphelper_servers
void set_server_source(server_source source);  // test seam; null restores
int resolv_conf_servers(varo_channel *channel);  // nameserver lines of resolv_conf_path() (POSIX source)
// The IPv4 nameserver addresses of an open resolver configuration file, in
// file order, network byte order. On VARO_OK the caller frees *addrs (null
// when count is 0); on failure (VARO_ERR_NO_MEMORY, VARO_ERR_NO_DATA for a
// read error) nothing is written or held.
int read_resolv_conf(std::FILE *file, name_server **servers, int *count);
// The search, domain, options and sortlist lines, applied to the fields no
// earlier source set: the last search or domain line gives the search list,
// options lines go through parse_option_string, the last sortlist line gives
// the sort list. VARO_OK, VARO_ERR_NO_MEMORY, VARO_ERR_NO_DATA (read error).
int read_resolv_conf_options(std::FILE *file, varo_channel *channel);
// The same for the file at resolv_conf_path(); a missing file sets nothing.
int resolv_conf_options(varo_channel *channel);
// The machine's resolver options: resolv_conf_options on POSIX, nothing on
// Windows. Replaceable, so tests that fake the machine never read its file.
using options_source = int (*)(varo_channel *channel);
int machine_resolver_options(varo_channel *channel);
int platform_resolver_options(varo_channel *channel);
void set_options_source(options_source source);  // test seam; null restores
// Windows: GetAdaptersAddresses over the loader, GetNetworkParams when that
// is missing, fails or lists no server.
int iphelper_servers(varo_channel *channel);

// Run-time library loading, replaceable so the IP Helper walk runs in tests.
struct library_loader {
  void *(*load)(const char *name);
  void *(*find)(void *library, const char *function);
  void (*unload)(void *library);
};
const library_loader *platform_loader();
void set_library_loader(const library_loader *loader);  // test seam; null restores
const library_loader *current_loader();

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

// Gives the channel one server per address, in order; 127.0.0.1 when count
// is 0. Sets server_count only on success.
int set_servers(varo_channel *channel, const std::uint32_t *addrs, int count);
// The same from whole records (either family, own ports); count 0 gives
// 127.0.0.1. Sets server_count only on success.
int set_server_records(varo_channel *channel, const name_server *list, int count);
// One server written as text: a dotted quad or an IPv6 address, with
// with_port also "a.b.c.d:port" and "[ipv6]:port" ("[ipv6]" alone too).
// Scoped IPv6 addresses (fe80::1%eth0) are refused. False when it is none.
bool server_from_text(const char *text, std::size_t len, bool with_port, name_server *out);
// Strict dotted quad (four decimal parts of at most 255, no leading zero).
bool dotted_quad(const char *text, std::uint32_t *addr);

// ---------------------------------------------------------------------------
// Channel creation and configuration

// Brings a time-out (seconds), try count or ndots value from any source into
// its range: 1-30, 1-5, 0-15. -1, "not set", is passed through.
enum option_kind { OPTION_TIMEOUT, OPTION_TRIES, OPTION_NDOTS };
int clamp_option(option_kind kind, int value);
int apply_explicit_options(varo_channel *channel, const varo_options *options, int mask);
int apply_environment(varo_channel *channel);
int apply_system_defaults(varo_channel *channel);
int parse_search_list(varo_channel *channel, const char *text);
int parse_option_string(varo_channel *channel, const char *text);
const char *match_option_key(const char *start, const char *end, const char *key);
bool is_white(int c);
// The first byte from p on that is not white space, and the first that is
// (either may be the terminating NUL).
const char *skip_white(const char *p);
const char *skip_word(const char *p);
inline char *skip_white(char *p) { return const_cast<char *>(skip_white(static_cast<const char *>(p))); }
inline char *skip_word(char *p) { return const_cast<char *>(skip_word(static_cast<const char *>(p))); }
// Names in text form are equal when the ASCII letters A-Z are taken without
// case; every other byte, escapes included, must be equal. Never locale-bound.
bool same_name(const char *a, const char *b);  // space, \t, \n, \v, \f, \r only

// ---------------------------------------------------------------------------
// Codec

// Length of the text the name at position expands to, or -1 when malformed.
long expanded_name_length(const std::uint8_t *position, const std::uint8_t *message, int length);
// Bytes the name at offset takes there (up to its root or first pointer),
// or -1 when malformed; the same bounded walk as the expansion.
long encoded_name_length(const std::uint8_t *message, std::size_t length, std::size_t offset);

// ---------------------------------------------------------------------------
// Name search

int as_is_name(varo_channel *channel, const char *name, char **result);
int join_domain(const char *name, const char *domain, char **result);

// ---------------------------------------------------------------------------
// Host lookups

int numeric_host(const char *name, host_callback callback, void *arg);
// A DNS outcome that says the name (or its record) does not exist, so that a
// later candidate or source may still hold it.
bool definite_negative(int status);
// Whether a DNS failure ends a layered lookup at once instead of leading on
// to its next source: the name may well exist (a destroyed channel, no
// memory, no socket select could watch), or the lookup whose callback is
// running was cancelled or ran out of time.
bool ends_lookup(const varo_channel *channel, int status);
// Whether the name has the form of an IPv4 literal: digits and dots, not
// empty, not ending in a dot.
bool dotted_literal(const char *name);
int sort_index(std::uint32_t address, const sort_entry *sort_list, int sort_count);
void order_by_sort_list(struct hostent *host, const sort_entry *sort_list, int sort_count);

// ---------------------------------------------------------------------------
// Hosts database

// Limits on the local text files. A line longer than any real hosts or
// host-aliases line, or a file larger than any real one, is no such file: it
// is VARO_ERR_FILE at once rather than a read that blocks for seconds or
// fills memory. 64 MiB holds a hosts file of about a million lines (large
// block lists); the host-aliases file is read on every searched lookup, so it
// is kept to 1 MiB.
constexpr std::size_t TEXT_LINE_MAX = 64 * 1024;
constexpr std::size_t HOSTS_FILE_MAX = 64 * 1024 * 1024;
constexpr std::size_t ALIASES_FILE_MAX = 1024 * 1024;

// A line longer than TEXT_LINE_MAX is VARO_ERR_FILE; with a budget, so is
// reading more than *budget bytes (the budget counts down).
int read_whole_line(std::FILE *file, char **buffer, std::size_t *size, std::size_t *budget = nullptr);
int read_host_entry(std::FILE *file, struct hostent **host);  // IPv4 lines
int read_host_entry_of(std::FILE *file, int family, struct hostent **host);
// Lookups in the library-wide parsed copy of the hosts file, read again when
// the path or the file's identity changes. Safe on several threads at once.
int hosts_file_by_name(const char *name, int family, struct hostent **host);
// Both families from one reading of the file, IPv6 first; IPv4 is looked
// for only when IPv6 gave an entry or none. A family not wanted, or not
// looked for, is VARO_ERR_NOT_FOUND.
void hosts_file_by_name_both(const char *name, bool want6, bool want4, struct hostent **six, int *status6,
                             struct hostent **four, int *status4);
int hosts_file_by_address(const void *address, int family, struct hostent **host);
// Drops the library's parsed copy (lookups still using it keep it until they
// return). Test seam: an allocator swap must not free blocks the other took.
void hosts_cache_release();

}  // namespace varo_internal

// The library, its tests and its fuzz targets use the internal names as is.
using namespace varo_internal;

#endif  // VARO_PRIVATE_H
