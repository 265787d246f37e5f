// Resolves through the whole default path: varo_init with no options reads
// the machine's name servers (the resolver configuration file on POSIX, the
// IP Helper on Windows: GetAdaptersAddresses, or GetNetworkParams when that
// lists none) and hosts database, and the channel's list must be the one the
// machine reports. Run only by scripts/netns-run (and under Wine by
// scripts/test-windows inside it), which points both at a private Knot DNS
// and a test hosts file; anywhere else it refuses to start (exit 77,
// reported skipped), because the machine's own servers must never be sent a
// query.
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
#include "lookups.h"

using namespace varo_internal;

namespace {

int failures = 0;
int passes = 0;

bool loopback_text(const std::string &server) { return server.compare(0, 4, "127.") == 0 || server == "::1"; }

#ifdef _WIN32
// The DNS servers of the adapters that are up, as the channel takes them:
// both families, without scoped IPv6 ones, each once, in order. Printed, so
// the log shows the IP Helper's answer.
std::vector<std::string> adapters_servers() {
  std::vector<std::string> out;
  const ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_FRIENDLY_NAME;
  ULONG length = 15000;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 3 && result == ERROR_BUFFER_OVERFLOW; i++) {
    buffer.assign(length, 0);
    result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()),
                                  &length);
  }
  std::printf("GetAdaptersAddresses: result %lu\n", static_cast<unsigned long>(result));
  if (result != NO_ERROR) return out;
  for (auto *a = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); a; a = a->Next) {
    for (IP_ADAPTER_DNS_SERVER_ADDRESS *d = a->FirstDnsServerAddress; d; d = d->Next) {
      char text[INET6_ADDRSTRLEN] = "?";
      const sockaddr *sa = d->Address.lpSockaddr;
      bool scoped = false;
      if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
      } else if (sa->sa_family == AF_INET6) {
        const auto *a6 = &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        scoped = a6->s6_addr[0] == 0xfe && (a6->s6_addr[1] & 0x80) == 0x80;
        inet_ntop(AF_INET6, a6, text, sizeof text);
      }
      bool up = a->OperStatus == IfOperStatusUp;
      std::printf("GetAdaptersAddresses: adapter %s (%s): DNS server %s%s\n", a->AdapterName, up ? "up" : "not up",
                  text, scoped ? " (scoped, not taken)" : "");
      if (!up || scoped || std::strcmp(text, "?") == 0) continue;
      bool seen = false;
      for (const auto &s : out) seen = seen || s == text;
      if (!seen) out.push_back(text);
    }
  }
  return out;
}

std::vector<std::string> network_params_servers() {
  std::vector<std::string> out;
  ULONG length = 0;
  if (GetNetworkParams(nullptr, &length) != ERROR_BUFFER_OVERFLOW || length == 0) return out;
  std::vector<unsigned char> buffer(length);
  auto *info = reinterpret_cast<FIXED_INFO *>(buffer.data());
  if (GetNetworkParams(info, &length) != NO_ERROR) return out;
  for (const IP_ADDR_STRING *s = &info->DnsServerList; s && s->IpAddress.String[0]; s = s->Next) {
    std::printf("GetNetworkParams: DNS server %s\n", s->IpAddress.String);
    out.push_back(s->IpAddress.String);
  }
  return out;
}

// The list the channel should hold: the adapters' servers, or
// GetNetworkParams' when the adapters name none. Both are asked, so the log
// shows what each reports.
std::vector<std::string> machine_servers() {
  std::vector<std::string> adapters = adapters_servers();
  std::vector<std::string> params = network_params_servers();
  std::printf("the channel takes %s list\n", adapters.empty() ? "GetNetworkParams'" : "GetAdaptersAddresses'");
  return adapters.empty() ? params : adapters;
}
#else
// The nameserver lines of the resolver configuration, in order.
std::vector<std::string> machine_servers() {
  std::vector<std::string> out;
  std::FILE *f = std::fopen("/etc/resolv.conf", "r");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    char address[256];
    if (std::sscanf(line, " nameserver %255s", address) == 1) out.push_back(address);
  }
  std::fclose(f);
  return out;
}
#endif

// True when the machine names servers and every one is a loopback address,
// as inside the private namespace.
bool only_loopback(const std::vector<std::string> &servers) {
  for (const auto &s : servers)
    if (!loopback_text(s)) return false;
  return !servers.empty();
}

// The channel's servers as text, read from the channel itself.
std::vector<std::string> channel_servers(const varo_channel *channel) {
  std::vector<std::string> out;
  for (int i = 0; i < channel->server_count; i++) {
    const varo_internal::name_server &server = channel->servers[i];
    char text[INET6_ADDRSTRLEN] = "?";
    if (server.family == AF_INET6)
      inet_ntop(AF_INET6, server.addr6, text, sizeof text);
    else
      inet_ntop(AF_INET, &server.addr, text, sizeof text);
    out.push_back(text);
  }
  return out;
}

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
  std::vector<std::string> machine = machine_servers();
  if (!only_loopback(machine)) {
    std::printf("skip: the machine names no name server or one outside loopback; run through scripts/netns-run\n");
    return 77;
  }
  varo_channel *channel = nullptr;
  int status = varo_init(&channel);
  if (status != VARO_OK) {
    std::printf("FAIL: varo_init: %s\n", varo_strerror(status));
    return 1;
  }
  std::vector<std::string> taken = channel_servers(channel);
  bool same = taken == machine;
  std::printf("%s: the channel's servers are the machine's ('%s', machine '%s')\n", same ? "pass" : "FAIL",
              list(taken).c_str(), list(machine).c_str());
  (same ? passes : failures)++;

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
