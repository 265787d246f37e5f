// Allocator, clock, identifier counter, library-wide settings, status texts.
#include "varo_private.h"

#include <atomic>
#include <cstdlib>

namespace varo_internal {

static void *system_alloc(std::size_t size) { return std::malloc(size); }
static void *system_resize(void *block, std::size_t size) { return std::realloc(block, size); }
static void system_release(void *block) { std::free(block); }

static const allocator system_allocator = {system_alloc, system_resize, system_release};
static const allocator *current_allocator = &system_allocator;

void set_allocator(const allocator *hooks) { current_allocator = hooks ? hooks : &system_allocator; }

void *mem_alloc(std::size_t size) { return current_allocator->alloc(size ? size : 1); }

void *mem_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  std::size_t total = count * size;
  void *block = mem_alloc(total);
  if (block) std::memset(block, 0, total ? total : 1);
  return block;
}

void *mem_resize(void *block, std::size_t size) { return current_allocator->resize(block, size ? size : 1); }

void mem_free(void *block) {
  if (block) current_allocator->release(block);
}

char *mem_strndup(const char *text, std::size_t length) {
  char *copy = static_cast<char *>(mem_alloc(length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char *mem_strdup(const char *text) { return mem_strndup(text, std::strlen(text)); }

bool same_name(const char *a, const char *b) {
  for (;; a++, b++) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

static std::time_t system_clock() { return std::time(nullptr); }
static clock_source current_clock = system_clock;

void set_clock(clock_source source) { current_clock = source ? source : system_clock; }
std::time_t clock_now() { return current_clock(); }

// Seeded once per process from the system's random source, so identifiers
// cannot be guessed from the process's history. Atomic, so that channels
// created on two threads at once neither race nor share a start.
static std::atomic<std::uint32_t> id_counter{0};
static std::atomic<int> id_counter_state{0};  // 0 unseeded, 1 being seeded, 2 seeded

static void seed_id_counter() {
  if (id_counter_state.load(std::memory_order_acquire) == 2) return;
  int expected = 0;
  if (id_counter_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    std::uint32_t seed = 0;
    if (!platform_random(&seed, sizeof seed)) {
      // No random source: fall back to something that at least differs per run.
      seed = static_cast<std::uint32_t>(std::time(nullptr)) ^
             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&seed));
    }
    id_counter.store(seed, std::memory_order_relaxed);
    id_counter_state.store(2, std::memory_order_release);
    return;
  }
  while (id_counter_state.load(std::memory_order_acquire) != 2) {
    // Another thread is reading the random source; it takes microseconds.
  }
}

std::uint32_t query_id_counter() {
  seed_id_counter();
  return id_counter.load(std::memory_order_relaxed);
}

void set_query_id_counter(std::uint32_t value) {
  id_counter.store(value, std::memory_order_relaxed);
  id_counter_state.store(2, std::memory_order_release);
}

std::uint32_t take_query_id() {
  seed_id_counter();
  return id_counter.fetch_add(1, std::memory_order_relaxed);
}

static char *hosts_setting;        // null until set: the platform's file
static char *resolv_conf_setting;  // null until set: the platform's file

// A null value goes back to the platform's file.
static int replace_setting(char **setting, const char *value) {
  char *copy = nullptr;
  if (value) {
    copy = mem_strdup(value);
    if (!copy) return VARO_ERR_NO_MEMORY;
  }
  mem_free(*setting);
  *setting = copy;
  return VARO_OK;
}

}  // namespace varo_internal

int varo_set_hosts_path(const char *path) { return replace_setting(&hosts_setting, path); }
int varo_set_resolv_conf_path(const char *path) { return replace_setting(&resolv_conf_setting, path); }

namespace varo_internal {

const char *hosts_path() { return hosts_setting ? hosts_setting : platform_hosts_file(); }
const char *resolv_conf_path() { return resolv_conf_setting ? resolv_conf_setting : "/etc/resolv.conf"; }

static const char *const status_texts[] = {
    "success",                                   // VARO_OK
    "no address or record of the asked type",   // VARO_ERR_NO_DATA
    "server reported a format error",           // VARO_ERR_FORMAT
    "server failure",                           // VARO_ERR_SERVER_FAIL
    "name not found",                           // VARO_ERR_NOT_FOUND
    "not implemented",                          // VARO_ERR_NOT_IMPL
    "server refused the query",                 // VARO_ERR_REFUSED
    "malformed query",                          // VARO_ERR_BAD_QUERY
    "malformed domain name",                    // VARO_ERR_BAD_NAME
    "unsupported address family",               // VARO_ERR_BAD_FAMILY
    "malformed answer",                         // VARO_ERR_BAD_RESPONSE
    "could not contact any name server",        // VARO_ERR_CONN_REFUSED
    "timed out",                                // VARO_ERR_TIMEOUT
    "end of file",                              // VARO_ERR_EOF
    "error reading file",                       // VARO_ERR_FILE
    "out of memory",                            // VARO_ERR_NO_MEMORY
    "channel destroyed",                        // VARO_ERR_DESTROYED
    "lookup cancelled",                         // VARO_ERR_CANCELLED
    "socket number beyond what select can watch",  // VARO_ERR_FD_LIMIT
};

static_assert(sizeof status_texts / sizeof status_texts[0] == VARO_ERR_FD_LIMIT + 1,
              "one text per status");

}  // namespace varo_internal

const char *varo_strerror(int status) {
  if (status < 0 || status > VARO_ERR_FD_LIMIT) return "unknown status";
  return status_texts[status];
}
