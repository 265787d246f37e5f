/* A program outside the tree, built against an installed varo. It needs no
 * name server: a numeric literal is answered inside the starting call, and a
 * query message is only built. The channel names a loopback server that is
 * never asked. */
#include <stdio.h>
#include <string.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <varo.h>

struct result {
  int calls;
  int status;
  char address[INET_ADDRSTRLEN];
  char name[64];
};

static void done(void *arg, int status, struct hostent *host) {
  struct result *r = arg;
  r->calls++;
  r->status = status;
  if (status == VARO_OK && host->h_addr_list[0]) {
    inet_ntop(AF_INET, host->h_addr_list[0], r->address, sizeof r->address);
    snprintf(r->name, sizeof r->name, "%s", host->h_name);
  }
}

int main(void) {
  uint32_t server = htonl(INADDR_LOOPBACK);
  varo_options options;
  memset(&options, 0, sizeof options);
  options.servers = &server;
  options.server_count = 1;
  varo_channel *channel = NULL;
  int status = varo_init_ex(&channel, &options, VARO_SET_SERVERS);
  if (status != VARO_OK) {
    fprintf(stderr, "varo_init_ex: %s\n", varo_strerror(status));
    return 1;
  }

  struct result r = {0};
  varo_host_by_name(channel, "192.0.2.7", AF_INET, done, &r);
  if (r.calls != 1 || r.status != VARO_OK || strcmp(r.address, "192.0.2.7") != 0 ||
      strcmp(r.name, "192.0.2.7") != 0) {
    fprintf(stderr, "literal: calls %d status %s address '%s' name '%s'\n", r.calls,
            varo_strerror(r.status), r.address, r.name);
    varo_shutdown(channel);
    return 1;
  }

  unsigned char *message = NULL;
  int length = 0;
  status = varo_build_query("www.example.test", 1, 1, 0x1234, 1, &message, &length);
  /* Header 12 + name 18 (3www7example4test0) + type and class 4. */
  if (status != VARO_OK || length != 34 || message[0] != 0x12 || message[1] != 0x34) {
    fprintf(stderr, "varo_build_query: %s, length %d\n", varo_strerror(status), length);
    if (status == VARO_OK) varo_free_query(message);
    varo_shutdown(channel);
    return 1;
  }
  varo_free_query(message);

  varo_shutdown(channel);
  printf("ok %s %s\n", r.address, varo_strerror(VARO_ERR_NOT_FOUND));
  return 0;
}
