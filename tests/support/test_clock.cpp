/*
 * Has the library read its time from one shared millisecond value that moves only through
 * test_clock.
 */
#include "support/test_clock.h"

#include "internal.h"

using namespace varo_internal;

static clock_ms current;

static clock_ms read_test_clock() { return current; }

test_clock::test_clock(std::time_t start) {
  // Set before the clock is installed, so the first reading is already the start time: 1000
  // seconds read as 1000000.
  current = static_cast<clock_ms>(start) * 1000;
  set_clock(read_test_clock);
}

test_clock::~test_clock() { set_clock(nullptr); }
void test_clock::set(std::time_t seconds) { current = static_cast<clock_ms>(seconds) * 1000; }
void test_clock::advance(std::time_t seconds) { current += static_cast<clock_ms>(seconds) * 1000; }
void test_clock::advance_ms(std::int64_t milliseconds) { current += milliseconds; }
std::int64_t test_clock::now() const { return current; }
