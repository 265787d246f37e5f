// The channel's configuration from its sources, in order: the explicit
// options, the environment, the machine's resolver file and name servers
// (each through its replaceable source), then the fixed defaults.
#include "config.h"

#include <climits>

namespace varo_internal {

static server_source current_server_source;
static options_source current_options_source;

void set_server_source(server_source source) { current_server_source = source; }
void set_options_source(options_source source) { current_options_source = source; }

static int machine_resolver_options(channel_config *channel) {
  return current_options_source ? current_options_source(channel) : platform_resolver_options(channel);
}

static int machine_name_servers(channel_config *channel) {
  return current_server_source ? current_server_source(channel) : platform_name_servers(channel);
}

int set_servers(channel_config *channel, const std::uint32_t *addrs, int count) {
  static const std::uint32_t loopback = htonl(0x7F000001);
  if (count <= 0) {
    addrs = &loopback;
    count = 1;
  }
  auto *servers = static_cast<name_server *>(mem_calloc(static_cast<std::size_t>(count), sizeof(name_server)));
  if (!servers) return VARO_ERR_NO_MEMORY;
  for (int i = 0; i < count; i++) {
    servers[i].family = AF_INET;
    servers[i].addr = addrs[i];
  }
  channel->servers = servers;
  channel->server_count = count;
  return VARO_OK;
}

int set_server_records(channel_config *channel, const name_server *list, int count) {
  if (count <= 0) return set_servers(channel, nullptr, 0);
  auto *servers = static_cast<name_server *>(mem_calloc(static_cast<std::size_t>(count), sizeof(name_server)));
  if (!servers) return VARO_ERR_NO_MEMORY;
  std::memcpy(servers, list, static_cast<std::size_t>(count) * sizeof(name_server));
  channel->servers = servers;
  channel->server_count = count;
  return VARO_OK;
}

bool server_from_text(const char *text, std::size_t len, bool with_port, name_server *out) {
  char buffer[64];
  if (len == 0 || len >= sizeof buffer) return false;
  std::memcpy(buffer, text, len);
  buffer[len] = '\0';
  name_server server;
  std::memset(&server, 0, sizeof server);
  char *address = buffer;
  char *port = nullptr;
  if (buffer[0] == '[') {
    char *close = std::strchr(buffer, ']');
    if (!close) return false;
    *close = '\0';
    address = buffer + 1;
    if (close[1] == ':' && with_port)
      port = close + 2;
    else if (close[1] != '\0')
      return false;
    if (!address6_from_text(address, server.addr6)) return false;
    server.family = AF_INET6;
  } else if (std::strchr(buffer, ':') && std::strchr(buffer, ':') != std::strrchr(buffer, ':')) {
    // Two colons or more: a bare IPv6 address, which cannot carry a port.
    if (!address6_from_text(buffer, server.addr6)) return false;
    server.family = AF_INET6;
  } else {
    char *colon = std::strchr(buffer, ':');
    if (colon) {
      if (!with_port) return false;
      *colon = '\0';
      port = colon + 1;
    }
    if (!dotted_quad(buffer, &server.addr)) return false;
    server.family = AF_INET;
  }
  if (port) {
    long value = 0;
    if (*port == '\0') return false;
    for (const char *p = port; *p; p++) {
      if (*p < '0' || *p > '9' || value > 65535) return false;
      value = value * 10 + (*p - '0');
    }
    if (value < 1 || value > 65535) return false;
    server.port = htons(static_cast<std::uint16_t>(value));
  }
  *out = server;
  return true;
}

// The entries of a server list, separated by commas or white space. On
// VARO_OK the channel holds them; VARO_ERR_BAD_NAME names an entry that is no
// address, and nothing is set.
static int parse_server_list(channel_config *channel, const char *text) {
  int count = 0;
  auto separator = [](char c) { return c == ',' || is_white(static_cast<unsigned char>(c)); };
  for (const char *p = text; *p;) {
    while (*p && separator(*p)) p++;
    if (!*p) break;
    count++;
    while (*p && !separator(*p)) p++;
  }
  if (count == 0) return VARO_OK;  // an empty list counts as not set
  mem_owner<name_server> list(static_cast<name_server *>(mem_calloc(static_cast<std::size_t>(count), sizeof(name_server))));
  if (!list.get()) return VARO_ERR_NO_MEMORY;
  int n = 0;
  for (const char *p = text; *p;) {
    while (*p && separator(*p)) p++;
    if (!*p) break;
    const char *end = p;
    while (*end && !separator(*end)) end++;
    if (!server_from_text(p, static_cast<std::size_t>(end - p), true, &list.get()[n])) return VARO_ERR_BAD_NAME;
    n++;
    p = end;
  }
  return set_server_records(channel, list.get(), n);
}

static char ORDER_DNS_FIRST[] = "bf", ORDER_FILES_FIRST[] = "fb", ORDER_DNS[] = "b", ORDER_FILES[] = "f";
static char *const DERIVED_ORDERS[] = {ORDER_DNS_FIRST, ORDER_FILES_FIRST, ORDER_DNS, ORDER_FILES};

// Compared by hand: GCC's -Wstring-compare misreads strcmp over this
// unrolled table at -O3.
static bool same_order(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

char *derived_lookup_order(const char *order) {
  for (char *known : DERIVED_ORDERS)
    if (same_order(known, order)) return known;
  return ORDER_DNS_FIRST;
}

static bool derived_order(const char *order) {
  for (char *known : DERIVED_ORDERS)
    if (known == order) return true;
  return false;
}

void release_configuration(channel_config *channel) {
  if (channel->server_count != -1) mem_free(channel->servers);
  if (channel->domain_count != -1) {
    for (int i = 0; i < channel->domain_count; i++) mem_free(channel->domains[i]);
    mem_free(channel->domains);
  }
  if (channel->sort_count != -1) mem_free(channel->sort_list);
  if (!derived_order(channel->lookup_order)) mem_free(channel->lookup_order);
}

// The ranges the system resolver accepts. A time-out of 0 would retry in a
// busy loop and a huge one would never end a lookup; a huge try count sends
// queries without end; an ndots beyond the longest sensible name only delays
// every lookup by its search domains.
constexpr int TIMEOUT_MIN = 1, TIMEOUT_MAX = 30;
constexpr int TRIES_MIN = 1, TRIES_MAX = 5;
constexpr int NDOTS_MIN = 0, NDOTS_MAX = 15;

int clamp_option(option_kind kind, int value) {
  if (value == -1) return -1;  // unset: a later source fills it
  int low = kind == OPTION_TIMEOUT ? TIMEOUT_MIN : kind == OPTION_TRIES ? TRIES_MIN : NDOTS_MIN;
  int high = kind == OPTION_TIMEOUT ? TIMEOUT_MAX : kind == OPTION_TRIES ? TRIES_MAX : NDOTS_MAX;
  return value < low ? low : value > high ? high : value;
}

// Whether a query can carry the search domain (len bytes of text), as the
// query builder reads names: backslash escapes, no empty label but an
// optional trailing dot, labels of at most 63 bytes, at most 255 bytes
// encoded. The empty domain stays usable: joined, it makes the name absolute.
static bool usable_domain(const char *text, std::size_t len) {
  if (len == 0) return true;
  constexpr std::size_t NAME_ENCODED_MAX = 255;
  std::size_t encoded = 1;  // the root label
  const char *p = text, *end = text + len;
  while (p < end) {
    std::size_t bytes = 0;
    while (p < end && *p != '.') {
      if (*p == '\\' && p + 1 < end) p++;
      p++;
      bytes++;
    }
    if (bytes == 0 || bytes > WIRE_LABEL_MAX) return false;  // "." and ".." included
    encoded += 1 + bytes;
    if (encoded > NAME_ENCODED_MAX) return false;
    if (p < end) p++;  // the dot; one at the very end makes the name absolute
  }
  return true;
}

static char **new_domain_list(int count) {
  return static_cast<char **>(mem_calloc(static_cast<std::size_t>(count), sizeof(char *)));
}

static int apply_explicit_options(channel_config *channel, const varo_options *options, int mask) {
  if (mask == 0 || !options) return VARO_OK;
  if ((mask & VARO_SET_FLAGS) && channel->flags == -1) channel->flags = options->flags;
  if ((mask & VARO_SET_TIMEOUT) && channel->timeout == -1)
    channel->timeout = clamp_option(OPTION_TIMEOUT, options->timeout);
  if ((mask & VARO_SET_TRIES) && channel->tries == -1) channel->tries = clamp_option(OPTION_TRIES, options->tries);
  if ((mask & VARO_SET_NDOTS) && channel->ndots == -1) channel->ndots = clamp_option(OPTION_NDOTS, options->ndots);
  if ((mask & VARO_SET_UDP_PORT) && channel->udp_port == -1) channel->udp_port = options->udp_port;
  if ((mask & VARO_SET_TCP_PORT) && channel->tcp_port == -1) channel->tcp_port = options->tcp_port;
  channel->explicit_mask |= mask & (VARO_SET_FLAGS | VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_NDOTS |
                                    VARO_SET_UDP_PORT | VARO_SET_TCP_PORT);

  // The text list first: it is the fuller of the two ways to name servers.
  if ((mask & VARO_SET_SERVER_LIST) && channel->server_count == -1 && options->server_list) {
    int status = parse_server_list(channel, options->server_list);
    if (status != VARO_OK) return status;
  }
  if ((mask & VARO_SET_SERVERS) && channel->server_count == -1 && options->server_count > 0 && options->servers) {
    int status = set_servers(channel, options->servers, options->server_count);
    if (status != VARO_OK) return status;
  }
  if (channel->server_count != -1) channel->explicit_mask |= VARO_SET_SERVERS;

  if ((mask & VARO_SET_DOMAINS) && channel->domain_count == -1 && options->domain_count >= 0) {
    int count = options->domains ? options->domain_count : 0;
    // The caller's domains in order, up to the cap, without those no query
    // can carry: one of them would end every searched lookup.
    int room = count < SEARCH_DOMAINS_MAX ? count : SEARCH_DOMAINS_MAX;
    channel->domains = nullptr;
    if (room > 0) {
      channel->domains = new_domain_list(room);
      if (!channel->domains) return VARO_ERR_NO_MEMORY;
    }
    channel->domain_count = 0;
    for (int i = 0; i < count && channel->domain_count < room; i++) {
      const char *domain = options->domains[i] ? options->domains[i] : "";
      if (!usable_domain(domain, std::strlen(domain))) continue;
      char *copy = mem_strdup(domain);
      if (!copy) return VARO_ERR_NO_MEMORY;
      channel->domains[channel->domain_count++] = copy;
    }
    channel->explicit_mask |= VARO_SET_DOMAINS;
  }

  if ((mask & VARO_SET_LOOKUPS) && !channel->lookup_order && options->lookup_order) {
    channel->lookup_order = mem_strdup(options->lookup_order);
    if (!channel->lookup_order) return VARO_ERR_NO_MEMORY;
    channel->explicit_mask |= VARO_SET_LOOKUPS;
  }
  return VARO_OK;
}

static int apply_environment(channel_config *channel) {
  const char *domains = read_environment("LOCALDOMAIN");
  if (domains && channel->domain_count == -1) {
    int status = parse_search_list(channel, domains);
    if (status != VARO_OK) return status;
  }
  const char *options = read_environment("RES_OPTIONS");
  if (options) parse_option_string(channel, options);
  return VARO_OK;
}

int parse_search_list(channel_config *channel, const char *text) {
  // White space at the very start counts as an empty first word.
  int count = 0;
  for (const char *p = text; *p; count++) p = skip_white(skip_word(p));

  if (count > SEARCH_DOMAINS_MAX) count = SEARCH_DOMAINS_MAX;

  char **domains = nullptr;
  if (count > 0) {
    domains = new_domain_list(count);
    if (!domains) return VARO_ERR_NO_MEMORY;
  }
  // domain_count counts what is copied, so a failure releases exactly that.
  channel->domains = domains;
  channel->domain_count = 0;
  for (const char *p = text; *p && channel->domain_count < count;) {
    const char *end = skip_word(p);
    std::size_t len = static_cast<std::size_t>(end - p);
    if (usable_domain(p, len)) {
      char *copy = mem_strndup(p, len);
      if (!copy) return VARO_ERR_NO_MEMORY;
      domains[channel->domain_count++] = copy;
    }
    p = skip_white(end);
  }
  return VARO_OK;
}

static const char *match_option_key(const char *start, const char *end, const char *key) {
  std::size_t len = std::strlen(key);
  if (static_cast<std::size_t>(end - start) <= len) return nullptr;
  if (std::memcmp(start, key, len) != 0) return nullptr;
  return start + len;
}

// atoi's reading (optional sign, digits up to the first other character, 0
// without digits), saturating at the int range: atoi itself is undefined on
// overflow, and the environment is not trusted.
static int decimal_value(const char *p) {
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) return static_cast<int>(-value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

int parse_option_string(channel_config *channel, const char *text) {
  const char *p = text;
  while (*p) {
    const char *end = skip_word(p);
    const char *value;
    std::size_t len = static_cast<std::size_t>(end - p);
    if ((value = match_option_key(p, end, "ndots:")) != nullptr) {
      if (channel->ndots == -1) channel->ndots = clamp_option(OPTION_NDOTS, decimal_value(value));
    } else if ((value = match_option_key(p, end, "retrans:")) != nullptr ||
               (value = match_option_key(p, end, "timeout:")) != nullptr) {
      if (channel->timeout == -1) channel->timeout = clamp_option(OPTION_TIMEOUT, decimal_value(value));
    } else if ((value = match_option_key(p, end, "retry:")) != nullptr ||
               (value = match_option_key(p, end, "attempts:")) != nullptr) {
      if (channel->tries == -1) channel->tries = clamp_option(OPTION_TRIES, decimal_value(value));
    } else if (len == 6 && std::memcmp(p, "rotate", 6) == 0) {
      channel->option_flags |= VARO_FLAG_ROTATE;
    } else if (len == 5 && std::memcmp(p, "edns0", 5) == 0) {
      channel->option_flags |= VARO_FLAG_EDNS;
    } else if (len == 6 && std::memcmp(p, "use-vc", 6) == 0) {
      channel->option_flags |= VARO_FLAG_ALWAYS_TCP;
    }
    p = skip_white(end);
  }
  return VARO_OK;
}

static int apply_system_defaults(channel_config *channel) {
  // The machine's resolver file first: it fills what the caller and the
  // environment left unset, before the fixed values do.
  int options = machine_resolver_options(channel);
  if (options != VARO_OK) return options;
  if (channel->flags == -1) channel->flags = channel->option_flags;
  if (channel->timeout == -1) channel->timeout = 5;
  if (channel->tries == -1) channel->tries = 4;
  if (channel->ndots == -1) channel->ndots = 1;
  if (channel->udp_port == -1) channel->udp_port = htons(WIRE_PORT);
  if (channel->tcp_port == -1) channel->tcp_port = htons(WIRE_PORT);

  if (channel->server_count == -1) {
    int status = machine_name_servers(channel);
    if (status != VARO_OK) return status;
  }

  if (channel->domain_count == -1) {
    char host[257];
    const char *dot = nullptr;
    if (machine_host_name(host, sizeof host) == 0) {
      host[sizeof host - 1] = '\0';
      dot = std::strchr(host, '.');
    }
    channel->domains = nullptr;
    if (!dot || !usable_domain(dot + 1, std::strlen(dot + 1))) {
      channel->domain_count = 0;
    } else {
      channel->domains = new_domain_list(1);
      if (!channel->domains) return VARO_ERR_NO_MEMORY;
      channel->domain_count = 0;
      channel->domains[0] = mem_strdup(dot + 1);
      if (!channel->domains[0]) return VARO_ERR_NO_MEMORY;
      channel->domain_count = 1;
    }
  }

  if (channel->sort_count == -1) {
    channel->sort_list = nullptr;
    channel->sort_count = 0;
  }

  if (!channel->lookup_order) channel->lookup_order = derived_lookup_order("bf");
  return VARO_OK;
}

static void mark_unset(channel_config *channel) {
  channel->flags = channel->timeout = channel->tries = channel->ndots = -1;
  channel->udp_port = channel->tcp_port = -1;
  channel->server_count = channel->domain_count = channel->sort_count = -1;
  channel->lookup_order = nullptr;
  channel->explicit_mask = 0;
}

// The environment, the machine's sources and the defaults, for what the
// explicit fields left unset; on failure the record holds nothing.
static int configure_rest(channel_config *channel, int status) {
  if (status == VARO_OK) status = apply_environment(channel);
  if (status == VARO_OK) status = apply_system_defaults(channel);
  if (status != VARO_OK) {
    release_configuration(channel);
    return status;
  }
  if ((channel->flags & VARO_FLAG_FIRST_SERVER_ONLY) && channel->server_count > 1) channel->server_count = 1;
  return VARO_OK;
}

// Copies the fields current took explicitly. Counts advance as items are
// copied, so a failure releases exactly what was copied.
static int carry_explicit(channel_config *fresh, const channel_config *current) {
  int mask = current->explicit_mask;
  fresh->explicit_mask = mask;
  if (mask & VARO_SET_FLAGS) fresh->flags = current->flags;
  if (mask & VARO_SET_TIMEOUT) fresh->timeout = current->timeout;
  if (mask & VARO_SET_TRIES) fresh->tries = current->tries;
  if (mask & VARO_SET_NDOTS) fresh->ndots = current->ndots;
  if (mask & VARO_SET_UDP_PORT) fresh->udp_port = current->udp_port;
  if (mask & VARO_SET_TCP_PORT) fresh->tcp_port = current->tcp_port;
  if (mask & VARO_SET_SERVERS) {
    int status = set_server_records(fresh, current->servers, current->server_count);
    if (status != VARO_OK) return status;
  }
  if (mask & VARO_SET_DOMAINS) {
    fresh->domains = nullptr;
    fresh->domain_count = 0;
    if (current->domain_count > 0) {
      fresh->domains = new_domain_list(current->domain_count);
      if (!fresh->domains) return VARO_ERR_NO_MEMORY;
    }
    for (int i = 0; i < current->domain_count; i++) {
      char *copy = mem_strdup(current->domains[i]);
      if (!copy) return VARO_ERR_NO_MEMORY;
      fresh->domains[fresh->domain_count++] = copy;
    }
  }
  if (mask & CONFIG_SORT_SET) {
    fresh->sort_list = nullptr;
    fresh->sort_count = 0;
    if (current->sort_count > 0) {
      std::size_t bytes = static_cast<std::size_t>(current->sort_count) * sizeof(sort_entry);
      fresh->sort_list = static_cast<sort_entry *>(mem_alloc(bytes));
      if (!fresh->sort_list) return VARO_ERR_NO_MEMORY;
      std::memcpy(fresh->sort_list, current->sort_list, bytes);
      fresh->sort_count = current->sort_count;
    }
  }
  // A stand-in that keeps the sources off the field and is never freed.
  if (mask & VARO_SET_LOOKUPS) fresh->lookup_order = derived_lookup_order("bf");
  return VARO_OK;
}

int reconfigure_channel(channel_config *fresh, const channel_config *current) {
  mark_unset(fresh);
  return configure_rest(fresh, carry_explicit(fresh, current));
}

int configure_channel(channel_config *channel, const varo_options *options, int mask) {
  mark_unset(channel);
  return configure_rest(channel, apply_explicit_options(channel, options, mask));
}

}  // namespace varo_internal
