// A clock the test moves by hand; installed for the life of the object.
#ifndef VARO_TEST_CLOCK_H
#define VARO_TEST_CLOCK_H

#include <ctime>

struct test_clock {
  explicit test_clock(std::time_t start = 1000000);
  ~test_clock();
  test_clock(const test_clock &) = delete;
  test_clock &operator=(const test_clock &) = delete;

  void set(std::time_t t);
  void advance(std::time_t seconds);
  std::time_t now() const;
};

#endif
