/*
 * Stands in for the library's sources of name servers, host name and resolver options with plain
 * functions that read file-level variables. The constructor fills the variables and installs the
 * functions; the destructor removes them and puts the environment back. As this state is shared
 * and not held per object, only one machine_fake should be alive at a time.
 */
#include "support/machine_fake.h"

#include "support/portable.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "config.h"

using namespace varo_internal;

static std::vector<std::uint32_t> fake_servers;
static std::optional<std::string> fake_host;
static int fake_status = VARO_OK;
static int fake_calls;
// Values from before the first change; nullopt marks a variable that was unset, so that it is
// removed again and not left empty.
static std::map<std::string, std::optional<std::string>> saved_env;

static int fake_server_source(channel_config *channel) {
  // Counted before the status is checked, so failing runs count as well.
  fake_calls++;
  if (fake_status != VARO_OK) return fake_status;
  return ::set_servers(channel, fake_servers.data(), static_cast<int>(fake_servers.size()));
}

// A faked machine has no resolver file: tests never read the real one.
static int no_resolver_options(channel_config *) { return VARO_OK; }

static int fake_host_name(char *buffer, std::size_t size) {
  if (!fake_host) return -1;
  std::snprintf(buffer, size, "%s", fake_host->c_str());
  return 0;
}

machine_fake::machine_fake(std::vector<std::string> servers, const char *host_name) {
  set_servers(std::move(servers));
  set_host_name(host_name);
  // These variables outlive each object, so what an earlier test left in them is reset here.
  fake_status = VARO_OK;
  fake_calls = 0;
  ::set_server_source(fake_server_source);
  ::set_host_name_source(fake_host_name);
  ::set_options_source(no_resolver_options);
  // Going through set_env saves the real values for the destructor.
  set_env("LOCALDOMAIN", nullptr);
  set_env("RES_OPTIONS", nullptr);
}

machine_fake::~machine_fake() {
  ::set_server_source(nullptr);
  ::set_host_name_source(nullptr);
  ::set_options_source(nullptr);
  for (auto &[name, value] : saved_env) {
    set_environment(name.c_str(), value ? value->c_str() : nullptr);
  }
  saved_env.clear();
}

void machine_fake::set_servers(std::vector<std::string> servers) {
  fake_servers.clear();
  for (const auto &s : servers) fake_servers.push_back(::inet_addr(s.c_str()));
}

void machine_fake::set_host_name(const char *host_name) {
  fake_host = host_name ? std::optional<std::string>(host_name) : std::nullopt;
}

void machine_fake::fail_servers(int status) { fake_status = status; }

void machine_fake::set_env(const char *name, const char *value) {
  // Only the first change saves the old value. Setting a variable to 1 and then to 2 must still
  // restore what was there before the 1.
  if (!saved_env.count(name)) {
    const char *old = std::getenv(name);
    saved_env[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  set_environment(name, value);
}

int machine_fake::server_calls() const { return fake_calls; }
