// Hosts database reader, and the line and word readers it shares with the
// host-aliases scan and the resolver configuration file. The database is read
// once into a library-wide parsed copy with two hash indexes, and read again
// only when the file changes.
#include "hosts.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace varo_internal {

constexpr std::size_t LINE_START_SIZE = 128;
constexpr std::size_t LINE_READ_MAX = 256;  // bytes per standard line read; bounds the sentinel fill below

static_assert(LINE_START_SIZE >= 2 && LINE_READ_MAX >= 2, "every read has room for a byte and its NUL");
static_assert(TEXT_LINE_MAX >= LINE_START_SIZE, "a line may always fill the first buffer");

// Reads from the file into room (count >= 2 bytes) with the standard line
// read; returns the number of bytes read, NULs included, or -1 when nothing
// was read (end of file or error). The room is filled with a non-NUL byte
// first, so the NUL the read appends is the last NUL in it: bytes after it
// are untouched, and a NUL from the file cannot be taken for the end.
static long read_piece(std::FILE *file, char *room, std::size_t count) {
  std::memset(room, '\x01', count);
  if (!std::fgets(room, static_cast<int>(count), file)) return -1;
  std::size_t end = count - 1;
  while (room[end] != '\0') end--;
  return static_cast<long>(end);
}

// Reads one physical line. A NUL in the file ends the line's text, and the
// rest of that line up to its newline is read and dropped, so a NUL can
// neither hide a newline nor glue two lines together. The buffer is the
// caller's across calls; on VARO_ERR_NO_MEMORY the old block stays valid and
// the caller's. A read error is VARO_ERR_FILE even after part of a line, so a
// cut-off line is never handed over as a whole one; so is a line longer than
// TEXT_LINE_MAX bytes, and reading past the budget's bytes.
int read_whole_line(std::FILE *file, char **buffer, std::size_t *size, std::size_t *budget) {
  if (!*buffer) {
    char *block = static_cast<char *>(mem_alloc(LINE_START_SIZE));
    if (!block) return VARO_ERR_NO_MEMORY;
    *buffer = block;
    *size = LINE_START_SIZE;
  }
  std::size_t offset = 0;   // text kept so far
  std::size_t length = 0;   // bytes of this line read, newline included
  bool consumed = false;    // any byte of this line read
  bool dropping = false;    // a NUL was met: the rest of the line is read over
  for (;;) {
    if (*size - offset < 2) {  // full: only while keeping text, as dropping never advances
      char *grown = *size <= SIZE_MAX / 2 ? static_cast<char *>(mem_resize(*buffer, *size * 2)) : nullptr;
      if (!grown) {
        (*buffer)[offset] = '\0';
        return VARO_ERR_NO_MEMORY;
      }
      *buffer = grown;
      *size *= 2;
    }
    char *room = *buffer + offset;
    std::size_t count = std::min(*size - offset, LINE_READ_MAX);
    long got = read_piece(file, room, count);
    if (got < 0) {
      (*buffer)[offset] = '\0';
      if (std::ferror(file)) return VARO_ERR_FILE;
      return consumed ? VARO_OK : VARO_ERR_EOF;  // the last line may lack its newline
    }
    consumed = true;
    std::size_t n = static_cast<std::size_t>(got);
    length += n;
    if (budget) {
      if (n > *budget) {
        (*buffer)[offset] = '\0';
        return VARO_ERR_FILE;
      }
      *budget -= n;
    }
    bool complete = n > 0 && room[n - 1] == '\n';
    if (length - (complete ? 1 : 0) > TEXT_LINE_MAX) {
      (*buffer)[offset] = '\0';
      return VARO_ERR_FILE;
    }
    std::size_t data = complete ? n - 1 : n;
    if (!dropping) {
      const void *nul = std::memchr(room, '\0', data);
      if (nul) {
        dropping = true;
        data = static_cast<std::size_t>(static_cast<const char *>(nul) - room);
      }
      offset += data;
    }
    if (complete) break;
    if (n < count - 1) {  // stopped short of the room without a newline: end of file or error
      (*buffer)[offset] = '\0';
      return std::ferror(file) ? VARO_ERR_FILE : VARO_OK;
    }
  }
  (*buffer)[offset] = '\0';
  return VARO_OK;
}

bool is_white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

const char *skip_white(const char *p) {
  while (*p && is_white(static_cast<unsigned char>(*p))) p++;
  return p;
}

const char *skip_word(const char *p) {
  while (*p && !is_white(static_cast<unsigned char>(*p))) p++;
  return p;
}

static bool white(char c) { return is_white(static_cast<unsigned char>(c)); }

// One valid hosts line, its words packed in place at the start of the line:
// the canonical name, then each alias, each closed by a NUL.
struct parsed_line {
  int family;                // AF_INET or AF_INET6
  std::uint8_t address[16];  // network byte order; the first 4 bytes for AF_INET
  const char *words;
  std::size_t words_len;  // bytes of words, NULs included
  std::size_t alias_count;
};

// The address field of an IPv4 line: exactly four decimal parts of 0 to
// 255 without leading zeros, as inet_pton (and so glibc's files source)
// reads it; shorter forms such as 10.1 make no hosts line. *out in network
// order, set only on true.
static bool dotted_quad(const char *text, std::uint32_t *out) {
  std::uint8_t bytes[4];
  const char *p = text;
  for (int part = 0; part < 4; part++) {
    if (part > 0 && *p++ != '.') return false;
    if (!(*p >= '0' && *p <= '9')) return false;
    unsigned value = 0;
    const char *start = p;
    for (; *p >= '0' && *p <= '9'; p++) {
      if (p > start && *start == '0') return false;  // a leading zero
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (value > 255) return false;
    }
    bytes[part] = static_cast<std::uint8_t>(value);
  }
  if (*p != '\0') return false;
  std::memcpy(out, bytes, 4);
  return true;
}

// Parses a line read by read_whole_line; false for lines that are passed
// over: comments, empty lines, malformed lines and lines that begin with
// whitespace (their address field is empty).
static bool parse_host_line(char *line, parsed_line *out) {
  if (line[0] == '\0' || line[0] == '#' || white(line[0])) return false;
  char *comment = std::strchr(line, '#');
  if (comment) *comment = '\0';

  char *address_end = skip_word(line);
  if (*address_end == '\0') return false;  // one field only
  *address_end = '\0';
  std::uint32_t address;
  if (dotted_quad(line, &address)) {
    out->family = AF_INET;
    std::memcpy(out->address, &address, 4);
  } else if (address6_from_text(line, out->address)) {
    out->family = AF_INET6;
  } else {
    return false;
  }

  char *p = skip_white(address_end + 1);
  if (*p == '\0') return false;
  // Pack the words over the line: the writer never passes the reader.
  char *w = line;
  std::size_t words = 0;
  while (*p) {
    char *end = skip_word(p);
    std::size_t len = static_cast<std::size_t>(end - p);
    bool last = *end == '\0';
    std::memmove(w, p, len);
    w[len] = '\0';
    w += len + 1;
    words++;
    if (last) break;
    p = skip_white(end + 1);
  }
  out->words = line;
  out->words_len = static_cast<std::size_t>(w - line);
  out->alias_count = words - 1;
  return true;
}

// Releases an entry that may be only partly built (null slots are skipped);
// varo_free_host needs a whole one.
static void discard_entry(hostent *host) {
  if (!host) return;
  mem_free(host->h_name);
  if (host->h_aliases) {
    for (char **alias = host->h_aliases; *alias; alias++) mem_free(*alias);
    mem_free(host->h_aliases);
  }
  if (host->h_addr_list) {
    mem_free(host->h_addr_list[0]);
    mem_free(host->h_addr_list);
  }
  mem_free(host);
}

// Builds the entry for one line from its packed words (the canonical name,
// then alias_count aliases). Returns null when an allocation fails, having
// released what it took.
static hostent *build_entry(int family, const void *address, const char *words, std::size_t alias_count) {
  std::size_t length = family == AF_INET6 ? 16 : 4;
  auto *host = static_cast<hostent *>(mem_calloc(1, sizeof(hostent)));
  if (!host) return nullptr;
  host->h_addrtype = static_cast<short>(family);
  host->h_length = static_cast<short>(length);
  host->h_name = mem_strdup(words);
  if (!host->h_name) {
    discard_entry(host);
    return nullptr;
  }
  host->h_addr_list = static_cast<char **>(mem_calloc(2, sizeof(char *)));
  if (!host->h_addr_list) {
    discard_entry(host);
    return nullptr;
  }
  host->h_addr_list[0] = static_cast<char *>(mem_alloc(length));
  if (!host->h_addr_list[0]) {
    discard_entry(host);
    return nullptr;
  }
  std::memcpy(host->h_addr_list[0], address, length);
  // Zero-filled, so the list stays closed as the copies are made.
  host->h_aliases = static_cast<char **>(mem_calloc(alias_count + 1, sizeof(char *)));
  if (!host->h_aliases) {
    discard_entry(host);
    return nullptr;
  }
  const char *p = words + std::strlen(words) + 1;
  for (std::size_t i = 0; i < alias_count; i++) {
    host->h_aliases[i] = mem_strdup(p);
    if (!host->h_aliases[i]) {
      discard_entry(host);
      return nullptr;
    }
    p += std::strlen(p) + 1;
  }
  return host;
}

// Hands back an entry for the next valid line of the family (IPv4 lines for
// AF_INET, IPv6 lines for AF_INET6), or leaves *host untouched.
static int read_host_entry_of(std::FILE *file, int family, hostent **host) {
  char *line = nullptr;
  std::size_t size = 0;
  for (;;) {
    int status = read_whole_line(file, &line, &size);
    if (status != VARO_OK) {
      mem_free(line);
      return status;
    }
    parsed_line parsed;
    if (!parse_host_line(line, &parsed) || parsed.family != family) continue;
    hostent *entry = build_entry(family, parsed.address, parsed.words, parsed.alias_count);
    mem_free(line);
    if (!entry) return VARO_ERR_NO_MEMORY;
    *host = entry;
    return VARO_OK;
  }
}

int read_host_entry(std::FILE *file, hostent **host) { return read_host_entry_of(file, AF_INET, host); }

bool same_identity(const file_identity &a, const file_identity &b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_seconds == b.modified_seconds && a.modified_nanoseconds == b.modified_nanoseconds &&
         a.changed_seconds == b.changed_seconds && a.changed_nanoseconds == b.changed_nanoseconds;
}

// ---------------------------------------------------------------------------
// The parsed copy. Each valid line is one record; the names of all records
// sit in one block of text, each line's canonical name and aliases one after
// the other, NUL-closed. Two open-addressing tables, at most half full, map a
// name (ASCII case folded, as same_name compares) and an address to the first
// record that has it, so a lookup gives what a scan from the top would.
// Memory: per line 12 bytes of record and 8 to 16 of address index; per name
// (canonical or alias) 16 to 32 bytes of name index, 8 of line chain and its
// text with a NUL;
// the record and text blocks grow by doubling, so up to twice that. A million
// lines "address name alias" with 30 bytes of names hold 104 MB. An IPv6
// line adds its 16-byte address in a block of its own. A name is entered once
// per family; the later lines of that family naming it hang from its slot in
// file order, as lookups by name return every line (as glibc's files source
// does with "multi on", Debian's default).

constexpr std::uint32_t NO_RECORD = 0xFFFFFFFFu;

constexpr std::uint32_t RECORD_SIX = 0x80000000u;  // in alias_count: an IPv6 line

struct hosts_record {
  std::uint32_t address;     // network byte order; for an IPv6 line its index in the six block
  std::uint32_t text;        // offset of the canonical name in the text block
  std::uint32_t alias_count; // with RECORD_SIX set for an IPv6 line
};

struct address6 {
  std::uint8_t bytes[16];
};

struct name_slot {
  std::uint32_t record;  // the first line with the name; NO_RECORD when free
  std::uint32_t text;    // offset of the name (canonical or alias) that was entered
  std::uint32_t more;    // the first later line's link, or NO_RECORD
  std::uint32_t last;    // the last later line's link, or NO_RECORD
};

// A later line of the family with a slot's name.
struct name_link {
  std::uint32_t record;
  std::uint32_t next;  // the next link, or NO_RECORD
};

// One reading of the file. Immutable once published; freed when the last of
// the library's reference and the lookups using it lets go.
struct hosts_snapshot {
  std::atomic<int> references;
  char *path;  // owned copy of the path read
  file_identity identity;
  char *text;
  std::size_t text_len;
  hosts_record *records;
  std::size_t record_count;
  address6 *six;  // the IPv6 lines' addresses
  std::size_t six_count;
  name_slot *names;  // name_mask + 1 slots
  std::size_t name_mask;
  name_link *links;  // one per name beyond its first line, at most one per name entered
  std::size_t link_count;
  std::uint32_t *addresses;  // record index per slot; address_mask + 1 slots
  std::size_t address_mask;
};

static void free_snapshot(hosts_snapshot *snapshot) {
  mem_free(snapshot->path);
  mem_free(snapshot->text);
  mem_free(snapshot->records);
  mem_free(snapshot->six);
  mem_free(snapshot->names);
  mem_free(snapshot->links);
  mem_free(snapshot->addresses);
  snapshot->~hosts_snapshot();
  mem_free(snapshot);
}

static void release_snapshot(hosts_snapshot *snapshot) {
  if (snapshot && snapshot->references.fetch_sub(1, std::memory_order_acq_rel) == 1) free_snapshot(snapshot);
}

static std::uint32_t fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

static std::size_t name_hash(const char *name) {
  std::uint32_t h = 2166136261u;  // FNV-1a over the folded bytes
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) h = (h ^ fold(*p)) * 16777619u;
  return h;
}

static int record_family(const hosts_record &r) { return (r.alias_count & RECORD_SIX) ? AF_INET6 : AF_INET; }
static std::uint32_t record_aliases(const hosts_record &r) { return r.alias_count & ~RECORD_SIX; }

// The record's address bytes: 4 or 16.
static const std::uint8_t *record_address(const hosts_snapshot *s, const hosts_record &r) {
  return (r.alias_count & RECORD_SIX) ? s->six[r.address].bytes : reinterpret_cast<const std::uint8_t *>(&r.address);
}

static std::size_t address_hash(int family, const std::uint8_t *address) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < (family == AF_INET6 ? 16u : 4u); i++) h = (h ^ address[i]) * 16777619u;
  h = (h ^ static_cast<std::uint32_t>(family)) * 2654435761u;
  return h ^ (h >> 16);
}

static bool record_has_address(const hosts_snapshot *s, const hosts_record &r, int family, const std::uint8_t *address) {
  return record_family(r) == family && std::memcmp(record_address(s, r), address, family == AF_INET6 ? 16 : 4) == 0;
}

// Grows a block to hold at least need bytes, doubling; false (block kept)
// when that fails.
static bool reserve(void **block, std::size_t *room, std::size_t need, std::size_t first) {
  if (need <= *room) return true;
  std::size_t grown = *room ? *room : first;
  while (grown < need) {
    if (grown > SIZE_MAX / 2) return false;
    grown *= 2;
  }
  void *bigger = mem_resize(*block, grown);
  if (!bigger) return false;
  *block = bigger;
  *room = grown;
  return true;
}

// Table size: a power of two at least twice the count, so probes stay short
// and always find a free slot.
static bool table_size(std::size_t count, std::size_t *size) {
  std::size_t n = 16;
  while (n < count * 2) {
    if (n > SIZE_MAX / 4) return false;
    n *= 2;
  }
  *size = n;
  return true;
}

static bool build_indexes(hosts_snapshot *s, std::size_t name_count) {
  std::size_t slots;
  if (!table_size(name_count, &slots)) return false;
  s->names = static_cast<name_slot *>(mem_calloc(slots, sizeof(name_slot)));
  if (!s->names) return false;
  for (std::size_t i = 0; i < slots; i++) s->names[i] = name_slot{NO_RECORD, 0, NO_RECORD, NO_RECORD};
  s->name_mask = slots - 1;
  s->links = static_cast<name_link *>(mem_calloc(name_count ? name_count : 1, sizeof(name_link)));
  if (!s->links) return false;
  if (!table_size(s->record_count, &slots)) return false;
  s->addresses = static_cast<std::uint32_t *>(mem_calloc(slots, sizeof(std::uint32_t)));
  if (!s->addresses) return false;
  for (std::size_t i = 0; i < slots; i++) s->addresses[i] = NO_RECORD;
  s->address_mask = slots - 1;

  // Records in file order: a name or an address already entered belongs to
  // an earlier line, which wins.
  for (std::size_t r = 0; r < s->record_count; r++) {
    const hosts_record &record = s->records[r];
    int family = record_family(record);
    std::size_t text = record.text;
    for (std::uint32_t w = 0; w <= record_aliases(record); w++) {
      const char *name = s->text + text;
      for (std::size_t i = name_hash(name) & s->name_mask;; i = (i + 1) & s->name_mask) {
        name_slot &slot = s->names[i];
        if (slot.record == NO_RECORD) {
          slot.record = static_cast<std::uint32_t>(r);
          slot.text = static_cast<std::uint32_t>(text);
          break;
        }
        if (record_family(s->records[slot.record]) == family && same_name(s->text + slot.text, name)) {
          // A later line with the name; one naming it twice counts once.
          std::uint32_t last = slot.last == NO_RECORD ? slot.record : s->links[slot.last].record;
          if (last == r) break;
          auto link = static_cast<std::uint32_t>(s->link_count++);
          s->links[link] = name_link{static_cast<std::uint32_t>(r), NO_RECORD};
          if (slot.last == NO_RECORD)
            slot.more = link;
          else
            s->links[slot.last].next = link;
          slot.last = link;
          break;
        }
      }
      text += std::strlen(name) + 1;
    }
    const std::uint8_t *address = record_address(s, record);
    for (std::size_t i = address_hash(family, address) & s->address_mask;; i = (i + 1) & s->address_mask) {
      if (s->addresses[i] == NO_RECORD) {
        s->addresses[i] = static_cast<std::uint32_t>(r);
        break;
      }
      if (record_has_address(s, s->records[s->addresses[i]], family, address)) break;
    }
  }
  return true;
}

// Reads the file at path into a new snapshot holding one reference. The
// statuses are those of the lookups; on failure nothing is held.
static int read_snapshot(const char *path, hosts_snapshot **out) {
  void *block = mem_calloc(1, sizeof(hosts_snapshot));
  if (!block) return VARO_ERR_NO_MEMORY;
  hosts_snapshot *s = new (block) hosts_snapshot;
  s->references.store(1, std::memory_order_relaxed);
  s->path = s->text = nullptr;
  s->records = nullptr;
  s->six = nullptr;
  s->six_count = 0;
  s->names = nullptr;
  s->links = nullptr;
  s->link_count = 0;
  s->addresses = nullptr;
  s->text_len = s->record_count = 0;
  s->path = mem_strdup(path);
  if (!s->path) {
    free_snapshot(s);
    return VARO_ERR_NO_MEMORY;
  }
  std::FILE *file = nullptr;
  int status = open_regular_file(path, &file, &s->identity);
  if (status != VARO_OK) {
    free_snapshot(s);
    return status;
  }
  if (s->identity.size > HOSTS_FILE_MAX) {
    std::fclose(file);
    free_snapshot(s);
    return VARO_ERR_FILE;
  }

  std::size_t budget = HOSTS_FILE_MAX;  // also bounds a file that grows while it is read
  std::size_t text_room = 0, record_room = 0, six_room = 0, name_count = 0;
  char *line = nullptr;
  std::size_t line_size = 0;
  while ((status = read_whole_line(file, &line, &line_size, &budget)) == VARO_OK) {
    parsed_line parsed;
    if (!parse_host_line(line, &parsed)) continue;
    void *records = s->records;
    void *text = s->text;
    if (!reserve(&records, &record_room, (s->record_count + 1) * sizeof(hosts_record), 64 * sizeof(hosts_record))) {
      status = VARO_ERR_NO_MEMORY;
      break;
    }
    s->records = static_cast<hosts_record *>(records);
    if (!reserve(&text, &text_room, s->text_len + parsed.words_len, 1024)) {
      status = VARO_ERR_NO_MEMORY;
      break;
    }
    s->text = static_cast<char *>(text);
    std::uint32_t address;
    std::uint32_t aliases = static_cast<std::uint32_t>(parsed.alias_count);
    if (parsed.family == AF_INET6) {
      void *six = s->six;
      if (!reserve(&six, &six_room, (s->six_count + 1) * sizeof(address6), 16 * sizeof(address6))) {
        status = VARO_ERR_NO_MEMORY;
        break;
      }
      s->six = static_cast<address6 *>(six);
      std::memcpy(s->six[s->six_count].bytes, parsed.address, 16);
      address = static_cast<std::uint32_t>(s->six_count++);
      aliases |= RECORD_SIX;
    } else {
      std::memcpy(&address, parsed.address, 4);
    }
    std::memcpy(s->text + s->text_len, parsed.words, parsed.words_len);
    // The budget keeps the text below 4 GiB, so 32-bit offsets hold; a line
    // takes more than one byte, so an alias count never reaches RECORD_SIX.
    s->records[s->record_count] = {address, static_cast<std::uint32_t>(s->text_len), aliases};
    s->record_count++;
    s->text_len += parsed.words_len;
    name_count += parsed.alias_count + 1;
  }
  mem_free(line);
  std::fclose(file);
  if (status == VARO_ERR_EOF) status = build_indexes(s, name_count) ? VARO_OK : VARO_ERR_NO_MEMORY;
  if (status != VARO_OK) {
    free_snapshot(s);
    return status;
  }
  *out = s;
  return VARO_OK;
}

static_assert(HOSTS_FILE_MAX < NO_RECORD, "record numbers and text offsets fit in 32 bits");

// The library's current snapshot. The lock guards only the pointer and its
// reference count's first step; files are read outside it, so lookups on
// other threads never wait for a read.
static hosts_snapshot *current_snapshot;
static std::atomic_flag snapshot_lock = ATOMIC_FLAG_INIT;

static void lock_snapshot() {
  while (snapshot_lock.test_and_set(std::memory_order_acquire)) {
  }
}
static void unlock_snapshot() { snapshot_lock.clear(std::memory_order_release); }

// A reference to the library's snapshot when it was read from path (and,
// given an identity, from the file as it is now); null otherwise.
static hosts_snapshot *take_current(const char *path, const file_identity *identity) {
  lock_snapshot();
  hosts_snapshot *s = current_snapshot;
  bool usable = s && std::strcmp(s->path, path) == 0 && (!identity || same_identity(s->identity, *identity));
  if (usable) s->references.fetch_add(1, std::memory_order_relaxed);
  unlock_snapshot();
  return usable ? s : nullptr;
}

// The snapshot of the file as it is now: the library's when the file is
// the one it read, else read afresh and made the library's.
static int check_snapshot(const char *path, hosts_snapshot **out) {
  file_identity now;
  int status = regular_file_identity(path, &now);
  if (status != VARO_OK) return status;
  if ((*out = take_current(path, &now))) return VARO_OK;

  hosts_snapshot *read = nullptr;
  status = read_snapshot(path, &read);
  if (status != VARO_OK) return status;
  read->references.fetch_add(1, std::memory_order_relaxed);  // the library's and the caller's
  lock_snapshot();
  hosts_snapshot *old = current_snapshot;
  current_snapshot = read;
  unlock_snapshot();
  release_snapshot(old);
  *out = read;
  return VARO_OK;
}

// A reference to a snapshot of the hosts file as it is now, read again when
// the path or the file's identity changed; with a current hold, the copy in
// use unless the path changed. VARO_ERR_NOT_FOUND when there is no file (no
// path, or nothing at it).
static int use_snapshot(hosts_snapshot **out, hosts_hold *hold = nullptr) {
  const char *path = hosts_path();
  if (!path || path[0] == '\0') return VARO_ERR_NOT_FOUND;
  if (hold && hold->current && (*out = take_current(path, nullptr))) return VARO_OK;
  int status = check_snapshot(path, out);
  if (hold) hold->current = status == VARO_OK;
  return status;
}

void hosts_cache_release() {
  lock_snapshot();
  hosts_snapshot *old = current_snapshot;
  current_snapshot = nullptr;
  unlock_snapshot();
  release_snapshot(old);
}

static int entry_of(const hosts_snapshot *s, std::uint32_t record, hostent **host) {
  if (record == NO_RECORD) return VARO_ERR_NOT_FOUND;
  const hosts_record &r = s->records[record];
  hostent *entry = build_entry(record_family(r), record_address(s, r), s->text + r.text, record_aliases(r));
  if (!entry) return VARO_ERR_NO_MEMORY;
  *host = entry;
  return VARO_OK;
}

// The lines of one family naming a name, in file order.
struct named_lines {
  const hosts_snapshot *s;
  std::uint32_t record;  // the current line; NO_RECORD past the last
  std::uint32_t next;    // the link after it, or NO_RECORD

  void advance() {
    if (next == NO_RECORD) {
      record = NO_RECORD;
      return;
    }
    record = s->links[next].record;
    next = s->links[next].next;
  }
};

static named_lines lines_named(const hosts_snapshot *s, const char *name, int family) {
  for (std::size_t i = name_hash(name) & s->name_mask; s->names[i].record != NO_RECORD; i = (i + 1) & s->name_mask) {
    const name_slot &slot = s->names[i];
    if (record_family(s->records[slot.record]) == family && same_name(s->text + slot.text, name))
      return named_lines{s, slot.record, slot.more};
  }
  return named_lines{s, NO_RECORD, NO_RECORD};
}

static bool is_loopback6(const std::uint8_t *a) {
  static const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a, loopback, 16) == 0;
}

// Every line of the family naming a name, in file order. For AF_INET with
// loopback set, a "::1" line naming it counts too, as 127.0.0.1: glibc's
// files source gives IPv4 callers localhost so from "::1 localhost".
struct lines_walk {
  named_lines four, six;  // six: only with loopback

  void skip_six() {
    while (six.record != NO_RECORD && !is_loopback6(record_address(six.s, six.s->records[six.record]))) six.advance();
  }
  std::uint32_t current() const { return std::min(four.record, six.record); }  // NO_RECORD is the largest
  void advance() {
    if (four.record < six.record) {
      four.advance();
    } else {
      six.advance();
      skip_six();
    }
  }
};

static lines_walk walk_lines(const hosts_snapshot *s, const char *name, int family, bool loopback) {
  lines_walk walk;
  walk.four = lines_named(s, name, family);
  walk.six = family == AF_INET && loopback ? lines_named(s, name, AF_INET6) : named_lines{s, NO_RECORD, NO_RECORD};
  walk.skip_six();
  return walk;
}

// One entry from every line the walk gives: the first line's canonical name;
// its aliases, then each later line's aliases and its canonical name where
// that differs from the first (as glibc merges them); every line's address
// in file order, repeats kept.
static int entry_of_lines(const hosts_snapshot *s, const char *name, int family, bool loopback, hostent **host) {
  lines_walk walk = walk_lines(s, name, family, loopback);
  std::uint32_t first = walk.current();
  if (first == NO_RECORD) return VARO_ERR_NOT_FOUND;
  const char *canonical = s->text + s->records[first].text;
  std::size_t lines = 0, aliases = 0;
  for (lines_walk w = walk; w.current() != NO_RECORD; w.advance()) {
    const hosts_record &r = s->records[w.current()];
    aliases += record_aliases(r);
    if (lines++ > 0 && !same_name(s->text + r.text, canonical)) aliases++;
  }
  std::size_t length = family == AF_INET6 ? 16 : 4;
  auto *entry = static_cast<hostent *>(mem_calloc(1, sizeof(hostent)));
  if (!entry) return VARO_ERR_NO_MEMORY;
  entry->h_addrtype = static_cast<short>(family);
  entry->h_length = static_cast<short>(length);
  entry->h_name = mem_strdup(canonical);
  entry->h_aliases = static_cast<char **>(mem_calloc(aliases + 1, sizeof(char *)));
  entry->h_addr_list = static_cast<char **>(mem_calloc(lines + 1, sizeof(char *)));
  char *block = static_cast<char *>(mem_alloc(lines * length));
  if (entry->h_addr_list) entry->h_addr_list[0] = block;
  if (!entry->h_name || !entry->h_aliases || !entry->h_addr_list || !block) {
    if (!entry->h_addr_list) mem_free(block);
    discard_entry(entry);
    return VARO_ERR_NO_MEMORY;
  }
  std::size_t line = 0, alias = 0;
  for (lines_walk w = walk; w.current() != NO_RECORD; w.advance(), line++) {
    const hosts_record &r = s->records[w.current()];
    const std::uint8_t *address = record_address(s, r);
    if (record_family(r) != family) {
      static const std::uint8_t loopback4[4] = {127, 0, 0, 1};
      address = loopback4;
    }
    entry->h_addr_list[line] = block + line * length;
    std::memcpy(entry->h_addr_list[line], address, length);
    const char *word = s->text + r.text;
    const char *own = word;
    for (std::uint32_t i = 0; i < record_aliases(r); i++) {
      word += std::strlen(word) + 1;
      if (!(entry->h_aliases[alias++] = mem_strdup(word))) {
        discard_entry(entry);
        return VARO_ERR_NO_MEMORY;
      }
    }
    if (line > 0 && !same_name(own, canonical) && !(entry->h_aliases[alias++] = mem_strdup(own))) {
      discard_entry(entry);
      return VARO_ERR_NO_MEMORY;
    }
  }
  *host = entry;
  return VARO_OK;
}

int hosts_file_by_name(const char *name, int family, hostent **host, hosts_hold *hold) {
  hosts_snapshot *s = nullptr;
  int status = use_snapshot(&s, hold);
  if (status != VARO_OK) return status;
  status = entry_of_lines(s, name, family, true, host);
  release_snapshot(s);
  return status;
}

void hosts_file_by_name_both(const char *name, bool want6, bool want4, hostent **six, int *status6, hostent **four,
                             int *status4, bool *six_first, hosts_hold *hold) {
  *status6 = *status4 = VARO_ERR_NOT_FOUND;
  hosts_snapshot *s = nullptr;
  int status = use_snapshot(&s, hold);
  if (six_first)
    *six_first = status == VARO_OK && lines_named(s, name, AF_INET6).record < lines_named(s, name, AF_INET).record;
  if (want6) *status6 = status == VARO_OK ? entry_of_lines(s, name, AF_INET6, false, six) : status;
  // Asked for IPv4 alone, "::1" lines give 127.0.0.1 as for host lookups;
  // beside IPv6 they stay what they are.
  if (want4 && (*status6 == VARO_OK || *status6 == VARO_ERR_NOT_FOUND))
    *status4 = status == VARO_OK ? entry_of_lines(s, name, AF_INET, !want6, four) : status;
  if (status == VARO_OK) release_snapshot(s);
}

int hosts_file_by_address(const void *address, int family, hostent **host, hosts_hold *hold) {
  const auto *wanted = static_cast<const std::uint8_t *>(address);
  hosts_snapshot *s = nullptr;
  int status = use_snapshot(&s, hold);
  if (status != VARO_OK) return status;
  std::uint32_t record = NO_RECORD;
  for (std::size_t i = address_hash(family, wanted) & s->address_mask; s->addresses[i] != NO_RECORD;
       i = (i + 1) & s->address_mask) {
    if (record_has_address(s, s->records[s->addresses[i]], family, wanted)) {
      record = s->addresses[i];
      break;
    }
  }
  status = entry_of(s, record, host);
  release_snapshot(s);
  return status;
}

}  // namespace varo_internal
