/*
 * Ties a temporary file and the library's hosts path to the lifetime of an object: the constructor
 * makes the change and the destructor undoes it. Failures are reported through EXPECT, so the test
 * carries on.
 */
#include "support/temp_file.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/portable.h"
#include "varo.h"

temp_file::temp_file(const std::string &content) {
  path = make_temp_file();
  EXPECT_FALSE(path.empty()) << "cannot create a temporary file";
  // The empty path tells the destructor that there is nothing to remove.
  if (path.empty()) return;
  // Binary: the bytes of the case, CR and all, on every platform.
  std::FILE *file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr) << path;
  if (!file) return;
  EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
  std::fclose(file);
}

temp_file::~temp_file() {
  if (!path.empty()) remove_path(path);
}

hosts_at::hosts_at(const std::string &path) { EXPECT_EQ(varo_set_hosts_path(path.c_str()), VARO_OK); }
hosts_at::~hosts_at() { varo_set_hosts_path(nullptr); }
