/* varo in the comparison: one channel on explicit options naming 127.0.0.1,
 * varo_host_by_name (or varo_get_addresses, or varo_lookup_record) per name, W lookups in flight,
 * driven by the caller's loop. The driving loop is chosen with --loop (see
 * loops[] below: a new variant is one function and one table row). With
 * --threads T, T threads each drive a channel of their own over names of
 * their own, sharing nothing.
 *
 *   compare_varo --names N --window W [--port P] [--keep-sockets] [--loop select|epoll]
 *                [--lookup host|addresses|record] [--threads T] ... */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <unistd.h>

#include "compare_common.h"
#include "varo.h"

/* What one thread drives. Callbacks run on the thread that drives the
 * channel, so they find their run through the thread's pointer. */
struct varo_thread {
  struct bench_run run;
  varo_channel *channel;
  int epoll_fd;
};

static __thread struct varo_thread *self;
static enum { LOOKUP_HOST, LOOKUP_ADDRESSES, LOOKUP_RECORD } lookup;

static void on_host(void *arg, int status, struct hostent *host) {
  int index = (int)(intptr_t)arg;
  uint32_t address = 0;
  int ok = status == VARO_OK && host && host->h_addr_list && host->h_addr_list[0];
  if (ok) memcpy(&address, host->h_addr_list[0], sizeof address);
  bench_done(&self->run, index, ok, address);
}

static void on_addresses(void *arg, int status, struct addrinfo *result) {
  int index = (int)(intptr_t)arg;
  uint32_t address = 0;
  int ok = status == VARO_OK && result && result->ai_family == AF_INET && result->ai_addr;
  if (ok) memcpy(&address, &((const struct sockaddr_in *)result->ai_addr)->sin_addr, sizeof address);
  varo_free_addresses(result);
  bench_done(&self->run, index, ok, address);
}

/* A record lookup hands over the raw answer; its address is read as a
 * caller would, with varo_parse_address_reply. */
static void on_record(void *arg, int status, const unsigned char *answer, int answer_len) {
  int index = (int)(intptr_t)arg;
  uint32_t address = 0;
  struct hostent *host = NULL;
  int ok = status == VARO_OK && varo_parse_address_reply(answer, answer_len, &host) == VARO_OK && host &&
           host->h_addr_list && host->h_addr_list[0];
  if (ok) memcpy(&address, host->h_addr_list[0], sizeof address);
  if (host) varo_free_host(host);
  bench_done(&self->run, index, ok, address);
}

/* Starts lookups until W are in flight. Callbacks only count, so a lookup
 * that fails at once cannot recurse into the next one. */
static void top_up(struct varo_thread *t) {
  struct bench_run *run = &t->run;
  for (int guard = 0; run->in_flight < run->args.window && run->started < run->args.names && guard < 1000000; guard++) {
    int index = run->started;
    bench_sent(run, index);
    if (lookup == LOOKUP_ADDRESSES)
      varo_get_addresses(t->channel, run->names[index], AF_INET, on_addresses, (void *)(intptr_t)index);
    else if (lookup == LOOKUP_RECORD)
      varo_lookup_record(t->channel, run->names[index], 1 /* IN */, 1 /* A */, on_record, (void *)(intptr_t)index);
    else
      varo_host_by_name(t->channel, run->names[index], AF_INET, on_host, (void *)(intptr_t)index);
  }
  bench_sample(run);
}

/* The caller's select loop of the manual: sets, wait time, select, process. */
static int loop_select(struct varo_thread *t) {
  for (long round = 0; round < 200000000L; round++) {
    top_up(t);
    if (bench_should_stop(&t->run, bench_now())) return 0;
    fd_set read_set, write_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    int nfds = varo_select_sets(t->channel, &read_set, &write_set);
    struct timeval max_wait = {0, 100000}, buffer;
    struct timeval *wait = varo_wait_time(t->channel, &max_wait, &buffer);
    if (select(nfds, &read_set, &write_set, NULL, wait) < 0) {
      FD_ZERO(&read_set);
      FD_ZERO(&write_set);
    }
    varo_process(t->channel, &read_set, &write_set);
  }
  t->run.stopped_by = 3;
  return 0;
}

/* An epoll loop through the socket callback: one registration per socket,
 * varo_wait_ms, varo_process_socket per ready socket, varo_process_timeouts. */
static void on_socket(void *arg, int fd, int want_read, int want_write) {
  struct varo_thread *t = arg;
  if (!want_read && !want_write) {
    epoll_ctl(t->epoll_fd, EPOLL_CTL_DEL, fd, NULL);
    return;
  }
  struct epoll_event event;
  memset(&event, 0, sizeof event);
  event.events = (want_read ? EPOLLIN : 0) | (want_write ? EPOLLOUT : 0);
  event.data.fd = fd;
  if (epoll_ctl(t->epoll_fd, EPOLL_CTL_MOD, fd, &event) != 0) epoll_ctl(t->epoll_fd, EPOLL_CTL_ADD, fd, &event);
}

static int loop_epoll(struct varo_thread *t) {
  t->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (t->epoll_fd < 0 || varo_set_socket_callback(t->channel, on_socket, t) != VARO_OK) return 1;
  for (long round = 0; round < 200000000L; round++) {
    top_up(t);
    if (bench_should_stop(&t->run, bench_now())) return 0;
    struct epoll_event events[64];
    int ready = epoll_wait(t->epoll_fd, events, 64, varo_wait_ms(t->channel, 100));
    for (int i = 0; i < ready; i++) {
      uint32_t e = events[i].events;
      varo_process_socket(t->channel, events[i].data.fd, (e & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0,
                          (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0);
    }
    varo_process_timeouts(t->channel);
  }
  t->run.stopped_by = 3;
  return 0;
}

struct driving_loop {
  const char *name;
  int (*run)(struct varo_thread *);
};

static const struct driving_loop loops[] = {
    {"select", loop_select},
    {"epoll", loop_epoll},
};
static const struct driving_loop *loop = &loops[0];

static int thread_body(void *arg) {
  self = arg;
  return loop->run(self);
}

int main(int argc, char **argv) {
  struct bench_args args;
  bench_parse(&args, argc, argv, "compare_varo", "[--keep-sockets] [--loop select|epoll] [--lookup host|addresses|record]");
  if (*args.variant) {
    loop = NULL;
    for (size_t i = 0; i < sizeof loops / sizeof loops[0]; i++)
      if (!strcmp(loops[i].name, args.variant)) loop = &loops[i];
    if (!loop) {
      fprintf(stderr, "compare_varo: no driving loop named %s\n", args.variant);
      return 2;
    }
  }
  lookup = !strcmp(args.lookup, "addresses") ? LOOKUP_ADDRESSES : !strcmp(args.lookup, "record") ? LOOKUP_RECORD : LOOKUP_HOST;

  struct varo_thread *threads = calloc((size_t)args.threads, sizeof *threads);
  struct bench_run **runs = calloc((size_t)args.threads, sizeof *runs);
  void **bodies = calloc((size_t)args.threads, sizeof *bodies);
  if (!threads || !runs || !bodies) return 1;
  uint32_t server = htonl(INADDR_LOOPBACK);
  for (int k = 0; k < args.threads; k++) {
    struct varo_thread *t = &threads[k];
    struct bench_args mine = args;
    mine.first = args.first + k * args.names;
    bench_prepare(&t->run, &mine);
    t->epoll_fd = -1;
    varo_options options;
    memset(&options, 0, sizeof options);
    options.servers = &server;
    options.server_count = 1;
    options.udp_port = htons(args.port);
    options.tcp_port = htons(args.port);
    options.flags = VARO_FLAG_KEEP_SOCKETS;
    int mask = VARO_SET_SERVERS | VARO_SET_UDP_PORT | VARO_SET_TCP_PORT | (args.keep_sockets ? VARO_SET_FLAGS : 0);
    int status = varo_init_ex(&t->channel, &options, mask);
    if (status != VARO_OK) {
      fprintf(stderr, "compare_varo: varo_init_ex: %s\n", varo_strerror(status));
      return 1;
    }
    runs[k] = &t->run;
    bodies[k] = t;
  }

  bench_run_threads(runs, args.threads, thread_body, bodies);
  char client[64];
  snprintf(client, sizeof client, "varo%s%s%s%s",
           lookup == LOOKUP_ADDRESSES ? "-addr" : lookup == LOOKUP_RECORD ? "-rec" : "", args.keep_sockets ? "-keep" : "",
           loop != &loops[0] ? "-" : "", loop != &loops[0] ? loop->name : "");
  int exit_status = bench_report_threads(runs, args.threads, client, NULL);
  for (int k = 0; k < args.threads; k++) {
    varo_shutdown(threads[k].channel); /* whatever the bounds left outstanding ends here */
    if (threads[k].epoll_fd >= 0) close(threads[k].epoll_fd);
  }
  return exit_status;
}
