// The channel's configuration: the record each source fills (explicit
// options, the environment, resolv.conf, the IP Helper, defaults).
#ifndef VARO_CONFIG_H
#define VARO_CONFIG_H

#include "hosts.h"
#include "wire.h"

namespace varo_internal {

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

// What a channel is configured with; each source fills the fields no
// earlier source set. The channel is this record and its lookup state.
struct channel_config {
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
  name_server *servers;
  int server_count;
  // Flags that RES_OPTIONS and resolv.conf options ask for (rotate, edns0,
  // use-vc); they become flags when no explicit flags are given.
  int option_flags;
  // The VARO_SET_ bits whose explicit value was taken (and CONFIG_SORT_SET):
  // a reload keeps those fields and takes the rest from their sources.
  int explicit_mask;
  // resolv.conf was consulted, and what stood at its path then (present:
  // a regular file with this identity), for the automatic re-check.
  bool resolv_conf_read;
  bool resolv_conf_present;
  file_identity resolv_conf_identity;
};
// The sort list came from varo_set_sort_list: a reload keeps it.
constexpr int CONFIG_SORT_SET = 1 << 30;
// Limits on what the configuration takes, from any source.
// Name servers: the transport keeps state for each (sockets, streams, EDNS
// knowledge) and each query carries a mark per server it has tried, so a
// list of thousands would cost memory and turns on every failover. glibc
// keeps 3; 16 leaves room for split set-ups and both families while keeping
// that per-query state small. Lines past the cap are ignored.
constexpr int SERVERS_MAX = 16;
// Search domains: each is one more query for every name searched. glibc keeps
// 6 (or 256 bytes), which real set-ups behind several VPNs outgrow; 32 holds
// those while bounding the queries a single lookup can send. A domain no
// query can carry (empty label, a label over 63 bytes, over 253 bytes, ".")
// is skipped when read from text (resolv.conf, LOCALDOMAIN, the host name),
// so it cannot fail every searched lookup; the caller's explicit domains
// likewise, the usable ones kept in order up to the cap.
constexpr int SEARCH_DOMAINS_MAX = 32;
// resolv.conf lines: a longer line is ignored whole, never cut (a cut
// "nameserver" line would name another server). 8 KiB holds a search line of
// SEARCH_DOMAINS_MAX domains of ordinary length; the shared reader still
// fails a line past TEXT_LINE_MAX, and the file is bounded like the aliases
// file, being read twice for every channel created.
constexpr std::size_t RESOLV_LINE_MAX = 8 * 1024;
constexpr std::size_t RESOLV_CONF_FILE_MAX = 1024 * 1024;
static_assert(RESOLV_LINE_MAX < TEXT_LINE_MAX, "over-long lines are read whole, then ignored");

// Name-server source: fills channel->servers and server_count from the
// machine's list, one server 127.0.0.1 when it lists none. Statuses: VARO_OK,
// VARO_ERR_NO_MEMORY, VARO_ERR_NOT_IMPL (facility missing), VARO_ERR_NO_DATA.
using server_source = int (*)(channel_config *channel);
int platform_name_servers(channel_config *channel);  // resolv_conf_servers or iphelper_servers
void set_server_source(server_source source);  // test seam; null restores
int resolv_conf_servers(channel_config *channel);  // nameserver lines of resolv_conf_path() (POSIX source)
// The IPv4 nameserver addresses of an open resolver configuration file, in
// file order, network byte order, the first SERVERS_MAX of them. On VARO_OK the caller frees *addrs (null
// when count is 0); on failure (VARO_ERR_NO_MEMORY, VARO_ERR_NO_DATA for a
// file that cannot be read whole: a read error, a line past TEXT_LINE_MAX,
// more than RESOLV_CONF_FILE_MAX bytes) nothing is written or held.
int read_resolv_conf(std::FILE *file, name_server **servers, int *count);
// The search, domain, options and sortlist lines, applied to the fields no
// earlier source set: the last search or domain line gives the search list,
// options lines go through parse_option_string, the last sortlist line gives
// the sort list. VARO_OK, VARO_ERR_NO_MEMORY, VARO_ERR_NO_DATA (as above).
int read_resolv_conf_options(std::FILE *file, channel_config *channel);
// The same for the file at resolv_conf_path(); a missing file sets nothing,
// anything there but a regular file is VARO_ERR_NO_DATA and is never opened.
int resolv_conf_options(channel_config *channel);
// The default lookup order from the first "hosts:" line of the file at
// nsswitch_path(), read with the resolv.conf rules: "fb" or "bf" by which of
// files and dns comes first, "f" or "b" with one of them, nothing set when
// the line names neither or there is none. Only when no earlier source set
// the order. A file that cannot be read keeps the default; VARO_OK or
// VARO_ERR_NO_MEMORY.
int nsswitch_lookup_order(channel_config *channel);
// The same for an open file: *order is a static text, or null for none.
// VARO_OK, VARO_ERR_NO_MEMORY, VARO_ERR_NO_DATA (as read_resolv_conf).
int read_nsswitch_order(std::FILE *file, const char **order);
// One of the orders the machine's files give ("bf", "fb", "b", "f") in
// static storage, so lookups that hold a place in the order outlive a
// reload; release_configuration frees only a caller's own order.
char *derived_lookup_order(const char *order);
// The machine's resolver options: resolv_conf_options and then
// nsswitch_lookup_order on POSIX, nothing on Windows. Replaceable, so tests
// that fake the machine never read its files.
using options_source = int (*)(channel_config *channel);
int platform_resolver_options(channel_config *channel);
void set_options_source(options_source source);  // test seam; null restores
// Windows: GetAdaptersAddresses over the loader, GetNetworkParams when that
// is missing, fails or lists no server.
int iphelper_servers(channel_config *channel);


// Gives the channel one server per address, in order; 127.0.0.1 when count
// is 0. Sets server_count only on success.
int set_servers(channel_config *channel, const std::uint32_t *addrs, int count);
// The same from whole records (either family, own ports); count 0 gives
// 127.0.0.1. Sets server_count only on success.
int set_server_records(channel_config *channel, const name_server *list, int count);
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
// Sets the search list from white-space separated text: the first
// SEARCH_DOMAINS_MAX usable domains, whole. VARO_OK or VARO_ERR_NO_MEMORY.
int parse_search_list(channel_config *channel, const char *text);
int parse_option_string(channel_config *channel, const char *text);

// Fills every field of a zero-filled record from the sources, each taking
// what no earlier one set: the options the mask names, the environment, the
// machine's resolver options and name servers, then fixed defaults. On
// failure what was set is released again and the record holds nothing.
int configure_channel(channel_config *channel, const varo_options *options, int mask);
// Fills a zero-filled record as configure_channel does, with the fields
// current took explicitly (explicit_mask) copied from it instead of from
// options; an explicit lookup order is left to the caller to hand over (the
// record holds a static stand-in for it). On failure the record holds
// nothing and current is as it was.
int reconfigure_channel(channel_config *fresh, const channel_config *current);
// Frees what configure_channel set; counts of -1 mean nothing was set.
void release_configuration(channel_config *channel);

}  // namespace varo_internal

#endif  // VARO_CONFIG_H
