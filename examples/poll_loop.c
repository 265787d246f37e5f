/* poll_loop: resolves host names with varo from a poll loop, with no limit
 * on descriptor numbers.
 *
 *   poll_loop SERVER PORT [NAME...]
 *
 * Without names it reads them from standard input, one per line. Prints
 * "name: address..." for each name as its answer arrives, and the reason on
 * standard error for each name that fails. Exits 0 when every name
 * resolved, 1 otherwise. */
#define _XOPEN_SOURCE 700 /* strdup, and the POSIX types the event libraries use */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <varo.h>

#define MAX_SOCKETS 64 /* a channel holds a few per server */

static int outstanding; /* lookups whose callback has not run yet */
static int failures;

/* The channel's sockets as the socket callback reports them: the poll set. */
static struct pollfd watched[MAX_SOCKETS];
static int watched_count;

/* Runs inside varo calls when a socket opens, changes interest or closes.
 * It only updates the poll set; it must not call back into the channel. */
static void on_socket(void *arg, int fd, int want_read, int want_write) {
  (void)arg;
  int i = 0;
  while (i < watched_count && watched[i].fd != fd) i++;
  if (!want_read && !want_write) { /* closing: forget it */
    if (i < watched_count) watched[i] = watched[--watched_count];
    return;
  }
  if (i == watched_count) {
    if (watched_count == MAX_SOCKETS) abort();
    watched_count++;
  }
  watched[i].fd = fd;
  watched[i].events = (short)((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
  watched[i].revents = 0;
}

/* Runs exactly once per lookup. The entry is the library's and is released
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

/* The names: the arguments, or the lines of standard input. */
static char **read_names(int argc, char **argv, int *count) {
  if (argc > 3) {
    *count = argc - 3;
    return argv + 3;
  }
  size_t size = 0, n = 0;
  char **names = NULL, line[1024];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (!line[0]) continue;
    if (n == size) {
      size = size ? size * 2 : 256;
      names = realloc(names, size * sizeof *names);
      if (!names) abort();
    }
    if (!(names[n++] = strdup(line))) abort();
  }
  *count = (int)n;
  return names;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s SERVER PORT [NAME...]\n", argv[0]);
    return 2;
  }
  uint32_t server;
  int port = atoi(argv[2]);
  if (inet_pton(AF_INET, argv[1], &server) != 1 || port < 1 || port > 65535) {
    fprintf(stderr, "%s: need an IPv4 address and a port\n", argv[0]);
    return 2;
  }
  varo_options options;
  memset(&options, 0, sizeof options);
  options.servers = &server;
  options.server_count = 1;
  options.udp_port = htons((uint16_t)port);
  options.tcp_port = htons((uint16_t)port);
  options.timeout = 2;
  options.tries = 3;
  options.domain_count = 0;   /* no search domains: ask exactly the names given */
  options.lookup_order = "b"; /* DNS only, no hosts file */
  int mask = VARO_SET_SERVERS | VARO_SET_UDP_PORT | VARO_SET_TCP_PORT | VARO_SET_TIMEOUT |
             VARO_SET_TRIES | VARO_SET_DOMAINS | VARO_SET_LOOKUPS;
  varo_channel *channel;
  int status = varo_init_ex(&channel, &options, mask);
  if (status != VARO_OK) {
    fprintf(stderr, "varo_init_ex: %s\n", varo_strerror(status));
    return 1;
  }
  /* Before any lookup, so that every socket is reported. */
  varo_set_socket_callback(channel, on_socket, NULL);

  int count;
  char **names = read_names(argc, argv, &count);
  for (int i = 0; i < count; i++) {
    outstanding++; /* before: the callback may run inside the call */
    varo_host_by_name(channel, names[i], AF_INET, on_host, names[i]);
  }

  /* The loop: wait as long as varo_wait_ms allows (it also sends what the
   * lookups queued), hand over each ready socket, then the deadlines. */
  while (outstanding > 0) {
    int ready = poll(watched, (nfds_t)watched_count, varo_wait_ms(channel, -1));
    if (ready < 0 && errno != EINTR) {
      perror("poll");
      break;
    }
    /* A snapshot: handling one socket may open or close others. */
    struct pollfd now[MAX_SOCKETS];
    int now_count = ready > 0 ? watched_count : 0;
    memcpy(now, watched, sizeof now[0] * (size_t)now_count);
    for (int i = 0; i < now_count; i++) {
      short r = now[i].revents;
      if (r)
        varo_process_socket(channel, now[i].fd, (r & (POLLIN | POLLERR | POLLHUP)) != 0,
                            (r & (POLLOUT | POLLERR | POLLHUP)) != 0);
    }
    varo_process_timeouts(channel);
  }

  varo_shutdown(channel);
  if (names != argv + 3) { /* read from standard input */
    for (int i = 0; i < count; i++) free(names[i]);
    free(names);
  }
  return failures || outstanding ? 1 : 0;
}
