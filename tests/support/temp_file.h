// Files and settings that live for the duration of one test.
#ifndef VARO_TEST_TEMP_FILE_H
#define VARO_TEST_TEMP_FILE_H

#include <string>

// A file in the temporary directory holding the given bytes, removed with
// the object.
struct temp_file {
  std::string path;
  explicit temp_file(const std::string &content);
  ~temp_file();
  temp_file(const temp_file &) = delete;
  temp_file &operator=(const temp_file &) = delete;
};

// Points the hosts database at a path for the life of the object, then
// restores the platform's file.
struct hosts_at {
  explicit hosts_at(const std::string &path);
  ~hosts_at();
  hosts_at(const hosts_at &) = delete;
  hosts_at &operator=(const hosts_at &) = delete;
};

#endif
