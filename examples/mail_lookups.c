/* mail_lookups: the lookups a mail server makes for a domain, with varo's
 * typed records.
 *
 *   mail_lookups SERVER PORT DOMAIN
 *
 * Asks for the domain's MX records, then for each exchange its addresses
 * with their TTLs (varo_get_address_list) and its DANE record
 * (_25._tcp.EXCHANGE TLSA); the domain's SPF policy (TXT "v=spf1 ..."), its
 * DMARC policy (TXT at _dmarc.DOMAIN) and its submission service
 * (_submission._tcp.DOMAIN SRV). Prints one line per finding as the answers
 * arrive, for example:
 *
 *   mx 10 mx1.example.com ttl 3600
 *   address mx1.example.com 192.0.2.25 ttl 600
 *   cname mx2.example.com > backup.example.com ttl 60
 *   tlsa _25._tcp.mx1.example.com 3 1 1 0123...CDEF ttl 300
 *   spf example.com v=spf1 mx -all
 *   dmarc _dmarc.example.com v=DMARC1; p=reject
 *   submission _submission._tcp.example.com mx1.example.com port 587 priority 0 weight 1
 *   tlsa _25._tcp.mx2.example.com none
 *
 * ("none" where the name or the record does not exist). Exits 0 when every
 * lookup was answered (with records or a definite "none"), 1 when one
 * failed (time-out, server failure, ...). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <varo.h>

#define CLASS_IN 1
#define TYPE_MX 15
#define TYPE_TXT 16
#define TYPE_SRV 33
#define TYPE_TLSA 52

static varo_channel *channel;
static int outstanding; /* lookups whose callback has not run yet */
static int failures;

/* What one lookup is for, passed as its callback's arg. The name is a copy:
 * the names in a reply live only as long as its callback. */
struct lookup {
  const char *what; /* "mx", "tlsa", "spf", "dmarc", "submission", "address" */
  int type;
  char *name;
};

static void *must(void *p) {
  if (!p) {
    fprintf(stderr, "out of memory\n");
    exit(1);
  }
  return p;
}

static struct lookup *new_lookup(const char *what, int type, const char *prefix, const char *name) {
  struct lookup *l = must(malloc(sizeof *l));
  size_t size = strlen(prefix) + strlen(name) + 1;
  l->name = must(malloc(size));
  snprintf(l->name, size, "%s%s", prefix, name);
  l->what = what;
  l->type = type;
  return l;
}

static void free_lookup(struct lookup *l) {
  free(l->name);
  free(l);
}

/* Not found and no data are answers: there is nothing of the kind. Returns
 * 1 when the status leaves records to look at. */
static int answered(const struct lookup *l, int status) {
  if (status == VARO_OK) return 1;
  if (status == VARO_ERR_NOT_FOUND || status == VARO_ERR_NO_DATA) {
    printf("%s %s none\n", l->what, l->name);
    return 0;
  }
  fprintf(stderr, "%s %s: %s\n", l->what, l->name, varo_strerror(status));
  failures++;
  return 0;
}

static void on_reply(void *arg, int status, const varo_reply *reply);
static void on_addresses(void *arg, int status, const varo_address_list *list);

/* The callbacks may run inside these calls (an answer known at once), so
 * the count goes up first. */
static void ask(const char *what, int type, const char *prefix, const char *name) {
  struct lookup *l = new_lookup(what, type, prefix, name);
  outstanding++;
  varo_query(channel, l->name, CLASS_IN, type, 0, on_reply, l);
}

static void ask_addresses(const char *exchange) {
  struct lookup *l = new_lookup("address", 0, "", exchange);
  outstanding++;
  varo_get_address_list(channel, l->name, AF_UNSPEC, on_addresses, l);
}

/* A TXT record's strings joined, as SPF and DMARC read them, when it starts
 * with the tag; control bytes become '?'. */
static int txt_with_tag(const varo_record *r, const char *tag, char *out, size_t size) {
  size_t used = 0;
  for (size_t i = 0; i < r->data.txt.count; i++) {
    const varo_bytes *s = &r->data.txt.strings[i];
    for (size_t k = 0; k < s->length && used + 1 < size; k++)
      out[used++] = s->data[k] < 0x20 || s->data[k] == 0x7F ? '?' : (char)s->data[k];
  }
  out[used] = '\0';
  size_t n = strlen(tag);
  return strncmp(out, tag, n) == 0 && (out[n] == ' ' || out[n] == ';' || out[n] == '\0');
}

static void print_records(const struct lookup *l, const varo_reply *reply) {
  int found = 0;
  for (size_t i = 0; i < reply->answer_count; i++) {
    const varo_record *r = &reply->answer[i];
    if (r->type != l->type) continue; /* the CNAME steps on the way */
    if (r->type == TYPE_MX) {
      /* A null MX (RFC 7505): the domain takes no mail. */
      if (r->data.mx.exchange[0] == '\0') {
        printf("mx %s accepts no mail\n", l->name);
        found = 1;
        continue;
      }
      printf("mx %u %s ttl %lu\n", (unsigned)r->data.mx.preference, r->data.mx.exchange, (unsigned long)r->ttl);
      ask_addresses(r->data.mx.exchange);
      ask("tlsa", TYPE_TLSA, "_25._tcp.", r->data.mx.exchange);
    } else if (r->type == TYPE_TLSA) {
      printf("tlsa %s %u %u %u ", l->name, (unsigned)r->data.tlsa.usage, (unsigned)r->data.tlsa.selector,
             (unsigned)r->data.tlsa.matching_type);
      for (size_t k = 0; k < r->data.tlsa.length; k++) printf("%02X", r->data.tlsa.data[k]);
      printf(" ttl %lu\n", (unsigned long)r->ttl);
    } else if (r->type == TYPE_SRV) {
      printf("submission %s %s port %u priority %u weight %u\n", l->name, r->data.srv.target,
             (unsigned)r->data.srv.port, (unsigned)r->data.srv.priority, (unsigned)r->data.srv.weight);
    } else if (r->type == TYPE_TXT) {
      char text[1024];
      const char *tag = strcmp(l->what, "spf") == 0 ? "v=spf1" : "v=DMARC1";
      if (!txt_with_tag(r, tag, text, sizeof text)) continue;
      printf("%s %s %s\n", l->what, l->name, text);
    } else {
      continue;
    }
    found = 1;
  }
  if (!found) printf("%s %s none\n", l->what, l->name);
}

/* Runs exactly once per query, with the reply lent for this call. */
static void on_reply(void *arg, int status, const varo_reply *reply) {
  struct lookup *l = arg;
  outstanding--;
  if (answered(l, status)) print_records(l, reply);
  /* No MX record at all: the domain itself is the exchange (RFC 5321). */
  if (l->type == TYPE_MX && status == VARO_ERR_NO_DATA) ask_addresses(l->name);
  free_lookup(l);
}

static void on_addresses(void *arg, int status, const varo_address_list *list) {
  struct lookup *l = arg;
  outstanding--;
  if (answered(l, status)) {
    for (size_t i = 0; i < list->chain_count; i++)
      printf("cname %s > %s ttl %lu\n", list->chain[i].name, list->chain[i].target,
             (unsigned long)list->chain[i].ttl);
    for (size_t i = 0; i < list->count; i++) {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(list->addresses[i].family, list->addresses[i].address, text, sizeof text);
      printf("address %s %s ttl %lu\n", list->name, text, (unsigned long)list->addresses[i].ttl);
    }
  }
  free_lookup(l);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s SERVER PORT DOMAIN\n", argv[0]);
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

  varo_options options;
  memset(&options, 0, sizeof options);
  options.servers = &server;
  options.server_count = 1;
  options.udp_port = htons((uint16_t)port);
  options.tcp_port = htons((uint16_t)port);
  options.timeout = 2;
  options.tries = 2;
  options.domain_count = 0; /* the names asked are absolute */
  options.flags = VARO_FLAG_EDNS; /* TXT and TLSA answers can be long */
  int mask = VARO_SET_SERVERS | VARO_SET_UDP_PORT | VARO_SET_TCP_PORT | VARO_SET_TIMEOUT | VARO_SET_TRIES |
             VARO_SET_DOMAINS | VARO_SET_FLAGS;
  int status = varo_init_ex(&channel, &options, mask);
  if (status != VARO_OK) {
    fprintf(stderr, "varo_init_ex: %s\n", varo_strerror(status));
    return 1;
  }

  const char *domain = argv[3];
  ask("mx", TYPE_MX, "", domain);
  ask("spf", TYPE_TXT, "", domain);
  ask("dmarc", TYPE_TXT, "_dmarc.", domain);
  ask("submission", TYPE_SRV, "_submission._tcp.", domain);

  /* The loop: ask for the sockets and the longest wait, wait, hand back.
   * The MX answer starts more lookups from its callback. */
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
      FD_ZERO(&read_set);
      FD_ZERO(&write_set);
    }
    varo_process(channel, &read_set, &write_set);
  }

  varo_shutdown(channel);
  return failures || outstanding ? 1 : 0;
}
