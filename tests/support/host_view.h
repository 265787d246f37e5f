// Reading host entries and driving a channel as a caller's select loop does.
#ifndef VARO_TEST_HOST_VIEW_H
#define VARO_TEST_HOST_VIEW_H

#include <string>
#include <vector>

#include "varo.h"

std::vector<std::string> host_aliases(const hostent *host);
std::vector<std::string> host_addresses(const hostent *host);  // dotted decimal or IPv6 text, in entry order

// What a host lookup's callback reported; the entry itself is not kept.
struct host_outcome {
  int calls = 0;
  int status = -1;
  static void callback(void *arg, int status, hostent *host);
};

// One round of a caller's loop: clear the sets, ask the channel for its
// sockets and wait (at most max_wait), select, process.
void select_round(varo_channel *channel, timeval max_wait);

#endif
