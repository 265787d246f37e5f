// The transport: sockets per server, the outboxes of UDP queries waiting to
// go out, the TCP send queue and stream reader, batched receive and send.
//
// Nothing here runs a callback, so no loop has to reread state after a
// call: the engine only queues, moves and marks queries done while the
// transport works, and the callbacks run later, from deliver_completions.
#include "varo_private.h"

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
                       std::uint16_t channel_port, int interest) {
  std::uint16_t port = server->port ? server->port : channel_port;
  bool six = server->family == AF_INET6;
  int sock = sock_open(kind, six ? AF_INET6 : AF_INET);
  if (sock < 0) return VARO_ERR_CONN_REFUSED;
  // A number select cannot watch is no usable socket for a loop that
  // watches through fd_sets; one told of each socket has no such limit.
  if (!transport->notify && !sock_fits_set(sock)) {
    sock_close(sock);
    return VARO_ERR_FD_LIMIT;
  }
  int error = six ? sock_connect6(sock, server->addr6, port) : sock_connect(sock, server->addr, port);
  if (error != 0) {
    if (kind == SOCKET_UDP || error != SOCK_ERR_IN_PROGRESS) {
      sock_close(sock);
      return VARO_ERR_CONN_REFUSED;
    }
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

int transport_init(transport_state *transport, int server_count) {
  transport->notify = nullptr;
  transport->notify_arg = nullptr;
  transport->servers = nullptr;
  transport->server_count = 0;
  transport->on_wire = 0;
  transport->waiting = 0;
  transport->receive_buffers = nullptr;
  if (server_count <= 0) return VARO_OK;
  auto *servers =
      static_cast<server_transport *>(mem_calloc(static_cast<std::size_t>(server_count), sizeof(server_transport)));
  if (!servers) return VARO_ERR_NO_MEMORY;
  for (int i = 0; i < server_count; i++) {
    for (udp_socket &u : servers[i].udp) u.slot.fd = -1;
    servers[i].tcp.fd = -1;
  }
  transport->servers = servers;
  transport->server_count = server_count;
  return VARO_OK;
}

static void close_datagrams(transport_state *transport, server_transport *server, int index) {
  udp_socket &u = server->udp[index];
  if (u.slot.fd == -1) return;
  socket_close(transport, &u.slot);
  transport->on_wire -= u.in_flight;
  u.in_flight = 0;
  u.capacity = 0;
  server->udp_open--;
}

// A UDP socket that failed: its queries move on first (they leave its count),
// then it closes.
static void fail_datagrams(varo_channel *channel, int server_index, int k, clock_ms now,
                           int cause = VARO_ERR_CONN_REFUSED) {
  engine_datagrams_failed(channel, server_index, k, now, cause);
  transport_state *transport = &channel->engine->transport;
  close_datagrams(transport, &transport->servers[server_index], k);
}

void transport_close_stream(transport_state *transport, int server_index) {
  server_transport *server = &transport->servers[server_index];
  tcp_chunk *chunk = server->send_head;
  while (chunk) {
    tcp_chunk *next = chunk->next;
    mem_free(chunk);
    chunk = next;
  }
  server->send_head = server->send_tail = nullptr;
  mem_free(server->stream_answer);
  server->stream_answer = nullptr;
  server->stream_prefix_read = 0;
  socket_close(transport, &server->tcp);
}

void transport_close_all(transport_state *transport) {
  for (int i = 0; i < transport->server_count; i++) {
    transport_close_stream(transport, i);
    for (int k = 0; k < UDP_SOCKETS_MAX; k++) close_datagrams(transport, &transport->servers[i], k);
  }
}

void transport_release(transport_state *transport) {
  transport_close_all(transport);
  mem_free(transport->servers);
  mem_free(transport->receive_buffers);
  transport->servers = nullptr;
  transport->server_count = 0;
  transport->receive_buffers = nullptr;
}

// ---------------------------------------------------------------------------
// UDP: outboxes and sending

bool transport_heard_since(const transport_state *transport, int server_index, clock_ms since) {
  const server_transport &server = transport->servers[server_index];
  return server.tcp.fd != -1 && server.stream_heard > since;
}

void transport_queue_udp(transport_state *transport, pending_query *query) {
  server_transport *server = &transport->servers[query->server_index];
  query->out_server = query->server_index;
  query->out_next = nullptr;
  query->out_prev = server->outbox_tail;
  if (server->outbox_tail)
    server->outbox_tail->out_next = query;
  else
    server->outbox_head = query;
  server->outbox_tail = query;
  transport->waiting++;
}

static void outbox_remove(transport_state *transport, pending_query *query) {
  if (query->out_server == -1) return;
  server_transport *server = &transport->servers[query->out_server];
  if (query->out_prev)
    query->out_prev->out_next = query->out_next;
  else
    server->outbox_head = query->out_next;
  if (query->out_next)
    query->out_next->out_prev = query->out_prev;
  else
    server->outbox_tail = query->out_prev;
  query->out_prev = query->out_next = nullptr;
  query->out_server = -1;
  transport->waiting--;
}

void transport_end_try(transport_state *transport, pending_query *query) {
  outbox_remove(transport, query);
  if (query->udp_slot != -1) {
    udp_socket &u = transport->servers[query->server_index].udp[query->udp_slot];
    if (u.in_flight > 0) {
      u.in_flight--;
      transport->on_wire--;
    }
    query->udp_slot = -1;
  }
}

// The socket the next query of this server goes out on: the open one with
// the fewest in flight, or a new one when all carry UDP_SPREAD_AT. -1 when
// every socket is full (the query waits) or none can be opened.
static int pick_socket(varo_channel *channel, int server_index, int *open_failed) {
  transport_state *transport = &channel->engine->transport;
  server_transport *server = &transport->servers[server_index];
  int best = -1, free_index = -1;
  for (int k = 0; k < UDP_SOCKETS_MAX; k++) {
    const udp_socket &u = server->udp[k];
    if (u.slot.fd == -1) {
      if (free_index == -1) free_index = k;
      continue;
    }
    if (best == -1 || u.in_flight < server->udp[best].in_flight) best = k;
  }
  if (best != -1) {
    udp_socket &u = server->udp[best];
    // A socket about to carry many answers gets the largest receive buffer
    // first; sequential callers never pay for asking.
    if (u.in_flight >= u.capacity && u.capacity <= UDP_IN_FLIGHT_MIN) {
      int room = sock_grow_receive_buffer(u.slot.fd) / UDP_ANSWER_FOOTPRINT;
      u.capacity = room < UDP_IN_FLIGHT_MIN + 1 ? UDP_IN_FLIGHT_MIN + 1 : room > UDP_IN_FLIGHT_MAX ? UDP_IN_FLIGHT_MAX : room;
    }
    if (u.in_flight < UDP_SPREAD_AT || free_index == -1) return u.in_flight < u.capacity ? best : -1;
  }
  if (free_index == -1) return -1;
  udp_socket &fresh = server->udp[free_index];
  int opened = socket_open(transport, &fresh.slot, SOCKET_UDP, &channel->servers[server_index],
                           static_cast<std::uint16_t>(channel->udp_port), WATCH_READ);
  if (opened != VARO_OK) {
    if (best == -1) *open_failed = opened;
    return best != -1 && server->udp[best].in_flight < server->udp[best].capacity ? best : -1;
  }
  fresh.in_flight = 0;
  fresh.capacity = UDP_IN_FLIGHT_MIN;
  server->udp_open++;
  return free_index;
}

// Sends from one server's outbox on one socket, a batch at a time; false
// when nothing could be sent.
static bool flush_server(varo_channel *channel, int server_index, clock_ms now) {
  transport_state *transport = &channel->engine->transport;
  server_transport *server = &transport->servers[server_index];
  bool progress = false;
  while (server->outbox_head) {
    int open_failed = VARO_OK;
    int k = pick_socket(channel, server_index, &open_failed);
    if (k == -1) {
      if (open_failed == VARO_OK) return progress;  // every socket full: the rest waits for answers
      // No socket at all: each waiting query skips this server.
      while (server->outbox_head) {
        pending_query *query = server->outbox_head;
        outbox_remove(transport, query);
        engine_try_failed(channel, query, now, open_failed);
      }
      return true;
    }
    udp_socket &u = server->udp[k];
    int room = u.capacity - u.in_flight;
    if (room > IO_BATCH) room = IO_BATCH;
    // Fill the batch without leaving the next socket idle.
    if (u.in_flight < UDP_SPREAD_AT && room > UDP_SPREAD_AT - u.in_flight) room = UDP_SPREAD_AT - u.in_flight;
    send_piece pieces[IO_BATCH];
    pending_query *batch[IO_BATCH];
    int n = 0;
    for (pending_query *q = server->outbox_head; q && n < room; q = q->out_next, n++) {
      batch[n] = q;
      pieces[n].data = q->message;
      pieces[n].len = static_cast<std::size_t>(q->message_len);
    }
    int sent = sock_send_batch(u.slot.fd, pieces, n);
    if (sent < 0) {
      // A full send buffer is datagrams lost on the way: their deadlines
      // retry them, and the server stays usable. Any other error (a refused
      // port) ends the first query's try on this server.
      if (sent == SOCK_ERR_WOULD_BLOCK) {
        sent = n;
      } else {
        outbox_remove(transport, batch[0]);
        engine_try_failed(channel, batch[0], now);
        progress = true;
        continue;
      }
    }
    for (int i = 0; i < sent; i++) {
      outbox_remove(transport, batch[i]);
      batch[i]->udp_slot = k;
      u.in_flight++;
      transport->on_wire++;
      engine_try_sent(channel, batch[i], now);
    }
    progress = progress || sent > 0;
    if (sent == 0) return progress;
  }
  return progress;
}

void transport_flush(varo_channel *channel, clock_ms now) {
  if (!channel->engine || !channel->servers || channel->engine->transport.waiting == 0) return;
  transport_state *transport = &channel->engine->transport;
  // A query that fails on one server lands in another's outbox, maybe an
  // earlier one: go round until a pass changes nothing. Each failure skips a
  // server for a query, so this ends.
  for (bool progress = true; progress;) {
    progress = false;
    for (int i = 0; i < transport->server_count; i++)
      if (transport->servers[i].outbox_head && flush_server(channel, i, now)) progress = true;
  }
}

// ---------------------------------------------------------------------------
// TCP: the send queue

static bool stream_has_other_queries(const varo_channel *channel, const pending_query *query, int server_index) {
  for (const pending_query *other = channel->engine->newest; other; other = other->older)
    if (other != query && other->on_stream && other->server_index == server_index) return true;
  return false;
}

int transport_queue_tcp(varo_channel *channel, pending_query *query) {
  transport_state *transport = &channel->engine->transport;
  int index = query->server_index;
  server_transport *server = &transport->servers[index];
  // A kept idle connection that the server has closed, as servers do, would
  // take the request down with it.
  if (server->tcp.fd != -1 && !server->send_head && server->stream_prefix_read == 0 &&
      sock_peer_closed(server->tcp.fd) && !stream_has_other_queries(channel, query, index))
    transport_close_stream(transport, index);
  // Opened watched for writing: the request follows at once, and writable
  // is how the connection's completion shows.
  if (server->tcp.fd == -1) {
    int opened = socket_open(transport, &server->tcp, SOCKET_TCP, &channel->servers[index],
                             static_cast<std::uint16_t>(channel->tcp_port), WATCH_READ | WATCH_WRITE);
    if (opened != VARO_OK) return opened;
    server->stream_heard = clock_now();
  }
  auto *chunk = static_cast<tcp_chunk *>(mem_alloc(sizeof(tcp_chunk)));
  if (!chunk) return VARO_ERR_NO_MEMORY;  // the query's completion drops the write interest
  chunk->data = query->tcp_message;
  chunk->len = query->tcp_message_len;
  chunk->next = nullptr;
  if (server->send_tail)
    server->send_tail->next = chunk;
  else
    server->send_head = chunk;
  server->send_tail = chunk;
  socket_watch(transport, &server->tcp, WATCH_READ | WATCH_WRITE);
  query->on_stream = 1;
  return VARO_OK;
}

int transport_forget(transport_state *transport, pending_query *query) {
  transport_end_try(transport, query);
  query->on_stream = 0;
  if (!query->over_tcp) return -1;
  const std::uint8_t *begin = query->tcp_message;
  const std::uint8_t *end = begin + query->tcp_message_len;
  for (int i = 0; i < transport->server_count; i++) {
    server_transport *server = &transport->servers[i];
    tcp_chunk *previous = nullptr;
    tcp_chunk *chunk = server->send_head;
    while (chunk) {
      tcp_chunk *next = chunk->next;
      if (chunk->data < begin || chunk->data >= end) {
        previous = chunk;
        chunk = next;
        continue;
      }
      // A request whose first bytes went out cannot vanish: the stream
      // would carry a cut message that the server reads as the start of the
      // next one. Its rest goes on from a copy the chunk owns.
      tcp_chunk *keep = nullptr;
      if (chunk->data != begin) {
        std::size_t rest = static_cast<std::size_t>(chunk->len);
        keep = static_cast<tcp_chunk *>(mem_alloc(sizeof(tcp_chunk) + rest));
        if (!keep) {
          transport_close_stream(transport, i);
          return i;
        }
        std::uint8_t *copy = reinterpret_cast<std::uint8_t *>(keep + 1);
        std::memcpy(copy, chunk->data, rest);
        keep->data = copy;
        keep->len = chunk->len;
        keep->next = next;
      }
      if (previous)
        previous->next = keep ? keep : next;
      else
        server->send_head = keep ? keep : next;
      if (server->send_tail == chunk) server->send_tail = keep ? keep : previous;
      mem_free(chunk);
      if (keep) previous = keep;
      chunk = next;
    }
    if (!server->send_head) socket_watch(transport, &server->tcp, WATCH_READ);
  }
  return -1;
}

// Consumes sent bytes from the front of a server's queue.
static void consume_sent(transport_state *transport, server_transport *server, long sent) {
  while (sent > 0 && server->send_head) {
    tcp_chunk *chunk = server->send_head;
    if (sent >= chunk->len) {
      sent -= chunk->len;
      server->send_head = chunk->next;
      if (!server->send_head) server->send_tail = nullptr;
      mem_free(chunk);
    } else {
      chunk->data += sent;
      chunk->len -= static_cast<int>(sent);
      sent = 0;
    }
  }
  if (!server->send_head) socket_watch(transport, &server->tcp, WATCH_READ);
}

static bool in_set(int sock, fd_set *set) { return set && sock != -1 && sock_fits_set(sock) && FD_ISSET(sock, set); }

// Caps the pieces handed to one gathering send; the rest goes next time.
constexpr int FLUSH_PIECES_MAX = 64;

static void write_stream(varo_channel *channel, int index, clock_ms now) {
  transport_state *transport = &channel->engine->transport;
  server_transport *server = &transport->servers[index];
  send_piece pieces[FLUSH_PIECES_MAX];
  int count = 0;
  for (const tcp_chunk *c = server->send_head; c && count < FLUSH_PIECES_MAX; c = c->next, count++) {
    pieces[count].data = c->data;
    pieces[count].len = static_cast<std::size_t>(c->len);
  }
  long sent = sock_send_gathered(server->tcp.fd, pieces, count);
  if (sent < 0) {
    // The set may be stale, or the connection still being made.
    if (sent != SOCK_ERR_WOULD_BLOCK) engine_stream_failed(channel, index, now);
    return;
  }
  consume_sent(transport, server, sent);
}

// A read that would block is no failure: the caller's set can be stale.
static bool stream_failed(long got) { return got == 0 || (got < 0 && got != SOCK_ERR_WOULD_BLOCK); }

// Reads what the stream has, a bounded number of reads: the prefix, then the
// body, answer after answer. A whole answer is detached from the server
// before it is handed on.
constexpr int STREAM_READS_PER_CALL = 64;

static void read_stream(varo_channel *channel, int index, clock_ms now) {
  transport_state *transport = &channel->engine->transport;
  server_transport *server = &transport->servers[index];
  int sock = server->tcp.fd;
  for (int n = 0; n < STREAM_READS_PER_CALL && server->tcp.fd == sock; n++) {
    if (server->stream_prefix_read < 2) {
      long got = sock_recv(sock, server->stream_prefix + server->stream_prefix_read,
                           static_cast<std::size_t>(2 - server->stream_prefix_read));
      if (got <= 0) {
        if (stream_failed(got)) engine_stream_failed(channel, index, now);
        return;
      }
      server->stream_heard = now;
      server->stream_prefix_read += static_cast<int>(got);
      if (server->stream_prefix_read < 2) continue;
      server->stream_answer_length = (server->stream_prefix[0] << 8) | server->stream_prefix[1];
      if (server->stream_answer_length == 0) {
        // An empty message: nothing to hand on, and the stream stays in step.
        server->stream_prefix_read = 0;
        continue;
      }
      server->stream_answer = static_cast<std::uint8_t *>(mem_alloc(static_cast<std::size_t>(server->stream_answer_length)));
      server->stream_answer_read = 0;
      if (!server->stream_answer) {
        engine_stream_failed(channel, index, now);
        return;
      }
      continue;
    }
    long got = sock_recv(sock, server->stream_answer + server->stream_answer_read,
                         static_cast<std::size_t>(server->stream_answer_length - server->stream_answer_read));
    if (got <= 0) {
      if (stream_failed(got)) engine_stream_failed(channel, index, now);
      return;
    }
    server->stream_heard = now;
    server->stream_answer_read += static_cast<int>(got);
    if (server->stream_answer_read < server->stream_answer_length) continue;
    std::uint8_t *answer = server->stream_answer;
    int length = server->stream_answer_length;
    server->stream_answer = nullptr;
    server->stream_prefix_read = 0;
    engine_answer(channel, answer, length, index, -1, true, now);
    mem_free(answer);
  }
}

// ---------------------------------------------------------------------------
// Receiving datagrams

static void read_datagrams(varo_channel *channel, int index, int k, clock_ms now) {
  transport_state *transport = &channel->engine->transport;
  std::uint8_t *buffers = transport->receive_buffers;
  long got[IO_BATCH];
  udp_socket &u = transport->servers[index].udp[k];
  int sock = u.slot.fd;
  for (int round = 0; round < RECEIVE_BATCHES_PER_CALL && u.slot.fd == sock; round++) {
    int n = sock_recv_batch(sock, buffers, transport->receive_size, IO_BATCH, got);
    if (n < 0) {
      if (n != SOCK_ERR_WOULD_BLOCK) {
        fail_datagrams(channel, index, k, now);
      }
      return;
    }
    // An empty datagram carries nothing and says nothing about the socket.
    for (int i = 0; i < n; i++)
      if (got[i] > 0)
        engine_answer(channel, buffers + static_cast<std::size_t>(i) * transport->receive_size, static_cast<int>(got[i]),
                      index, k, false, now);
    if (n < IO_BATCH) return;
  }
}

void transport_process(varo_channel *channel, fd_set *read_set, fd_set *write_set, clock_ms now) {
  transport_state *transport = &channel->engine->transport;
  for (int i = 0; i < transport->server_count; i++) {
    server_transport *server = &transport->servers[i];
    if (server->send_head && in_set(server->tcp.fd, write_set)) write_stream(channel, i, now);
  }
  for (int i = 0; i < transport->server_count; i++)
    if (in_set(transport->servers[i].tcp.fd, read_set)) read_stream(channel, i, now);
  for (int i = 0; i < transport->server_count; i++) {
    server_transport *server = &transport->servers[i];
    if (server->udp_open == 0) continue;
    for (int k = 0; k < UDP_SOCKETS_MAX; k++)
      if (in_set(server->udp[k].slot.fd, read_set)) read_datagrams(channel, i, k, now);
  }
}

void transport_fail_server(varo_channel *channel, int server_index, clock_ms now) {
  if (!channel->engine || server_index >= channel->engine->transport.server_count) return;
  transport_state *transport = &channel->engine->transport;
  for (int k = 0; k < UDP_SOCKETS_MAX; k++) {
    if (transport->servers[server_index].udp[k].slot.fd == -1) continue;
    fail_datagrams(channel, server_index, k, now);
  }
  engine_stream_failed(channel, server_index, now);
}

bool transport_process_socket(varo_channel *channel, int fd, bool readable, bool writable, clock_ms now) {
  if (fd < 0) return false;
  transport_state *transport = &channel->engine->transport;
  for (int i = 0; i < transport->server_count; i++) {
    server_transport *server = &transport->servers[i];
    if (server->tcp.fd == fd) {
      if (writable && server->send_head) write_stream(channel, i, now);
      if (readable && server->tcp.fd == fd) read_stream(channel, i, now);
      return true;
    }
    if (server->udp_open == 0) continue;
    for (int k = 0; k < UDP_SOCKETS_MAX; k++) {
      if (server->udp[k].slot.fd != fd) continue;
      if (readable) read_datagrams(channel, i, k, now);
      return true;
    }
  }
  return false;
}

void transport_set_notify(varo_channel *channel, varo_socket_callback notify, void *arg, clock_ms now) {
  transport_state *transport = &channel->engine->transport;
  transport->notify = notify;
  transport->notify_arg = arg;
  for (int i = 0; i < transport->server_count; i++) {
    server_transport *server = &transport->servers[i];
    if (notify) {
      for (const udp_socket &u : server->udp) socket_tell(transport, u.slot);
      socket_tell(transport, server->tcp);
      continue;
    }
    // Back to fd_sets: a socket they cannot hold fails, as on a read error.
    for (int k = 0; k < UDP_SOCKETS_MAX; k++) {
      int fd = server->udp[k].slot.fd;
      if (fd == -1 || sock_fits_set(fd)) continue;
      fail_datagrams(channel, i, k, now, VARO_ERR_FD_LIMIT);
    }
    if (server->tcp.fd != -1 && !sock_fits_set(server->tcp.fd)) engine_stream_failed(channel, i, now, VARO_ERR_FD_LIMIT);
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

int transport_open_udp(const varo_channel *channel, int server_index) {
  if (!channel->engine || server_index >= channel->engine->transport.server_count) return 0;
  return channel->engine->transport.servers[server_index].udp_open;
}

int transport_tcp_socket(const varo_channel *channel, int server_index) {
  if (!channel->engine || server_index >= channel->engine->transport.server_count) return -1;
  return channel->engine->transport.servers[server_index].tcp.fd;
}

long transport_tcp_queued(const varo_channel *channel, int server_index) {
  if (!channel->engine || server_index >= channel->engine->transport.server_count) return 0;
  long total = 0;
  for (const tcp_chunk *c = channel->engine->transport.servers[server_index].send_head; c; c = c->next) total += c->len;
  return total;
}

long transport_send_part(varo_channel *channel, int server_index, long len) {
  if (!channel->engine || server_index >= channel->engine->transport.server_count) return 0;
  transport_state *transport = &channel->engine->transport;
  server_transport *server = &transport->servers[server_index];
  if (!server->send_head || server->tcp.fd == -1) return 0;
  if (len > server->send_head->len) len = server->send_head->len;
  long sent = sock_send(server->tcp.fd, server->send_head->data, static_cast<std::size_t>(len));
  if (sent > 0) consume_sent(transport, server, sent);
  return sent;
}

}  // namespace varo_internal
