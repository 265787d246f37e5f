/* libevent_loop: resolves host names with varo inside a libevent loop.
 *
 *   libevent_loop SERVER PORT [NAME...]
 *
 * Without names it reads them from standard input, one per line. Prints
 * "name: address..." for each name as its answer arrives, and the reason on
 * standard error for each name that fails. Exits 0 when every name
 * resolved, 1 otherwise. */
#define _XOPEN_SOURCE 700 /* strdup, and the POSIX types the event libraries use */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>

#include <varo.h>

static int outstanding; /* lookups whose callback has not run yet */
static int failures;
static varo_channel *channel;
static struct event_base *base;
static struct event *timer;

/* One persistent event per channel socket, found by descriptor. */
struct watch {
  struct event *event;
  int fd;
  struct watch *next;
};
static struct watch *watches;

static void arm_timer(void);

static void on_ready(evutil_socket_t fd, short what, void *arg) {
  (void)arg;
  varo_process_socket(channel, (int)fd, (what & EV_READ) != 0, (what & EV_WRITE) != 0);
  arm_timer();
}

static void on_timer(evutil_socket_t fd, short what, void *arg) {
  (void)fd, (void)what, (void)arg;
  varo_process_timeouts(channel);
  arm_timer();
}

/* After every varo call: sends what was queued, and sets the timer for the
 * nearest deadline (none: removed, so the loop can end). */
static void arm_timer(void) {
  int ms = varo_wait_ms(channel, -1);
  if (ms < 0) {
    evtimer_del(timer);
    return;
  }
  struct timeval wait = {ms / 1000, (ms % 1000) * 1000};
  evtimer_add(timer, &wait);
}

/* Runs inside varo calls when a socket opens, changes interest or closes
 * (before the close). It must not call into the channel. */
static void on_socket(void *arg, int fd, int want_read, int want_write) {
  (void)arg;
  struct watch **link = &watches;
  while (*link && (*link)->fd != fd) link = &(*link)->next;
  struct watch *w = *link;
  if (w) { /* a change is a new registration of both interests */
    event_free(w->event);
    if (!want_read && !want_write) {
      *link = w->next;
      free(w);
      return;
    }
  } else {
    if (!want_read && !want_write) return;
    if (!(w = calloc(1, sizeof *w))) abort();
    w->fd = fd;
    w->next = watches;
    watches = w;
  }
  short what = (short)(EV_PERSIST | (want_read ? EV_READ : 0) | (want_write ? EV_WRITE : 0));
  w->event = event_new(base, fd, what, on_ready, NULL);
  if (!w->event || event_add(w->event, NULL) != 0) abort();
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
  int status = varo_init_ex(&channel, &options, mask);
  if (status != VARO_OK) {
    fprintf(stderr, "varo_init_ex: %s\n", varo_strerror(status));
    return 1;
  }
  base = event_base_new();
  timer = evtimer_new(base, on_timer, NULL);
  if (!base || !timer) {
    fprintf(stderr, "%s: cannot set up libevent\n", argv[0]);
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
  arm_timer();

  /* Returns when no event is left: the sockets close after the last
   * lookup, and the timer is removed with no deadline. */
  event_base_dispatch(base);

  varo_shutdown(channel);
  event_free(timer);
  event_base_free(base);
  if (names != argv + 3) { /* read from standard input */
    for (int i = 0; i < count; i++) free(names[i]);
    free(names);
  }
  return failures || outstanding ? 1 : 0;
}
