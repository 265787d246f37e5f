/* libuv_loop: resolves host names with varo inside a libuv loop.
 *
 *   libuv_loop SERVER PORT [NAME...]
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
#include <netinet/in.h>
#include <uv.h>

#include <varo.h>

static int outstanding; /* lookups whose callback has not run yet */
static int failures;
static varo_channel *channel;
static uv_loop_t *loop;
static uv_timer_t timer;

/* One uv_poll_t per channel socket, found by descriptor. */
struct watch {
  uv_poll_t poll;
  int fd;
  struct watch *next;
};
static struct watch *watches;

static void arm_timer(void);

static void on_ready(uv_poll_t *handle, int status, int events) {
  struct watch *w = handle->data;
  /* An error shows as both: the channel's read or write then reports it. */
  int readable = status < 0 || (events & UV_READABLE), writable = status < 0 || (events & UV_WRITABLE);
  varo_process_socket(channel, w->fd, readable, writable);
  arm_timer();
}

static void on_timer(uv_timer_t *handle) {
  (void)handle;
  varo_process_timeouts(channel);
  arm_timer();
}

/* After every varo call: sends what was queued, and sets the timer for the
 * nearest deadline (none: stopped, so the loop can end). */
static void arm_timer(void) {
  int ms = varo_wait_ms(channel, -1);
  if (ms < 0)
    uv_timer_stop(&timer);
  else
    uv_timer_start(&timer, on_timer, (uint64_t)ms, 0);
}

static void free_watch(uv_handle_t *handle) { free(handle->data); }

/* Runs inside varo calls when a socket opens, changes interest or closes
 * (before the close). It must not call into the channel. */
static void on_socket(void *arg, int fd, int want_read, int want_write) {
  (void)arg;
  struct watch **link = &watches;
  while (*link && (*link)->fd != fd) link = &(*link)->next;
  struct watch *w = *link;
  if (!want_read && !want_write) {
    if (!w) return;
    *link = w->next;
    uv_poll_stop(&w->poll);
    uv_close((uv_handle_t *)&w->poll, free_watch); /* leaves the descriptor open */
    return;
  }
  if (!w) {
    w = calloc(1, sizeof *w);
    if (!w || uv_poll_init_socket(loop, &w->poll, fd) != 0) abort();
    w->fd = fd;
    w->poll.data = w;
    w->next = watches;
    watches = w;
  }
  uv_poll_start(&w->poll, (want_read ? UV_READABLE : 0) | (want_write ? UV_WRITABLE : 0), on_ready);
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
  loop = uv_default_loop();
  uv_timer_init(loop, &timer);
  /* Before any lookup, so that every socket is reported. */
  varo_set_socket_callback(channel, on_socket, NULL);

  int count;
  char **names = read_names(argc, argv, &count);
  for (int i = 0; i < count; i++) {
    outstanding++; /* before: the callback may run inside the call */
    varo_host_by_name(channel, names[i], AF_INET, on_host, names[i]);
  }
  arm_timer();

  /* Returns when nothing is left to watch: the sockets close after the last
   * lookup, and the timer stops with no deadline. */
  uv_run(loop, UV_RUN_DEFAULT);

  varo_shutdown(channel);
  uv_close((uv_handle_t *)&timer, NULL);
  uv_run(loop, UV_RUN_DEFAULT); /* lets the closes finish */
  uv_loop_close(loop);
  if (names != argv + 3) { /* read from standard input */
    for (int i = 0; i < count; i++) free(names[i]);
    free(names);
  }
  return failures || outstanding ? 1 : 0;
}
