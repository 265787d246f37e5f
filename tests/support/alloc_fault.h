// Allocation-failure sweep: fails the 1st, 2nd, ... allocation of a scenario
// until a run completes with no fault injected, checking after each run that
// every block taken was given back.
#ifndef VARO_TEST_ALLOC_FAULT_H
#define VARO_TEST_ALLOC_FAULT_H

#include <cstddef>
#include <functional>

// Installs the counting allocator; allocation number fail_at (1-based, from
// now) and every later one up to fail_count of them fail. 0 never fails.
void alloc_fault_install(std::size_t fail_at, std::size_t fail_count = 1);
void alloc_fault_uninstall();          // back to malloc
// Keeps the counts and fails the n-th allocation from now (and up to
// fail_count in all): a fault placed after a scenario's setup.
void alloc_fault_fail_next(std::size_t n, std::size_t fail_count = 1);
bool alloc_fault_hit();                // whether a failure was injected
std::size_t alloc_fault_live_blocks(); // blocks taken and not released since install
std::size_t alloc_fault_calls();       // allocations asked for since install

// Runs scenario(n) with the n-th allocation failing, n = 1, 2, ..., until a
// run injects no fault (the scenario then ran whole). After each run the
// counting allocator must hold no block; a leak fails the test with n.
// The scenario tells by alloc_fault_hit() which outcome to expect. Returns
// the number of runs.
std::size_t alloc_sweep(const std::function<void(std::size_t n)> &scenario, std::size_t limit = 100000);

// A place for a breakpoint: called once for every injected failure.
void alloc_fault_breakpoint();

#endif
