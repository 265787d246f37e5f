#include "support/temp_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "varo.h"

temp_file::temp_file(const std::string &content) {
  char name[] = "/tmp/varo-test-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0) << "cannot create a temporary file";
  path = name;
  if (fd < 0) return;
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

temp_file::~temp_file() { unlink(path.c_str()); }

hosts_at::hosts_at(const std::string &path) { EXPECT_EQ(varo_set_hosts_path(path.c_str()), VARO_OK); }
hosts_at::~hosts_at() { varo_set_hosts_path(nullptr); }
