// Hosts database reader and the whole-line reader it shares with the
// host-aliases scan. The file is opened, scanned from its start and closed on
// every lookup; nothing is cached.
#include "varo_private.h"

#include <algorithm>

namespace varo_internal {

constexpr std::size_t LINE_START_SIZE = 128;
constexpr std::size_t LINE_READ_MAX = 256;  // bytes per standard line read; bounds the sentinel fill below
constexpr std::uint32_t ADDRESS_NONE = 0xFFFFFFFFu;  // what the dotted-text conversion gives for invalid text

static_assert(LINE_START_SIZE >= 2 && LINE_READ_MAX >= 2, "every read has room for a byte and its NUL");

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
// cut-off line is never handed over as a whole one.
int read_whole_line(std::FILE *file, char **buffer, std::size_t *size) {
  if (!*buffer) {
    char *block = static_cast<char *>(mem_alloc(LINE_START_SIZE));
    if (!block) return VARO_ERR_NO_MEMORY;
    *buffer = block;
    *size = LINE_START_SIZE;
  }
  std::size_t offset = 0;   // text kept so far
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
    bool complete = n > 0 && room[n - 1] == '\n';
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

static bool white(char c) { return is_white(static_cast<unsigned char>(c)); }

static char *skip_white(char *p) {
  while (*p && white(*p)) p++;
  return p;
}

static char *skip_word(char *p) {
  while (*p && !white(*p)) p++;
  return p;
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

// Builds the entry for one parsed line: the name runs from name to name_end,
// the aliases are the words of the text at aliases (alias_count of them).
// Returns null when an allocation fails, having released what it took.
static hostent *build_entry(std::uint32_t address, const char *name, const char *name_end, char *aliases,
                            std::size_t alias_count) {
  auto *host = static_cast<hostent *>(mem_calloc(1, sizeof(hostent)));
  if (!host) return nullptr;
  host->h_addrtype = AF_INET;
  host->h_length = 4;
  host->h_name = mem_strndup(name, static_cast<std::size_t>(name_end - name));
  if (!host->h_name) {
    discard_entry(host);
    return nullptr;
  }
  host->h_addr_list = static_cast<char **>(mem_calloc(2, sizeof(char *)));
  if (!host->h_addr_list) {
    discard_entry(host);
    return nullptr;
  }
  host->h_addr_list[0] = static_cast<char *>(mem_alloc(4));
  if (!host->h_addr_list[0]) {
    discard_entry(host);
    return nullptr;
  }
  std::memcpy(host->h_addr_list[0], &address, 4);
  // Zero-filled, so the list stays closed as the copies are made.
  host->h_aliases = static_cast<char **>(mem_calloc(alias_count + 1, sizeof(char *)));
  if (!host->h_aliases) {
    discard_entry(host);
    return nullptr;
  }
  char *p = skip_white(aliases);
  for (std::size_t i = 0; i < alias_count; i++) {
    char *end = skip_word(p);
    host->h_aliases[i] = mem_strndup(p, static_cast<std::size_t>(end - p));
    if (!host->h_aliases[i]) {
      discard_entry(host);
      return nullptr;
    }
    p = skip_white(end);
  }
  return host;
}

// Hands back an entry for the next valid line, or leaves *host untouched.
// Malformed lines, comments, empty lines and lines that begin with
// whitespace (their address field is empty) are passed over.
int read_host_entry(std::FILE *file, hostent **host) {
  char *line = nullptr;
  std::size_t size = 0;
  for (;;) {
    int status = read_whole_line(file, &line, &size);
    if (status != VARO_OK) {
      mem_free(line);
      return status;
    }
    if (line[0] == '\0' || line[0] == '#' || white(line[0])) continue;
    char *comment = std::strchr(line, '#');
    if (comment) *comment = '\0';

    char *address_end = skip_word(line);
    if (*address_end == '\0') continue;  // one field only
    *address_end = '\0';
    std::uint32_t address = address_from_text(line);
    if (address == ADDRESS_NONE) continue;

    char *name = skip_white(address_end + 1);
    if (*name == '\0') continue;
    char *name_end = skip_word(name);

    std::size_t alias_count = 0;
    for (char *p = skip_white(name_end); *p; p = skip_white(skip_word(p))) alias_count++;

    hostent *entry = build_entry(address, name, name_end, name_end, alias_count);
    mem_free(line);
    if (!entry) return VARO_ERR_NO_MEMORY;
    *host = entry;
    return VARO_OK;
  }
}

static bool entry_has_name(const hostent *entry, const void *name) {
  const char *wanted = static_cast<const char *>(name);
  if (same_name(entry->h_name, wanted)) return true;
  for (char **alias = entry->h_aliases; *alias; alias++) {
    if (same_name(*alias, wanted)) return true;
  }
  return false;
}

static bool entry_has_address(const hostent *entry, const void *address) {
  return std::memcmp(entry->h_addr_list[0], address, 4) == 0;
}

// Scans the file for the first entry that matches; *host is set only on
// VARO_OK. A missing or unnamed file is VARO_ERR_NOT_FOUND.
static int scan_hosts_file(bool (*matches)(const hostent *, const void *), const void *key, hostent **host) {
  const char *path = hosts_path();
  if (!path || path[0] == '\0') return VARO_ERR_NOT_FOUND;
  std::FILE *file = std::fopen(path, "r");
  if (!file) return VARO_ERR_NOT_FOUND;
  int status;
  for (;;) {
    hostent *entry = nullptr;
    status = read_host_entry(file, &entry);
    if (status != VARO_OK) break;
    if (matches(entry, key)) {
      *host = entry;
      break;
    }
    varo_free_host(entry);
  }
  std::fclose(file);
  return status == VARO_ERR_EOF ? VARO_ERR_NOT_FOUND : status;
}

int hosts_file_by_name(const char *name, hostent **host) { return scan_hosts_file(entry_has_name, name, host); }

int hosts_file_by_address(const void *address, hostent **host) {
  return scan_hosts_file(entry_has_address, address, host);
}

}  // namespace varo_internal
