// A clock the test moves by hand; installed for the life of the object.
// Set and moved in seconds, as time-outs are given, or in milliseconds.
#ifndef VARO_TEST_CLOCK_H
#define VARO_TEST_CLOCK_H

#include <cstdint>
#include <ctime>

struct test_clock {
  explicit test_clock(std::time_t start = 1000000);
  ~test_clock();
  test_clock(const test_clock &) = delete;
  test_clock &operator=(const test_clock &) = delete;

  void set(std::time_t seconds);
  void advance(std::time_t seconds);
  void advance_ms(std::int64_t milliseconds);
  std::int64_t now() const;  // milliseconds, as the library's clock reads
};

#endif
