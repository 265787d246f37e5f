// Host lookups by name and by address through the channel's lookup order:
// "b" asks DNS, "f" reads the hosts database.
#include "varo_private.h"

#include <cstdio>

namespace varo_internal {

constexpr std::uint32_t ADDRESS_NONE = 0xFFFFFFFFu;  // what the dotted-text conversion gives for invalid text
constexpr std::size_t REVERSE_NAME_SIZE = 64;       // "255.255.255.255.in-addr.arpa" is 28 characters

// One lookup by name from the start of its sources until its callback has
// returned.
struct name_lookup {
  varo_channel *channel;  // not owned
  char *name;             // owned copy of the caller's name
  host_callback callback;
  void *arg;
  const char *lookups_left;  // next letter in channel->lookup_order
};

struct address_lookup {
  varo_channel *channel;  // not owned
  std::uint8_t addr[4];   // network byte order
  host_callback callback;
  void *arg;
  const char *lookups_left;
};

// Answers a numeric IPv4 literal at once with a temporary entry; returns 1
// when the callback has run, 0 when the name is not a literal.
int numeric_host(const char *name, host_callback callback, void *arg) {
  if (name[0] == '\0') return 0;
  std::size_t len = 0;
  for (; name[len]; len++) {
    if (!((name[len] >= '0' && name[len] <= '9') || name[len] == '.')) return 0;
  }
  if (name[len - 1] == '.') return 0;

  std::uint32_t address = address_from_text(name);
  if (address == ADDRESS_NONE) {
    callback(arg, VARO_ERR_BAD_NAME, nullptr);
    return 1;
  }
  char *copy = mem_strdup(name);
  if (!copy) {
    callback(arg, VARO_ERR_NO_MEMORY, nullptr);
    return 1;
  }
  char *aliases[1] = {nullptr};
  char *addresses[2] = {reinterpret_cast<char *>(&address), nullptr};
  hostent host;
  host.h_name = copy;
  host.h_aliases = aliases;
  host.h_addrtype = AF_INET;
  host.h_length = 4;
  host.h_addr_list = addresses;
  callback(arg, VARO_OK, &host);
  mem_free(copy);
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

static void end_name_lookup(name_lookup *lookup, int status, hostent *host) {
  lookup->callback(lookup->arg, status, host);
  if (host) varo_free_host(host);
  mem_free(lookup->name);
  mem_free(lookup);
}

static void name_answer_callback(void *arg, int status, const unsigned char *answer, int answer_len);

static void next_name_lookup(name_lookup *lookup) {
  for (const char *p = lookup->lookups_left; *p; p++) {
    if (*p == 'b') {
      lookup->lookups_left = p + 1;
      search_record(lookup->channel, lookup->name, WIRE_CLASS_IN, WIRE_TYPE_A, name_answer_callback, lookup);
      return;
    }
    if (*p == 'f') {
      hostent *host = nullptr;
      int status = hosts_file_by_name(lookup->name, &host);
      if (status != VARO_ERR_NOT_FOUND) {
        end_name_lookup(lookup, status, host);
        return;
      }
    }
  }
  end_name_lookup(lookup, VARO_ERR_NOT_FOUND, nullptr);
}

// A DNS failure moves on to the next source, except where the name may well
// exist and "not found" would be wrong (a destroyed channel, no memory, no
// socket select could watch), and a lookup that was cancelled or ran out of
// time, which ends with what it got.
static bool ends_lookup(const varo_channel *channel, int status) {
  return status == VARO_ERR_DESTROYED || status == VARO_ERR_NO_MEMORY || status == VARO_ERR_CANCELLED ||
         status == VARO_ERR_FD_LIMIT || lookup_over(channel);
}

static void name_answer_callback(void *arg, int status, const unsigned char *answer, int answer_len) {
  auto *lookup = static_cast<name_lookup *>(arg);
  if (status == VARO_OK) {
    hostent *host = nullptr;
    int parsed = varo_parse_address_reply(answer, answer_len, &host);
    varo_channel *channel = lookup->channel;
    if (host && channel->sort_count > 0) order_by_sort_list(host, channel->sort_list, channel->sort_count);
    end_name_lookup(lookup, parsed, host);
    return;
  }
  if (ends_lookup(lookup->channel, status)) {
    end_name_lookup(lookup, status, nullptr);
    return;
  }
  next_name_lookup(lookup);
}

}  // namespace varo_internal

void varo_host_by_name(varo_channel *channel, const char *name, int family, host_callback callback, void *arg) {
  if (!callback) return;
  lookup_scope scope(channel);
  if (family != AF_INET) {
    callback(arg, VARO_ERR_NOT_IMPL, nullptr);
    return;
  }
  if (!name) {
    callback(arg, VARO_ERR_BAD_NAME, nullptr);
    return;
  }
  if (numeric_host(name, callback, arg)) return;
  if (!channel) {
    callback(arg, VARO_ERR_DESTROYED, nullptr);
    return;
  }

  auto *lookup = static_cast<name_lookup *>(mem_alloc(sizeof(name_lookup)));
  if (!lookup) {
    callback(arg, VARO_ERR_NO_MEMORY, nullptr);
    return;
  }
  lookup->name = mem_strdup(name);
  if (!lookup->name) {
    mem_free(lookup);
    callback(arg, VARO_ERR_NO_MEMORY, nullptr);
    return;
  }
  lookup->channel = channel;
  lookup->callback = callback;
  lookup->arg = arg;
  lookup->lookups_left = channel->lookup_order ? channel->lookup_order : "";
  next_name_lookup(lookup);
}

namespace varo_internal {

// ---------------------------------------------------------------------------
// By address

static void end_address_lookup(address_lookup *lookup, int status, hostent *host) {
  lookup->callback(lookup->arg, status, host);
  if (host) varo_free_host(host);
  mem_free(lookup);
}

static void address_answer_callback(void *arg, int status, const unsigned char *answer, int answer_len);

static void next_address_lookup(address_lookup *lookup) {
  for (const char *p = lookup->lookups_left; *p; p++) {
    if (*p == 'b') {
      char reverse[REVERSE_NAME_SIZE];
      std::snprintf(reverse, sizeof reverse, "%d.%d.%d.%d.in-addr.arpa", lookup->addr[3], lookup->addr[2],
                    lookup->addr[1], lookup->addr[0]);
      lookup->lookups_left = p + 1;
      lookup_record(lookup->channel, reverse, WIRE_CLASS_IN, WIRE_TYPE_PTR, address_answer_callback, lookup);
      return;
    }
    if (*p == 'f') {
      hostent *host = nullptr;
      int status = hosts_file_by_address(lookup->addr, &host);
      if (status != VARO_ERR_NOT_FOUND) {
        end_address_lookup(lookup, status, host);
        return;
      }
    }
  }
  end_address_lookup(lookup, VARO_ERR_NOT_FOUND, nullptr);
}

static void address_answer_callback(void *arg, int status, const unsigned char *answer, int answer_len) {
  auto *lookup = static_cast<address_lookup *>(arg);
  if (status == VARO_OK) {
    hostent *host = nullptr;
    int parsed = varo_parse_pointer_reply(answer, answer_len, lookup->addr, 4, AF_INET, &host);
    end_address_lookup(lookup, parsed, host);
    return;
  }
  if (ends_lookup(lookup->channel, status)) {
    end_address_lookup(lookup, status, nullptr);
    return;
  }
  next_address_lookup(lookup);
}

}  // namespace varo_internal

void varo_host_by_address(varo_channel *channel, const void *address, int address_len, int family,
                          host_callback callback, void *arg) {
  if (!callback) return;
  lookup_scope scope(channel);
  if (family != AF_INET || address_len != 4) {
    callback(arg, VARO_ERR_NOT_IMPL, nullptr);
    return;
  }
  if (!address) {
    callback(arg, VARO_ERR_BAD_QUERY, nullptr);
    return;
  }
  if (!channel) {
    callback(arg, VARO_ERR_DESTROYED, nullptr);
    return;
  }
  auto *lookup = static_cast<address_lookup *>(mem_alloc(sizeof(address_lookup)));
  if (!lookup) {
    callback(arg, VARO_ERR_NO_MEMORY, nullptr);
    return;
  }
  lookup->channel = channel;
  std::memcpy(lookup->addr, address, 4);
  lookup->callback = callback;
  lookup->arg = arg;
  lookup->lookups_left = channel->lookup_order ? channel->lookup_order : "";
  next_address_lookup(lookup);
}
