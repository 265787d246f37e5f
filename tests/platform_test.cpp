// The platform layer's clock and file opening: a monotonic clock that never
// reads 0, and local files opened only when they are regular files, never
// waiting on what is at the path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/temp_file.h"
#include "varo_private.h"

namespace {

// A directory of its own for FIFOs and the like, removed with the object.
struct temp_dir {
  std::string path;
  temp_dir() {
    char name[] = "/tmp/varo-platform-XXXXXX";
    EXPECT_NE(::mkdtemp(name), nullptr);
    path = name;
  }
  ~temp_dir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
};

}  // namespace

static clock_ms monotonic_ms(const timespec &t) {
  return static_cast<clock_ms>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

TEST(PlatformClock, MonotonicMillisecondsAreNeverZeroAndFollowTheMonotonicClock) {
  timespec before;
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &before), 0);
  clock_ms first = platform_monotonic_ms();
  clock_ms second = platform_monotonic_ms();
  timespec after;
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &after), 0);
  EXPECT_GE(first, 1);
  EXPECT_GE(second, first);
  // One more than the monotonic milliseconds, so the start is no deadline of
  // 0; not the wall clock.
  EXPECT_GE(first, monotonic_ms(before) + 1);
  EXPECT_LE(second, monotonic_ms(after) + 1);
}

TEST(PlatformClock, ClockSeamRestoresTheMonotonicClock) {
  set_clock([]() -> clock_ms { return 42; });
  EXPECT_EQ(clock_now(), 42);
  set_clock(nullptr);
  timespec before;
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &before), 0);
  clock_ms seen = clock_now();
  timespec after;
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &after), 0);
  EXPECT_GE(seen, monotonic_ms(before) + 1);
  EXPECT_LE(seen, monotonic_ms(after) + 1);
}

TEST(PlatformFiles, OnlyRegularFilesAreOpenedAndNothingWaits) {
  temp_dir dir;
  temp_file regular("1.2.3.4 name\r\n");
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string link_to_fifo = dir.path + "/link";
  ASSERT_EQ(::symlink(fifo.c_str(), link_to_fifo.c_str()), 0);
  std::string link_to_file = dir.path + "/file-link";
  ASSERT_EQ(::symlink(regular.path.c_str(), link_to_file.c_str()), 0);
  std::string dangling = dir.path + "/dangling";
  ASSERT_EQ(::symlink("/nonexistent/varo", dangling.c_str()), 0);
  struct kind_case {
    const char *label;
    std::string path;
    int status;
  } cases[] = {
      {"regular file", regular.path, VARO_OK},
      {"link to a regular file", link_to_file, VARO_OK},
      {"missing file", dir.path + "/missing", VARO_ERR_NOT_FOUND},
      {"missing directory", "/nonexistent/varo/hosts", VARO_ERR_NOT_FOUND},
      {"a file used as a directory", regular.path + "/hosts", VARO_ERR_NOT_FOUND},
      {"dangling link", dangling, VARO_ERR_NOT_FOUND},
      {"directory", dir.path, VARO_ERR_FILE},
      {"FIFO nobody writes", fifo, VARO_ERR_FILE},
      {"link to a FIFO", link_to_fifo, VARO_ERR_FILE},
      {"endless device", "/dev/zero", VARO_ERR_FILE},
      {"empty device", "/dev/null", VARO_ERR_FILE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::FILE *file = nullptr;
    file_identity identity{};
    EXPECT_EQ(open_regular_file(c.path.c_str(), &file, &identity), c.status);
    file_identity checked{};
    EXPECT_EQ(regular_file_identity(c.path.c_str(), &checked), c.status);
    if (c.status != VARO_OK) {
      EXPECT_EQ(file, nullptr);
      continue;
    }
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(identity.size, 14u);
    EXPECT_TRUE(same_identity(identity, checked));
    // Binary: the carriage return is read as it is.
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
    EXPECT_STREQ(line, "1.2.3.4 name\r\n");
    // The descriptor does not pass to programs the caller starts.
    EXPECT_NE(::fcntl(::fileno(file), F_GETFD) & FD_CLOEXEC, 0);
    std::fclose(file);
  }
}

// Root reads any file: then the check runs in a child that has become
// another user.
TEST(PlatformFiles, UnreadableFileIsFileError) {
  temp_file secret("1.2.3.4 secret\n");
  ASSERT_EQ(::chmod(secret.path.c_str(), 0), 0);
  auto check = [&]() -> int {
    std::FILE *file = nullptr;
    file_identity identity{};
    int status = open_regular_file(secret.path.c_str(), &file, &identity);
    if (file) std::fclose(file);
    return status;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), VARO_ERR_FILE);
    return;
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(check());
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  ASSERT_NE(WEXITSTATUS(wait_status), 100) << "could not become another user";
  EXPECT_EQ(WEXITSTATUS(wait_status), VARO_ERR_FILE);
}

TEST(PlatformFiles, IdentityChangesWithSizeAndModificationTime) {
  temp_file file("1.2.3.4 a\n");
  file_identity first{}, again{};
  ASSERT_EQ(regular_file_identity(file.path.c_str(), &first), VARO_OK);
  ASSERT_EQ(regular_file_identity(file.path.c_str(), &again), VARO_OK);
  EXPECT_TRUE(same_identity(first, again));

  // Same size, another modification time.
  timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.path.c_str(), times, 0), 0);
  file_identity touched{};
  ASSERT_EQ(regular_file_identity(file.path.c_str(), &touched), VARO_OK);
  EXPECT_EQ(touched.size, first.size);
  EXPECT_FALSE(same_identity(first, touched));

  ASSERT_EQ(::truncate(file.path.c_str(), 3), 0);
  file_identity shorter{};
  ASSERT_EQ(regular_file_identity(file.path.c_str(), &shorter), VARO_OK);
  EXPECT_EQ(shorter.size, 3u);
  EXPECT_FALSE(same_identity(touched, shorter));
}
