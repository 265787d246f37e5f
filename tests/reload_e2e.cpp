// varo_reload on a channel made from the machine's own configuration: run
// only by scripts/netns-run, whose /etc/resolv.conf (a file this program may
// rewrite, named by NETNS_RESOLV_CONF) points at Knot DNS on 127.0.0.1.
// The resolver file is rewritten to name a loopback address nothing listens
// on, and back; each reload's servers are checked to be loopback ones before
// any query goes out. Anywhere else it refuses to start (exit 77).
#include <arpa/inet.h>
#include <sys/select.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lookups.h"

using namespace varo_internal;

namespace {

int failures = 0;

struct outcome {
  bool done = false;
  int status = -1;
};

void record_done(void *arg, int status, const unsigned char *, int) {
  auto *o = static_cast<outcome *>(arg);
  o->done = true;
  o->status = status;
}

bool loopback_servers(const varo_channel *channel) {
  for (int i = 0; i < channel->server_count; i++) {
    const name_server &s = channel->servers[i];
    bool six_loopback = s.family == AF_INET6 && s.addr6[15] == 1 &&
                        std::memcmp(s.addr6, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 15) == 0;
    if (!(s.family != AF_INET6 && (ntohl(s.addr) >> 24) == 127) && !six_loopback) return false;
  }
  return channel->server_count > 0;
}

// Rewritten in place: /etc/resolv.conf is this file's bind mount.
bool write_resolv_conf(const char *path, const char *content) {
  std::FILE *f = std::fopen(path, "w");
  if (!f) return false;
  bool ok = std::fputs(content, f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// Drives the channel until the lookup has reported, for at most 10 seconds.
bool look_up(varo_channel *channel, const char *label, int want) {
  outcome o;
  varo_lookup_record(channel, "www.example.test", WIRE_CLASS_IN, WIRE_TYPE_A, record_done, &o);
  std::time_t end = std::time(nullptr) + 10;
  while (!o.done && std::time(nullptr) <= end) {
    fd_set read_set, write_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    int n = varo_select_sets(channel, &read_set, &write_set);
    timeval max_wait = {1, 0}, buffer;
    select(n, &read_set, &write_set, nullptr, varo_wait_time(channel, &max_wait, &buffer));
    varo_process(channel, &read_set, &write_set);
  }
  bool ok = o.done && o.status == want;
  std::printf("%s: %s (status %s, expected %s)\n", ok ? "pass" : "FAIL", label,
              o.done ? varo_status_name(o.status) : "none", varo_status_name(want));
  if (!ok) failures++;
  return ok;
}

bool reload(varo_channel *channel, const char *path, const char *content, const char *label) {
  int status = write_resolv_conf(path, content) ? varo_reload(channel) : -1;
  bool ok = status == VARO_OK && loopback_servers(channel);
  std::printf("%s: %s (status %d)\n", ok ? "pass" : "FAIL", label, status);
  if (!ok) failures++;
  return ok;
}

}  // namespace

int main() {
  const char *path = std::getenv("NETNS_RESOLV_CONF");
  if (!path) {
    std::printf("skip: run through scripts/netns-run, which gives a private resolv.conf\n");
    return 77;
  }
  varo_channel *channel = nullptr;
  if (varo_init(&channel) != VARO_OK || !loopback_servers(channel)) {
    std::printf("skip: the namespace's configuration names no loopback server\n");
    if (channel) varo_shutdown(channel);
    return 77;
  }
  look_up(channel, "the machine's server answers", VARO_OK);
  // Nothing listens there: the port is refused at once.
  if (reload(channel, path, "nameserver 127.0.0.77\n", "reload to a server that refuses"))
    look_up(channel, "new lookups go to the new server", VARO_ERR_CONN_REFUSED);
  if (reload(channel, path, "nameserver 127.0.0.1\n", "reload back"))
    look_up(channel, "and to the first one again", VARO_OK);
  varo_shutdown(channel);
  std::printf("%d failure(s)\n", failures);
  return failures == 0 ? 0 : 1;
}
