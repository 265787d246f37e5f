/*
 * Counts the library's allocations through a replaceable allocator and makes a chosen run of them
 * return null. File-wide counters link the allocator functions, the install and query calls and
 * the sweep, so one installation is active at a time. The sweep installs anew for each n, which
 * resets the counts, and reads them before it uninstalls.
 */
#include "support/alloc_fault.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "hosts.h"

using namespace varo_internal;

static std::size_t calls, fail_at, fail_count, live;
static bool hit;

void alloc_fault_breakpoint() { asm volatile(""); }

static bool should_fail() {
  ++calls;
  // With fail_at 3 and fail_count 2, calls 3 and 4 fail and call 5 succeeds again.
  if (fail_at != 0 && calls >= fail_at && calls < fail_at + fail_count) {
    hit = true;
    alloc_fault_breakpoint();
    return true;
  }
  return false;
}

static void *fault_alloc(std::size_t size) {
  if (should_fail()) return nullptr;
  void *p = std::malloc(size);
  if (p) ++live;
  return p;
}

static void *fault_resize(void *block, std::size_t size) {
  if (should_fail()) return nullptr;
  void *p = std::realloc(block, size);
  // Resizing from null takes a new block; any other resize keeps the count, since one block
  // replaces another.
  if (p && !block) ++live;
  return p;
}

static void fault_release(void *block) {
  if (!block) return;
  --live;
  std::free(block);
}

static const allocator fault_allocator = {fault_alloc, fault_resize, fault_release};

void alloc_fault_install(std::size_t at, std::size_t count) {
  calls = 0;
  fail_at = at;
  fail_count = count;
  live = 0;
  hit = false;
  // The library-wide hosts copy is freed by the allocator that made it.
  hosts_cache_release();
  set_allocator(&fault_allocator);
}

void alloc_fault_uninstall() {
  hosts_cache_release();
  set_allocator(nullptr);
}
void alloc_fault_fail_next(std::size_t n, std::size_t count) {
  // After 7 calls, n = 2 sets fail_at to 9; n = 0 turns faults off.
  fail_at = n == 0 ? 0 : calls + n;
  fail_count = count;
  hit = false;
}
bool alloc_fault_hit() { return hit; }
std::size_t alloc_fault_live_blocks() { return live; }
std::size_t alloc_fault_calls() { return calls; }

std::size_t alloc_sweep(const std::function<void(std::size_t n)> &scenario, std::size_t limit) {
  std::size_t n = 1;
  for (; n <= limit; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    alloc_fault_install(n);
    scenario(n);
    hosts_cache_release();  // held by the library, not leaked; the next run reads the file again
    bool injected = hit;
    std::size_t leaked = live;
    alloc_fault_uninstall();
    EXPECT_EQ(leaked, 0u) << "blocks leaked when allocation " << n << " failed";
    if (!injected || ::testing::Test::HasFatalFailure()) break;
  }
  EXPECT_LE(n, limit) << "the scenario never ran without a fault";
  return n;
}
