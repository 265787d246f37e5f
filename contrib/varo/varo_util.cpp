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

static clock_source current_clock = platform_monotonic_ms;

void set_clock(clock_source source) { current_clock = source ? source : platform_monotonic_ms; }
clock_ms clock_now() { return current_clock(); }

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

// Both tables come from the list in varo.h, indexed by value; the checks
// below keep the values 0, 1, 2, ... in list order.
static const char *const status_texts[] = {
#define VARO_STATUS_TEXT(constant, value, text) text,
    VARO_STATUS_MAP(VARO_STATUS_TEXT)
#undef VARO_STATUS_TEXT
};

static const char *const status_names[] = {
#define VARO_STATUS_NAME(constant, value, text) #constant,
    VARO_STATUS_MAP(VARO_STATUS_NAME)
#undef VARO_STATUS_NAME
};

static constexpr int status_values[] = {
#define VARO_STATUS_VALUE(constant, value, text) value,
    VARO_STATUS_MAP(VARO_STATUS_VALUE)
#undef VARO_STATUS_VALUE
};

static constexpr bool values_follow_list_order() {
  for (int i = 0; i < VARO_STATUS_COUNT; i++) {
    if (status_values[i] != i) return false;
  }
  return true;
}

static_assert(sizeof status_values / sizeof status_values[0] == VARO_STATUS_COUNT, "one entry per status");
static_assert(values_follow_list_order(), "status values are 0, 1, 2, ... in list order");

static bool known_status(int status) { return status >= 0 && status < VARO_STATUS_COUNT; }

}  // namespace varo_internal

const char *varo_strerror(int status) { return known_status(status) ? status_texts[status] : "unknown status"; }

const char *varo_status_name(int status) {
  return known_status(status) ? status_names[status] : "VARO_ERR_UNKNOWN";
}
