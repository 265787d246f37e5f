// The hosts database, and the line and word readers every local file
// shares (hosts, host aliases, resolv.conf).
#ifndef VARO_HOSTS_H
#define VARO_HOSTS_H

#include "platform/platform.h"
#include "wire.h"

namespace varo_internal {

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
// A caller's word on the parsed copy: while `current`, a lookup given the
// hold takes the library's copy without looking at the file again (one stat
// per round of a caller's loop instead of one per lookup); the caller clears
// it when the file may have changed. Not shared between threads.
struct hosts_hold {
  bool current;
};

// Lookups in the library-wide parsed copy of the hosts file, read again when
// the path or the file's identity changes (with a current hold: only when the
// path changed or there is no copy). Safe on several threads at once.
int hosts_file_by_name(const char *name, int family, struct hostent **host, hosts_hold *hold = nullptr);
// Both families from one reading of the file, IPv6 first; IPv4 is looked
// for only when IPv6 gave an entry or none. A family not wanted, or not
// looked for, is VARO_ERR_NOT_FOUND. *six_first (when not null) says
// whether the file's first line with the name is an IPv6 one.
void hosts_file_by_name_both(const char *name, bool want6, bool want4, struct hostent **six, int *status6,
                             struct hostent **four, int *status4, bool *six_first = nullptr,
                             hosts_hold *hold = nullptr);
int hosts_file_by_address(const void *address, int family, struct hostent **host, hosts_hold *hold = nullptr);
// Drops the library's parsed copy (lookups still using it keep it until they
// return). Test seam: an allocator swap must not free blocks the other took.
void hosts_cache_release();

// The word readers of the local files, never locale-bound.
bool is_white(int c);  // space, \t, \n, \v, \f, \r only
// The first byte from p on that is not white space, and the first that is
// (either may be the terminating NUL).
const char *skip_white(const char *p);
const char *skip_word(const char *p);
inline char *skip_white(char *p) { return const_cast<char *>(skip_white(static_cast<const char *>(p))); }
inline char *skip_word(char *p) { return const_cast<char *>(skip_word(static_cast<const char *>(p))); }

}  // namespace varo_internal

#endif  // VARO_HOSTS_H
