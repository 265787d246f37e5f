// A machine seen by channel creation: its name servers, its host name and the
// resolver environment, all replaced for the life of the object, so a test
// never reads (or later sends to) the real machine's configuration.
#ifndef VARO_TEST_MACHINE_FAKE_H
#define VARO_TEST_MACHINE_FAKE_H

#include <string>
#include <vector>

struct machine_fake {
  // host_name null: gethostname fails.
  explicit machine_fake(std::vector<std::string> servers = {"10.0.0.1", "10.0.0.2"},
                        const char *host_name = "pda.office.example");
  ~machine_fake();
  machine_fake(const machine_fake &) = delete;
  machine_fake &operator=(const machine_fake &) = delete;

  void set_servers(std::vector<std::string> servers);
  void set_host_name(const char *host_name);
  void fail_servers(int status);  // the name-server source reports status; VARO_OK undoes
  // Sets (or with null unsets) an environment variable until destruction.
  void set_env(const char *name, const char *value);

  int server_calls() const;  // times the name-server source ran
};

#endif
