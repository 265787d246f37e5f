// The transport: sockets per server, the outboxes of UDP tries waiting to go
// out, the TCP send queue and stream reader, identifiers per socket, batched
// receive and send. It reports to the engine only through the events it was
// given, and keeps every queue consistent before each report, so the engine
// may queue, forget or fail any ticket from inside one.
#include "transport.h"

#include <algorithm>

namespace varo_internal {

// ---------------------------------------------------------------------------
// The one place where sockets open, change what they are watched for, and
// close.

// Tells the caller's loop of an open socket and both its interests.
static void socket_tell(const transport_state *transport, const socket_slot &slot) {
  if (transport->notify && slot.fd != -1)
    transport->notify(transport->notify_arg, slot.fd, (slot.interest & WATCH_READ) != 0,
                      (slot.interest & WATCH_WRITE) != 0);
}

// VARO_OK, VARO_ERR_CONN_REFUSED (no socket, no connection) or
// VARO_ERR_FD_LIMIT. The caller's loop hears of the socket once it is in
// the slot.
static int socket_open(transport_state *transport, socket_slot *slot, socket_kind kind, const name_server *server,
                       int channel_port, int interest) {
  std::uint16_t port = server->port ? server->port : static_cast<std::uint16_t>(channel_port);
  bool six = server->family == AF_INET6;
  int sock = sock_open(kind, six ? AF_INET6 : AF_INET);
  if (sock < 0) return VARO_ERR_CONN_REFUSED;
  // A number select cannot watch is no usable socket for a loop that
  // watches through fd_sets; one told of each socket has no such limit.
  if (!transport->notify && !sock_fits_set(sock)) {
    sock_close(sock);
    return VARO_ERR_FD_LIMIT;
  }
  int connected = six ? sock_connect6(sock, server->addr6, port) : sock_connect(sock, server->addr, port);
  if (connected < 0 &&
      (kind == SOCKET_UDP || (connected != SOCK_ERR_IN_PROGRESS && connected != SOCK_ERR_WOULD_BLOCK))) {
    sock_close(sock);
    return VARO_ERR_CONN_REFUSED;
  }
  slot->fd = sock;
  slot->interest = interest;
  socket_tell(transport, *slot);
  return VARO_OK;
}

static void socket_watch(transport_state *transport, socket_slot *slot, int interest) {
  if (slot->fd == -1 || slot->interest == interest) return;
  slot->interest = interest;
  socket_tell(transport, *slot);
}

// Told before the close, so the caller can still deregister the descriptor.
static void socket_close(transport_state *transport, socket_slot *slot) {
  if (slot->fd == -1) return;
  if (transport->notify) transport->notify(transport->notify_arg, slot->fd, 0, 0);
  sock_close(slot->fd);
  slot->fd = -1;
  slot->interest = WATCH_NONE;
}

// ---------------------------------------------------------------------------
// Identifiers: unique among the tries on one socket or stream, looked up by
// (socket, identifier) in an open-addressed table. Each slot keeps a key
// (the identifier and the socket serial's low bits) beside its try, so a
// probe reads the dense key array and touches a try's record, seldom in
// cache, only on a key match. With duplicates (the caller's own identifiers
// in tests) the newest try comes first in its probe run and takes the answer.

constexpr unsigned ID_SLOTS_FIRST = 256;
constexpr unsigned ID_SLOTS_MAX = 1u << 21;

static id_source test_id_source = nullptr;

void set_id_source(id_source source) { test_id_source = source; }
std::uint16_t keep_caller_id(std::uint16_t caller_id) { return caller_id; }

// Never 0, which marks an empty slot.
static std::uint32_t slot_key(std::uint32_t serial, std::uint16_t id) {
  std::uint32_t low = serial & 0xFFFF;
  return (static_cast<std::uint32_t>(id) << 16) | (low ? low : 1);
}

static unsigned slot_home(const transport_state *transport, std::uint32_t key) {
  return ((key * 0x9E3779B1u) >> 11) & transport->id_mask;
}

static bool names_try(const transport_ticket *t, std::uint32_t serial, std::uint16_t id) {
  return t->wire_id == id && t->socket_serial == serial;
}

// Loads the key a match will read first, then (once that has come) the try
// it names, ahead of id_find.
static void id_prefetch_key(const transport_state *transport, std::uint32_t serial, std::uint16_t id) {
  prefetch(&transport->id_keys[slot_home(transport, slot_key(serial, id))]);
}
static void id_prefetch_try(const transport_state *transport, std::uint32_t serial, std::uint16_t id) {
  std::uint32_t key = slot_key(serial, id);
  unsigned i = slot_home(transport, key);
  if (transport->id_keys[i] == key) prefetch(transport->id_tickets[i]);
}

static transport_ticket *id_find(const transport_state *transport, std::uint32_t serial, std::uint16_t id) {
  std::uint32_t key = slot_key(serial, id);
  for (unsigned i = slot_home(transport, key);; i = (i + 1) & transport->id_mask) {
    std::uint32_t k = transport->id_keys[i];
    if (k == 0) return nullptr;
    if (k == key && names_try(transport->id_tickets[i], serial, id)) return transport->id_tickets[i];
  }
}

// Puts a try in the table, which has an empty slot. Newest first among
// tries of one socket and identifier: it takes an older one's slot and that
// one moves on down the run.
static void slot_insert(transport_state *transport, transport_ticket *ticket, bool newest_first) {
  std::uint32_t key = slot_key(ticket->socket_serial, ticket->wire_id);
  for (unsigned i = slot_home(transport, key);; i = (i + 1) & transport->id_mask) {
    if (transport->id_keys[i] == 0) {
      transport->id_keys[i] = key;
      transport->id_tickets[i] = ticket;
      return;
    }
    if (newest_first && transport->id_keys[i] == key &&
        names_try(transport->id_tickets[i], ticket->socket_serial, ticket->wire_id)) {
      transport_ticket *older = transport->id_tickets[i];
      transport->id_tickets[i] = ticket;
      ticket = older;
    }
  }
}

// Room for one more try, the table kept at most 7/8 full (doubled past half
// full when it can be); false only when it is that full and cannot grow.
static bool id_room(transport_state *transport) {
  unsigned size = transport->id_mask + 1;
  unsigned wanted = static_cast<unsigned>(transport->id_count) + 1;
  if (wanted <= size / 2 || size >= ID_SLOTS_MAX) return wanted <= size - size / 8;
  unsigned bigger = size * 2;
  auto *keys = static_cast<std::uint32_t *>(mem_calloc(bigger, sizeof(std::uint32_t)));
  auto *tickets = keys ? static_cast<transport_ticket **>(mem_alloc(bigger * sizeof(transport_ticket *))) : nullptr;
  if (!tickets) {
    mem_free(keys);
    return wanted <= size - size / 8;
  }
  std::uint32_t *old_keys = transport->id_keys;
  transport_ticket **old_tickets = transport->id_tickets;
  transport->id_keys = keys;
  transport->id_tickets = tickets;
  transport->id_mask = bigger - 1;
  // Each run in its probe order (from an empty slot on), so duplicates keep
  // theirs.
  unsigned start = 0;
  while (old_keys[start] != 0) start++;
  for (unsigned n = 0; n < size; n++) {
    unsigned i = (start + n) & (size - 1);
    if (old_keys[i] != 0) slot_insert(transport, old_tickets[i], false);
  }
  mem_free(old_keys);
  mem_free(old_tickets);
  return true;
}

// Takes the try out, closing the gap behind it so every run stays unbroken.
static void id_remove(transport_state *transport, transport_ticket *ticket) {
  std::uint32_t key = slot_key(ticket->socket_serial, ticket->wire_id);
  unsigned mask = transport->id_mask;
  unsigned i = slot_home(transport, key);
  for (;; i = (i + 1) & mask) {
    if (transport->id_keys[i] == 0) return;  // not in the table
    if (transport->id_tickets[i] == ticket) break;
  }
  for (unsigned j = (i + 1) & mask; transport->id_keys[j] != 0; j = (j + 1) & mask) {
    unsigned home = slot_home(transport, transport->id_keys[j]);
    // The entry at j may fill the gap at i when its home is not in (i, j].
    bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (stays) continue;
    transport->id_keys[i] = transport->id_keys[j];
    transport->id_tickets[i] = transport->id_tickets[j];
    i = j;
  }
  transport->id_keys[i] = 0;
  transport->id_tickets[i] = nullptr;
  transport->id_count--;
}

static std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

static void quarter_round(std::uint32_t *x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

// One ChaCha20 block of the key at the given block counter into out.
void chacha_block(const std::uint32_t key[8], std::uint32_t counter, std::uint32_t out[16]) {
  std::uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                          key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
                          counter, 0, 0, 0};
  std::uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  for (int i = 0; i < 10; i++) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; i++) out[i] = x[i] + in[i];
}

// Refills the pool from the channel's key, drawing a key first when it has
// none or has served ID_REKEY_BLOCKS blocks; false when the system's random
// source fails.
static bool refill_ids(transport_state *transport) {
  if (transport->id_blocks == 0 || transport->id_blocks >= ID_REKEY_BLOCKS) {
    if (!platform_random(transport->id_key, sizeof transport->id_key)) return false;
    transport->id_blocks = 0;
  }
  std::uint32_t block[16];
  static_assert(sizeof block == sizeof transport->id_pool, "one block fills the pool");
  chacha_block(transport->id_key, transport->id_blocks++, block);
  std::memcpy(transport->id_pool, block, sizeof block);
  transport->id_left = ID_BLOCK;
  return true;
}

// The channel's own draws, from its keyed generator; should the system's
// random source fail, a generator seeded from the clock and the channel's
// address keeps the channel working, without the same guarantee.
static std::uint16_t draw_id(transport_state *transport, std::uint16_t caller_id) {
  if (test_id_source) return test_id_source(caller_id);
  if (transport->id_left == 0) {
    if (!refill_ids(transport)) {
      std::uint64_t &x = transport->id_fallback;
      if (x == 0)
        x = (static_cast<std::uint64_t>(clock_now()) * 0x9E3779B97F4A7C15ull ^
             reinterpret_cast<std::uintptr_t>(transport)) | 1;
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return static_cast<std::uint16_t>(x >> 24);
    }
  }
  return transport->id_pool[--transport->id_left];
}

// Gives the try an identifier no other try on the socket holds, writes it
// into the message and enters it in the table (which id_room made room in).
// A socket carries at most its
// pacing window, so a free identifier is found in a few draws; past a bound
// the first free one from the last draw is taken.
static void id_assign(transport_state *transport, transport_ticket *ticket, std::uint32_t serial) {
  std::uint16_t id = draw_id(transport, ticket->caller_id);
  if (!test_id_source || test_id_source != keep_caller_id) {
    for (int draw = 0; draw < 16 && id_find(transport, serial, id); draw++) id = draw_id(transport, ticket->caller_id);
    for (unsigned step = 0; step < 65536 && id_find(transport, serial, id); step++) id = static_cast<std::uint16_t>(id + 1);
  }
  ticket->wire_id = id;
  ticket->socket_serial = serial;
  wire_set_id(ticket_message(ticket), id);
  slot_insert(transport, ticket, true);
  transport->id_count++;
}

// ---------------------------------------------------------------------------

int transport_init(transport_state *transport, const channel_config *config, const transport_events &events) {
  std::memset(transport, 0, sizeof *transport);
  transport->config = config;
  transport->events = events;
  transport->receive_size = ((config->flags & VARO_FLAG_EDNS) ? WIRE_EDNS_PAYLOAD : WIRE_UDP_MAX) + 1;
  int count = config->server_count > 0 ? config->server_count : 0;
  auto *servers = count ? static_cast<server_transport *>(mem_calloc(static_cast<std::size_t>(count),
                                                                     sizeof(server_transport)))
                        : nullptr;
  auto *keys = static_cast<std::uint32_t *>(mem_calloc(ID_SLOTS_FIRST, sizeof(std::uint32_t)));
  auto *tickets = static_cast<transport_ticket **>(mem_calloc(ID_SLOTS_FIRST, sizeof(transport_ticket *)));
  auto *buffers = static_cast<std::uint8_t *>(mem_alloc(IO_BATCH * transport->receive_size));
  if ((count && !servers) || !keys || !tickets || !buffers) {
    mem_free(servers);
    mem_free(keys);
    mem_free(tickets);
    mem_free(buffers);
    return VARO_ERR_NO_MEMORY;
  }
  for (int i = 0; i < count; i++) {
    server_transport &s = servers[i];
    for (udp_socket &u : s.udp) {
      u.slot.fd = -1;
      queue_init(&u.tries);
    }
    s.tcp.fd = -1;
    queue_init(&s.outbox);
    queue_init(&s.requests);
    queue_init(&s.send_queue);
  }
  transport->servers = servers;
  transport->server_count = count;
  transport->id_keys = keys;
  transport->id_tickets = tickets;
  transport->id_mask = ID_SLOTS_FIRST - 1;
  transport->receive_buffers = buffers;
  return VARO_OK;
}

// Frees the stream's copies and its partial answer and closes it; the
// requests stay listed for whoever reports them.
static void close_stream(transport_state *transport, server_transport *server) {
  while (!queue_empty(&server->send_queue)) {
    queue_node *node = queue_head(&server->send_queue);
    tcp_chunk *chunk = VARO_QUEUE_DATA(node, tcp_chunk, link);
    queue_remove(node);
    if (chunk->owned) mem_free(chunk);
  }
  mem_free(server->stream_answer);
  server->stream_answer = nullptr;
  server->stream_prefix_read = 0;
  socket_close(transport, &server->tcp);
}

static void close_datagrams(transport_state *transport, server_transport *server, int k) {
  udp_socket &u = server->udp[k];
  if (u.slot.fd == -1) return;
  socket_close(transport, &u.slot);
  u.in_flight = 0;
  u.charged = 0;
  u.budget = 0;
  server->udp_open--;
}

void transport_close_all(transport_state *transport) {
  for (int i = 0; i < transport->server_count; i++) {
    server_transport *server = &transport->servers[i];
    close_stream(transport, server);
    for (int k = 0; k < UDP_SOCKETS_MAX; k++) close_datagrams(transport, server, k);
  }
}

void transport_idle(transport_state *transport, clock_ms now) {
  if (transport->idle_since != 0 && now - transport->idle_since >= SOCKET_LINGER_MS) {
    transport_close_all(transport);
    transport->idle_since = 0;
    return;
  }
  if (transport->idle_since == 0) transport->idle_since = now;
  for (int i = 0; i < transport->server_count; i++) close_stream(transport, &transport->servers[i]);
}

long long transport_linger_left(const transport_state *transport, clock_ms now) {
  if (transport->idle_since == 0 || !transport->notify) return -1;
  bool open = false;
  for (int i = 0; i < transport->server_count && !open; i++) open = transport->servers[i].udp_open > 0;
  if (!open) return -1;
  clock_ms left = transport->idle_since + SOCKET_LINGER_MS - now;
  return left > 0 ? left : 0;
}

// Before the first send after an idle spell: sockets idle past the linger
// close, so the try goes out from a fresh port.
static void end_idle(transport_state *transport, clock_ms now) {
  if (transport->idle_since == 0) return;
  if (now - transport->idle_since >= SOCKET_LINGER_MS) transport_close_all(transport);
  transport->idle_since = 0;
}

void transport_release(transport_state *transport) {
  transport_close_all(transport);
  mem_free(transport->servers);
  mem_free(transport->id_keys);
  mem_free(transport->id_tickets);
  mem_free(transport->receive_buffers);
  transport->servers = nullptr;
  transport->server_count = 0;
  transport->id_keys = nullptr;
  transport->id_tickets = nullptr;
  transport->receive_buffers = nullptr;
}

// Takes a UDP try off its socket's list, counts and identifier.
static void leave_datagram(transport_state *transport, transport_ticket *ticket) {
  udp_socket &u = transport->servers[ticket->server].udp[ticket->udp_index];
  id_remove(transport, ticket);
  queue_remove(&ticket->link);
  u.in_flight--;
  u.charged -= ticket->footprint;
  transport->on_wire--;
  ticket->place = TICKET_NOWHERE;
}

// Reports every try of the queue as failed, one at a time: each is taken off
// before its report, and one the engine forgets meanwhile leaves the queue.
static void report_failed(transport_state *transport, queue_node *tries, try_failure why, int status, clock_ms now) {
  while (!queue_empty(tries)) {
    queue_node *node = queue_head(tries);
    queue_remove(node);
    transport->events.failed(transport->events.context, VARO_QUEUE_DATA(node, transport_ticket, link), why, status,
                             now);
  }
}

// A UDP socket that failed: its tries leave it, it closes, then each is
// reported. A refusal belongs to the socket, not to the try that found it.
static void fail_datagrams(transport_state *transport, int index, int k, try_failure why, int status, clock_ms now) {
  server_transport *server = &transport->servers[index];
  udp_socket &u = server->udp[k];
  queue_node failed;
  queue_init(&failed);
  while (!queue_empty(&u.tries)) {
    transport_ticket *ticket = VARO_QUEUE_DATA(queue_head(&u.tries), transport_ticket, link);
    leave_datagram(transport, ticket);
    queue_insert_tail(&failed, &ticket->link);
  }
  close_datagrams(transport, server, k);
  report_failed(transport, &failed, why, status, now);
}

// How many kept refusals one call reads from a socket.
constexpr int REFUSALS_PER_CALL = 256;

// Reads the refusals the socket kept. Each one that quotes a try on it ends
// that try on this server: a real refusal quotes the datagram it refuses. One
// that quotes nothing of ours (forged, or for a try gone since) changes
// nothing. False when the system kept none after all.
static bool refusals_read(transport_state *transport, int index, int k, clock_ms now) {
  udp_socket &u = transport->servers[index].udp[k];
  int sock = u.slot.fd;
  std::uint32_t serial = u.serial;
  std::uint8_t quoted[WIRE_UDP_MAX + WIRE_OPT_SIZE];
  for (int n = 0; n < REFUSALS_PER_CALL; n++) {
    long got = sock_read_refusal(sock, quoted, sizeof quoted);
    if (got == SOCK_ERR_WOULD_BLOCK) return true;
    if (got < 0) return n > 0;
    std::size_t length = static_cast<std::size_t>(got);
    if (length < WIRE_HEADER_SIZE) continue;
    transport_ticket *ticket = id_find(transport, serial, wire_id(quoted));
    if (!ticket || ticket->place != TICKET_DATAGRAM) continue;
    if (std::memcmp(quoted, ticket_message(ticket), std::min<std::size_t>(length, ticket->message_length)) != 0) continue;
    leave_datagram(transport, ticket);
    transport->events.failed(transport->events.context, ticket, FAIL_SERVER_REFUSED, VARO_ERR_CONN_REFUSED, now);
    if (u.slot.fd != sock || u.serial != serial) return true;
  }
  return true;
}

// A refusal the socket cannot pin on one try makes its server suspect: new
// tries go on fresh sockets, which keep the details of what they are told,
// and every try on this one gets one more chance elsewhere. A fresh socket
// that keeps no details and is refused too is the server refusing.
static void socket_refused(transport_state *transport, int index, int k, clock_ms now) {
  server_transport *server = &transport->servers[index];
  if (server->udp[k].details && refusals_read(transport, index, k, now)) return;
  bool verdict = server->suspect && server->udp[k].probe;
  server->suspect = true;
  fail_datagrams(transport, index, k, verdict ? FAIL_SERVER_REFUSED : FAIL_SOCKET_REFUSED, VARO_ERR_CONN_REFUSED,
                 now);
}

void transport_fail_stream(transport_state *transport, int index, int status, clock_ms now) {
  server_transport *server = &transport->servers[index];
  close_stream(transport, server);
  queue_node failed;
  queue_init(&failed);
  while (!queue_empty(&server->requests)) {
    transport_ticket *ticket = VARO_QUEUE_DATA(queue_head(&server->requests), transport_ticket, link);
    id_remove(transport, ticket);
    queue_remove(&ticket->link);
    ticket->place = TICKET_NOWHERE;
    queue_insert_tail(&failed, &ticket->link);
  }
  report_failed(transport, &failed, FAIL_STREAM, status, now);
}

void transport_answered(transport_state *transport, int index) { transport->servers[index].suspect = false; }

bool transport_heard_since(const transport_state *transport, int index, clock_ms since) {
  const server_transport &server = transport->servers[index];
  return server.tcp.fd != -1 && server.stream_heard > since;
}

// ---------------------------------------------------------------------------
// UDP: outboxes and sending

void transport_queue_udp(transport_state *transport, transport_ticket *ticket, int index) {
  ticket->server = index;
  ticket->place = TICKET_OUTBOX;
  ticket->footprint = answer_footprint(ticket->answer_max);
  queue_insert_tail(&transport->servers[index].outbox, &ticket->link);
  transport->waiting++;
}

// What a socket may carry before its buffer was asked to grow: about what a
// default receive buffer holds.
constexpr std::size_t UDP_BUDGET_FIRST = UDP_IN_FLIGHT_MIN * answer_footprint(WIRE_EDNS_PAYLOAD);

static bool socket_usable(const transport_state *transport, const server_transport *server, const udp_socket &u,
                          bool careful) {
  return u.slot.fd != -1 && (!server->suspect || u.probe) && (!careful || u.details || transport->no_details);
}

static bool socket_has_room(const udp_socket &u, std::size_t footprint) {
  return u.in_flight < UDP_IN_FLIGHT_MAX && u.charged + footprint <= u.budget;
}

// The socket the next try of this server goes out on: the usable one with
// the fewest in flight, or a new one when all carry UDP_SPREAD_AT or have no
// room. -1 when every socket is full (the try waits) or none can be opened
// (*open_failed says why).
static int pick_socket(transport_state *transport, int index, std::size_t footprint, bool careful,
                       int *open_failed) {
  server_transport *server = &transport->servers[index];
  int best = -1, free_index = -1;
  for (int k = 0; k < UDP_SOCKETS_MAX; k++) {
    const udp_socket &u = server->udp[k];
    if (u.slot.fd == -1) {
      if (free_index == -1) free_index = k;
      continue;
    }
    if (!socket_usable(transport, server, u, careful)) continue;
    if (best == -1 || u.in_flight < server->udp[best].in_flight) best = k;
  }
  if (best != -1) {
    udp_socket &u = server->udp[best];
    // A socket about to carry many answers gets the largest receive buffer
    // first; sequential callers never pay for asking.
    if (!socket_has_room(u, footprint) && !u.grown) {
      u.grown = true;
      std::size_t got = static_cast<std::size_t>(sock_grow_receive_buffer(u.slot.fd));
      got -= got / 16;  // room for datagrams nobody asked for
      if (got > u.budget) u.budget = got;
    }
    bool room = socket_has_room(u, footprint);
    if (room && (u.in_flight < UDP_SPREAD_AT || free_index == -1)) return best;
    if (free_index == -1) return room ? best : -1;
  }
  if (free_index == -1) return -1;
  udp_socket &fresh = server->udp[free_index];
  int opened = socket_open(transport, &fresh.slot, SOCKET_UDP, &transport->config->servers[index],
                           transport->config->udp_port, WATCH_READ);
  if (opened != VARO_OK) {
    if (best != -1 && socket_has_room(server->udp[best], footprint)) return best;
    if (best == -1) *open_failed = opened;
    return -1;
  }
  fresh.serial = ++transport->next_serial;
  fresh.in_flight = 0;
  fresh.charged = 0;
  fresh.budget = UDP_BUDGET_FIRST;
  fresh.grown = false;
  fresh.probe = server->suspect;
  fresh.details = false;
  if ((server->suspect || careful) && !transport->no_details) {
    int family = transport->config->servers[index].family == AF_INET6 ? AF_INET6 : AF_INET;
    fresh.details = sock_want_refusals(fresh.slot.fd, family) == 0;
    transport->no_details = !fresh.details;
  }
  server->udp_open++;
  return free_index;
}

// Sends from one server's outbox, a batch at a time; false when nothing
// moved.
static bool flush_server(transport_state *transport, int index, clock_ms now) {
  server_transport *server = &transport->servers[index];
  bool progress = false;
  int refusals = 0;
  while (!queue_empty(&server->outbox)) {
    transport_ticket *first = VARO_QUEUE_DATA(queue_head(&server->outbox), transport_ticket, link);
    int open_failed = VARO_OK;
    int k = pick_socket(transport, index, first->footprint, first->careful, &open_failed);
    if (k == -1) {
      if (open_failed == VARO_OK) return progress;  // every socket full: the rest waits for answers
      // No socket at all: each waiting try gives this server up.
      while (!queue_empty(&server->outbox)) {
        queue_node *node = queue_head(&server->outbox);
        queue_remove(node);
        transport->waiting--;
        transport_ticket *ticket = VARO_QUEUE_DATA(node, transport_ticket, link);
        ticket->place = TICKET_NOWHERE;
        transport->events.failed(transport->events.context, ticket, FAIL_NO_SOCKET, open_failed, now);
      }
      return true;
    }
    udp_socket &u = server->udp[k];
    int limit = IO_BATCH;
    // Fill the batch without leaving the next socket idle.
    if (u.in_flight < UDP_SPREAD_AT && limit > UDP_SPREAD_AT - u.in_flight) limit = UDP_SPREAD_AT - u.in_flight;
    send_piece pieces[IO_BATCH];
    transport_ticket *batch[IO_BATCH];
    int n = 0;
    std::size_t charged = u.charged;
    for (queue_node *node = queue_head(&server->outbox); node != &server->outbox && n < limit; node = node->next) {
      transport_ticket *ticket = VARO_QUEUE_DATA(node, transport_ticket, link);
      // Two tries ahead its record, one ahead its message (its record came
      // a turn ago).
      if (node->next != &server->outbox) {
        prefetch(VARO_QUEUE_DATA(node->next, transport_ticket, link)->framed);
        if (node->next->next != &server->outbox) prefetch(VARO_QUEUE_DATA(node->next->next, transport_ticket, link));
      }
      if (u.in_flight + n >= UDP_IN_FLIGHT_MAX || charged + ticket->footprint > u.budget) break;
      if (!socket_usable(transport, server, u, ticket->careful)) break;
      if (!id_room(transport)) break;  // the table is full and cannot grow: the rest waits for answers
      charged += ticket->footprint;
      id_assign(transport, ticket, u.serial);
      batch[n] = ticket;
      pieces[n].data = ticket_message(ticket);
      pieces[n].len = ticket->message_length;
      n++;
    }
    int sent = n > 0 ? sock_send_batch(u.slot.fd, pieces, n) : 0;
    for (int i = sent > 0 ? sent : 0; i < n; i++) id_remove(transport, batch[i]);
    if (sent < 0 && sent != SOCK_ERR_WOULD_BLOCK && sent != SOCK_ERR_NO_BUFFERS) {
      // An error waiting on the socket (a refusal most often) is the
      // socket's: its tries are told, and the batch goes on a fresh one.
      socket_refused(transport, index, k, now);
      progress = true;
      // Refusals that keep coming (forged, on a socket that reads their
      // details) hold the rest back until the next call.
      if (++refusals >= 8) {
        transport->send_blocked = true;
        return progress;
      }
      continue;
    }
    if (sent <= 0) {
      // A full send queue: the batch waits in the outbox for the next call.
      transport->send_blocked = true;
      return progress;
    }
    for (int i = 0; i < sent; i++) {
      transport_ticket *ticket = batch[i];
      queue_remove(&ticket->link);
      transport->waiting--;
      ticket->place = TICKET_DATAGRAM;
      ticket->udp_index = k;
      queue_insert_tail(&u.tries, &ticket->link);
      u.in_flight++;
      u.charged += ticket->footprint;
      transport->on_wire++;
      transport->events.sent(transport->events.context, ticket, now);
    }
    progress = true;
    if (sent < n) {
      transport->send_blocked = true;
      return progress;
    }
  }
  return progress;
}

void transport_flush(transport_state *transport, clock_ms now) {
  if (transport->waiting == 0) return;
  end_idle(transport, now);
  transport->send_blocked = false;
  // A try that fails on one server lands in another's outbox, maybe an
  // earlier one: go round until a pass changes nothing. Each failure gives
  // a server up for a try, or spends its one refusal retry, so this ends.
  for (bool progress = true; progress && transport->waiting > 0;) {
    progress = false;
    for (int i = 0; i < transport->server_count; i++)
      if (!queue_empty(&transport->servers[i].outbox) && flush_server(transport, i, now)) progress = true;
  }
}

bool transport_send_waits(const transport_state *transport) {
  return transport->send_blocked && transport->waiting > 0;
}

// ---------------------------------------------------------------------------
// TCP: the send queue

int transport_queue_tcp(transport_state *transport, transport_ticket *ticket, int index, clock_ms now) {
  server_transport *server = &transport->servers[index];
  // A kept idle connection that the server has closed, as servers do, would
  // take the request down with it.
  if (server->tcp.fd != -1 && queue_empty(&server->requests) && queue_empty(&server->send_queue) &&
      server->stream_prefix_read == 0 && sock_peer_closed(server->tcp.fd))
    close_stream(transport, server);
  // Opened watched for writing: the request follows at once, and writable
  // is how the connection's completion shows.
  if (!id_room(transport)) return VARO_ERR_NO_MEMORY;
  if (server->tcp.fd == -1) {
    int opened = socket_open(transport, &server->tcp, SOCKET_TCP, &transport->config->servers[index],
                             transport->config->tcp_port, WATCH_READ | WATCH_WRITE);
    if (opened != VARO_OK) return opened;
    server->tcp_serial = ++transport->next_serial;
    server->stream_heard = now;
  }
  // Nothing can fail from here on.
  ticket->server = index;
  ticket->place = TICKET_STREAM;
  id_assign(transport, ticket, server->tcp_serial);
  queue_insert_tail(&server->requests, &ticket->link);
  ticket->chunk.data = ticket->framed;
  ticket->chunk.left = ticket->message_length + WIRE_TCP_PREFIX;
  ticket->chunk.owned = false;
  queue_insert_tail(&server->send_queue, &ticket->chunk.link);
  socket_watch(transport, &server->tcp, WATCH_READ | WATCH_WRITE);
  return VARO_OK;
}

int transport_forget(transport_state *transport, transport_ticket *ticket) {
  int reset = -1;
  switch (ticket->place) {
    case TICKET_OUTBOX:
      queue_remove(&ticket->link);
      transport->waiting--;
      break;
    case TICKET_DATAGRAM:
      leave_datagram(transport, ticket);
      break;
    case TICKET_STREAM: {
      server_transport *server = &transport->servers[ticket->server];
      id_remove(transport, ticket);
      queue_remove(&ticket->link);
      tcp_chunk *chunk = &ticket->chunk;
      if (queue_linked(&chunk->link)) {
        // A request whose first bytes went out cannot vanish: the stream
        // would carry a cut message that the server reads as the start of
        // the next one. Its rest goes on from a copy the chunk owns.
        if (chunk->data != ticket->framed) {
          auto *keep = static_cast<tcp_chunk *>(mem_alloc(sizeof(tcp_chunk) + chunk->left));
          if (keep) {
            auto *copy = reinterpret_cast<std::uint8_t *>(keep + 1);
            std::memcpy(copy, chunk->data, chunk->left);
            keep->data = copy;
            keep->left = chunk->left;
            keep->owned = true;
            queue_insert_before(&chunk->link, &keep->link);
          } else {
            reset = ticket->server;  // the stream is out of step: the caller fails it
          }
        }
        queue_remove(&chunk->link);
        if (queue_empty(&server->send_queue)) socket_watch(transport, &server->tcp, WATCH_READ);
      }
      break;
    }
    case TICKET_NOWHERE:
      // Between a failure and its report (see report_failed).
      if (queue_linked(&ticket->link)) queue_remove(&ticket->link);
      break;
  }
  ticket->place = TICKET_NOWHERE;
  return reset;
}

// Consumes written bytes from the front of a server's queue.
static void consume_sent(transport_state *transport, server_transport *server, std::size_t sent) {
  while (sent > 0 && !queue_empty(&server->send_queue)) {
    queue_node *node = queue_head(&server->send_queue);
    tcp_chunk *chunk = VARO_QUEUE_DATA(node, tcp_chunk, link);
    if (sent < chunk->left) {
      chunk->data += sent;
      chunk->left -= sent;
      break;
    }
    sent -= chunk->left;
    chunk->data += chunk->left;
    chunk->left = 0;
    queue_remove(node);
    if (chunk->owned) mem_free(chunk);
  }
  if (queue_empty(&server->send_queue)) socket_watch(transport, &server->tcp, WATCH_READ);
}

static bool in_set(int sock, fd_set *set) { return set && sock != -1 && sock_fits_set(sock) && FD_ISSET(sock, set); }

// Caps the pieces handed to one gathering send; the rest goes next time.
constexpr int FLUSH_PIECES_MAX = 64;

static bool send_would_wait(long result) {
  return result == SOCK_ERR_WOULD_BLOCK || result == SOCK_ERR_IN_PROGRESS || result == SOCK_ERR_NO_BUFFERS;
}

static void write_stream(transport_state *transport, int index, clock_ms now) {
  server_transport *server = &transport->servers[index];
  send_piece pieces[FLUSH_PIECES_MAX];
  int count = 0;
  for (queue_node *node = queue_head(&server->send_queue); node != &server->send_queue && count < FLUSH_PIECES_MAX;
       node = node->next, count++) {
    const tcp_chunk *chunk = VARO_QUEUE_DATA(node, tcp_chunk, link);
    pieces[count].data = chunk->data;
    pieces[count].len = chunk->left;
  }
  long sent = sock_send_gathered(server->tcp.fd, pieces, count);
  if (sent < 0) {
    // The set may be stale, or the connection still being made.
    if (!send_would_wait(sent)) transport_fail_stream(transport, index, VARO_ERR_CONN_REFUSED, now);
    return;
  }
  consume_sent(transport, server, static_cast<std::size_t>(sent));
}

// Hands a whole message to the try it answers, found by the stream and the
// identifier; a message that matches none is dropped.
static void match(transport_state *transport, std::uint32_t serial, const std::uint8_t *message, std::size_t length,
                  bool via_tcp, clock_ms now) {
  transport_ticket *ticket = length >= WIRE_HEADER_SIZE ? id_find(transport, serial, wire_id(message)) : nullptr;
  if (!ticket) {
    transport->unmatched++;
    return;
  }
  transport->events.answer(transport->events.context, ticket, message, length, via_tcp, now);
}

// Reads what the stream has, a bounded number of reads: the prefix, then the
// body, answer after answer. A whole answer is detached from the server
// before it is handed on.
constexpr int STREAM_READS_PER_CALL = 64;

static void read_stream(transport_state *transport, int index, clock_ms now) {
  server_transport *server = &transport->servers[index];
  int sock = server->tcp.fd;
  std::uint32_t serial = server->tcp_serial;
  for (int n = 0; n < STREAM_READS_PER_CALL && server->tcp.fd == sock && server->tcp_serial == serial; n++) {
    long got;
    if (server->stream_prefix_read < 2) {
      got = sock_recv(sock, server->stream_prefix + server->stream_prefix_read,
                      static_cast<std::size_t>(2 - server->stream_prefix_read));
    } else {
      got = sock_recv(sock, server->stream_answer + server->stream_answer_read,
                      server->stream_answer_length - server->stream_answer_read);
    }
    // A read that would block is no failure: the caller's set can be stale.
    // End of stream (0) is one.
    if (got == SOCK_ERR_WOULD_BLOCK || got == SOCK_ERR_NO_BUFFERS) return;
    if (got <= 0) {
      transport_fail_stream(transport, index, VARO_ERR_CONN_REFUSED, now);
      return;
    }
    server->stream_heard = now;
    if (server->stream_prefix_read < 2) {
      server->stream_prefix_read += static_cast<int>(got);
      if (server->stream_prefix_read < 2) continue;
      server->stream_answer_length = wire_get16(server->stream_prefix, 0);
      if (server->stream_answer_length == 0) {
        // An empty message: nothing to hand on, and the stream stays in step.
        server->stream_prefix_read = 0;
        continue;
      }
      server->stream_answer = static_cast<std::uint8_t *>(mem_alloc(server->stream_answer_length));
      server->stream_answer_read = 0;
      if (!server->stream_answer) {
        transport_fail_stream(transport, index, VARO_ERR_NO_MEMORY, now);
        return;
      }
      continue;
    }
    server->stream_answer_read += static_cast<std::size_t>(got);
    if (server->stream_answer_read < server->stream_answer_length) continue;
    mem_owner<std::uint8_t> answer(server->stream_answer);
    std::size_t length = server->stream_answer_length;
    server->stream_answer = nullptr;
    server->stream_prefix_read = 0;
    match(transport, serial, answer.get(), length, true, now);
  }
  if (server->tcp.fd == sock && server->tcp_serial == serial) transport->read_cut = true;
}

// ---------------------------------------------------------------------------
// Receiving datagrams

static void read_datagrams(transport_state *transport, int index, int k, clock_ms now) {
  std::uint8_t *buffers = transport->receive_buffers;
  long got[IO_BATCH];
  udp_socket &u = transport->servers[index].udp[k];
  int sock = u.slot.fd;
  std::uint32_t serial = u.serial;
  for (int round = 0; round < RECEIVE_BATCHES_PER_CALL; round++) {
    transport->events.reusing(transport->events.context);
    int n = sock_recv_batch(sock, buffers, transport->receive_size, IO_BATCH, got);
    if (n == SOCK_ERR_WOULD_BLOCK || n == SOCK_ERR_NO_BUFFERS) return;
    if (n < 0) {
      // A refusal pinned on one try leaves the socket open, and the answers
      // to its other tries may wait behind it: read on, before deadlines.
      socket_refused(transport, index, k, now);
      if (u.slot.fd != sock || u.serial != serial) return;
      continue;
    }
    // The batch's table keys, then its tries, are loaded together.
    for (int i = 0; i < n; i++)
      if (got[i] >= static_cast<long>(WIRE_HEADER_SIZE))
        id_prefetch_key(transport, serial, wire_id(buffers + static_cast<std::size_t>(i) * transport->receive_size));
    for (int i = 0; i < n; i++)
      if (got[i] >= static_cast<long>(WIRE_HEADER_SIZE))
        id_prefetch_try(transport, serial, wire_id(buffers + static_cast<std::size_t>(i) * transport->receive_size));
    // An empty datagram carries nothing and says nothing about the socket.
    for (int i = 0; i < n; i++) {
      if (u.slot.fd != sock || u.serial != serial) return;
      if (got[i] > 0)
        match(transport, serial, buffers + static_cast<std::size_t>(i) * transport->receive_size,
              static_cast<std::size_t>(got[i]), false, now);
    }
    if (n < IO_BATCH || u.slot.fd != sock || u.serial != serial) return;
  }
  if (u.slot.fd == sock && u.serial == serial) transport->read_cut = true;
}

void transport_process(transport_state *transport, fd_set *read_set, fd_set *write_set, clock_ms now) {
  transport->read_cut = false;
  for (int i = 0; i < transport->server_count; i++) {
    server_transport *server = &transport->servers[i];
    if (!queue_empty(&server->send_queue) && in_set(server->tcp.fd, write_set)) write_stream(transport, i, now);
  }
  for (int i = 0; i < transport->server_count; i++)
    if (in_set(transport->servers[i].tcp.fd, read_set)) read_stream(transport, i, now);
  for (int i = 0; i < transport->server_count; i++) {
    server_transport *server = &transport->servers[i];
    if (server->udp_open == 0) continue;
    for (int k = 0; k < UDP_SOCKETS_MAX; k++)
      if (in_set(server->udp[k].slot.fd, read_set)) read_datagrams(transport, i, k, now);
  }
}

void transport_fail_server(transport_state *transport, int index, clock_ms now) {
  if (index < 0 || index >= transport->server_count) return;
  for (int k = 0; k < UDP_SOCKETS_MAX; k++)
    if (transport->servers[index].udp[k].slot.fd != -1)
      fail_datagrams(transport, index, k, FAIL_NO_SOCKET, VARO_ERR_CONN_REFUSED, now);
  transport_fail_stream(transport, index, VARO_ERR_CONN_REFUSED, now);
}

bool transport_process_socket(transport_state *transport, int fd, bool readable, bool writable, clock_ms now) {
  transport->read_cut = false;
  if (fd < 0) return false;
  for (int i = 0; i < transport->server_count; i++) {
    server_transport *server = &transport->servers[i];
    if (server->tcp.fd == fd) {
      std::uint32_t serial = server->tcp_serial;
      if (writable && !queue_empty(&server->send_queue)) write_stream(transport, i, now);
      if (readable && server->tcp.fd == fd && server->tcp_serial == serial) read_stream(transport, i, now);
      return true;
    }
    if (server->udp_open == 0) continue;
    for (int k = 0; k < UDP_SOCKETS_MAX; k++) {
      if (server->udp[k].slot.fd != fd) continue;
      if (readable) read_datagrams(transport, i, k, now);
      return true;
    }
  }
  return false;
}

void transport_set_notify(transport_state *transport, varo_socket_callback notify, void *arg, clock_ms now) {
  transport->notify = notify;
  transport->notify_arg = arg;
  for (int i = 0; i < transport->server_count; i++) {
    server_transport *server = &transport->servers[i];
    if (notify) {
      for (const udp_socket &u : server->udp) socket_tell(transport, u.slot);
      socket_tell(transport, server->tcp);
      continue;
    }
    // Back to fd_sets: a socket they cannot hold fails.
    for (int k = 0; k < UDP_SOCKETS_MAX; k++) {
      int fd = server->udp[k].slot.fd;
      if (fd != -1 && !sock_fits_set(fd)) fail_datagrams(transport, i, k, FAIL_NO_SOCKET, VARO_ERR_FD_LIMIT, now);
    }
    if (server->tcp.fd != -1 && !sock_fits_set(server->tcp.fd))
      transport_fail_stream(transport, i, VARO_ERR_FD_LIMIT, now);
  }
}

int transport_select_sets(const transport_state *transport, fd_set *read_set, fd_set *write_set) {
  int highest = -1;
  auto add = [&](const socket_slot &slot) {
    if (slot.fd == -1 || !sock_fits_set(slot.fd)) return;
    if ((slot.interest & WATCH_READ) && read_set) FD_SET(slot.fd, read_set);
    if ((slot.interest & WATCH_WRITE) && write_set) FD_SET(slot.fd, write_set);
    if (slot.fd > highest) highest = slot.fd;
  };
  for (int i = 0; i < transport->server_count; i++) {
    const server_transport &server = transport->servers[i];
    if (server.udp_open > 0)
      for (const udp_socket &u : server.udp) add(u.slot);
    add(server.tcp);
  }
  return highest + 1;
}

// ---------------------------------------------------------------------------
// Test views

int transport_open_udp(const transport_state *transport, int index) {
  return index >= 0 && index < transport->server_count ? transport->servers[index].udp_open : 0;
}

int transport_tcp_socket(const transport_state *transport, int index) {
  return index >= 0 && index < transport->server_count ? transport->servers[index].tcp.fd : -1;
}

long transport_tcp_queued(const transport_state *transport, int index) {
  if (index < 0 || index >= transport->server_count) return 0;
  const server_transport &server = transport->servers[index];
  long total = 0;
  for (const queue_node *node = queue_head(&server.send_queue); node != &server.send_queue; node = node->next)
    total += static_cast<long>(VARO_QUEUE_DATA(const_cast<queue_node *>(node), tcp_chunk, link)->left);
  return total;
}

long transport_send_part(transport_state *transport, int index, long len) {
  if (index < 0 || index >= transport->server_count) return 0;
  server_transport *server = &transport->servers[index];
  if (queue_empty(&server->send_queue) || server->tcp.fd == -1 || len <= 0) return 0;
  tcp_chunk *chunk = VARO_QUEUE_DATA(queue_head(&server->send_queue), tcp_chunk, link);
  std::size_t part = static_cast<std::size_t>(len) < chunk->left ? static_cast<std::size_t>(len) : chunk->left;
  long sent = sock_send(server->tcp.fd, chunk->data, part);
  if (sent > 0) consume_sent(transport, server, static_cast<std::size_t>(sent));
  return sent;
}

bool transport_inject(transport_state *transport, int index, int udp_index, bool via_tcp,
                      const std::uint8_t *message, std::size_t length, clock_ms now) {
  if (index < 0 || index >= transport->server_count) return false;
  server_transport *server = &transport->servers[index];
  if (via_tcp) {
    if (server->tcp.fd == -1) return false;
    match(transport, server->tcp_serial, message, length, true, now);
    return true;
  }
  if (udp_index >= 0 && udp_index < UDP_SOCKETS_MAX && server->udp[udp_index].slot.fd != -1) {
    match(transport, server->udp[udp_index].serial, message, length, false, now);
    return true;
  }
  for (const udp_socket &u : server->udp) {
    if (u.slot.fd == -1) continue;
    match(transport, u.serial, message, length, false, now);
    return true;
  }
  return false;
}

}  // namespace varo_internal
