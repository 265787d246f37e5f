// The processing engine: socket sets and wait time for the caller's select,
// then TCP writes, TCP and UDP reads, answer matching and deadlines.
//
// Callbacks run inside these steps and may submit queries, which open,
// close and reopen sockets. So every loop rereads the server's state after a
// call, no query is touched after a call that may have completed it, and the
// sets the caller passed are only trusted as hints: every socket is
// non-blocking, and a read or write that would block is no failure.
#include "varo_private.h"

namespace varo_internal {

static void fail_stream(varo_channel *channel, int server_index, std::time_t now);

// Caps the pieces handed to one gathering send; the rest goes next time.
constexpr int FLUSH_PIECES_MAX = 1024;
// Caps the datagrams read from one UDP socket in one call.
constexpr int UDP_READS_PER_CALL = 64;

static bool in_set(int sock, fd_set *set) { return set && sock != -1 && FD_ISSET(sock, set); }

}  // namespace varo_internal

int varo_select_sets(varo_channel *channel, fd_set *read_set, fd_set *write_set) {
  if (!channel || !channel->queries || !channel->servers) return 0;
  int highest = -1;
  for (int i = 0; i < channel->server_count; i++) {
    const name_server *server = &channel->servers[i];
    if (server->udp_socket != -1) {
      if (read_set) FD_SET(server->udp_socket, read_set);
      if (server->udp_socket > highest) highest = server->udp_socket;
    }
    if (server->tcp_socket != -1) {
      if (read_set) FD_SET(server->tcp_socket, read_set);
      if (server->send_head && write_set) FD_SET(server->tcp_socket, write_set);
      if (server->tcp_socket > highest) highest = server->tcp_socket;
    }
  }
  return highest + 1;
}

timeval *varo_wait_time(varo_channel *channel, timeval *max_wait, timeval *buffer) {
  if (!channel || !channel->queries || !buffer) return max_wait;
  std::time_t now = clock_now();
  bool any = false;
  long long closest = 0;
  for (const pending_query *query = channel->queries; query; query = query->next) {
    if (query->timeout == 0) continue;
    long long remaining = static_cast<long long>(query->timeout) - static_cast<long long>(now);
    if (remaining < 0) remaining = 0;
    if (!any || remaining < closest) closest = remaining;
    any = true;
  }
  if (!any) return max_wait;
  // Only whole seconds are compared: deadlines have no finer grain.
  if (max_wait && closest > static_cast<long long>(max_wait->tv_sec)) return max_wait;
  buffer->tv_sec = static_cast<decltype(buffer->tv_sec)>(closest);
  buffer->tv_usec = 0;
  return buffer;
}

namespace varo_internal {

// Consumes sent bytes from the front of a server's queue. Released chunks
// never release the bytes they point at.
static void consume_sent(name_server *server, long sent) {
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
}

// Writes each ready server's whole queue in one gathering send; sent chunks
// leave the queue. A broken connection fails the server.
void flush_tcp_queues(varo_channel *channel, fd_set *write_set, std::time_t now) {
  for (int i = 0; i < channel->server_count; i++) {
    name_server *server = &channel->servers[i];
    if (!server->send_head || !in_set(server->tcp_socket, write_set)) continue;

    int count = 0;
    for (const tcp_chunk *c = server->send_head; c && count < FLUSH_PIECES_MAX; c = c->next) count++;
    long sent;
    send_piece *pieces = static_cast<send_piece *>(mem_alloc(static_cast<std::size_t>(count) * sizeof(send_piece)));
    if (pieces) {
      int n = 0;
      for (const tcp_chunk *c = server->send_head; c && n < count; c = c->next, n++) {
        pieces[n].data = c->data;
        pieces[n].len = static_cast<std::size_t>(c->len);
      }
      sent = sock_send_gathered(server->tcp_socket, pieces, count);
      mem_free(pieces);
    } else {
      sent = sock_send(server->tcp_socket, server->send_head->data, static_cast<std::size_t>(server->send_head->len));
    }
    if (sent < 0) {
      // The set may be stale, or the connection still being made.
      if (sock_last_error() != SOCK_ERR_WOULD_BLOCK) fail_stream(channel, i, now);
      continue;
    }
    consume_sent(server, sent);
  }
}

// A read that would block is no failure: the caller's set can be stale.
static bool stream_failed(long got) { return got == 0 || (got < 0 && sock_last_error() != SOCK_ERR_WOULD_BLOCK); }

// One read per ready TCP socket: the prefix, then the body across calls. The
// whole answer is detached from the server before it is handed on.
void receive_tcp(varo_channel *channel, fd_set *read_set, std::time_t now) {
  for (int i = 0; i < channel->server_count; i++) {
    name_server *server = &channel->servers[i];
    if (!in_set(server->tcp_socket, read_set)) continue;

    if (server->stream_prefix_read < 2) {
      long got = sock_recv(server->tcp_socket, server->stream_prefix + server->stream_prefix_read,
                           static_cast<std::size_t>(2 - server->stream_prefix_read));
      if (got <= 0) {
        if (stream_failed(got)) fail_stream(channel, i, now);
        continue;
      }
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
      if (!server->stream_answer) fail_stream(channel, i, now);
      continue;  // the body is read on a later call
    }

    long got = sock_recv(server->tcp_socket, server->stream_answer + server->stream_answer_read,
                         static_cast<std::size_t>(server->stream_answer_length - server->stream_answer_read));
    if (got <= 0) {
      if (stream_failed(got)) fail_stream(channel, i, now);
      continue;
    }
    server->stream_answer_read += static_cast<int>(got);
    if (server->stream_answer_read < server->stream_answer_length) continue;

    // The stream is back at a prefix before the answer is handed on: the
    // answer stays valid through the callbacks whatever they do to the
    // server, and is released here.
    std::uint8_t *answer = server->stream_answer;
    int length = server->stream_answer_length;
    server->stream_answer = nullptr;
    server->stream_prefix_read = 0;
    match_answer(channel, answer, length, i, 1, now);
    mem_free(answer);
  }
}

// A failed UDP socket resets only that socket: the TCP stream, and the
// answers on their way over it, are another matter. The server's UDP
// queries move on at their deadlines, skipping it.
static void fail_datagrams(varo_channel *channel, int server_index) {
  close_datagrams(&channel->servers[server_index]);
  for (pending_query *query = channel->queries; query; query = query->next)
    if (!query->over_tcp && query->server_index == server_index) query->server_skipped[server_index] = 1;
}

// Reads ready UDP sockets into a buffer on the stack and hands each datagram on.
void receive_udp(varo_channel *channel, fd_set *read_set, std::time_t now) {
  std::uint8_t buffer[WIRE_UDP_RECEIVE];
  for (int i = 0; i < channel->server_count; i++) {
    name_server *server = &channel->servers[i];
    if (!in_set(server->udp_socket, read_set)) continue;
    // Up to a batch of datagrams per call: answers to many queries in flight
    // arrive together, and a socket read once per select would overflow its
    // receive buffer and lose them. Stops when a callback closed the socket.
    int sock = server->udp_socket;
    for (int n = 0; n < UDP_READS_PER_CALL && server->udp_socket == sock; n++) {
      long got = sock_recv(sock, buffer, sizeof buffer);
      if (got > 0) {
        match_answer(channel, buffer, static_cast<int>(got), i, 0, now);
        continue;
      }
      if (got < 0) {
        if (sock_last_error() != SOCK_ERR_WOULD_BLOCK)
          fail_datagrams(channel, i);
        else if (n == 0)
          FD_CLR(sock, read_set);
        break;
      }
      // An empty datagram carries nothing and says nothing about the socket.
    }
  }
}

// Marks, in a query's skip array, a TCP query whose request went with the
// connection fail_server reset. Any value but 0 means skipped.
constexpr int SKIP_STRANDED = 3;

// TCP queries whose server's connection is gone have nothing left that would
// end them (no deadline, no answer to come): each moves on at once, skipping
// that server, as after a refusal. They are marked before any is moved,
// since a callback run by a move may reconnect the server, and the marked
// queries' requests are not on the new connection. Rescans from the head
// after each move, since those callbacks may end or add queries.
static void move_stranded_tcp_queries(varo_channel *channel, std::time_t now) {
  for (;;) {
    pending_query *query = channel->queries;
    while (query && !(query->over_tcp && query->server_skipped[query->server_index] == SKIP_STRANDED))
      query = query->next;
    if (!query) return;
    query->server_skipped[query->server_index] = 1;
    move_to_next_server(channel, query, now);
  }
}

// Resets the server; its UDP queries move on at their deadlines, skipping it.
void fail_server(varo_channel *channel, int server_index, std::time_t now) {
  close_server(&channel->servers[server_index]);
  for (pending_query *query = channel->queries; query; query = query->next)
    if (query->server_index == server_index) query->server_skipped[server_index] = query->over_tcp ? SKIP_STRANDED : 1;
  move_stranded_tcp_queries(channel, now);
}

// A broken TCP stream resets only the stream. Servers close idle
// connections as a matter of course; that says nothing of their UDP side,
// whose socket the UDP queries in flight still wait on for their answers.
static void fail_stream(varo_channel *channel, int server_index, std::time_t now) {
  close_stream(&channel->servers[server_index]);
  for (pending_query *query = channel->queries; query; query = query->next)
    if (query->over_tcp && query->server_index == server_index)
      query->server_skipped[server_index] = SKIP_STRANDED;
  move_stranded_tcp_queries(channel, now);
}

// Moves on every query whose deadline has passed; queries that callbacks add
// at the head during the walk are not visited.
void expire_deadlines(varo_channel *channel, std::time_t now) {
  pending_query *next;
  for (pending_query *query = channel->queries; query; query = next) {
    next = query->next;
    if (query->timeout == 0 || static_cast<unsigned long long>(query->timeout) > static_cast<unsigned long long>(now))
      continue;
    query->failure_status = VARO_ERR_TIMEOUT;
    move_to_next_server(channel, query, now);
  }
}

// The order of the checks matters: truncation before the response code, the
// response code before the question.
void match_answer(varo_channel *channel, const std::uint8_t *answer, int length, int server_index, int via_tcp,
                  std::time_t now) {
  if (length < static_cast<int>(WIRE_HEADER_SIZE)) return;
  std::uint16_t id = wire_get16(answer, WIRE_OFFSET_ID);
  bool truncated = (answer[WIRE_OFFSET_FLAGS1] & WIRE_FLAG_TC) != 0;
  int rcode = answer[WIRE_OFFSET_FLAGS2] & WIRE_MASK_RCODE;

  pending_query *query = channel->queries;
  while (query && query->query_id != id) query = query->next;
  if (!query) return;

  if ((truncated || length > static_cast<int>(WIRE_UDP_MAX)) && !via_tcp &&
      !(channel->flags & VARO_FLAG_ACCEPT_TRUNCATED)) {
    if (!query->over_tcp) {
      query->over_tcp = 1;
      dispatch_query(channel, query, now);
    }
    return;
  }
  if (length > static_cast<int>(WIRE_UDP_MAX) && !via_tcp) length = static_cast<int>(WIRE_UDP_MAX);

  if (channel->flags & VARO_FLAG_ACCEPT_ANY_ANSWER) {
    complete_query(channel, query, VARO_OK, answer, length);
    return;
  }
  if (rcode == WIRE_RCODE_SERVFAIL || rcode == WIRE_RCODE_NOTIMP || rcode == WIRE_RCODE_REFUSED) {
    query->server_skipped[server_index] = 1;
    // When no server is left this is what the query ends with: a server that
    // failed to answer, not a refused connection (which a search stops at).
    query->failure_status = rcode == WIRE_RCODE_SERVFAIL ? VARO_ERR_SERVER_FAIL
                            : rcode == WIRE_RCODE_NOTIMP ? VARO_ERR_NOT_IMPL
                                                         : VARO_ERR_REFUSED;
    if (query->server_index == server_index) move_to_next_server(channel, query, now);
    return;
  }
  int agree = questions_agree(query->message, query->message_len, answer, length);
  if (agree != 0) {
    // Questions that could not be compared for lack of memory end the query
    // with that status rather than passing for another question's answer.
    complete_query(channel, query, agree > 0 ? VARO_OK : VARO_ERR_NO_MEMORY, agree > 0 ? answer : nullptr,
                   agree > 0 ? length : 0);
    return;
  }
  if (query->server_index == server_index) move_to_next_server(channel, query, now);
}

namespace {

struct question {
  char *name;  // owned
  int type;
  int qclass;
};

}  // namespace

// Reads the question at *offset: VARO_OK with the name the caller's,
// VARO_ERR_NO_MEMORY, or VARO_ERR_BAD_NAME when its name cannot be expanded
// or its type and class are cut off.
static int read_question(const std::uint8_t *message, int length, int *offset, question *out) {
  if (*offset >= length) return VARO_ERR_BAD_NAME;
  char *name = nullptr;
  std::uint32_t consumed = 0;
  int status = varo_expand_domain_name(message + *offset, message, length, &name, &consumed);
  if (status != VARO_OK) return status == VARO_ERR_NO_MEMORY ? status : VARO_ERR_BAD_NAME;
  wire_reader r(message, static_cast<std::size_t>(length), static_cast<std::size_t>(*offset));
  r.skip(consumed);
  int type = r.u16();
  int qclass = r.u16();
  if (r.failed) {
    mem_free(name);
    return VARO_ERR_BAD_NAME;
  }
  *offset = static_cast<int>(r.position);
  out->name = name;
  out->type = type;
  out->qclass = qclass;
  return VARO_OK;
}

// 1 when every question of the query is among the answer's questions. Every
// expanded name is released on every path.
int questions_agree(const std::uint8_t *query, int query_length, const std::uint8_t *answer, int answer_length) {
  if (!query || !answer || query_length < static_cast<int>(WIRE_HEADER_SIZE) ||
      answer_length < static_cast<int>(WIRE_HEADER_SIZE))
    return 0;
  int count = wire_get16(query, WIRE_OFFSET_QDCOUNT);
  if (count != wire_get16(answer, WIRE_OFFSET_QDCOUNT)) return 0;

  int query_offset = static_cast<int>(WIRE_HEADER_SIZE);
  for (int q = 0; q < count; q++) {
    question asked;
    int status = read_question(query, query_length, &query_offset, &asked);
    if (status != VARO_OK) return status == VARO_ERR_NO_MEMORY ? -1 : 0;
    bool found = false;
    int answer_offset = static_cast<int>(WIRE_HEADER_SIZE);
    for (int a = 0; a < count && !found; a++) {
      question given;
      status = read_question(answer, answer_length, &answer_offset, &given);
      if (status != VARO_OK) {
        mem_free(asked.name);
        return status == VARO_ERR_NO_MEMORY ? -1 : 0;
      }
      found = given.type == asked.type && given.qclass == asked.qclass && same_name(given.name, asked.name);
      mem_free(given.name);
    }
    mem_free(asked.name);
    if (!found) return 0;
  }
  return 1;
}

}  // namespace varo_internal

// Answers are read before deadlines are looked at, so an answer that arrives
// by its deadline is still taken.
void varo_process(varo_channel *channel, fd_set *read_set, fd_set *write_set) {
  if (!channel || !channel->servers) return;
  std::time_t now = clock_now();
  flush_tcp_queues(channel, write_set, now);
  receive_tcp(channel, read_set, now);
  receive_udp(channel, read_set, now);
  expire_deadlines(channel, now);
}
