// The resolver configuration file: its nameserver lines as the machine's
// name-server list; its search, domain, options and sortlist lines for the
// fields no earlier source set. Portable, so the same reading runs on every
// platform; only on POSIX systems is it the machine's configuration
// (varo_config_sources.cpp).
#include "config.h"

namespace varo_internal {

// Only dotted quads count for IPv4 (four decimal parts of at most 255, no
// leading zero): inet_addr's other forms would not name the server the line
// meant. The result is in network order.
bool dotted_quad(const char *text, std::uint32_t *addr) {
  unsigned char bytes[4];
  const char *p = text;
  for (int part = 0; part < 4; part++) {
    if (part > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    unsigned value = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9' && p - digits < 4) value = value * 10 + static_cast<unsigned>(*p++ - '0');
    if (value > 255 || p - digits > 3 || (digits[0] == '0' && p - digits > 1)) return false;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (*p != '\0') return false;
  std::memcpy(addr, bytes, sizeof bytes);
  return true;
}

namespace {

// The file's lines, whole: a line longer than RESOLV_LINE_MAX is passed over
// entirely (a cut one must not pass for a shorter line), and the file is read
// through the shared line reader, so a line past TEXT_LINE_MAX or more than
// RESOLV_CONF_FILE_MAX bytes in all fail the read instead of filling memory.
struct line_reader {
  std::FILE *file;
  char *line = nullptr;
  std::size_t size = 0;
  std::size_t budget = RESOLV_CONF_FILE_MAX;
  int status = VARO_OK;  // VARO_ERR_EOF at the end, or the failure that ended the reading

  explicit line_reader(std::FILE *f) : file(f) {}
  ~line_reader() { mem_free(line); }
  line_reader(const line_reader &) = delete;
  line_reader &operator=(const line_reader &) = delete;

  // The next line with its leading white space skipped, or null once status
  // says why there is none.
  char *next() {
    for (;;) {
      std::size_t before = budget;
      status = read_whole_line(file, &line, &size, &budget);
      if (status != VARO_OK) return nullptr;
      // The bytes the line took, its newline included; a last line without
      // one ends at the end of the file.
      std::size_t taken = before - budget;
      std::size_t length = taken > 0 && !std::feof(file) ? taken - 1 : taken;
      if (length > RESOLV_LINE_MAX) continue;
      return skip_white(line);
    }
  }

  // VARO_OK after the last line; what the reading failed with otherwise.
  int end_status() const { return status == VARO_ERR_EOF ? VARO_OK : status; }
};

// A file the reader could not take (no regular file, a line or the file over
// its limit, a read error) is a failed source, as init reports one.
int source_status(int status) { return status == VARO_ERR_NO_MEMORY ? status : VARO_ERR_NO_DATA; }

// The keyword at p followed by white space: the rest after it, or null.
char *after_keyword(char *p, const char *keyword) {
  std::size_t n = std::strlen(keyword);
  if (std::strncmp(p, keyword, n) != 0 || !is_white(static_cast<unsigned char>(p[n]))) return nullptr;
  return skip_white(p + n);
}

// Cuts the line at a comment and at its end of line.
void cut_comment(char *p) {
  for (; *p; p++) {
    if (*p == '#' || *p == ';' || *p == '\n' || *p == '\r') {
      *p = '\0';
      return;
    }
  }
}

}  // namespace

int read_resolv_conf(std::FILE *file, name_server **addrs_out, int *count_out) {
  name_server *addrs = nullptr;
  int count = 0, room = 0;
  line_reader reader(file);
  for (char *p; (p = reader.next()) != nullptr;) {
    p = after_keyword(p, "nameserver");
    if (!p) continue;
    char *end = p;
    while (*end && !is_white(static_cast<unsigned char>(*end)) && *end != '#' && *end != ';') end++;
    *end = '\0';
    name_server addr;
    if (!server_from_text(p, static_cast<std::size_t>(end - p), false, &addr)) continue;
    if (count == SERVERS_MAX) continue;  // read on: a later failure still fails the file
    if (count == room) {
      int grown = room ? room * 2 : 4;
      void *bigger = mem_resize(addrs, static_cast<std::size_t>(grown) * sizeof *addrs);
      if (!bigger) {
        mem_free(addrs);
        return VARO_ERR_NO_MEMORY;
      }
      addrs = static_cast<name_server *>(bigger);
      room = grown;
    }
    addrs[count++] = addr;
  }
  if (reader.end_status() != VARO_OK) {
    mem_free(addrs);
    return source_status(reader.end_status());
  }
  *addrs_out = addrs;
  *count_out = count;
  return VARO_OK;
}

// The natural mask of a sortlist network given without one: its class's.
static std::uint32_t natural_mask(std::uint32_t addr) {
  std::uint8_t first;
  std::memcpy(&first, &addr, 1);
  // In network order: 255.0.0.0 below 128, 255.255.0.0 below 192, else 255.255.255.0.
  const std::uint8_t bytes[4] = {0xFF, static_cast<std::uint8_t>(first >= 128 ? 0xFF : 0),
                                 static_cast<std::uint8_t>(first >= 192 ? 0xFF : 0), 0};
  std::uint32_t mask;
  std::memcpy(&mask, bytes, 4);
  return mask;
}

// The sortlist line's networks, "address[/mask]" each: entries that do not
// read are passed over. On VARO_OK *out is owned (or null with 0 entries).
static int parse_sort_list(char *p, sort_entry **out, int *count_out) {
  int count = 0;
  for (char *q = skip_white(p); *q; count++) q = skip_white(skip_word(q));
  sort_entry *entries = nullptr;
  if (count > 0) {
    entries = static_cast<sort_entry *>(mem_calloc(static_cast<std::size_t>(count), sizeof(sort_entry)));
    if (!entries) return VARO_ERR_NO_MEMORY;
  }
  int kept = 0;
  while (*p) {
    p = skip_white(p);
    if (!*p) break;
    char *end = skip_word(p);
    char saved = *end;
    *end = '\0';
    char *slash = std::strchr(p, '/');
    if (slash) *slash = '\0';
    std::uint32_t addr, mask;
    bool good = dotted_quad(p, &addr);
    if (good) {
      if (slash)
        good = dotted_quad(slash + 1, &mask);
      else
        mask = natural_mask(addr);
    }
    if (good) entries[kept++] = sort_entry{addr & mask, mask};
    *end = saved;
    p = end;
  }
  *out = entries;
  *count_out = kept;
  return VARO_OK;
}

int read_resolv_conf_options(std::FILE *file, channel_config *channel) {
  // Only the last search or domain line counts, so the list is kept as text
  // until the end.
  char *search = nullptr;
  sort_entry *sort_list = nullptr;
  int sort_count = -1;
  int status = VARO_OK;
  line_reader reader(file);
  for (char *p; status == VARO_OK && (p = reader.next()) != nullptr;) {
    char *rest;
    if ((rest = after_keyword(p, "search")) != nullptr || (rest = after_keyword(p, "domain")) != nullptr) {
      bool single = p[0] == 'd';
      cut_comment(rest);
      if (single) {  // the first word only
        *skip_word(rest) = '\0';
      }
      char *copy = mem_strdup(rest);
      if (!copy) {
        status = VARO_ERR_NO_MEMORY;
        break;
      }
      mem_free(search);
      search = copy;
    } else if ((rest = after_keyword(p, "options")) != nullptr) {
      cut_comment(rest);
      parse_option_string(channel, rest);
    } else if ((rest = after_keyword(p, "sortlist")) != nullptr) {
      cut_comment(rest);
      sort_entry *entries = nullptr;
      int count = 0;
      status = parse_sort_list(rest, &entries, &count);
      if (status != VARO_OK) break;
      mem_free(sort_list);
      sort_list = entries;
      sort_count = count;
    }
  }
  if (status == VARO_OK && reader.end_status() != VARO_OK) status = source_status(reader.end_status());
  // Nothing else fails from here on but the search list's copies.
  if (status == VARO_OK && search && channel->domain_count == -1) {
    // Trailing white space would count as an empty last domain.
    std::size_t len = std::strlen(search);
    while (len > 0 && is_white(static_cast<unsigned char>(search[len - 1]))) search[--len] = '\0';
    status = parse_search_list(channel, search);
  }
  if (status == VARO_OK && sort_count != -1 && channel->sort_count == -1) {
    channel->sort_list = sort_list;
    channel->sort_count = sort_count;
    sort_list = nullptr;
  }
  mem_free(search);
  mem_free(sort_list);
  return status;
}

// A missing file sets nothing and lists no server; anything else at the path
// that open_regular_file refuses (a FIFO, a device, a directory: opening or
// reading them could block or never end) or that cannot be read is a failed
// source, as a hosts path naming no regular file fails its lookups.
// What stood at the path is kept in the record for the automatic re-check.
static int open_resolv_conf(channel_config *channel, std::FILE **file) {
  file_identity identity;
  int status = open_regular_file(resolv_conf_path(), file, &identity);
  channel->resolv_conf_read = true;
  channel->resolv_conf_present = status == VARO_OK;
  if (status == VARO_OK) channel->resolv_conf_identity = identity;
  if (status != VARO_OK) return status == VARO_ERR_NOT_FOUND ? status : source_status(status);
  if (identity.size > RESOLV_CONF_FILE_MAX) {
    std::fclose(*file);
    return VARO_ERR_NO_DATA;
  }
  return VARO_OK;
}

int resolv_conf_options(channel_config *channel) {
  std::FILE *file = nullptr;
  int status = open_resolv_conf(channel, &file);
  if (status != VARO_OK) return status == VARO_ERR_NOT_FOUND ? VARO_OK : status;
  status = read_resolv_conf_options(file, channel);
  std::fclose(file);
  return status;
}

// open_regular_file reads in binary mode: a CR or a ^Z on Windows is a byte
// of the line like any other.
int resolv_conf_servers(channel_config *channel) {
  std::FILE *file = nullptr;
  int status = open_resolv_conf(channel, &file);
  if (status != VARO_OK) return status == VARO_ERR_NOT_FOUND ? set_servers(channel, nullptr, 0) : status;
  name_server *addrs = nullptr;
  int count = 0;
  status = read_resolv_conf(file, &addrs, &count);
  std::fclose(file);
  if (status == VARO_OK) status = set_server_records(channel, addrs, count);
  mem_free(addrs);
  return status;
}

// ---------------------------------------------------------------------------
// nsswitch.conf: the order of the hosts sources

const char *order_from_services(const char *services) {
  // Only the relative order of the two sources we have counts: other
  // services (mdns4_minimal, myhostname, resolve) and [...] actions are
  // passed over.
  int files = -1, dns = -1, seen = 0;
  for (const char *p = skip_white(services); *p; p = skip_white(p)) {
    if (*p == '[') {
      while (*p && *p != ']') p++;
      if (*p) p++;
      continue;
    }
    const char *end = p;
    while (*end && !is_white(static_cast<unsigned char>(*end)) && *end != '[') end++;
    std::size_t len = static_cast<std::size_t>(end - p);
    if (len == 5 && std::memcmp(p, "files", 5) == 0 && files == -1) files = seen++;
    if (len == 3 && std::memcmp(p, "dns", 3) == 0 && dns == -1) dns = seen++;
    p = end;
  }
  if (files == -1 && dns == -1) return nullptr;
  if (files == -1) return "b";
  if (dns == -1) return "f";
  return files < dns ? "fb" : "bf";
}

int read_nsswitch_order(std::FILE *file, const char **order) {
  const char *found = nullptr;
  bool hosts_seen = false;
  line_reader reader(file);
  for (char *p; (p = reader.next()) != nullptr;) {
    if (hosts_seen || std::strncmp(p, "hosts", 5) != 0) continue;
    char *colon = skip_white(p + 5);
    if (*colon != ':') continue;
    hosts_seen = true;  // the first hosts line counts, as in the C library
    char *q = colon + 1;
    while (*q && *q != '#' && *q != '\n' && *q != '\r') q++;
    *q = '\0';
    found = order_from_services(colon + 1);
  }
  if (reader.end_status() != VARO_OK) return source_status(reader.end_status());
  *order = found;
  return VARO_OK;
}

// Failures other than VARO_ERR_NO_MEMORY keep the default order: a broken
// nsswitch.conf is no reason to refuse a channel whose servers are known.
int nsswitch_lookup_order(channel_config *channel) {
  if (channel->lookup_order) return VARO_OK;
  std::FILE *file = nullptr;
  file_identity identity;
  int status = open_regular_file(nsswitch_path(), &file, &identity);
  if (status != VARO_OK) return status == VARO_ERR_NO_MEMORY ? status : VARO_OK;
  const char *order = nullptr;
  if (identity.size <= RESOLV_CONF_FILE_MAX) status = read_nsswitch_order(file, &order);
  std::fclose(file);
  if (status == VARO_OK && order) channel->lookup_order = derived_lookup_order(order);
  return status == VARO_ERR_NO_MEMORY ? status : VARO_OK;
}

}  // namespace varo_internal
