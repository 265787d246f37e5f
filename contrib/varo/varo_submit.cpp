// Query submission and transport: the pending query's life from varo_submit
// to complete_query, sending over UDP or queueing for TCP, failover between
// servers, and the one-record lookup on top.
#include "varo_private.h"

#include <climits>

namespace varo_internal {

namespace {

// The one-record lookup's own record, passed as the submitted query's arg.
struct record_query {
  query_callback callback;
  void *arg;
};

// Marks a server in a completing query's skip array whose TCP stream had to
// be reset because a partly sent request of that query could not be kept.
constexpr int SKIP_RESET = 2;

}  // namespace

static void ignore_answer(void *, int, const unsigned char *, int) {}

// Per-try wait: the time-out, doubled once per whole pass over the list
// beyond the first server_count tries. Capped so that the shift and the sum
// stay defined whatever the configuration holds.
static std::time_t try_wait(const varo_channel *channel, const pending_query *query) {
  long long wait = channel->timeout > 0 ? channel->timeout : 0;
  if (query->try_count > 0 && channel->server_count > 0) {
    int shift = query->try_count / channel->server_count;
    if (shift > 30) shift = 30;
    wait <<= shift;
  }
  if (wait > INT_MAX) wait = INT_MAX;
  return static_cast<std::time_t>(wait);
}

static void skip_and_move(varo_channel *channel, pending_query *query, std::time_t now) {
  query->server_skipped[query->server_index] = 1;
  move_to_next_server(channel, query, now);
}

// Opens the server's UDP or TCP socket; 0 and the socket stored, or -1 with
// nothing left open.
int connect_udp(varo_channel *channel, name_server *server) {
  int sock = sock_open(SOCKET_UDP);
  if (sock == -1) return -1;
  // A number select cannot watch is no usable socket. Non-blocking, because a
  // callback may close and reopen sockets inside varo_process, and a new
  // socket can take a number that the caller's read set still marks ready.
  if (!sock_fits_set(sock) || sock_set_nonblocking(sock) != 0 ||
      sock_connect(sock, server->addr, static_cast<std::uint16_t>(channel->udp_port)) != 0) {
    sock_close(sock);
    return -1;
  }
  server->udp_socket = sock;
  return 0;
}

int connect_tcp(varo_channel *channel, name_server *server) {
  int sock = sock_open(SOCKET_TCP);
  if (sock == -1) return -1;
  if (!sock_fits_set(sock) || sock_set_nonblocking(sock) != 0) {
    sock_close(sock);
    return -1;
  }
  if (sock_connect(sock, server->addr, static_cast<std::uint16_t>(channel->tcp_port)) != 0) {
    int error = sock_last_error();
    if (error != SOCK_ERR_WOULD_BLOCK && error != SOCK_ERR_IN_PROGRESS) {
      sock_close(sock);
      return -1;
    }
  }
  server->tcp_socket = sock;
  return 0;
}

// Whether the server's connection sits idle (nothing queued, no answer
// being read, no other TCP query waiting on it) and its peer has closed it,
// as servers do with idle connections kept by VARO_FLAG_KEEP_SOCKETS. A
// request sent on it would be lost with the connection.
static bool idle_stream_closed(const varo_channel *channel, const pending_query *query, const name_server *server) {
  if (server->tcp_socket == -1 || server->send_head || server->stream_prefix_read != 0) return false;
  if (!sock_peer_closed(server->tcp_socket)) return false;
  for (const pending_query *other = channel->queries; other; other = other->next)
    if (other != query && other->over_tcp && &channel->servers[other->server_index] == server) return false;
  return true;
}

// Sends or queues the query for its current server. On any failure the query
// moves on or completes; the caller must not touch it afterwards.
void dispatch_query(varo_channel *channel, pending_query *query, std::time_t now) {
  name_server *server = &channel->servers[query->server_index];
  if (query->over_tcp) {
    if (idle_stream_closed(channel, query, server)) close_stream(server);
    if (server->tcp_socket == -1 && connect_tcp(channel, server) != 0) {
      skip_and_move(channel, query, now);
      return;
    }
    tcp_chunk *chunk = static_cast<tcp_chunk *>(mem_alloc(sizeof(tcp_chunk)));
    if (!chunk) {
      complete_query(channel, query, VARO_ERR_NO_MEMORY, nullptr, 0);
      return;
    }
    chunk->data = query->tcp_message;
    chunk->len = query->tcp_message_len;
    chunk->next = nullptr;
    if (server->send_tail)
      server->send_tail->next = chunk;
    else
      server->send_head = chunk;
    server->send_tail = chunk;
    query->timeout = 0;  // a query on TCP has no deadline; bytes go out when writable
    return;
  }

  if (server->udp_socket == -1 && connect_udp(channel, server) != 0) {
    skip_and_move(channel, query, now);
    return;
  }
  long sent = sock_send(server->udp_socket, query->message, static_cast<std::size_t>(query->message_len));
  // A full send buffer on the non-blocking socket is a datagram lost on the
  // way: the deadline below retries it, and the server stays usable.
  if (sent < 0 && sock_last_error() != SOCK_ERR_WOULD_BLOCK) {
    skip_and_move(channel, query, now);
    return;
  }
  std::time_t deadline = now + try_wait(channel, query);
  query->timeout = deadline != 0 ? deadline : 1;  // 0 would mean no deadline
}

// Offers the query to its next usable server, pass after pass; completes it
// with its failure_status when none is left.
void move_to_next_server(varo_channel *channel, pending_query *query, std::time_t now) {
  query->server_index++;
  while (query->try_count < channel->tries) {
    bool usable = false;
    for (; query->server_index < channel->server_count; query->server_index++) {
      if (query->server_skipped[query->server_index] == 0) {
        dispatch_query(channel, query, now);
        return;
      }
    }
    query->server_index = 0;
    if (query->over_tcp) break;  // a TCP query makes a single pass
    for (int i = 0; i < channel->server_count && !usable; i++) usable = query->server_skipped[i] == 0;
    if (!usable) break;  // every server skipped: more passes would find nothing
    query->try_count++;
  }
  complete_query(channel, query, query->failure_status, nullptr, 0);
}

// Takes the query's requests out of every send queue, since the chunks point
// into its tcp_message. A request whose first bytes already went out cannot
// simply vanish: the stream would carry a cut message that the server reads
// as the start of the next one. Its rest is kept as a copy that the chunk
// block owns (the queue frees it with the chunk); when even that cannot be
// allocated the server's connection is reset and marked SKIP_RESET.
void drop_query_chunks(varo_channel *channel, pending_query *query) {
  const std::uint8_t *begin = query->tcp_message;
  const std::uint8_t *end = begin + query->tcp_message_len;
  for (int i = 0; i < channel->server_count; i++) {
    name_server *server = &channel->servers[i];
    tcp_chunk *previous = nullptr;
    tcp_chunk *chunk = server->send_head;
    while (chunk) {
      tcp_chunk *next = chunk->next;
      if (chunk->data < begin || chunk->data >= end) {
        previous = chunk;
        chunk = next;
        continue;
      }
      tcp_chunk *keep = nullptr;
      if (chunk->data != begin) {
        std::size_t rest = static_cast<std::size_t>(chunk->len);
        keep = static_cast<tcp_chunk *>(mem_alloc(sizeof(tcp_chunk) + rest));
        if (!keep) {
          close_server(server);
          query->server_skipped[i] = SKIP_RESET;
          break;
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
  }
}

// Ends the query: its callback runs exactly once, then the query and its
// buffers are released. The answer stays the caller's.
void complete_query(varo_channel *channel, pending_query *query, int status, const std::uint8_t *answer,
                    int answer_len) {
  drop_query_chunks(channel, query);
  query->callback(query->arg, status, answer, answer_len);

  pending_query **link = &channel->queries;
  while (*link && *link != query) link = &(*link)->next;
  if (*link) *link = query->next;
  int reset = -1;
  for (int i = 0; i < channel->server_count && reset == -1; i++)
    if (query->server_skipped[i] == SKIP_RESET) reset = i;
  mem_free(query->tcp_message);
  mem_free(query->server_skipped);
  mem_free(query);

  // The reset connection may have carried other queries' requests.
  if (reset != -1) fail_server(channel, reset, clock_now());
  // After the callback, so that a query it submitted keeps the sockets open.
  if (!channel->queries && !(channel->flags & VARO_FLAG_KEEP_SOCKETS))
    for (int i = 0; i < channel->server_count; i++) close_server(&channel->servers[i]);
}

}  // namespace varo_internal

// Copies the message into a new pending query at the head of the list and
// dispatches it; every failure reaches the callback, before or after return.
void varo_submit(varo_channel *channel, const unsigned char *message, int length, query_callback callback,
                 void *arg) {
  if (!callback) callback = ignore_answer;
  // A channel being torn down has no servers left; a callback of the
  // teardown that starts a lookup ends here.
  if (!channel || !channel->servers) {
    callback(arg, VARO_ERR_DESTROYED, nullptr, 0);
    return;
  }
  if (!message || length < static_cast<int>(WIRE_HEADER_SIZE) || length > static_cast<int>(WIRE_MESSAGE_MAX)) {
    callback(arg, VARO_ERR_BAD_QUERY, nullptr, 0);
    return;
  }
  if (channel->server_count <= 0) {
    callback(arg, VARO_ERR_CONN_REFUSED, nullptr, 0);
    return;
  }

  mem_owner<pending_query> query(static_cast<pending_query *>(mem_alloc(sizeof(pending_query))));
  if (!query.get()) {
    callback(arg, VARO_ERR_NO_MEMORY, nullptr, 0);
    return;
  }
  std::size_t total = static_cast<std::size_t>(length) + WIRE_TCP_PREFIX;
  mem_owner<std::uint8_t> tcp_message(static_cast<std::uint8_t *>(mem_alloc(total)));
  if (!tcp_message.get()) {
    callback(arg, VARO_ERR_NO_MEMORY, nullptr, 0);
    return;
  }
  mem_owner<int> skipped(static_cast<int *>(mem_calloc(static_cast<std::size_t>(channel->server_count), sizeof(int))));
  if (!skipped.get()) {
    callback(arg, VARO_ERR_NO_MEMORY, nullptr, 0);
    return;
  }

  // Nothing can fail from here on.
  pending_query *q = query.release();
  q->tcp_message = tcp_message.release();
  q->tcp_message[0] = static_cast<std::uint8_t>(length >> 8);
  q->tcp_message[1] = static_cast<std::uint8_t>(length & 0xFF);
  std::memcpy(q->tcp_message + WIRE_TCP_PREFIX, message, static_cast<std::size_t>(length));
  q->tcp_message_len = static_cast<int>(total);
  q->message = q->tcp_message + WIRE_TCP_PREFIX;
  q->message_len = length;
  q->query_id = wire_get16(q->message, WIRE_OFFSET_ID);
  q->timeout = 0;
  q->callback = callback;
  q->arg = arg;
  q->try_count = 0;
  q->server_index = 0;
  q->server_skipped = skipped.release();
  q->over_tcp = (channel->flags & VARO_FLAG_ALWAYS_TCP) || length > static_cast<int>(WIRE_UDP_MAX) ? 1 : 0;
  q->failure_status = VARO_ERR_CONN_REFUSED;
  q->next = channel->queries;
  channel->queries = q;

  dispatch_query(channel, q, clock_now());
}

namespace varo_internal {

// Turns the response code into the status a one-record lookup reports; the
// answer is passed on with every status.
static void record_query_callback(void *arg, int status, const unsigned char *answer, int answer_len) {
  record_query *record = static_cast<record_query *>(arg);
  if (status == VARO_OK && answer && answer_len >= static_cast<int>(WIRE_HEADER_SIZE)) {
    switch (answer[WIRE_OFFSET_FLAGS2] & WIRE_MASK_RCODE) {
      case WIRE_RCODE_NOERROR:
        if (wire_get16(answer, WIRE_OFFSET_ANCOUNT) == 0) status = VARO_ERR_NO_DATA;
        break;
      case WIRE_RCODE_FORMERR: status = VARO_ERR_FORMAT; break;
      case WIRE_RCODE_SERVFAIL: status = VARO_ERR_SERVER_FAIL; break;
      case WIRE_RCODE_NXDOMAIN: status = VARO_ERR_NOT_FOUND; break;
      case WIRE_RCODE_NOTIMP: status = VARO_ERR_NOT_IMPL; break;
      case WIRE_RCODE_REFUSED: status = VARO_ERR_REFUSED; break;
      default: break;
    }
  }
  query_callback callback = record->callback;
  void *caller_arg = record->arg;
  mem_free(record);
  callback(caller_arg, status, answer, answer_len);
}

}  // namespace varo_internal

// Builds the query with the channel's next identifier (advanced whatever the
// build does) and submits it; the message is released here, the record by
// record_query_callback.
void varo_lookup_record(varo_channel *channel, const char *name, int query_class, int type,
                        query_callback callback, void *arg) {
  if (!callback) callback = ignore_answer;
  if (!channel || !channel->servers) {
    callback(arg, VARO_ERR_DESTROYED, nullptr, 0);
    return;
  }
  unsigned char *message = nullptr;
  int length = 0;
  int recursion_desired = (channel->flags & VARO_FLAG_CLEAR_RD) ? 0 : 1;
  int status = varo_build_query(name, query_class, type, channel->next_query_id, recursion_desired, &message,
                                &length);
  channel->next_query_id = static_cast<std::uint16_t>(channel->next_query_id + 1);  // 65535 wraps to 0
  if (status != VARO_OK) {
    callback(arg, status, nullptr, 0);
    return;
  }
  record_query *record = static_cast<record_query *>(mem_alloc(sizeof(record_query)));
  if (!record) {
    varo_free_query(message);
    callback(arg, VARO_ERR_NO_MEMORY, nullptr, 0);
    return;
  }
  record->callback = callback;
  record->arg = arg;
  varo_submit(channel, message, length, record_query_callback, record);
  varo_free_query(message);
}
