// Host lookups by name and by address through the channel's lookup order:
// "b" asks DNS, "f" reads the hosts database.
#include "lookups.h"

#include <cstddef>

#include <cstdio>

// The public varo_ functions below stay outside the internal namespace.
using namespace varo_internal;

namespace varo_internal {

// "255.255.255.255.in-addr.arpa" is 28 characters; 32 nibbles, their dots
// and "ip6.arpa" are 72.
constexpr std::size_t REVERSE_NAME_SIZE = 80;

// One lookup by name from the start of its sources until its callback has
// returned.
struct name_lookup {
  varo_channel *channel;  // not owned
  char *name;             // copy of the caller's name, in the same block after the record
  int family;             // AF_INET or AF_INET6
  host_callback callback;
  void *arg;
  const char *lookups_left;  // next letter in channel->lookup_order
  int failure;               // what a source that could not answer reported; -1 for none
};

struct address_lookup {
  varo_channel *channel;  // not owned
  std::uint8_t addr[16];  // network byte order; the first 4 bytes for AF_INET
  int family;
  int addr_len;           // 4 or 16
  host_callback callback;
  void *arg;
  const char *lookups_left;
  int failure;
};

// A DNS outcome that says the name (or its address record) does not exist.
bool definite_negative(int status) { return status == VARO_ERR_NOT_FOUND || status == VARO_ERR_NO_DATA; }

// Among failures of sources that could not answer, the one the caller hears
// when no later source answers: a server that answered with an error over one
// that stayed silent, silence over no server reached; the first of a kind.
static int failure_rank(int status) {
  switch (status) {
    case VARO_ERR_SERVER_FAIL:
    case VARO_ERR_REFUSED:
    case VARO_ERR_NOT_IMPL:
    case VARO_ERR_FORMAT:
    case VARO_ERR_BAD_RESPONSE:
      return 3;
    case VARO_ERR_TIMEOUT:
      return 2;
    default:
      return 1;
  }
}

static void keep_failure(int *kept, int status) {
  if (*kept == -1 || failure_rank(status) > failure_rank(*kept)) *kept = status;
}

// What the lookup ends with when no source is left: "not found" only when
// every source asked said so (or none was asked).
static int exhausted_status(int failure) { return failure != -1 ? failure : VARO_ERR_NOT_FOUND; }

// Digits and dots, at least one character, not ending in a dot: the form of
// an IPv4 literal (1.2.3.4. and 1.2.3.4a are names).
bool dotted_literal(const char *name) {
  std::size_t len = 0;
  for (; name[len]; len++)
    if (!((name[len] >= '0' && name[len] <= '9') || name[len] == '.')) return false;
  return len > 0 && name[len - 1] != '.';
}

// The numeric forms inet_aton takes, the whole text and nothing more: one to
// four parts, each decimal, octal (a leading 0) or hexadecimal (0x), the
// last one filling the bytes left (a: 32 bits, a.b: 8 and 24, a.b.c: 8, 8
// and 16). getaddrinfo reads names so, and a name that is an address must
// never become a query. *out is in network order, set only on success.
bool ipv4_from_text(const char *text, std::uint32_t *out) {
  std::uint32_t parts[4];
  int count = 0;
  const char *p = text;
  for (;;) {
    if (!(*p >= '0' && *p <= '9') || count == 4) return false;
    unsigned base = 10;
    if (*p == '0') {
      base = 8;
      p++;
      if (*p == 'x' || *p == 'X') {
        base = 16;
        p++;
      }
    }
    std::uint64_t value = 0;
    for (;; p++) {
      unsigned digit;
      if (*p >= '0' && *p <= '9')
        digit = static_cast<unsigned>(*p - '0');
      else if (base == 16 && *p >= 'a' && *p <= 'f')
        digit = static_cast<unsigned>(*p - 'a' + 10);
      else if (base == 16 && *p >= 'A' && *p <= 'F')
        digit = static_cast<unsigned>(*p - 'A' + 10);
      else
        break;
      if (digit >= base) return false;  // 8 or 9 in an octal part
      value = value * base + digit;
      if (value > 0xFFFFFFFFu) return false;
    }
    parts[count++] = static_cast<std::uint32_t>(value);
    if (*p == '\0') break;
    if (*p != '.') return false;
    p++;
  }
  // Every part but the last is one byte; the last fills the rest.
  for (int i = 0; i + 1 < count; i++)
    if (parts[i] > 0xFF) return false;
  int rest_bits = 8 * (5 - count);
  std::uint32_t last = parts[count - 1];
  if (rest_bits < 32 && last >> rest_bits) return false;
  std::uint32_t host = last;
  for (int i = 0; i + 1 < count; i++) host |= parts[i] << (24 - 8 * i);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
                                 static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
  std::memcpy(out, bytes, 4);
  return true;
}

// Calls back with a one-address entry that lives only for the call.
static void answer_literal(varo_channel *channel, const char *name, int family, const void *address,
                           host_callback callback, void *arg) {
  char *copy = mem_strdup(name);
  if (!copy) {
    report_host(channel, callback, arg, VARO_ERR_NO_MEMORY, nullptr);
    return;
  }
  char *aliases[1] = {nullptr};
  char *addresses[2] = {static_cast<char *>(const_cast<void *>(address)), nullptr};
  hostent host;
  host.h_name = copy;
  host.h_aliases = aliases;
  host.h_addrtype = static_cast<short>(family);
  host.h_length = family == AF_INET6 ? 16 : 4;
  host.h_addr_list = addresses;
  report_host(channel, callback, arg, VARO_OK, &host);
  mem_free(copy);
}

// An IPv6 literal (any name with a colon that converts) for AF_INET6; for
// AF_INET6 a dotted IPv4 literal names an address of the other family, so it
// has no IPv6 address: VARO_ERR_NO_DATA. Returns 1 when the callback has run.
static int numeric_host6(varo_channel *channel, const char *name, host_callback callback, void *arg) {
  std::uint8_t address[16];
  if (std::strchr(name, ':')) {
    if (!address6_from_text(name, address)) {
      report_host(channel, callback, arg, VARO_ERR_BAD_NAME, nullptr);
      return 1;
    }
    answer_literal(channel, name, AF_INET6, address, callback, arg);
    return 1;
  }
  std::uint32_t four;
  if (ipv4_from_text(name, &four)) {
    report_host(channel, callback, arg, VARO_ERR_NO_DATA, nullptr);
    return 1;
  }
  if (!dotted_literal(name)) return 0;
  report_host(channel, callback, arg, VARO_ERR_BAD_NAME, nullptr);
  return 1;
}

// Answers a numeric IPv4 literal at once with a temporary entry; returns 1
// when the callback has run, 0 when the name is not a literal. Digits and
// dots that make no address (1.2.3.4.5, 08.1) are VARO_ERR_BAD_NAME, as
// gethostbyname fails them without a query.
int numeric_host(varo_channel *channel, const char *name, host_callback callback, void *arg) {
  std::uint32_t address;
  if (ipv4_from_text(name, &address)) {
    answer_literal(channel, name, AF_INET, &address, callback, arg);
    return 1;
  }
  if (!dotted_literal(name)) return 0;
  report_host(channel, callback, arg, VARO_ERR_BAD_NAME, nullptr);
  return 1;
}

int sort_index(std::uint32_t address, const sort_entry *sort_list, int sort_count) {
  int i = 0;
  for (; i < sort_count; i++) {
    if ((address & sort_list[i].mask) == sort_list[i].addr) break;
  }
  return i;
}

static std::uint32_t address_at(const hostent *host, int i) {
  std::uint32_t value;
  std::memcpy(&value, host->h_addr_list[i], 4);
  return value;
}

// Stable insertion sort by sort_index. Moves the address bytes inside their
// block and never the pointers, which varo_free_host relies on.
void order_by_sort_list(hostent *host, const sort_entry *sort_list, int sort_count) {
  for (int i = 0; host->h_addr_list[i]; i++) {
    std::uint32_t saved = address_at(host, i);
    int k = sort_index(saved, sort_list, sort_count);
    int j = i - 1;
    for (; j >= 0; j--) {
      if (sort_index(address_at(host, j), sort_list, sort_count) <= k) break;
      std::memcpy(host->h_addr_list[j + 1], host->h_addr_list[j], 4);
    }
    std::memcpy(host->h_addr_list[j + 1], &saved, 4);
  }
}

// ---------------------------------------------------------------------------
// By name

// How the entry a lookup ends with is held: pieces as varo_free_host frees
// them, one block from parse_host_block, or the caller's scratch.
enum class entry_held { PIECES, BLOCK, SCRATCH };

static void end_name_lookup(name_lookup *lookup, int status, hostent *host, entry_held held = entry_held::PIECES) {
  report_host(lookup->channel, lookup->callback, lookup->arg, status, host);
  if (held == entry_held::BLOCK)
    mem_free(host);
  else if (host && held == entry_held::PIECES)
    varo_free_host(host);
  mem_free(lookup);
}

static void name_answer_callback(void *arg, int status, const unsigned char *answer, int answer_len);

static void next_name_lookup(name_lookup *lookup) {
  for (const char *p = lookup->lookups_left; *p; p++) {
    if (*p == 'b') {
      lookup->lookups_left = p + 1;
      int type = lookup->family == AF_INET6 ? WIRE_TYPE_AAAA : WIRE_TYPE_A;
      search_record(lookup->channel, lookup->name, WIRE_CLASS_IN, type, name_answer_callback, lookup);
      return;
    }
    if (*p == 'f') {
      hostent *host = nullptr;
      int status = hosts_file_by_name(lookup->name, lookup->family, &host, channel_hosts(lookup->channel));
      if (status != VARO_ERR_NOT_FOUND) {
        end_name_lookup(lookup, status, host);
        return;
      }
    }
  }
  end_name_lookup(lookup, exhausted_status(lookup->failure), nullptr);
}

// A DNS failure moves on to the next source, except where the name may well
// exist and "not found" would be wrong (a destroyed channel, no memory, no
// socket select could watch), and a lookup that was cancelled or ran out of
// time, which ends with what it got.
bool ends_lookup(const varo_channel *channel, int status) {
  return status == VARO_ERR_DESTROYED || status == VARO_ERR_NO_MEMORY || status == VARO_ERR_CANCELLED ||
         status == VARO_ERR_FD_LIMIT || status == VARO_ERR_BUSY || lookup_over(channel);
}

// An entry of a name, a few aliases and a few dozen addresses.
constexpr std::size_t HOST_SCRATCH_BYTES = 512;

static void name_answer_callback(void *arg, int status, const unsigned char *answer, int answer_len) {
  auto *lookup = static_cast<name_lookup *>(arg);
  if (status == VARO_OK) {
    hostent *host = nullptr;
    varo_channel *channel = lookup->channel;
    // The entry is lent to the callback (a report for later takes a copy):
    // one of the usual size needs no block of its own.
    alignas(std::max_align_t) std::uint8_t scratch[HOST_SCRATCH_BYTES];
    int parsed = parse_host_block(answer, answer_len, lookup->family, &host, scratch, sizeof scratch);
    // The sort list holds IPv4 networks only.
    if (host && lookup->family == AF_INET && channel->sort_count > 0)
      order_by_sort_list(host, channel->sort_list, channel->sort_count);
    end_name_lookup(lookup, parsed, host,
                    static_cast<void *>(host) == scratch ? entry_held::SCRATCH : entry_held::BLOCK);
    return;
  }
  if (ends_lookup(lookup->channel, status)) {
    end_name_lookup(lookup, status, nullptr);
    return;
  }
  if (!definite_negative(status)) keep_failure(&lookup->failure, status);
  next_name_lookup(lookup);
}

}  // namespace varo_internal

void varo_host_by_name(varo_channel *channel, const char *name, int family, host_callback callback, void *arg) {
  if (!callback) return;
  lookup_scope scope(channel);
  if (family != AF_INET && family != AF_INET6) {
    report_host(channel, callback, arg, VARO_ERR_NOT_IMPL, nullptr);
    return;
  }
  if (!name || name[0] == '\0') {
    report_host(channel, callback, arg, VARO_ERR_BAD_NAME, nullptr);
    return;
  }
  if (family == AF_INET ? numeric_host(channel, name, callback, arg) : numeric_host6(channel, name, callback, arg))
    return;
  if (!channel || channel->closing) {
    report_host(channel, callback, arg, VARO_ERR_DESTROYED, nullptr);
    return;
  }

  std::size_t name_size = std::strlen(name) + 1;
  auto *lookup = static_cast<name_lookup *>(mem_alloc(sizeof(name_lookup) + name_size));
  if (!lookup) {
    report_host(channel, callback, arg, VARO_ERR_NO_MEMORY, nullptr);
    return;
  }
  lookup->name = reinterpret_cast<char *>(lookup + 1);
  std::memcpy(lookup->name, name, name_size);
  lookup->channel = channel;
  lookup->family = family;
  lookup->callback = callback;
  lookup->arg = arg;
  lookup->lookups_left = channel->lookup_order ? channel->lookup_order : "";
  lookup->failure = -1;
  next_name_lookup(lookup);
}

namespace varo_internal {

// ---------------------------------------------------------------------------
// By address

// The reverse name: dotted quad under in-addr.arpa, or 32 nibbles, lowest
// first, under ip6.arpa. out holds REVERSE_NAME_SIZE bytes.
static void reverse_name(const std::uint8_t *address, int length, char *out) {
  if (length == 4) {
    std::snprintf(out, REVERSE_NAME_SIZE, "%d.%d.%d.%d.in-addr.arpa", address[3], address[2], address[1], address[0]);
    return;
  }
  static const char digits[] = "0123456789abcdef";
  char *p = out;
  for (int i = 15; i >= 0; i--) {
    *p++ = digits[address[i] & 0xF];
    *p++ = '.';
    *p++ = digits[address[i] >> 4];
    *p++ = '.';
  }
  std::memcpy(p, "ip6.arpa", sizeof "ip6.arpa");
}

static void end_address_lookup(address_lookup *lookup, int status, hostent *host) {
  report_host(lookup->channel, lookup->callback, lookup->arg, status, host);
  if (host) varo_free_host(host);
  mem_free(lookup);
}

static void address_answer_callback(void *arg, int status, const unsigned char *answer, int answer_len);

// An IPv4-mapped (::ffff:a.b.c.d) or IPv4-compatible (::a.b.c.d, but not
// ::1) address, which DNS knows under a.b.c.d's in-addr.arpa name: glibc
// asks for that and answers with an IPv4 entry. The hosts file is still
// asked for the IPv6 address as given.
static bool dns_asks_ipv4(const address_lookup *lookup) {
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const std::uint8_t compatible[12] = {0};
  static const std::uint8_t one[4] = {0, 0, 0, 1};
  if (lookup->addr_len != 16) return false;
  if (std::memcmp(lookup->addr, mapped, 12) == 0) return true;
  return std::memcmp(lookup->addr, compatible, 12) == 0 && std::memcmp(lookup->addr + 12, one, 4) != 0;
}

static void next_address_lookup(address_lookup *lookup) {
  for (const char *p = lookup->lookups_left; *p; p++) {
    if (*p == 'b') {
      char reverse[REVERSE_NAME_SIZE];
      if (dns_asks_ipv4(lookup))
        reverse_name(lookup->addr + 12, 4, reverse);
      else
        reverse_name(lookup->addr, lookup->addr_len, reverse);
      lookup->lookups_left = p + 1;
      lookup_record(lookup->channel, reverse, WIRE_CLASS_IN, WIRE_TYPE_PTR, address_answer_callback, lookup);
      return;
    }
    if (*p == 'f') {
      hostent *host = nullptr;
      int status = hosts_file_by_address(lookup->addr, lookup->family, &host, channel_hosts(lookup->channel));
      if (status != VARO_ERR_NOT_FOUND) {
        end_address_lookup(lookup, status, host);
        return;
      }
    }
  }
  end_address_lookup(lookup, exhausted_status(lookup->failure), nullptr);
}

static void address_answer_callback(void *arg, int status, const unsigned char *answer, int answer_len) {
  auto *lookup = static_cast<address_lookup *>(arg);
  if (status == VARO_OK) {
    hostent *host = nullptr;
    int parsed = dns_asks_ipv4(lookup)
                     ? varo_parse_pointer_reply(answer, answer_len, lookup->addr + 12, 4, AF_INET, &host)
                     : varo_parse_pointer_reply(answer, answer_len, lookup->addr, lookup->addr_len, lookup->family, &host);
    end_address_lookup(lookup, parsed, host);
    return;
  }
  if (ends_lookup(lookup->channel, status)) {
    end_address_lookup(lookup, status, nullptr);
    return;
  }
  if (!definite_negative(status)) keep_failure(&lookup->failure, status);
  next_address_lookup(lookup);
}

}  // namespace varo_internal

void varo_host_by_address(varo_channel *channel, const void *address, int address_len, int family,
                          host_callback callback, void *arg) {
  if (!callback) return;
  lookup_scope scope(channel);
  if (!((family == AF_INET && address_len == 4) || (family == AF_INET6 && address_len == 16))) {
    report_host(channel, callback, arg, VARO_ERR_NOT_IMPL, nullptr);
    return;
  }
  if (!address) {
    report_host(channel, callback, arg, VARO_ERR_BAD_QUERY, nullptr);
    return;
  }
  if (!channel || channel->closing) {
    report_host(channel, callback, arg, VARO_ERR_DESTROYED, nullptr);
    return;
  }
  auto *lookup = static_cast<address_lookup *>(mem_alloc(sizeof(address_lookup)));
  if (!lookup) {
    report_host(channel, callback, arg, VARO_ERR_NO_MEMORY, nullptr);
    return;
  }
  lookup->channel = channel;
  std::memcpy(lookup->addr, address, static_cast<std::size_t>(address_len));
  lookup->family = family;
  lookup->addr_len = address_len;
  lookup->callback = callback;
  lookup->arg = arg;
  lookup->lookups_left = channel->lookup_order ? channel->lookup_order : "";
  lookup->failure = -1;
  next_address_lookup(lookup);
}
