// Resolves through the whole default path: varo_init with no options reads
// the machine's name servers (the resolver configuration file on POSIX, the
// IP Helper's GetNetworkParams on Windows) and hosts database. Run only by
// scripts/netns-run (and under Wine by scripts/test-windows inside it), which
// points both at a private Knot DNS and a test hosts file; anywhere else it
// refuses to start (exit 77, reported skipped), because the machine's own
// servers must never be sent a query.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <sys/select.h>
#endif

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "varo.h"

namespace {

int failures = 0;
int passes = 0;

#ifdef _WIN32
// True when every DNS server GetNetworkParams lists (the list the channel
// takes) is a loopback address, as inside the private namespace; printed, so
// the log shows the IP Helper's answer.
bool only_loopback_servers() {
  ULONG length = 0;
  if (GetNetworkParams(nullptr, &length) != ERROR_BUFFER_OVERFLOW || length == 0) return false;
  std::vector<unsigned char> buffer(length);
  auto *info = reinterpret_cast<FIXED_INFO *>(buffer.data());
  if (GetNetworkParams(info, &length) != NO_ERROR) return false;
  int servers = 0;
  bool loopback = true;
  for (const IP_ADDR_STRING *s = &info->DnsServerList; s && s->IpAddress.String[0]; s = s->Next) {
    std::printf("GetNetworkParams: DNS server %s\n", s->IpAddress.String);
    servers++;
    if (std::strncmp(s->IpAddress.String, "127.", 4) != 0) loopback = false;
  }
  return servers > 0 && loopback;
}
#else
// True when every nameserver line of the resolver configuration names a
// loopback address, as inside the private namespace.
bool only_loopback_servers() {
  std::FILE *f = std::fopen("/etc/resolv.conf", "r");
  if (!f) return false;
  char line[512];
  int servers = 0;
  bool loopback = true;
  while (std::fgets(line, sizeof line, f)) {
    char address[256];
    if (std::sscanf(line, " nameserver %255s", address) != 1) continue;
    servers++;
    in_addr in;
    if (inet_pton(AF_INET, address, &in) != 1 || (ntohl(in.s_addr) >> 24) != 127) loopback = false;
  }
  std::fclose(f);
  return servers > 0 && loopback;
}
#endif

struct outcome {
  bool done = false;
  int status = -1;
  std::string name;
  std::vector<std::string> aliases, addresses;
};

void record(void *arg, int status, hostent *host) {
  auto *o = static_cast<outcome *>(arg);
  o->done = true;
  o->status = status;
  if (!host) return;
  o->name = host->h_name;
  for (char **a = host->h_aliases; *a; a++) o->aliases.push_back(*a);
  for (char **a = host->h_addr_list; *a; a++) {
    in_addr in;
    std::memcpy(&in, *a, 4);
    o->addresses.push_back(inet_ntoa(in));
  }
}

// Drives the channel until the lookup has reported, for at most 10 seconds.
bool drive(varo_channel *channel, const outcome &o) {
  std::time_t end = std::time(nullptr) + 10;
  while (!o.done && std::time(nullptr) <= end) {
    fd_set read_set, write_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    int n = varo_select_sets(channel, &read_set, &write_set);
    timeval max_wait = {1, 0}, buffer;
    timeval *wait = varo_wait_time(channel, &max_wait, &buffer);
#ifdef _WIN32
    // Windows' select fails at once on empty sets: wait here instead.
    if (read_set.fd_count == 0 && write_set.fd_count == 0) {
      Sleep(static_cast<DWORD>(wait->tv_sec * 1000 + wait->tv_usec / 1000));
      varo_process(channel, &read_set, &write_set);
      continue;
    }
#endif
    select(n, &read_set, &write_set, nullptr, wait);
    varo_process(channel, &read_set, &write_set);
  }
  return o.done;
}

std::string list(const std::vector<std::string> &items) {
  std::string out;
  for (const auto &s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

void check(const char *label, const outcome &o, int status, const char *name, const char *aliases,
           const char *addresses) {
  bool ok = o.done && o.status == status && (!name || o.name == name) && list(o.aliases) == aliases &&
            list(o.addresses) == addresses;
  std::printf("%s: %s (status %d, name '%s', aliases '%s', addresses '%s')\n", ok ? "pass" : "FAIL", label, o.status,
              o.name.c_str(), list(o.aliases).c_str(), list(o.addresses).c_str());
  (ok ? passes : failures)++;
}

}  // namespace

int main() {
  if (!only_loopback_servers()) {
    std::printf("skip: the machine names a name server outside 127.0.0.0/8; run through scripts/netns-run\n");
    return 77;
  }
  varo_channel *channel = nullptr;
  int status = varo_init(&channel);
  if (status != VARO_OK) {
    std::printf("FAIL: varo_init: %s\n", varo_strerror(status));
    return 1;
  }

  struct by_name {
    const char *label;
    const char *query;
    int status;
    const char *name;
    const char *aliases;
    const char *addresses;
  } names[] = {
      {"fully qualified with a trailing dot", "www.example.test.", VARO_OK, "www.example.test", "", "192.0.2.80"},
      {"ndots satisfied", "multi.example.test", VARO_OK, "multi.example.test", "", "192.0.2.81,192.0.2.82"},
      {"alias record", "alias.example.test.", VARO_OK, "www.example.test", "alias.example.test", "192.0.2.80"},
      {"only in the hosts database", "filehost-alias", VARO_OK, "filehost", "filehost-alias", "192.0.2.99"},
      {"nowhere", "absent.example.test.", VARO_ERR_NOT_FOUND, nullptr, "", ""},
  };
  for (const auto &c : names) {
    outcome o;
    varo_host_by_name(channel, c.query, AF_INET, record, &o);
    drive(channel, o);
    check(c.label, o, c.status, c.name, c.aliases, c.addresses);
  }

  outcome reverse;
  std::uint32_t address = inet_addr("192.0.2.80");
  varo_host_by_address(channel, &address, 4, AF_INET, record, &reverse);
  drive(channel, reverse);
  check("pointer record", reverse, VARO_OK, "www.example.test", "", "192.0.2.80");

  outcome from_file;
  address = inet_addr("192.0.2.99");
  varo_host_by_address(channel, &address, 4, AF_INET, record, &from_file);
  drive(channel, from_file);
  check("address with no pointer record, from the hosts database", from_file, VARO_OK, "filehost", "filehost-alias",
        "192.0.2.99");

  varo_shutdown(channel);
  std::printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
