// The address lookup: every address of a name, both families at once,
// through the lookup order and one pass over the search candidates, in one
// result the caller owns.
#include "lookups.h"

#include <climits>

// The public varo_ functions below stay outside the internal namespace.
using namespace varo_internal;

namespace varo_internal {

namespace {

// What one family's attempt on the current candidate gave.
struct family_outcome {
  int status;     // -1 while the query is outstanding
  bool flat;      // host is one block from parse_host_block
  hostent *host;  // owned, with VARO_OK
};

struct address_lookup_all {
  varo_channel *channel;  // not owned
  char *name;             // copy of the caller's name, in the same block after the record
  int family;             // AF_UNSPEC, AF_INET or AF_INET6
  addrinfo_callback callback;
  void *arg;
  const char *lookups_left;  // next letter in channel->lookup_order
  // The search candidates: the single name, or the name and its domains.
  char *alias;               // owned HOSTALIASES replacement asked instead of the name
  int candidate;             // next candidate index
  int as_is_index;           // index of the name itself among the candidates
  int domain_total;          // search domains when the candidates were laid out
  int as_is_status;          // what the name itself gave, -1 until then
  bool server_failed;        // a candidate's servers failed: the search ends so, not "not found"
  bool alone;                // the name (or its alias) is the one candidate
  int failure;               // a source that could not answer, or -1
  int pending;               // queries outstanding on the current candidate
  family_outcome four, six;
};


// One status for a candidate both families were asked about (-1: not
// asked): NOT_FOUND only when every family said so, NO_DATA when the name
// exists without records of a family, else the failure, which says the
// servers could not answer.
int combine(int six, int four) {
  if (six == -1) return four;
  if (four == -1) return six;
  if (!definite_negative(six)) return six;
  if (!definite_negative(four)) return four;
  return six == VARO_ERR_NOT_FOUND && four == VARO_ERR_NOT_FOUND ? VARO_ERR_NOT_FOUND : VARO_ERR_NO_DATA;
}

// The default destination policy of the system resolver: precedence by
// longest matching prefix, IPv4 taken as ::ffff:a.b.c.d.
int precedence(int family, const std::uint8_t *a) {
  static const std::uint8_t zero[12] = {0};
  if (family == AF_INET) return 10;
  if (std::memcmp(a, zero, 12) == 0) {
    if (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 1) return 50;  // ::1
    return 20;                                                            // ::/96
  }
  if (std::memcmp(a, zero, 10) == 0 && a[10] == 0xFF && a[11] == 0xFF) return 10;  // ::ffff:0:0/96
  if (a[0] == 0x20 && a[1] == 0x02) return 30;                                    // 2002::/16
  return 40;
}

// Address scope: link-local 2, site-local 5, global 14; multicast its own.
int scope(int family, const std::uint8_t *a) {
  if (family == AF_INET) return (a[0] == 127 || (a[0] == 169 && a[1] == 254)) ? 2 : 14;
  if (a[0] == 0xFF) return a[1] & 0x0F;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return 2;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return 5;
  static const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, loopback, 16) == 0) return 2;
  return 14;
}

struct ranked {
  int family;
  const std::uint8_t *addr;
  bool usable;
  int precedence;
  int scope;
  std::size_t index;  // in answer order, IPv6 first
};

// Usable destinations first (so a machine with IPv4 routes only puts IPv4
// first, as glibc does), then higher precedence, then smaller scope, then the
// order found. The rules that need the source address glibc would use
// (matching scope and label, longest prefix) are not applied.
bool before(const ranked &x, const ranked &y) {
  if (x.usable != y.usable) return x.usable;
  if (x.precedence != y.precedence) return x.precedence > y.precedence;
  if (x.scope != y.scope) return x.scope < y.scope;
  return x.index < y.index;
}

// Whether the machine has a route to the address: a UDP socket connects to
// it (which sends nothing). One that cannot even be opened says nothing
// against the address.
bool machine_routes(int family, const std::uint8_t *address) {
  int sock = sock_open(SOCKET_UDP, family);
  if (sock < 0) return true;
  std::uint16_t port;
  const std::uint8_t port_bytes[2] = {0, 53};  // any; network order
  std::memcpy(&port, port_bytes, 2);
  int connected;
  if (family == AF_INET6) {
    connected = sock_connect6(sock, address, port);
  } else {
    std::uint32_t four;
    std::memcpy(&four, address, 4);
    connected = sock_connect(sock, four, port);
  }
  sock_close(sock);
  return connected == 0;
}

route_check current_route_check = machine_routes;

constexpr std::size_t ALIGN = alignof(std::max_align_t);
std::size_t aligned(std::size_t n) { return (n + ALIGN - 1) / ALIGN * ALIGN; }

}  // namespace

// Builds the one-block result from the entries of both families: the
// records, then their socket addresses, then the canonical name. On failure
// nothing is held.
static int build_result(const hostent *six, const hostent *four, const char *canonical, addrinfo **out,
                        std::uint32_t scope_id = 0) {
  const hostent *const both[2] = {six, four};  // IPv6 first, as found
  std::size_t count = 0;
  for (const hostent *h : both)
    if (h)
      for (char **a = h->h_addr_list; *a; a++) count++;
  if (count == 0) return VARO_ERR_NO_DATA;

  mem_owner<ranked> order(static_cast<ranked *>(mem_calloc(count, sizeof(ranked))));
  if (!order.get()) return VARO_ERR_NO_MEMORY;
  std::size_t n = 0;
  for (const hostent *h : both) {
    if (!h) continue;
    for (char **a = h->h_addr_list; *a; a++, n++) {
      const std::uint8_t *addr = reinterpret_cast<const std::uint8_t *>(*a);
      // A single address has no order to choose; a route is not looked for.
      bool usable = count == 1 || current_route_check(h->h_addrtype, addr);
      order.get()[n] = ranked{h->h_addrtype, addr, usable, precedence(h->h_addrtype, addr), scope(h->h_addrtype, addr), n};
    }
  }
  // Insertion sort: stable, and the lists are short.
  ranked *r = order.get();
  for (std::size_t i = 1; i < count; i++) {
    ranked item = r[i];
    std::size_t j = i;
    for (; j > 0 && before(item, r[j - 1]); j--) r[j] = r[j - 1];
    r[j] = item;
  }

  std::size_t record_size = aligned(sizeof(addrinfo));
  std::size_t address_size = aligned(sizeof(sockaddr_in6) > sizeof(sockaddr_in) ? sizeof(sockaddr_in6)
                                                                                 : sizeof(sockaddr_in));
  std::size_t name_size = std::strlen(canonical) + 1;
  if (count > (SIZE_MAX - name_size) / (record_size + address_size)) return VARO_ERR_NO_MEMORY;
  auto *block = static_cast<std::uint8_t *>(mem_calloc(1, count * (record_size + address_size) + name_size));
  if (!block) return VARO_ERR_NO_MEMORY;

  // Nothing can fail from here on.
  std::uint8_t *addresses = block + count * record_size;
  char *name = reinterpret_cast<char *>(addresses + count * address_size);
  std::memcpy(name, canonical, name_size);
  for (std::size_t i = 0; i < count; i++) {
    auto *info = reinterpret_cast<addrinfo *>(block + i * record_size);
    void *where = addresses + i * address_size;
    info->ai_family = r[i].family;
    if (r[i].family == AF_INET6) {
      auto *sa = static_cast<sockaddr_in6 *>(where);
      sa->sin6_family = AF_INET6;
      std::memcpy(&sa->sin6_addr, r[i].addr, 16);
      sa->sin6_scope_id = scope_id;
      info->ai_addrlen = sizeof(sockaddr_in6);
    } else {
      auto *sa = static_cast<sockaddr_in *>(where);
      sa->sin_family = AF_INET;
      std::memcpy(&sa->sin_addr, r[i].addr, 4);
      info->ai_addrlen = sizeof(sockaddr_in);
    }
    info->ai_addr = static_cast<sockaddr *>(where);
    info->ai_canonname = i == 0 ? name : nullptr;
    info->ai_next = i + 1 < count ? reinterpret_cast<addrinfo *>(block + (i + 1) * record_size) : nullptr;
  }
  *out = reinterpret_cast<addrinfo *>(block);
  return VARO_OK;
}

static void drop_outcomes(address_lookup_all *lookup) {
  family_outcome *const both[2] = {&lookup->four, &lookup->six};
  for (family_outcome *outcome : both) {
    if (outcome->flat)
      mem_free(outcome->host);
    else if (outcome->host)
      varo_free_host(outcome->host);
    *outcome = family_outcome{-1, false, nullptr};
  }
}

static void end_lookup_all(address_lookup_all *lookup, int status, addrinfo *result) {
  drop_outcomes(lookup);
  report_addresses(lookup->channel, lookup->callback, lookup->arg, status, result, varo_free_addresses);
  mem_free(lookup->alias);
  mem_free(lookup);
}

// Ends the lookup with the entries found, the caller owning the result.
// The canonical name is the IPv4 answer's, as the system resolver gives it,
// or the IPv6 one's when six_canonical (its line came first in the file).
static void end_with_hosts(address_lookup_all *lookup, const hostent *six, const hostent *four,
                           bool six_canonical = false) {
  const char *canonical = four && !(six && six_canonical) ? four->h_name : six->h_name;
  addrinfo *result = nullptr;
  int status = build_result(six, four, canonical, &result);
  end_lookup_all(lookup, status, result);
}

static void next_source(address_lookup_all *lookup);
static void start_candidate(address_lookup_all *lookup);

static bool wants(const address_lookup_all *lookup, int family) {
  return lookup->family == AF_UNSPEC || lookup->family == family;
}

// The candidate at index, or null past the last; a name joined with a
// domain is made for it and stored in *made, owned. *failed is set when it
// cannot be made for lack of memory, *skipped when it is too long to ask.
static const char *candidate_name(const address_lookup_all *lookup, int index, bool *failed, bool *skipped,
                                  char **made) {
  *failed = false;
  *skipped = false;
  *made = nullptr;
  if (lookup->alone) return index > 0 ? nullptr : lookup->alias ? lookup->alias : lookup->name;
  const varo_channel *channel = lookup->channel;
  // The candidates were laid out over the search list as it was; a reload
  // since may have changed it, so each domain is read only while it exists.
  if (index > lookup->domain_total) return nullptr;
  if (index == lookup->as_is_index) return lookup->name;
  char *name = nullptr;
  {
    int domain = index - (lookup->as_is_index == 0 ? 1 : 0);
    if (domain >= channel->domain_count) {
      *skipped = true;
      return nullptr;
    }
    int status = join_domain(lookup->name, channel->domains[domain], &name);
    // Too long to ask: left out, as the searched record lookup leaves it.
    if (status == VARO_ERR_BAD_NAME) {
      *skipped = true;
      return nullptr;
    }
    if (status != VARO_OK) name = nullptr;
  }
  if (!name) *failed = true;
  *made = name;
  return name;
}

// Both families have reported on the current candidate.
static void candidate_done(address_lookup_all *lookup) {
  family_outcome four = lookup->four, six = lookup->six;
  // These end the lookup even beside the other family's addresses: a result
  // without one family for lack of memory would pass for a whole one, and a
  // lookup cancelled or out of time ends with what it got, as host lookups do.
  if (four.status == VARO_ERR_DESTROYED || six.status == VARO_ERR_DESTROYED) {
    end_lookup_all(lookup, VARO_ERR_DESTROYED, nullptr);
    return;
  }
  if (four.status == VARO_ERR_NO_MEMORY || six.status == VARO_ERR_NO_MEMORY) {
    end_lookup_all(lookup, VARO_ERR_NO_MEMORY, nullptr);
    return;
  }
  const int statuses[2] = {four.status, six.status};
  for (int status : statuses) {
    if (status != -1 && status != VARO_OK && ends_lookup(lookup->channel, status)) {
      end_lookup_all(lookup, status, nullptr);
      return;
    }
  }
  if (four.status == VARO_OK || six.status == VARO_OK) {
    end_with_hosts(lookup, six.status == VARO_OK ? six.host : nullptr, four.status == VARO_OK ? four.host : nullptr);
    return;
  }
  int combined = combine(six.status, four.status);
  drop_outcomes(lookup);
  int index = lookup->candidate - 1;
  if (index == lookup->as_is_index || lookup->alone) lookup->as_is_status = combined;
  if (definite_negative(combined) || combined == VARO_ERR_SERVER_FAIL) {
    if (combined == VARO_ERR_SERVER_FAIL) lookup->server_failed = true;
    start_candidate(lookup);
    return;
  }
  // The name servers could not answer: remembered, so that the lookup does
  // not end with a definite "not found" it never had.
  if (lookup->failure == -1) lookup->failure = combined;
  next_source(lookup);
}

static void family_answer(address_lookup_all *lookup, family_outcome *outcome, int family, int status,
                          const unsigned char *answer, int answer_len) {
  outcome->status = status;
  outcome->host = nullptr;
  outcome->flat = true;
  if (status == VARO_OK) outcome->status = parse_host_block(answer, answer_len, family, &outcome->host);
  if (--lookup->pending == 0) candidate_done(lookup);
}

static void answer_four(void *arg, int status, const unsigned char *answer, int answer_len) {
  auto *lookup = static_cast<address_lookup_all *>(arg);
  family_answer(lookup, &lookup->four, AF_INET, status, answer, answer_len);
}

static void answer_six(void *arg, int status, const unsigned char *answer, int answer_len) {
  auto *lookup = static_cast<address_lookup_all *>(arg);
  family_answer(lookup, &lookup->six, AF_INET6, status, answer, answer_len);
}

// Asks the current candidate for both families at once, or ends the DNS
// source when no candidate is left. The lookup may have ended on return.
static void start_candidate(address_lookup_all *lookup) {
  bool failed, skipped;
  char *made;
  const char *name = candidate_name(lookup, lookup->candidate, &failed, &skipped, &made);
  for (; skipped; name = candidate_name(lookup, lookup->candidate, &failed, &skipped, &made)) lookup->candidate++;
  if (failed) {
    end_lookup_all(lookup, VARO_ERR_NO_MEMORY, nullptr);
    return;
  }
  if (!name) {
    // As a searched record lookup ends: a server failure on any candidate
    // outlives the name's own "not found".
    int searched = lookup->server_failed ? VARO_ERR_SERVER_FAIL : lookup->as_is_status;
    if (searched != -1 && !definite_negative(searched) && lookup->failure == -1) lookup->failure = searched;
    next_source(lookup);
    return;
  }
  lookup->candidate++;
  lookup->pending = (wants(lookup, AF_INET) ? 1 : 0) + (wants(lookup, AF_INET6) ? 1 : 0);
  // Both are counted before either is sent: an answer may come at once.
  // A joined name is held here. The lookup's own name needs no copy: the
  // counting above keeps the lookup alive through the first start, and a
  // start reads the name only before its callback can run.
  mem_owner<char> owned(made);
  varo_channel *channel = lookup->channel;
  bool four = wants(lookup, AF_INET), six = wants(lookup, AF_INET6);
  // Both queries, and every later candidate's, belong to the caller's one lookup.
  if (four) lookup_record(channel, name, WIRE_CLASS_IN, WIRE_TYPE_A, answer_four, lookup);
  if (six) lookup_record(channel, name, WIRE_CLASS_IN, WIRE_TYPE_AAAA, answer_six, lookup);
}

// Decides the candidates of the name, as the searched lookup does, and
// starts the first. The lookup may have ended on return.
static void start_dns(address_lookup_all *lookup) {
  mem_free(lookup->alias);
  lookup->alias = nullptr;
  lookup->alone = false;
  int status = single_name(lookup->channel, lookup->name, &lookup->alone, &lookup->alias);
  if (status != VARO_OK) {
    if (status == VARO_ERR_NO_MEMORY) {
      end_lookup_all(lookup, status, nullptr);
      return;
    }
    if (lookup->failure == -1) lookup->failure = status;
    next_source(lookup);
    return;
  }
  int dots = 0;
  for (const char *p = lookup->name; *p; p++)
    if (*p == '.') dots++;
  lookup->candidate = 0;
  lookup->as_is_status = -1;
  lookup->domain_total = lookup->channel->domain_count;
  lookup->as_is_index = lookup->alone || dots >= lookup->channel->ndots ? 0 : lookup->channel->domain_count;
  start_candidate(lookup);
}

// The next letter of the lookup order; the lookup may have ended on return.
static void next_source(address_lookup_all *lookup) {
  for (const char *p = lookup->lookups_left; *p; p++) {
    if (*p == 'b') {
      lookup->lookups_left = p + 1;
      start_dns(lookup);
      return;
    }
    if (*p != 'f') continue;
    hostent *four = nullptr, *six = nullptr;
    int status6, status4;
    bool six_first = false;
    hosts_file_by_name_both(lookup->name, wants(lookup, AF_INET6), wants(lookup, AF_INET), &six, &status6, &four,
                            &status4, &six_first, channel_hosts(lookup->channel));
    lookup->four = family_outcome{status4, false, four};
    lookup->six = family_outcome{status6, false, six};
    if (status6 == VARO_ERR_NO_MEMORY || status4 == VARO_ERR_NO_MEMORY) {
      end_lookup_all(lookup, VARO_ERR_NO_MEMORY, nullptr);
      return;
    }
    if (status4 == VARO_OK || status6 == VARO_OK) {
      // As glibc: the first line naming the name gives the canonical name.
      end_with_hosts(lookup, six, four, six_first);
      return;
    }
    int error = status6 != VARO_ERR_NOT_FOUND ? status6 : status4;
    if (error != VARO_ERR_NOT_FOUND && lookup->failure == -1) lookup->failure = error;
  }
  int status = lookup->failure != -1 ? lookup->failure
               : lookup->as_is_status == VARO_ERR_NO_DATA ? VARO_ERR_NO_DATA
                                                          : VARO_ERR_NOT_FOUND;
  end_lookup_all(lookup, status, nullptr);
}

// The zone of a scoped IPv6 literal (the text after its '%'), as
// getaddrinfo reads it: a number up to 2^32 - 1 for any address, or, for a
// link-local unicast or multicast address, an interface's name. 0 when it
// names none.
static std::uint32_t scope_of(const std::uint8_t *address, const char *zone) {
  if (*zone >= '0' && *zone <= '9') {
    std::uint64_t value = 0;
    for (const char *p = zone; *p; p++) {
      if (!(*p >= '0' && *p <= '9')) return 0;
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (value > 0xFFFFFFFFu) return 0;
    }
    return static_cast<std::uint32_t>(value);
  }
  bool link_local = (address[0] == 0xFE && (address[1] & 0xC0) == 0x80) || (address[0] == 0xFF && (address[1] & 0x0F) == 2);
  return link_local && *zone ? interface_index(zone) : 0;
}

// An IPv6 literal with a zone, "fe80::1%eth0" or "fe80::1%2": *scope_id
// set. 0 when the text before the '%' is no address (a name), -1 when the
// zone names no interface.
static int scoped_literal(const char *name, std::uint8_t *address, std::uint32_t *scope_id) {
  const char *percent = std::strchr(name, '%');
  char text[64];  // more than the longest address text
  std::size_t length = static_cast<std::size_t>(percent - name);
  if (length >= sizeof text) return 0;
  std::memcpy(text, name, length);
  text[length] = '\0';
  if (!address6_from_text(text, address)) return 0;
  *scope_id = scope_of(address, percent + 1);
  return *scope_id ? 1 : -1;
}

// A numeric literal of either family: one address, the name as given.
// Returns 1 when the callback has run.
static int numeric_literal(varo_channel *channel, const char *name, int family, addrinfo_callback callback,
                           void *arg) {
  std::uint8_t address[16];
  std::uint32_t scope_id = 0;
  int literal = 0;
  if (std::strchr(name, ':') && std::strchr(name, '%')) {
    int scoped = scoped_literal(name, address, &scope_id);
    if (scoped < 0) {
      report_addresses(channel, callback, arg, VARO_ERR_BAD_NAME, nullptr, varo_free_addresses);
      return 1;
    }
    if (scoped > 0) literal = AF_INET6;
  } else if (std::strchr(name, ':')) {
    if (address6_from_text(name, address)) literal = AF_INET6;
  } else {
    std::uint32_t four;
    if (!ipv4_from_text(name, &four)) {
      if (!dotted_literal(name)) return 0;
      report_addresses(channel, callback, arg, VARO_ERR_BAD_NAME, nullptr, varo_free_addresses);
      return 1;
    }
    std::memcpy(address, &four, 4);
    literal = AF_INET;
  }
  if (!literal) return 0;
  if (family != AF_UNSPEC && family != literal) {
    report_addresses(channel, callback, arg, VARO_ERR_NO_DATA, nullptr, varo_free_addresses);
    return 1;
  }
  char *list[2] = {reinterpret_cast<char *>(address), nullptr};
  char *aliases[1] = {nullptr};
  hostent host;
  host.h_name = const_cast<char *>(name);
  host.h_aliases = aliases;
  host.h_addrtype = static_cast<short>(literal);
  host.h_length = literal == AF_INET6 ? 16 : 4;
  host.h_addr_list = list;
  addrinfo *result = nullptr;
  int status = build_result(literal == AF_INET6 ? &host : nullptr, literal == AF_INET ? &host : nullptr, name,
                            &result, scope_id);
  report_addresses(channel, callback, arg, status, result, varo_free_addresses);
  return 1;
}

}  // namespace varo_internal

void varo_get_addresses(varo_channel *channel, const char *name, int family, addrinfo_callback callback,
                        void *arg) {
  if (!callback) return;
  lookup_scope scope(channel);
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) {
    report_addresses(channel, callback, arg, VARO_ERR_NOT_IMPL, nullptr, varo_free_addresses);
    return;
  }
  if (!name || name[0] == '\0') {
    report_addresses(channel, callback, arg, VARO_ERR_BAD_NAME, nullptr, varo_free_addresses);
    return;
  }
  if (numeric_literal(channel, name, family, callback, arg)) return;
  if (!channel || channel->closing) {
    report_addresses(channel, callback, arg, VARO_ERR_DESTROYED, nullptr, varo_free_addresses);
    return;
  }
  std::size_t name_size = std::strlen(name) + 1;
  auto *lookup = static_cast<address_lookup_all *>(mem_calloc(1, sizeof(address_lookup_all) + name_size));
  if (!lookup) {
    report_addresses(channel, callback, arg, VARO_ERR_NO_MEMORY, nullptr, varo_free_addresses);
    return;
  }
  lookup->name = reinterpret_cast<char *>(lookup + 1);
  std::memcpy(lookup->name, name, name_size);
  lookup->channel = channel;
  lookup->family = family;
  lookup->callback = callback;
  lookup->arg = arg;
  lookup->lookups_left = channel->lookup_order ? channel->lookup_order : "";
  lookup->as_is_status = -1;
  lookup->failure = -1;
  lookup->four = family_outcome{-1, false, nullptr};
  lookup->six = family_outcome{-1, false, nullptr};
  next_source(lookup);
}

void varo_free_addresses(struct addrinfo *result) { mem_free(result); }

void varo_internal::set_route_check(route_check check) { current_route_check = check ? check : machine_routes; }
