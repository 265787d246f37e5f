// The state whose defaults come from the platform: the clock and host-name
// seams, the identifier counter seeded from the random source, and the
// library-wide file settings.
#include "platform/platform.h"

#include <atomic>

namespace varo_internal {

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

static host_name_source current_host_name_source;

void set_host_name_source(host_name_source source) { current_host_name_source = source; }

int machine_host_name(char *buffer, std::size_t size) {
  return current_host_name_source ? current_host_name_source(buffer, size) : platform_host_name(buffer, size);
}

static char *hosts_setting;        // null until set: the platform's file
static char *resolv_conf_setting;  // null until set: the platform's file
static char *nsswitch_setting;     // null until set: the platform's file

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

const char *hosts_path() { return hosts_setting ? hosts_setting : platform_hosts_file(); }
const char *resolv_conf_path() { return resolv_conf_setting ? resolv_conf_setting : "/etc/resolv.conf"; }
const char *nsswitch_path() { return nsswitch_setting ? nsswitch_setting : "/etc/nsswitch.conf"; }

}  // namespace varo_internal

int varo_set_hosts_path(const char *path) {
  return varo_internal::replace_setting(&varo_internal::hosts_setting, path);
}

int varo_set_resolv_conf_path(const char *path) {
  return varo_internal::replace_setting(&varo_internal::resolv_conf_setting, path);
}

int varo_set_nsswitch_path(const char *path) {
  return varo_internal::replace_setting(&varo_internal::nsswitch_setting, path);
}
