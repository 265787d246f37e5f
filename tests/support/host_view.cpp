/*
 * Flattens a hostent's null-terminated arrays into string vectors, and runs one select round of a
 * channel the way a caller's loop would.
 */
#include "support/host_view.h"

#include <cstring>

#include "support/portable.h"

std::vector<std::string> host_aliases(const hostent *host) {
  std::vector<std::string> list;
  for (char **a = host->h_aliases; *a; a++) list.push_back(*a);
  return list;
}

std::vector<std::string> host_addresses(const hostent *host) {
  std::vector<std::string> list;
  for (char **a = host->h_addr_list; *a; a++) {
    char text[INET6_ADDRSTRLEN];
    int family = host->h_addrtype == AF_INET6 ? AF_INET6 : AF_INET;
    // An address that inet_ntop cannot convert still takes a slot, as "?", so list positions match
    // h_addr_list.
    list.push_back(inet_ntop(family, *a, text, sizeof text) ? text : "?");
  }
  return list;
}

void select_round(varo_channel *channel, timeval max_wait) {
  fd_set read_set, write_set;
  FD_ZERO(&read_set);
  FD_ZERO(&write_set);
  int n = varo_select_sets(channel, &read_set, &write_set);
  timeval buffer;
  timeval *wait = varo_wait_time(channel, &max_wait, &buffer);
  if (select(n, &read_set, &write_set, nullptr, wait) < 0) {
    // A failed select leaves the sets unspecified, so both are emptied; varo_process still runs,
    // but sees no socket as ready.
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
  }
  varo_process(channel, &read_set, &write_set);
}

void host_outcome::callback(void *arg, int status, hostent *) {
  auto *o = static_cast<host_outcome *>(arg);
  o->calls++;
  o->status = status;
}
