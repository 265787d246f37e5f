/* varo-host: resolves names and addresses with varo, many at once.
 *
 * Every argument, or every line of standard input, is one lookup on a single
 * channel: names forward, with varo_get_addresses for both families (printed
 * as `getent ahosts` prints them), or with varo_host_by_name for one (-4, -6:
 * as `getent hosts` prints them); IPv4 and IPv6 addresses in reverse with
 * varo_host_by_address. With --type, every input is a name asked for that
 * record type with varo_query, its answer printed as `kdig +short` prints
 * it (or whole, with --full, as kdig lays it out). A name with --full but
 * no --type goes to varo_get_address_list, its CNAME steps and addresses
 * printed as kdig's answer lines, TTLs included. Up to --concurrency
 * lookups are in flight; results are printed in input order.
 * The channel is driven the way any caller of an event loop would: its
 * socket callback keeps a poll set, and each wait of varo_wait_ms is followed
 * by varo_process_socket for the ready sockets and varo_process_timeouts, so
 * descriptor numbers have no limit. Standard input is watched in the same
 * poll, so input is read only while there is room for more lookups. On
 * Windows, whose poll takes sockets only, the select interface drives it.
 *
 * Built against the public header only. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include "varo.h"

#ifndef VARO_HOST_VERSION
#define VARO_HOST_VERSION "unknown"
#endif

#define EXIT_ALL_OK 0
#define EXIT_SOME_FAILED 1
#define EXIT_USAGE 2

#define DEFAULT_CONCURRENCY 100
#define MAX_CONCURRENCY 100000
/* Results that finish ahead of an older, slower lookup wait here to keep
 * input order; the window bounds that memory while letting fast lookups go
 * on past one slow name. */
#define WINDOW_FACTOR 16
#define MIN_WINDOW 1024
#define MAX_WINDOW (1024 * 1024)
#define MAX_SERVERS 64
#define MAX_DOMAINS 64
#define MAX_SORT 64
#define PROGRESS_INTERVAL_MS 200
#define PROGRESS_DELAY_MS 500

static const char *program = "varo-host";

/* One lookup, from its start until its lines are printed. */
struct slot {
  struct tool *tool;
  char *query;      /* the input text */
  int fallback;     /* -6: the AF_INET lookup after no IPv6 address */
  int by_name;      /* a forward host lookup (the one -6 falls back from) */
  char *out;        /* lines for standard output, NUL-terminated; may be null */
  int status;
  int done;
};

struct text {
  char *data;
  size_t len, cap;
};

struct tool {
  varo_channel *channel;
  int json;
  int family; /* 0: both families; AF_INET or AF_INET6: that one */
  int type;   /* --type: the record type asked; -1 for address lookups */
  int full;   /* --full: the whole reply; without --type, the CNAME steps and addresses */
  int concurrency;
  size_t window;        /* ring size: lookups started but not yet printed */
  struct slot *ring;
  size_t started;       /* sequence number of the next lookup */
  size_t printed;       /* sequence number of the next lookup to print */
  size_t in_flight;
  size_t failures;

  /* Input from the arguments, or else from standard input. */
  char **args;
  int arg_count, arg_next;
  int from_stdin, stdin_open;
  char *line;           /* bytes read from standard input, not yet a whole line */
  size_t line_len, line_cap;

#ifndef _WIN32
  /* The channel's sockets, as its socket callback reports them. */
  struct pollfd *sockets;
  size_t socket_count, socket_cap;
#endif

  /* Progress line on a terminal. */
  int progress;
  int progress_shown; /* the line is on the terminal now */
  int progress_drawn; /* the line was drawn at least once */
  struct timespec start, last_progress;
};

static void die_usage(const char *fmt, ...) {
  va_list ap;
  fprintf(stderr, "%s: ", program);
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fprintf(stderr, "\nTry '%s --help' for more information.\n", program);
  exit(EXIT_USAGE);
}

static void *xmalloc(size_t size) {
  void *p = malloc(size ? size : 1);
  if (!p) {
    fprintf(stderr, "%s: out of memory\n", program);
    exit(EXIT_SOME_FAILED);
  }
  return p;
}

static void *xrealloc(void *old, size_t size) {
  void *p = realloc(old, size ? size : 1);
  if (!p) {
    fprintf(stderr, "%s: out of memory\n", program);
    exit(EXIT_SOME_FAILED);
  }
  return p;
}

static char *xstrdup(const char *s) {
  size_t n = strlen(s) + 1;
  char *p = xmalloc(n);
  memcpy(p, s, n);
  return p;
}

/* ---- parsing of option values ---- */

static long parse_number(const char *option, const char *text, long min, long max) {
  char *end;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno || end == text || *end || value < min || value > max)
    die_usage("%s: '%s' is not a whole number from %ld to %ld", option, text, min, max);
  return value;
}

/* IPv4 ADDR or ADDR:PORT, IPv6 ADDR, [ADDR] or [ADDR]:PORT: checked here so
 * that a mistake is a usage error naming the option. */
static void check_server(const char *text) {
  char buf[64];
  if (strlen(text) >= sizeof buf) die_usage("--server: '%s' is not an IP address", text);
  strcpy(buf, text);
  char *address = buf, *port = NULL;
  int family = AF_INET;
  if (buf[0] == '[') {
    char *close = strchr(buf, ']');
    if (!close || (close[1] != '\0' && close[1] != ':')) die_usage("--server: '%s' is not an IP address", text);
    if (close[1] == ':') port = close + 2;
    *close = '\0';
    address = buf + 1;
    family = AF_INET6;
  } else if (strchr(buf, ':') && strchr(buf, ':') != strrchr(buf, ':')) {
    family = AF_INET6;
  } else if (strchr(buf, ':')) {
    port = strchr(buf, ':');
    *port++ = '\0';
  }
  if (port) parse_number("--server port", port, 1, 65535);
  unsigned char bytes[16];
  if (inet_pton(family, address, bytes) != 1) die_usage("--server: '%s' is not an IP address", text);
}

/* A mask as a prefix length (/24) or in dotted form (/255.255.255.0); a
 * dotted mask must be contiguous ones, as a netmask is. */
static int parse_mask(const char *text, uint32_t *mask) {
  if (*text && strspn(text, "0123456789") == strlen(text)) {
    if (strlen(text) > 2) return 0;
    int bits = atoi(text);
    if (bits > 32) return 0;
    *mask = htonl(bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits));
    return 1;
  }
  struct in_addr in;
  if (inet_pton(AF_INET, text, &in) != 1) return 0;
  uint32_t host = ntohl(in.s_addr);
  if (host & (~host >> 1)) return 0; /* a one after a zero */
  *mask = in.s_addr;
  return 1;
}

/* Entries separated by white space or commas; ADDR alone means one host. */
static void parse_sort_list(const char *text, sort_entry *entries, int *count) {
  char *copy = xstrdup(text);
  char *save = NULL;
  for (char *word = strtok_r(copy, " \t,", &save); word; word = strtok_r(NULL, " \t,", &save)) {
    if (*count >= MAX_SORT) die_usage("--sortlist: more than %d entries", MAX_SORT);
    uint32_t mask = 0xFFFFFFFFu;
    char *slash = strchr(word, '/');
    if (slash) {
      *slash = '\0';
      if (!parse_mask(slash + 1, &mask)) die_usage("--sortlist: '%s' is not a netmask or prefix length", slash + 1);
    }
    struct in_addr in;
    if (inet_pton(AF_INET, word, &in) != 1) die_usage("--sortlist: '%s' is not an IPv4 address", word);
    /* Store the network itself: a host part left in addr would match nothing. */
    entries[*count].addr = in.s_addr & mask;
    entries[*count].mask = mask;
    (*count)++;
  }
  free(copy);
}

/* The record types --type takes by name: those the library gives a typed
 * view, by the mnemonics kdig uses. Any other is TYPEnnn. */
static const struct {
  const char *name;
  int type;
} record_types[] = {
    {"A", 1},       {"NS", 2},     {"CNAME", 5},   {"SOA", 6},    {"PTR", 12},    {"HINFO", 13},
    {"MX", 15},     {"TXT", 16},   {"AAAA", 28},   {"SRV", 33},   {"NAPTR", 35},  {"DNAME", 39},
    {"DS", 43},     {"SSHFP", 44}, {"RRSIG", 46},  {"NSEC", 47},  {"DNSKEY", 48}, {"TLSA", 52},
    {"SVCB", 64},   {"HTTPS", 65}, {"URI", 256},   {"CAA", 257},
};

/* Whether text begins with word (upper case), letters taken in any case;
 * *rest is what follows. */
static int starts_with_word(const char *text, const char *word, const char **rest) {
  for (; *word; text++, word++) {
    char c = (char)(*text >= 'a' && *text <= 'z' ? *text - 'a' + 'A' : *text);
    if (c != *word) return 0;
  }
  *rest = text;
  return 1;
}

/* A mnemonic in any case, or TYPEnnn (0 to 65535). */
static int parse_type(const char *text) {
  const char *rest;
  for (size_t i = 0; i < sizeof record_types / sizeof record_types[0]; i++)
    if (starts_with_word(text, record_types[i].name, &rest) && *rest == '\0') return record_types[i].type;
  if (starts_with_word(text, "TYPE", &rest) && *rest && strlen(rest) <= 5 &&
      strspn(rest, "0123456789") == strlen(rest)) {
    long value = strtol(rest, NULL, 10);
    if (value <= 65535) return (int)value;
  }
  die_usage("--type: '%s' is no record type (A, AAAA, MX, TXT, ... or TYPEnnn)", text);
  return -1;
}

static void type_name(int type, char *buf, size_t size) {
  for (size_t i = 0; i < sizeof record_types / sizeof record_types[0]; i++) {
    if (record_types[i].type == type) {
      snprintf(buf, size, "%s", record_types[i].name);
      return;
    }
  }
  snprintf(buf, size, "TYPE%d", type);
}

/* ---- output ---- */

static void text_grow(struct text *t, size_t more) {
  if (t->len + more + 1 <= t->cap) return;
  size_t cap = t->cap ? t->cap : 128;
  while (cap < t->len + more + 1) cap *= 2;
  t->data = xrealloc(t->data, cap);
  t->cap = cap;
}

static void text_add(struct text *t, const char *s, size_t n) {
  text_grow(t, n);
  memcpy(t->data + t->len, s, n);
  t->len += n;
  t->data[t->len] = '\0';
}

static void text_str(struct text *t, const char *s) { text_add(t, s, strlen(s)); }

/* Bytes that could upset a terminal or split fields become \DDD; the
 * library already writes dots and backslashes inside labels as \. and \\. */
static void text_name(struct text *t, const char *s) {
  for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
    if (*p <= ' ' || *p >= 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\%03u", *p);
      text_str(t, buf);
    } else {
      text_add(t, (const char *)p, 1);
    }
  }
}

static void text_json_string(struct text *t, const char *s) {
  text_str(t, "\"");
  for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
    if (*p == '"' || *p == '\\') {
      char buf[3] = {'\\', (char)*p, 0};
      text_str(t, buf);
    } else if (*p < 0x20 || *p >= 0x7F) {
      /* Bytes of a DNS name need not be UTF-8: escaped one by one, the
       * output stays valid JSON and the byte value stays readable. */
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", *p);
      text_str(t, buf);
    } else {
      text_add(t, (const char *)p, 1);
    }
  }
  text_str(t, "\"");
}

static void format_host(struct text *t, const struct hostent *host) {
  for (char **a = host->h_addr_list; *a; a++) {
    char addr[INET6_ADDRSTRLEN];
    inet_ntop(host->h_addrtype, *a, addr, sizeof addr);
    size_t before = t->len;
    text_str(t, addr);
    /* getent pads the address to 15 columns and adds one space. */
    while (t->len - before < 15) text_str(t, " ");
    text_str(t, " ");
    text_name(t, host->h_name);
    for (char **alias = host->h_aliases; *alias; alias++) {
      text_str(t, " ");
      text_name(t, *alias);
    }
    text_str(t, "\n");
  }
}

/* One address of a getaddrinfo result as text, a scoped one with its zone
 * as a number (fe80::1%2), as getent writes it. */
static void address_text(const struct addrinfo *info, char *buf, size_t size) {
  const void *where = info->ai_family == AF_INET6 ? (const void *)&((const struct sockaddr_in6 *)info->ai_addr)->sin6_addr
                                                  : (const void *)&((const struct sockaddr_in *)info->ai_addr)->sin_addr;
  if (!inet_ntop(info->ai_family, where, buf, (socklen_t)size)) {
    snprintf(buf, size, "?");
    return;
  }
  if (info->ai_family == AF_INET6 && ((const struct sockaddr_in6 *)info->ai_addr)->sin6_scope_id) {
    size_t len = strlen(buf);
    snprintf(buf + len, size - len, "%%%lu", (unsigned long)((const struct sockaddr_in6 *)info->ai_addr)->sin6_scope_id);
  }
}

/* Room for an address and its zone. */
#define ADDRESS_TEXT_SIZE (INET6_ADDRSTRLEN + 12)

/* As `getent ahosts`: each address three times, one line per socket type,
 * the canonical name on the first line only. */
static void format_addresses(struct text *t, const struct addrinfo *list) {
  static const char *const types[] = {"STREAM", "DGRAM", "RAW"};
  int first = 1;
  for (const struct addrinfo *info = list; info; info = info->ai_next) {
    char addr[ADDRESS_TEXT_SIZE];
    address_text(info, addr, sizeof addr);
    /* getent pads an address to 15 columns, one with a zone to 13. */
    int width = strchr(addr, '%') ? 13 : 15;
    for (int k = 0; k < 3; k++) {
      char line[ADDRESS_TEXT_SIZE + 16];
      snprintf(line, sizeof line, "%-*s %-6s ", width, addr, types[k]);
      text_str(t, line);
      if (first && info->ai_canonname) text_name(t, info->ai_canonname);
      first = 0;
      text_str(t, "\n");
    }
  }
}

/* The JSON object for one input: its query and status, then, with a name,
 * the name and the lists the caller writes with json_item, or the error
 * text; json_end closes it. */
static void json_begin(struct text *t, const char *query, int status, const char *name) {
  text_str(t, "{\"query\":");
  text_json_string(t, query);
  text_str(t, ",\"status\":");
  text_json_string(t, varo_status_name(status));
  if (name) {
    text_str(t, ",\"name\":");
    text_json_string(t, name);
    text_str(t, ",\"aliases\":[");
  } else {
    text_str(t, ",\"error\":");
    text_json_string(t, varo_strerror(status));
  }
}

static void json_item(struct text *t, int first, const char *value) {
  if (!first) text_str(t, ",");
  text_json_string(t, value);
}

static void json_addresses(struct text *t) { text_str(t, "],\"addresses\":["); }

static void json_end(struct text *t, int with_lists) { text_str(t, with_lists ? "]}\n" : "}\n"); }

static void format_addresses_json(struct text *t, const char *query, int status, const struct addrinfo *list) {
  json_begin(t, query, status, list ? (list->ai_canonname ? list->ai_canonname : query) : NULL);
  if (list) {
    json_addresses(t);
    for (const struct addrinfo *info = list; info; info = info->ai_next) {
      char addr[ADDRESS_TEXT_SIZE];
      address_text(info, addr, sizeof addr);
      json_item(t, info == list, addr);
    }
  }
  json_end(t, list != NULL);
}

/* Text of the library's snprintf-like calls: into a stack buffer, or once
 * more into one of the whole length. */
static void text_library(struct text *t, int (*print)(const void *, char *, size_t), const void *what) {
  char buf[512];
  int n = print(what, buf, sizeof buf);
  if (n < 0) return;
  if ((size_t)n < sizeof buf) {
    text_add(t, buf, (size_t)n);
    return;
  }
  char *big = xmalloc((size_t)n + 1);
  print(what, big, (size_t)n + 1);
  text_add(t, big, (size_t)n);
  free(big);
}

static int record_text(const void *record, char *buf, size_t size) { return varo_record_text(record, buf, size); }
static int reply_text(const void *reply, char *buf, size_t size) { return varo_reply_text(reply, buf, size); }

/* As kdig +short: the data of each answer record, one a line, the CNAME and
 * DNAME records on the way included. */
static void format_records(struct text *t, const varo_reply *reply) {
  for (size_t i = 0; i < reply->answer_count; i++) {
    text_library(t, record_text, &reply->answer[i]);
    text_str(t, "\n");
  }
}

static void format_records_json(struct text *t, const char *query, int status, const varo_reply *reply) {
  text_str(t, "{\"query\":");
  text_json_string(t, query);
  text_str(t, ",\"status\":");
  text_json_string(t, varo_status_name(status));
  if (status != VARO_OK || !reply) {
    text_str(t, ",\"error\":");
    text_json_string(t, varo_strerror(status));
    text_str(t, "}\n");
    return;
  }
  text_str(t, ",\"records\":[");
  for (size_t i = 0; i < reply->answer_count; i++) {
    const varo_record *r = &reply->answer[i];
    char type[16], ttl[16];
    type_name(r->type, type, sizeof type);
    snprintf(ttl, sizeof ttl, "%lu", (unsigned long)r->ttl);
    text_str(t, i ? ",{\"name\":" : "{\"name\":");
    text_json_string(t, r->name);
    text_str(t, ",\"type\":");
    text_json_string(t, type);
    text_str(t, ",\"ttl\":");
    text_str(t, ttl);
    text_str(t, ",\"text\":");
    struct text data = {0};
    text_library(&data, record_text, r);
    text_json_string(t, data.data ? data.data : "");
    free(data.data);
    text_str(t, "}");
  }
  text_str(t, "]}\n");
}

/* An owner as varo_reply_text lines it up for kdig: absolute, padded to 20
 * columns, then a tab while under 32 columns, a space after that. */
static void text_owner(struct text *t, const char *name) {
  size_t start = t->len;
  text_name(t, name);
  text_str(t, ".");
  size_t width = t->len - start;
  while (t->len - start < 20) text_str(t, " ");
  text_str(t, width < 32 ? "\t" : " ");
}

static void text_answer_line(struct text *t, const char *owner, uint32_t ttl, const char *type, const char *data) {
  char ttl_text[16];
  snprintf(ttl_text, sizeof ttl_text, "%lu", (unsigned long)ttl);
  text_owner(t, owner);
  text_str(t, ttl_text);
  text_str(t, "\tIN\t");
  text_str(t, type);
  text_str(t, "\t");
  text_str(t, data);
  text_str(t, "\n");
}

/* As the answer section of kdig's layout: each CNAME step, then each
 * address, owned by the chain's end. */
static void format_address_list(struct text *t, const varo_address_list *list) {
  for (size_t i = 0; i < list->chain_count; i++) {
    struct text target = {0};
    text_name(&target, list->chain[i].target);
    text_str(&target, ".");
    text_answer_line(t, list->chain[i].name, list->chain[i].ttl, "CNAME", target.data);
    free(target.data);
  }
  for (size_t i = 0; i < list->count; i++) {
    const varo_address *a = &list->addresses[i];
    char addr[INET6_ADDRSTRLEN];
    if (!inet_ntop(a->family, a->address, addr, sizeof addr)) snprintf(addr, sizeof addr, "?");
    text_answer_line(t, list->name, a->ttl, a->family == AF_INET6 ? "AAAA" : "A", addr);
  }
}

static void format_json(struct text *t, const char *query, int status, const struct hostent *host) {
  json_begin(t, query, status, host ? host->h_name : NULL);
  if (host) {
    for (char **alias = host->h_aliases; *alias; alias++) json_item(t, alias == host->h_aliases, *alias);
    json_addresses(t);
    for (char **a = host->h_addr_list; *a; a++) {
      char addr[INET6_ADDRSTRLEN];
      inet_ntop(host->h_addrtype, *a, addr, sizeof addr);
      json_item(t, a == host->h_addr_list, addr);
    }
  }
  json_end(t, host != NULL);
}

/* ---- progress ---- */

static long elapsed_ms(const struct timespec *from, const struct timespec *to) {
  return (long)(to->tv_sec - from->tv_sec) * 1000 + (to->tv_nsec - from->tv_nsec) / 1000000;
}

static void progress_clear(struct tool *tool) {
  if (tool->progress_shown) {
    fputs("\r\033[K", stderr);
    tool->progress_shown = 0;
  }
}

static void progress_draw(struct tool *tool, int force) {
  if (!tool->progress) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long since_start = elapsed_ms(&tool->start, &now);
  if (!force && (since_start < PROGRESS_DELAY_MS ||
                 elapsed_ms(&tool->last_progress, &now) < PROGRESS_INTERVAL_MS))
    return;
  tool->last_progress = now;
  double rate = since_start > 0 ? (double)tool->printed * 1000.0 / (double)since_start : 0.0;
  fprintf(stderr, "\r\033[K%zu / %zu%s done, %.0f/s, %zu failed", tool->printed, tool->started,
          tool->stdin_open ? "+" : "", rate, tool->failures);
  fflush(stderr);
  tool->progress_shown = 1;
  tool->progress_drawn = 1;
}

/* ---- lookups ---- */

/* A lookup has reported: its text waits in its slot for its turn. */
static void settle(struct slot *slot, int status, char *out) {
  slot->out = out;
  slot->status = status;
  slot->done = 1;
  slot->tool->in_flight--;
}

static void finish(struct slot *slot, int status, const struct hostent *host) {
  struct text t = {0};
  if (slot->tool->json)
    format_json(&t, slot->query, status, status == VARO_OK ? host : NULL);
  else if (status == VARO_OK && host)
    format_host(&t, host);
  settle(slot, status, t.data);
}

static void host_done(void *arg, int status, struct hostent *host) {
  struct slot *slot = arg;
  /* As getent hosts: a name the IPv6 lookup fails for, however it failed,
   * is looked up for IPv4 (the IPv4 lookup's result is the one reported). */
  if (slot->tool->family == AF_INET6 && slot->by_name && !slot->fallback && status != VARO_OK &&
      status != VARO_ERR_DESTROYED) {
    slot->fallback = 1;
    varo_host_by_name(slot->tool->channel, slot->query, AF_INET, host_done, slot);
    return;
  }
  /* The entry is lent for this call only: format it now. */
  finish(slot, status, host);
}

static void addresses_done(void *arg, int status, struct addrinfo *list) {
  struct slot *slot = arg;
  struct text t = {0};
  if (slot->tool->json)
    format_addresses_json(&t, slot->query, status, status == VARO_OK ? list : NULL);
  else if (status == VARO_OK && list)
    format_addresses(&t, list);
  varo_free_addresses(list);
  settle(slot, status, t.data);
}

/* The list is lent for this call only: format it now. */
static void address_list_done(void *arg, int status, const varo_address_list *list) {
  struct slot *slot = arg;
  struct text t = {0};
  if (status == VARO_OK && list) format_address_list(&t, list);
  settle(slot, status, t.data);
}

/* The reply is lent for this call only: format it now. */
static void records_done(void *arg, int status, const varo_reply *reply) {
  struct slot *slot = arg;
  struct text t = {0};
  if (slot->tool->json)
    format_records_json(&t, slot->query, status, reply);
  else if (slot->tool->full && reply)
    text_library(&t, reply_text, reply);
  else if (status == VARO_OK && reply)
    format_records(&t, reply);
  settle(slot, status, t.data);
}

/* Prints every finished lookup at the head of the window, in input order. */
static void flush_ready(struct tool *tool) {
  while (tool->printed < tool->started) {
    struct slot *slot = &tool->ring[tool->printed % tool->window];
    if (!slot->done) break;
    progress_clear(tool);
    if (slot->out) fputs(slot->out, stdout);
    if (slot->status != VARO_OK) {
      tool->failures++;
      struct text t = {0};
      text_name(&t, slot->query);
      fprintf(stderr, "%s: %s: %s\n", program, t.data ? t.data : "", varo_strerror(slot->status));
      free(t.data);
    }
    free(slot->out);
    free(slot->query);
    memset(slot, 0, sizeof *slot);
    tool->printed++;
  }
}

static void start_lookup(struct tool *tool, const char *query) {
  struct slot *slot = &tool->ring[tool->started % tool->window];
  slot->tool = tool;
  slot->query = xstrdup(query);
  slot->done = 0;
  tool->started++;
  tool->in_flight++;
  struct in_addr addr;
  struct in6_addr addr6;
  /* Only a plain dotted quad or an IPv6 address is an address to look up in
   * reverse; shorter forms such as 10.1 go forward, where the library
   * answers them at once. With --type every input is a name; with --full
   * alone an address still goes in reverse, printed as without it. */
  if (tool->type >= 0)
    varo_query(tool->channel, query, 1 /* IN */, tool->type, VARO_QUERY_SEARCH, records_done, slot);
  else if (inet_pton(AF_INET, query, &addr) == 1)
    varo_host_by_address(tool->channel, &addr, (int)sizeof addr, AF_INET, host_done, slot);
  else if (inet_pton(AF_INET6, query, &addr6) == 1)
    varo_host_by_address(tool->channel, &addr6, (int)sizeof addr6, AF_INET6, host_done, slot);
  else if (tool->full)
    varo_get_address_list(tool->channel, query, tool->family ? tool->family : AF_UNSPEC, address_list_done, slot);
  else if (tool->family == 0)
    varo_get_addresses(tool->channel, query, AF_UNSPEC, addresses_done, slot);
  else {
    slot->by_name = 1;
    varo_host_by_name(tool->channel, query, tool->family, host_done, slot);
  }
}

static int room(const struct tool *tool) {
  return tool->in_flight < (size_t)tool->concurrency && tool->started - tool->printed < tool->window;
}

/* Takes a line of standard input: surrounding white space goes, blank lines
 * and lines starting with '#' are no input. */
static void take_line(struct tool *tool, char *line) {
  char *end = line + strlen(line);
  while (end > line && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) *--end = '\0';
  while (*line == ' ' || *line == '\t') line++;
  if (*line && *line != '#') start_lookup(tool, line);
}

/* Starts lookups from buffered input lines while there is room. */
static void start_buffered_lines(struct tool *tool) {
  size_t used = 0;
  while (used < tool->line_len && room(tool)) {
    char *nl = memchr(tool->line + used, '\n', tool->line_len - used);
    if (!nl) break;
    *nl = '\0';
    take_line(tool, tool->line + used);
    used = (size_t)(nl - tool->line) + 1;
  }
  if (used > 0) {
    memmove(tool->line, tool->line + used, tool->line_len - used);
    tool->line_len -= used;
  }
}

static void read_stdin(struct tool *tool) {
  if (tool->line_cap - tool->line_len < 4096) {
    tool->line_cap = tool->line_cap ? tool->line_cap * 2 : 65536;
    tool->line = xrealloc(tool->line, tool->line_cap);
  }
  ssize_t n = read(STDIN_FILENO, tool->line + tool->line_len, tool->line_cap - tool->line_len - 1);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    fprintf(stderr, "%s: standard input: %s\n", program, strerror(errno));
    tool->failures++;
    tool->stdin_open = 0;
  } else if (n == 0) {
    tool->stdin_open = 0;
  } else {
    tool->line_len += (size_t)n;
  }
}

static void feed(struct tool *tool) {
  if (!tool->from_stdin) {
    while (tool->arg_next < tool->arg_count && room(tool)) start_lookup(tool, tool->args[tool->arg_next++]);
    return;
  }
  start_buffered_lines(tool);
  if (!tool->stdin_open && tool->line_len > 0 && room(tool)) {
    /* The last line had no newline. */
    tool->line[tool->line_len] = '\0';
    tool->line_len = 0;
    take_line(tool, tool->line);
  }
}

static int input_left(const struct tool *tool) {
  if (!tool->from_stdin) return tool->arg_next < tool->arg_count;
  return tool->stdin_open || tool->line_len > 0;
}

/* Watches standard input only when a new line could be started at once and
 * none is waiting in the buffer, so a full window never spins on it. */
static int want_stdin(struct tool *tool) {
  if (!tool->from_stdin || !tool->stdin_open || !room(tool)) return 0;
  return tool->line_len == 0 || memchr(tool->line, '\n', tool->line_len) == NULL;
}

#ifdef _WIN32
/* select takes sockets only here. Standard input counts as ready when a read
 * will not wait: a disk file always, a pipe once it holds bytes or has been
 * closed, a console only while no lookup is in flight (its line read waits
 * for Enter). Until then select's wait is cut to STDIN_POLL_MS, so input is
 * looked at again soon. */
#define STDIN_POLL_MS 20

static int stdin_ready(const struct tool *tool) {
  HANDLE in = (HANDLE)_get_osfhandle(STDIN_FILENO);
  if (in == INVALID_HANDLE_VALUE) return 1; /* the read reports the fault */
  switch (GetFileType(in)) {
    case FILE_TYPE_PIPE: {
      DWORD waiting = 0;
      if (!PeekNamedPipe(in, NULL, 0, NULL, &waiting, NULL)) return 1; /* closed: the read sees the end */
      return waiting > 0;
    }
    case FILE_TYPE_CHAR:
      return tool->in_flight == 0;
    default:
      return 1;
  }
}

/* select, or a plain wait where Windows' select would fail at once on sets
 * with no socket in them. */
static void wait_for_sockets(fd_set *reads, fd_set *writes, struct timeval *wait) {
  if (reads->fd_count == 0 && writes->fd_count == 0) {
    Sleep(wait ? (DWORD)(wait->tv_sec * 1000 + wait->tv_usec / 1000) : INFINITE);
    return;
  }
  if (select(0, reads, writes, NULL, wait) != SOCKET_ERROR) return;
  fprintf(stderr, "%s: select: Windows Sockets error %d\n", program, WSAGetLastError());
  exit(EXIT_SOME_FAILED);
}
#endif

/* The start of each loop round: starts what the window has room for and
 * prints what is done (callbacks that run inside the starting call -
 * literals, the hosts file, immediate failures - make room again at once).
 * 0 when the run is over; otherwise *watch_stdin says whether standard
 * input is worth watching this round. */
static int round_begin(struct tool *tool, int *watch_stdin) {
  size_t before;
  do {
    before = tool->started;
    feed(tool);
    flush_ready(tool);
  } while (tool->started != before);
  if (tool->in_flight == 0 && !input_left(tool)) return 0;
  *watch_stdin = want_stdin(tool);
  if (tool->in_flight == 0 && !*watch_stdin) {
    /* Input is left but nothing could ever wake us: a fault, not a wait. */
    fprintf(stderr, "%s: internal error: input left with nothing to wait for\n", program);
    tool->failures++;
    return 0;
  }
  return 1;
}

#ifdef _WIN32
static void run(struct tool *tool) {
  for (;;) {
    int watch_stdin;
    if (!round_begin(tool, &watch_stdin)) break;
    fd_set reads, writes;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    int nfds = varo_select_sets(tool->channel, &reads, &writes);
    int stdin_now = watch_stdin && stdin_ready(tool);
    struct timeval cap, buffer, *wait;
    cap.tv_sec = 0;
    cap.tv_usec = PROGRESS_INTERVAL_MS * 1000;
    wait = varo_wait_time(tool->channel, tool->progress ? &cap : NULL, &buffer);
    if (!wait && nfds == 0) {
      /* Lookups outstanding with neither a socket nor a deadline would block
       * select for ever; look again in a second instead. */
      cap.tv_sec = 1;
      cap.tv_usec = 0;
      wait = &cap;
    }
    struct timeval poll;
    poll.tv_sec = 0;
    poll.tv_usec = stdin_now ? 0 : STDIN_POLL_MS * 1000;
    if (stdin_now || (watch_stdin && (!wait || wait->tv_sec > 0 || wait->tv_usec > poll.tv_usec))) wait = &poll;
    wait_for_sockets(&reads, &writes, wait);
    if (stdin_now) read_stdin(tool);
    varo_process(tool->channel, &reads, &writes);
    flush_ready(tool);
    progress_draw(tool, 0);
  }
  flush_ready(tool);
}

#else
/* The channel's socket callback: one poll entry per socket, both interests
 * in it. It runs inside varo calls and never calls back into the channel. */
static void on_socket(void *arg, int fd, int want_read, int want_write) {
  struct tool *tool = arg;
  size_t i = 0;
  while (i < tool->socket_count && tool->sockets[i].fd != fd) i++;
  if (!want_read && !want_write) {
    if (i < tool->socket_count) tool->sockets[i] = tool->sockets[--tool->socket_count];
    return;
  }
  if (i == tool->socket_count) {
    if (tool->socket_count == tool->socket_cap) {
      tool->socket_cap = tool->socket_cap ? tool->socket_cap * 2 : 16;
      tool->sockets = xrealloc(tool->sockets, tool->socket_cap * sizeof *tool->sockets);
    }
    tool->socket_count++;
  }
  tool->sockets[i].fd = fd;
  tool->sockets[i].events = (short)((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
  tool->sockets[i].revents = 0;
}

static void run(struct tool *tool) {
  struct pollfd *ready = NULL;
  size_t ready_cap = 0;
  for (;;) {
    int watch_stdin;
    if (!round_begin(tool, &watch_stdin)) break;
    /* Also sends what the lookups started above queued. */
    int wait = varo_wait_ms(tool->channel, tool->progress ? PROGRESS_INTERVAL_MS : -1);
    if (wait < 0 && tool->socket_count == 0) {
      /* Lookups outstanding with neither a socket nor a deadline would block
       * poll for ever; look again in a second instead. */
      wait = 1000;
    }
    /* A copy: handling one socket may open or close others. */
    size_t count = tool->socket_count + 1;
    if (count > ready_cap) {
      ready_cap = count * 2;
      ready = xrealloc(ready, ready_cap * sizeof *ready);
    }
    if (tool->socket_count) memcpy(ready, tool->sockets, tool->socket_count * sizeof *ready);
    ready[tool->socket_count].fd = watch_stdin ? STDIN_FILENO : -1; /* poll skips -1 */
    ready[tool->socket_count].events = POLLIN;
    ready[tool->socket_count].revents = 0;
    int n = poll(ready, (nfds_t)count, wait);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "%s: poll: %s\n", program, strerror(errno));
      exit(EXIT_SOME_FAILED);
    }
    for (size_t i = 0; n > 0 && i + 1 < count; i++) {
      short r = ready[i].revents;
      if (r)
        varo_process_socket(tool->channel, ready[i].fd, (r & (POLLIN | POLLERR | POLLHUP)) != 0,
                            (r & (POLLOUT | POLLERR | POLLHUP)) != 0);
    }
    varo_process_timeouts(tool->channel);
    if (n > 0 && watch_stdin && ready[count - 1].revents) read_stdin(tool);
    flush_ready(tool);
    progress_draw(tool, 0);
  }
  free(ready);
  flush_ready(tool);
}

#endif

/* Adds one token to RES_OPTIONS, after what the caller's environment holds;
   0 on success. */
static int add_res_option(const char *token) {
  const char *old = getenv("RES_OPTIONS");
  size_t old_len = old ? strlen(old) : 0;
  char *value = malloc(old_len + strlen(token) + 2);
  if (!value) return -1;
  if (old_len) {
    memcpy(value, old, old_len);
    value[old_len++] = ' ';
  }
  strcpy(value + old_len, token);
#ifdef _WIN32
  int failed = _putenv_s("RES_OPTIONS", value) != 0;
#else
  int failed = setenv("RES_OPTIONS", value, 1) != 0;
#endif
  free(value);
  return failed ? -1 : 0;
}

/* --stats: the channel's counters on standard error, one per line, each
   server by its --server text (or its index in the configuration's list). */
static void print_stats(const varo_stats *stats, const char *const *server_names, int server_count) {
  fprintf(stderr,
          "udp queries %" PRIu64 "\ntcp queries %" PRIu64 "\nanswers %" PRIu64 "\ntimeouts %" PRIu64
          "\nretries %" PRIu64 "\ntcp fallbacks %" PRIu64 "\ntruncations %" PRIu64 "\ndropped %" PRIu64 "\n",
          stats->udp_queries, stats->tcp_queries, stats->answers, stats->timeouts, stats->retries,
          stats->tcp_fallbacks, stats->truncations, stats->dropped);
  for (int i = 0; i < stats->server_count; i++) {
    const varo_server_stats *s = &stats->servers[i];
    /* The channel keeps its servers in the order given. */
    if (i < server_count)
      fprintf(stderr, "server %s", server_names[i]);
    else
      fprintf(stderr, "server #%d", i);
    fprintf(stderr, " tries %" PRIu64 " answers %" PRIu64 " failures %" PRIu64 " rtt %" PRIu32 " ms\n", s->tries,
            s->answers, s->failures, s->rtt_ms);
  }
}

static void usage(FILE *out) {
  fprintf(out,
          "Usage: %s [OPTION]... [NAME|ADDRESS]...\n"
          "Resolve host names to addresses and addresses to host names with the varo\n"
          "resolver, many lookups at once on one channel.\n"
          "\n"
          "Each argument, or each line of standard input when there is none, is one\n"
          "lookup: an IPv4 or IPv6 address is looked up in reverse, printed as 'getent\n"
          "hosts' prints it; a name forward, for both families as 'getent ahosts'\n"
          "prints them (each address with STREAM, DGRAM and RAW, the canonical name on\n"
          "the first line), or with -4 or -6 as 'getent hosts' prints them (one line\n"
          "per address, then the name and its aliases). With --type, each input is a\n"
          "name asked for that record type, its answer printed as 'kdig +short' prints\n"
          "it. With --full and no --type, a name's CNAME steps and addresses are\n"
          "printed as kdig's answer lines, with their TTLs. Results come in input\n"
          "order; failures go to standard error.\n"
          "\n"
          "Options:\n"
          "  -4, --ipv4                IPv4 addresses only, printed as getent hosts does\n"
          "  -6, --ipv6                IPv6 addresses (IPv4 where that lookup fails), as\n"
          "                            getent hosts; default: both, as getent ahosts\n"
          "  -s, --server ADDR[:PORT]  name server, IPv4 or IPv6 ([ADDR]:PORT) (repeatable);\n"
          "                            default: the machine's configuration\n"
          "  -t, --tcp                 send every query over TCP\n"
          "      --timeout S           seconds per try (default 5)\n"
          "      --tries N             passes over the server list (default 4)\n"
          "      --ndots N             dots that make a name absolute first (default 1)\n"
          "  -d, --domain D            search domain (repeatable)\n"
          "      --lookups ORDER       sources in order: b = DNS, f = hosts file (default bf)\n"
          "      --hosts FILE          hosts file to read (\"\" disables it)\n"
          "      --sortlist LIST       order addresses by ADDR[/MASK] entries, MASK dotted\n"
          "                            or a prefix length (repeatable; space or comma separated)\n"
          "      --keep-sockets        keep sockets open between queries; sets the channel's\n"
          "                            flags, so the configuration's rotate, edns0 and\n"
          "                            use-vc options are then off\n"
          "  -c, --concurrency N       lookups in flight at once (default %d)\n"
          "      --type TYPE           ask for records of TYPE (A, AAAA, NS, CNAME, DNAME,\n"
          "                            PTR, MX, TXT, SOA, SRV, NAPTR, CAA, TLSA, SSHFP, URI,\n"
          "                            SVCB, HTTPS, DS, DNSKEY, RRSIG, NSEC, HINFO or\n"
          "                            TYPEnnn): each answer record's data on a line, as\n"
          "                            kdig +short prints it\n"
          "      --full                with --type: the whole reply, as kdig prints it;\n"
          "                            without: each CNAME step, then each address (-4, -6:\n"
          "                            that family only), as kdig's answer lines with TTLs\n"
          "                            (DNS only; addresses still go in reverse as without)\n"
          "  -j, --json                one JSON object per input: query, status, name,\n"
          "                            aliases, addresses (or error); with --type: query,\n"
          "                            status, records (name, type, ttl, text)\n"
          "      --no-progress         no progress line, even on a terminal\n"
          "      --stats               after the lookups, the channel's counters on standard\n"
          "                            error: queries by transport, answers, timeouts,\n"
          "                            retries, TCP fallbacks, truncations, dropped packets,\n"
          "                            then each server's tries, answers, failures, rtt\n"
          "  -h, --help                show this help and exit\n"
          "  -V, --version             show the version and exit\n"
          "\n"
          "Exit status: 0 when every lookup succeeded, 1 when some failed, 2 on a\n"
          "usage error.\n",
          program, DEFAULT_CONCURRENCY);
}

int main(int argc, char **argv) {
  static const struct option longopts[] = {
      {"server", required_argument, NULL, 's'},
      {"tcp", no_argument, NULL, 't'},
      {"timeout", required_argument, NULL, 'T'},
      {"tries", required_argument, NULL, 'R'},
      {"ndots", required_argument, NULL, 'N'},
      {"domain", required_argument, NULL, 'd'},
      {"lookups", required_argument, NULL, 'L'},
      {"hosts", required_argument, NULL, 'H'},
      {"sortlist", required_argument, NULL, 'S'},
      {"keep-sockets", no_argument, NULL, 'K'},
      {"concurrency", required_argument, NULL, 'c'},
      {"json", no_argument, NULL, 'j'},
      {"ipv4", no_argument, NULL, '4'},
      {"ipv6", no_argument, NULL, '6'},
      {"type", required_argument, NULL, 'y'},
      {"full", no_argument, NULL, 'F'},
      {"no-progress", no_argument, NULL, 'P'},
      {"stats", no_argument, NULL, 'Z'},
      {"help", no_argument, NULL, 'h'},
      {"version", no_argument, NULL, 'V'},
      {NULL, 0, NULL, 0},
  };
  varo_options options;
  memset(&options, 0, sizeof options);
  /* No flags unless asked for: explicit flags are the channel's whole flags,
     and would drop the rotate, edns0 and use-vc that RES_OPTIONS and the
     resolver file give, so the tool's queries would differ from the
     library's. */
  int mask = 0;
  int tcp = 0;
  /* The --server texts, joined for the channel's server list. */
  char servers[MAX_SERVERS * 66] = "";
  int server_count = 0;
  const char *server_names[MAX_SERVERS];
  const char *domains[MAX_DOMAINS];
  int domain_count = 0;
  sort_entry sort[MAX_SORT];
  int sort_count = 0;
  const char *hosts = NULL;
  int concurrency = DEFAULT_CONCURRENCY;
  int json = 0, no_progress = 0, want_stats = 0;
  int family = 0;
  int type = -1, full = 0;

  int c;
  while ((c = getopt_long(argc, argv, "46s:td:c:jhV", longopts, NULL)) != -1) {
    switch (c) {
      case 's': {
        if (server_count >= MAX_SERVERS) die_usage("--server: more than %d servers", MAX_SERVERS);
        check_server(optarg);
        if (server_count) strcat(servers, ",");
        strcat(servers, optarg);
        server_names[server_count++] = optarg;
        break;
      }
      case 't':
        tcp = 1;
        break;
      case 'T':
        options.timeout = (int)parse_number("--timeout", optarg, 1, 30);
        mask |= VARO_SET_TIMEOUT;
        break;
      case 'R':
        options.tries = (int)parse_number("--tries", optarg, 1, 5);
        mask |= VARO_SET_TRIES;
        break;
      case 'N':
        options.ndots = (int)parse_number("--ndots", optarg, 0, 15);
        mask |= VARO_SET_NDOTS;
        break;
      case 'd':
        if (domain_count >= MAX_DOMAINS) die_usage("--domain: more than %d domains", MAX_DOMAINS);
        domains[domain_count++] = optarg;
        break;
      case 'L':
        if (!*optarg || strspn(optarg, "bf") != strlen(optarg))
          die_usage("--lookups: '%s' must be letters b (DNS) and f (hosts file)", optarg);
        options.lookup_order = optarg;
        mask |= VARO_SET_LOOKUPS;
        break;
      case 'H':
        hosts = optarg;
        break;
      case 'S':
        parse_sort_list(optarg, sort, &sort_count);
        break;
      case 'K':
        options.flags |= VARO_FLAG_KEEP_SOCKETS;
        mask |= VARO_SET_FLAGS;
        break;
      case 'c':
        concurrency = (int)parse_number("--concurrency", optarg, 1, MAX_CONCURRENCY);
        break;
      case '4':
        family = AF_INET;
        break;
      case '6':
        family = AF_INET6;
        break;
      case 'y':
        type = parse_type(optarg);
        break;
      case 'F':
        full = 1;
        break;
      case 'j':
        json = 1;
        break;
      case 'P':
        no_progress = 1;
        break;
      case 'Z':
        want_stats = 1;
        break;
      case 'h':
        usage(stdout);
        return EXIT_ALL_OK;
      case 'V':
        printf("%s %s\n", program, VARO_HOST_VERSION);
        return EXIT_ALL_OK;
      default:
        fprintf(stderr, "Try '%s --help' for more information.\n", program);
        return EXIT_USAGE;
    }
  }

  if (full && json) die_usage("--full and --json: one or the other");
  if (type >= 0 && family) die_usage("--type: not with -4 or -6 (ask --type A or --type AAAA)");

  if (server_count > 0) {
    options.server_list = servers;
    mask |= VARO_SET_SERVER_LIST;
  }
  if (domain_count > 0) {
    options.domains = domains;
    options.domain_count = domain_count;
    mask |= VARO_SET_DOMAINS;
  }

  int status;
  if (hosts && (status = varo_set_hosts_path(hosts)) != VARO_OK) {
    fprintf(stderr, "%s: --hosts: %s\n", program, varo_strerror(status));
    return EXIT_SOME_FAILED;
  }

  /* --tcp goes through the environment's options, which the library adds
     to the resolver file's; with --keep-sockets the flags are explicit. */
  if (tcp && (mask & VARO_SET_FLAGS)) {
    options.flags |= VARO_FLAG_ALWAYS_TCP;
  } else if (tcp && add_res_option("use-vc") != 0) {
    fprintf(stderr, "%s: --tcp: cannot set RES_OPTIONS\n", program);
    return EXIT_SOME_FAILED;
  }

  struct tool tool;
  memset(&tool, 0, sizeof tool);
  tool.json = json;
  tool.family = family;
  tool.type = type;
  tool.full = full;
  tool.concurrency = concurrency;
  tool.window = (size_t)concurrency * WINDOW_FACTOR;
  if (tool.window < MIN_WINDOW) tool.window = MIN_WINDOW;
  if (tool.window > MAX_WINDOW) tool.window = MAX_WINDOW;
  tool.args = argv + optind;
  tool.arg_count = argc - optind;
  tool.from_stdin = tool.arg_count == 0;
  tool.stdin_open = tool.from_stdin;
  tool.progress = !no_progress && isatty(STDERR_FILENO);
  clock_gettime(CLOCK_MONOTONIC, &tool.start);
  tool.last_progress = tool.start;

  status = varo_init_ex(&tool.channel, &options, mask);
  if (status != VARO_OK) {
    fprintf(stderr, "%s: cannot create the channel: %s\n", program, varo_strerror(status));
    return EXIT_SOME_FAILED;
  }
  if (sort_count > 0 && (status = varo_set_sort_list(tool.channel, sort, sort_count)) != VARO_OK) {
    fprintf(stderr, "%s: --sortlist: %s\n", program, varo_strerror(status));
    varo_shutdown(tool.channel);
    return EXIT_SOME_FAILED;
  }
#ifndef _WIN32
  /* Before any lookup, so that every socket reaches the poll set. */
  varo_set_socket_callback(tool.channel, on_socket, &tool);
#endif
  tool.ring = xmalloc(tool.window * sizeof *tool.ring);
  memset(tool.ring, 0, tool.window * sizeof *tool.ring);

  run(&tool);

  /* Read before shutdown, which frees the channel. */
  varo_stats stats;
  int have_stats = want_stats && varo_get_stats(tool.channel, &stats, sizeof stats) == VARO_OK;

  /* Nothing is outstanding by now; shutdown would end any lookup left with
   * VARO_ERR_DESTROYED, and its slot is flushed below. */
  varo_shutdown(tool.channel);
  flush_ready(&tool);
  /* The last results may have cleared the line just after a redraw: once
   * drawn, it always ends with the final count. */
  if (tool.progress_drawn) {
    progress_draw(&tool, 1);
    fputc('\n', stderr);
  }
  if (want_stats) {
    if (have_stats)
      print_stats(&stats, server_names, server_count);
    else
      fprintf(stderr, "%s: --stats: cannot read the channel's counters\n", program);
  }
  free(tool.ring);
  free(tool.line);
#ifndef _WIN32
  free(tool.sockets);
#endif
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: standard output: %s\n", program, strerror(errno));
    return EXIT_SOME_FAILED;
  }
  return tool.failures ? EXIT_SOME_FAILED : EXIT_ALL_OK;
}
