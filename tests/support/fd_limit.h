// The descriptor limit for the life of an object, and the lowest free
// descriptor number (POSIX only).
#ifndef VARO_TEST_FD_LIMIT_H
#define VARO_TEST_FD_LIMIT_H

#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

// Sets RLIMIT_NOFILE's soft limit for the life of the object.
struct file_limit {
  rlimit saved{};
  explicit file_limit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit r = saved;
    r.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
  }
  ~file_limit() { setrlimit(RLIMIT_NOFILE, &saved); }
};

inline int lowest_free_fd() {
  int fd = dup(0);
  close(fd);
  return fd;
}
#endif

#endif
