#include "support/test_clock.h"

#include "varo_private.h"

static std::time_t current;

static std::time_t read_test_clock() { return current; }

test_clock::test_clock(std::time_t start) {
  current = start;
  set_clock(read_test_clock);
}

test_clock::~test_clock() { set_clock(nullptr); }
void test_clock::set(std::time_t t) { current = t; }
void test_clock::advance(std::time_t seconds) { current += seconds; }
std::time_t test_clock::now() const { return current; }
