// The bottom of the library: the internal namespace, the allocator and the
// clock every layer goes through, library-wide settings and the test seams.
#ifndef VARO_INTERNAL_H
#define VARO_INTERNAL_H

#include "varo.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace varo_internal {

// Times on the library's clock, in milliseconds (see clock_now). Not seconds:
// a try sent late in a second must still wait its whole time-out.
using clock_ms = std::int64_t;

// ---------------------------------------------------------------------------
// Allocator seam: every allocation of the library goes through here.

struct allocator {
  void *(*alloc)(std::size_t size);
  void *(*resize)(void *block, std::size_t size);
  void (*release)(void *block);
};

void set_allocator(const allocator *hooks);  // null restores malloc, realloc, free
void *mem_alloc(std::size_t size);
void *mem_calloc(std::size_t count, std::size_t size);  // zero-filled; checks the product
void *mem_resize(void *block, std::size_t size);
void mem_free(void *block);
char *mem_strdup(const char *text);
char *mem_strndup(const char *text, std::size_t length);

// Frees with mem_free on scope exit unless released; for temporaries.
template <typename T>
struct mem_owner {
  T *p;
  explicit mem_owner(T *ptr = nullptr) : p(ptr) {}
  ~mem_owner() { mem_free(p); }
  mem_owner(const mem_owner &) = delete;
  mem_owner &operator=(const mem_owner &) = delete;
  T *get() const { return p; }
  T *release() {
    T *r = p;
    p = nullptr;
    return r;
  }
};

// ---------------------------------------------------------------------------
// Clock seam: every read of the current time goes through here.

// Milliseconds on a clock that only moves forward, so a step of the wall
// clock moves no deadline. Never 0, which a deadline reads as "none".
using clock_source = clock_ms (*)();
void set_clock(clock_source source);  // null restores platform_monotonic_ms
clock_ms clock_now();

// ---------------------------------------------------------------------------
// Process-wide identifier counter and library-wide settings

std::uint32_t query_id_counter();
void set_query_id_counter(std::uint32_t value);  // test seam
std::uint32_t take_query_id();  // returns the counter and advances it; seeds it on first use

const char *hosts_path();        // the hosts database; "" = disabled
const char *resolv_conf_path();  // the resolver configuration file (POSIX source)


}  // namespace varo_internal

#endif  // VARO_INTERNAL_H
