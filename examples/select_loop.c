/* select_loop: resolves host names with varo from a plain select loop.
 *
 *   select_loop SERVER PORT NAME...
 *
 * Prints "name: address..." for each name as its answer arrives, and the
 * reason on standard error for each name that fails. Exits 0 when every name
 * resolved, 1 otherwise. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <varo.h>

static int outstanding; /* lookups whose callback has not run yet */
static int failures;

/* Runs exactly once per lookup: inside varo_host_by_name for answers known at
 * once, else inside varo_process. The entry is the library's and is released
 * when this returns, so anything kept must be copied. */
static void on_host(void *arg, int status, struct hostent *host) {
  const char *name = arg;
  outstanding--;
  if (status != VARO_OK) {
    fprintf(stderr, "%s: %s\n", name, varo_strerror(status));
    failures++;
    return;
  }
  printf("%s:", name);
  for (char **address = host->h_addr_list; *address; address++) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, *address, text, sizeof text);
    printf(" %s", text);
  }
  printf("\n");
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s SERVER PORT NAME...\n", argv[0]);
    return 2;
  }
  uint32_t server;
  if (inet_pton(AF_INET, argv[1], &server) != 1) {
    fprintf(stderr, "%s: not an IPv4 address\n", argv[1]);
    return 2;
  }
  int port = atoi(argv[2]);
  if (port < 1 || port > 65535) {
    fprintf(stderr, "%s: not a port\n", argv[2]);
    return 2;
  }

  /* Explicit settings; every field whose bit is not in the mask comes from
   * the environment or the machine's defaults. Ports are in network order. */
  varo_options options;
  memset(&options, 0, sizeof options);
  options.servers = &server;
  options.server_count = 1;
  options.udp_port = htons((uint16_t)port);
  options.tcp_port = htons((uint16_t)port);
  options.timeout = 2;
  options.tries = 2;
  options.domain_count = 0; /* no search domains: ask exactly the names given */
  options.lookup_order = "b"; /* DNS only, no hosts file */
  int mask = VARO_SET_SERVERS | VARO_SET_UDP_PORT | VARO_SET_TCP_PORT | VARO_SET_TIMEOUT |
             VARO_SET_TRIES | VARO_SET_DOMAINS | VARO_SET_LOOKUPS;

  varo_channel *channel;
  int status = varo_init_ex(&channel, &options, mask);
  if (status != VARO_OK) {
    fprintf(stderr, "varo_init_ex: %s\n", varo_strerror(status));
    return 1;
  }

  /* Start every lookup; the callback may already run inside the call. */
  for (int i = 3; i < argc; i++) {
    outstanding++;
    varo_host_by_name(channel, argv[i], AF_INET, on_host, argv[i]);
  }

  /* The loop: ask for the sockets and the longest wait, wait, hand back. */
  while (outstanding > 0) {
    fd_set read_set, write_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    int nfds = varo_select_sets(channel, &read_set, &write_set);
    struct timeval buffer;
    struct timeval *wait = varo_wait_time(channel, NULL, &buffer);
    if (select(nfds, &read_set, &write_set, NULL, wait) < 0) {
      if (errno != EINTR) {
        perror("select");
        break;
      }
      /* Interrupted: the sets say nothing; process deadlines only. */
      FD_ZERO(&read_set);
      FD_ZERO(&write_set);
    }
    varo_process(channel, &read_set, &write_set);
  }

  /* Ends anything still outstanding with VARO_ERR_DESTROYED (after an error
   * above), closes the sockets and frees the channel. */
  varo_shutdown(channel);
  return failures || outstanding ? 1 : 0;
}
