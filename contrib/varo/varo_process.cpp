// The processing engine: socket sets and wait time for the caller's select,
// then the transport's reads and writes, answer matching and deadlines, and
// the callbacks of whatever ended, all from the end of varo_process.
#include "varo_private.h"

#include <climits>

// Queries submitted while others were on the wire go out here, before the
// caller waits. A query that this ends (no server could take it) reaches its
// callback in the next varo_process; the wait time is 0 until then.
int varo_select_sets(varo_channel *channel, fd_set *read_set, fd_set *write_set) {
  if (!channel || !channel->servers || !channel->engine || channel->engine->in_flight == 0) return 0;
  if (!channel->engine->delivering) transport_flush(channel, clock_now());
  return transport_select_sets(&channel->engine->transport, read_set, write_set);
}

// Milliseconds from now to the nearest deadline, 0 when one has passed; -1
// when nothing is in flight or nothing has a deadline. Only the head of
// each deadline list can be the closest.
static long long ms_to_deadline(const engine_state *engine) {
  clock_ms when = 0;
  if (engine->in_flight == 0 || !next_deadline(engine, &when)) return -1;
  long long ms = static_cast<long long>(when) - static_cast<long long>(clock_now());
  return ms < 0 ? 0 : ms;
}

timeval *varo_wait_time(varo_channel *channel, timeval *max_wait, timeval *buffer) {
  if (!channel || !channel->engine || !buffer) return max_wait;
  engine_state *engine = channel->engine;
  if (channel->servers && !engine->delivering) transport_flush(channel, clock_now());
  if (engine->done_head) {
    buffer->tv_sec = 0;
    buffer->tv_usec = 0;
    return buffer;
  }
  long long ms = ms_to_deadline(engine);
  if (ms < 0) return max_wait;
  // Whole seconds, rounded up: a caller woken early would find nothing due
  // and wait again at once, round after round.
  long long closest = (ms + 999) / 1000;
  if (max_wait && closest > static_cast<long long>(max_wait->tv_sec)) return max_wait;
  buffer->tv_sec = static_cast<decltype(buffer->tv_sec)>(closest);
  buffer->tv_usec = 0;
  return buffer;
}

namespace varo_internal {

// Moves on every query whose deadline has passed. The due ones are taken off
// their lists first, so that a query moved to a try that is due at once
// (a time-out of 0) waits for the next call.
void expire_deadlines(varo_channel *channel, clock_ms now) {
  engine_state *engine = channel->engine;
  if (!engine) return;
  pending_query *due = nullptr, *due_tail = nullptr;
  for (due_list &list : engine->due) {
    while (list.head &&
           static_cast<unsigned long long>(list.head->timeout) <= static_cast<unsigned long long>(now)) {
      pending_query *q = list.head;
      due_remove(engine, q);
      q->expire_next = nullptr;
      if (due_tail)
        due_tail->expire_next = q;
      else
        due = q;
      due_tail = q;
    }
  }
  while (due) {
    pending_query *q = due;
    due = q->expire_next;
    q->expire_next = nullptr;
    if (q->state == QUERY_DONE) continue;
    q->failure_status = VARO_ERR_TIMEOUT;
    if (q->over_tcp && q->on_stream && !transport_heard_since(&engine->transport, q->server_index, q->sent_at)) {
      // A connection that gave nothing in a whole try (silent, or stopped
      // after a length prefix) is given up with every request on it: those
      // queries move on too, and end with a time-out when no server is
      // left. One that still gives bytes (a busy server, a trickle) keeps
      // the others; this query alone moves on.
      engine_stream_failed(channel, q->server_index, now, VARO_ERR_TIMEOUT);
      continue;
    }
    move_to_next_server(channel, q, now);
  }
}

// Whether the answer's additional section holds an OPT record. Names are
// measured by the codec's bounded walk; a malformed record ends the search.
static bool answer_has_opt(const std::uint8_t *answer, int length) {
  std::size_t size = static_cast<std::size_t>(length);
  int questions = wire_get16(answer, WIRE_OFFSET_QDCOUNT);
  int records = wire_get16(answer, WIRE_OFFSET_ANCOUNT) + wire_get16(answer, WIRE_OFFSET_NSCOUNT);
  int additional = wire_get16(answer, WIRE_OFFSET_ARCOUNT);
  wire_reader r(answer, size, WIRE_HEADER_SIZE);
  for (int i = 0; i < questions + records + additional; i++) {
    long name = encoded_name_length(answer, size, r.position);
    if (name < 0 || !r.skip(static_cast<std::size_t>(name))) return false;
    if (i < questions) {
      r.skip(WIRE_QUESTION_TRAILER);
      continue;
    }
    int type = r.u16();
    r.skip(WIRE_RECORD_FIXED - 4);  // class, ttl
    std::uint16_t data = r.u16();
    if (r.failed) return false;
    if (i >= questions + records && type == WIRE_TYPE_OPT) return true;
    if (!r.skip(data)) return false;
  }
  return false;
}

// The order of the checks matters. A packet is an answer only when it has
// the identifier of a query's current try, came in on the socket that try
// went out on, and (unless any answer is accepted) asks the query's
// question; anything else is dropped without a trace, so a forged packet
// cannot end, move or poison a lookup. Only then do truncation and the
// response code count.
void engine_answer(varo_channel *channel, const std::uint8_t *answer, int length, int server_index, int udp_slot,
                   bool via_tcp, clock_ms now) {
  if (length < static_cast<int>(WIRE_HEADER_SIZE)) return;
  std::uint16_t id = wire_get16(answer, WIRE_OFFSET_ID);
  bool truncated = (answer[WIRE_OFFSET_FLAGS1] & WIRE_FLAG_TC) != 0;
  int rcode = answer[WIRE_OFFSET_FLAGS2] & WIRE_MASK_RCODE;

  pending_query *query = find_query(channel->engine, id);
  if (!query || query->server_index != server_index) return;
  if (via_tcp ? !(query->over_tcp && query->on_stream) : (query->over_tcp || query->udp_slot != udp_slot || udp_slot == -1))
    return;

  name_server *server = &channel->servers[server_index];
  if (query->edns && (rcode == WIRE_RCODE_FORMERR || rcode == WIRE_RCODE_NOTIMP) &&
      (wire_get16(answer, WIRE_OFFSET_QDCOUNT) == 0 ||
       questions_agree(query->message, query->message_len, answer, length) > 0)) {
    // A server that does not speak EDNS (some answer without the question):
    // asked again without it on the same try, and never with it again.
    server->no_edns = true;
    transport_end_try(&channel->engine->transport, query);
    dispatch_query(channel, query, now);
    return;
  }

  if (!(channel->flags & VARO_FLAG_ACCEPT_ANY_ANSWER)) {
    int agree = questions_agree(query->message, query->message_len, answer, length);
    if (agree == 0) return;
    if (agree < 0) {
      // Questions that could not be compared for lack of memory end the
      // query with that status rather than passing for another's answer.
      complete_query(channel, query, VARO_ERR_NO_MEMORY, nullptr, 0);
      return;
    }
  }

  // What UDP may carry: 512 bytes, or what the OPT record advertised.
  int udp_max = static_cast<int>(query->edns ? WIRE_EDNS_PAYLOAD : WIRE_UDP_MAX);
  if (query->edns && !answer_has_opt(answer, length)) server->no_edns = true;
  if ((truncated || length > udp_max) && !via_tcp && !(channel->flags & VARO_FLAG_ACCEPT_TRUNCATED)) {
    transport_end_try(&channel->engine->transport, query);
    query->over_tcp = 1;
    dispatch_query(channel, query, now);  // same server, a fresh identifier
    return;
  }
  if (length > udp_max && !via_tcp) length = udp_max;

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
    move_to_next_server(channel, query, now);
    return;
  }
  complete_query(channel, query, VARO_OK, answer, length);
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
// by its deadline is still taken. The callbacks of what ended run last.
void varo_process(varo_channel *channel, fd_set *read_set, fd_set *write_set) {
  if (!channel || !channel->servers || !channel->engine) return;
  clock_ms now = clock_now();
  transport_process(channel, read_set, write_set, now);
  expire_lookup_limits(channel, now);
  expire_deadlines(channel, now);
  deliver_completions(channel);
}

int varo_set_socket_callback(varo_channel *channel, varo_socket_callback callback, void *arg) {
  if (!channel || !channel->engine) return VARO_ERR_BAD_QUERY;
  transport_set_notify(channel, callback, arg, clock_now());
  deliver_completions(channel);
  return VARO_OK;
}

void varo_process_socket(varo_channel *channel, int fd, int readable, int writable) {
  if (!channel || !channel->servers || !channel->engine) return;
  transport_process_socket(channel, fd, readable != 0, writable != 0, clock_now());
  // What the answers make room for, and what callbacks submit, goes out in
  // one batch for all the sockets a loop round handles: at its
  // varo_process_timeouts, or at the varo_wait_ms before its next wait.
  channel->engine->hold_sends = true;
  deliver_completions(channel);
  channel->engine->hold_sends = false;
}

// Limits first: a lookup out of time is not worth another try.
void varo_process_timeouts(varo_channel *channel) {
  if (!channel || !channel->servers || !channel->engine) return;
  clock_ms now = clock_now();
  expire_lookup_limits(channel, now);
  expire_deadlines(channel, now);
  deliver_completions(channel);
}

// The same deadlines as varo_wait_time, to the millisecond; it sends what waits, as
// varo_wait_time does, so a loop that calls it before each wait needs
// nothing else.
int varo_wait_ms(varo_channel *channel, int max_ms) {
  if (!channel || !channel->engine) return max_ms < 0 ? -1 : max_ms;
  engine_state *engine = channel->engine;
  if (channel->servers && !engine->delivering) transport_flush(channel, clock_now());
  long long wait = engine->done_head ? 0 : ms_to_deadline(engine);
  if (wait > INT_MAX) wait = INT_MAX;
  if (max_ms >= 0 && (wait < 0 || wait > max_ms)) wait = max_ms;
  return static_cast<int>(wait);
}
