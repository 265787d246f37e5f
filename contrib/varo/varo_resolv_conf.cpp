// The resolver configuration file: its nameserver lines as the machine's
// name-server list. Portable, so the same reading runs on every platform;
// only the POSIX platform file takes its servers from it.
#include "varo_private.h"

#include <cerrno>

namespace varo_internal {

// Only IPv4 dotted quads count (four decimal parts of at most 255, no leading
// zero): anything else (IPv6, scoped addresses, inet_addr's other forms)
// would not name the server the line meant. The result is in network order.
static bool ipv4_text(const char *text, std::uint32_t *addr) {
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

int read_resolv_conf(std::FILE *file, std::uint32_t **addrs_out, int *count_out) {
  std::uint32_t *addrs = nullptr;
  int count = 0, room = 0;
  char line[1024];
  bool continued = false;  // the rest of an over-long line
  for (;;) {
    // The last byte tells a filled buffer from a line that ended: strlen
    // cannot, when the line holds a NUL byte.
    line[sizeof line - 1] = 1;
    if (!std::fgets(line, sizeof line, file)) break;
    bool filled = line[sizeof line - 1] == '\0' && line[sizeof line - 2] != '\n';
    bool skip = continued;
    continued = filled;
    if (skip) continue;
    char *p = line;
    while (*p && is_white(static_cast<unsigned char>(*p))) p++;
    if (std::strncmp(p, "nameserver", 10) != 0 || !is_white(static_cast<unsigned char>(p[10]))) continue;
    p += 10;
    while (*p && is_white(static_cast<unsigned char>(*p))) p++;
    char *end = p;
    while (*end && !is_white(static_cast<unsigned char>(*end)) && *end != '#' && *end != ';') end++;
    *end = '\0';
    std::uint32_t addr;
    if (!ipv4_text(p, &addr)) continue;
    if (count == room) {
      int grown = room ? room * 2 : 4;
      void *bigger = mem_resize(addrs, static_cast<std::size_t>(grown) * sizeof *addrs);
      if (!bigger) {
        mem_free(addrs);
        return VARO_ERR_NO_MEMORY;
      }
      addrs = static_cast<std::uint32_t *>(bigger);
      room = grown;
    }
    addrs[count++] = addr;
  }
  if (std::ferror(file)) {
    mem_free(addrs);
    return VARO_ERR_NO_DATA;
  }
  *addrs_out = addrs;
  *count_out = count;
  return VARO_OK;
}

// A missing file is a machine that lists no server; one that exists but cannot
// be read is a failed source. Binary mode: a CR or a ^Z on Windows is a byte
// of the line like any other.
int resolv_conf_servers(varo_channel *channel) {
  std::FILE *file = std::fopen(resolv_conf_path(), "rb");
  if (!file) return errno == ENOENT || errno == ENOTDIR ? set_servers(channel, nullptr, 0) : VARO_ERR_NO_DATA;
  std::uint32_t *addrs = nullptr;
  int count = 0;
  int status = read_resolv_conf(file, &addrs, &count);
  std::fclose(file);
  if (status == VARO_OK) status = set_servers(channel, addrs, count);
  mem_free(addrs);
  return status;
}

}  // namespace varo_internal
