// A query's life in the engine: engine_submit makes it, dispatch_query hands
// it to the transport, the transport's events and the deadlines move it on,
// complete_query puts it on the completion list, engine_deliver runs its
// callback.
#include "engine.h"

#include <climits>

namespace varo_internal {

static void complete_query(engine_state *engine, pending_query *query, int status, const std::uint8_t *answer,
                           std::size_t answer_len, clock_ms now);
static void move_to_next_server(engine_state *engine, pending_query *query, clock_ms now);
static void dispatch_query(engine_state *engine, pending_query *query, clock_ms now);
static void server_failed(engine_state *engine, int index, clock_ms now);
static void try_ended(engine_state *engine, pending_query *query, int outcome, clock_ms now);

static pending_query *ticket_query(transport_ticket *ticket) {
  return VARO_QUEUE_DATA(ticket, pending_query, ticket);
}

// ---------------------------------------------------------------------------
// Deadlines: each list in deadline order. Appending is the rule; a clock
// that went back walks from the tail.

static void due_remove(pending_query *query) {
  if (query->due_list == -1) return;
  queue_remove(&query->due_link);
  query->due_list = -1;
  query->due = 0;
}

static void due_insert(engine_state *engine, pending_query *query, int index, clock_ms deadline) {
  due_remove(query);
  queue_node *list = &engine->due[index];
  queue_node *at = list;  // the entry to insert before; the list itself for its tail
  while (at->prev != list && VARO_QUEUE_DATA(at->prev, pending_query, due_link)->due > deadline) at = at->prev;
  queue_insert_before(at, &query->due_link);
  query->due_list = index;
  query->due = deadline;
  query->due_pass = engine->due_pass;
}

// Per-try wait: the time-out, doubled once per whole pass over the list
// beyond the first server_count tries. Capped so that the shift and the sum
// stay defined whatever the configuration holds. The shift names the list.
static clock_ms try_wait(const engine_state *engine, const pending_query *query, int *shift_out) {
  const channel_config *config = engine->config;
  long long wait = config->timeout > 0 ? config->timeout : 0;
  int shift = 0;
  if (query->try_count > 0 && config->server_count > 0) {
    shift = query->try_count / config->server_count;
    if (shift > DUE_LISTS - 2) shift = DUE_LISTS - 2;
    wait <<= shift;
  }
  if (wait > INT_MAX) wait = INT_MAX;
  *shift_out = shift;
  return static_cast<clock_ms>(wait) * 1000;
}

static void try_started(engine_state *engine, pending_query *query, clock_ms now) {
  query->try_reported = false;
  int shift = 0;
  clock_ms deadline = now + try_wait(engine, query, &shift);
  query->sent_at = now;
  due_insert(engine, query, shift, deadline != 0 ? deadline : 1);  // 0 would mean no deadline
}

// ---------------------------------------------------------------------------
// Group time limits: one list, earliest first. Queries mostly arrive in
// limit order (one default for all), so the walk from the tail is short.

static void limit_insert(engine_state *engine, pending_query *query) {
  if (queue_linked(&query->limit_link)) queue_remove(&query->limit_link);
  if (query->limit == 0) return;
  queue_node *at = &engine->limits;
  while (at->prev != &engine->limits && VARO_QUEUE_DATA(at->prev, pending_query, limit_link)->limit > query->limit)
    at = at->prev;
  queue_insert_before(at, &query->limit_link);
}

clock_ms limit_deadline(int milliseconds, clock_ms now) {
  if (milliseconds <= 0) return 0;
  clock_ms deadline = now + milliseconds;
  return deadline != 0 ? deadline : 1;
}

static void expire_limits(engine_state *engine, clock_ms now) {
  // Each completion takes its query off the list; the head is read afresh.
  while (!queue_empty(&engine->limits)) {
    pending_query *q = VARO_QUEUE_DATA(queue_head(&engine->limits), pending_query, limit_link);
    if (static_cast<unsigned long long>(q->limit) > static_cast<unsigned long long>(now)) break;
    q->ended = true;
    complete_query(engine, q, VARO_ERR_TIMEOUT, nullptr, 0, now);
  }
}

// Moves on every try whose deadline has passed, reading each list's head
// afresh: moving one query may move others (a silent stream takes all its
// requests along). Tries put on a list during this pass (a time-out of 0)
// wait for the next.
static void expire_deadlines(engine_state *engine, clock_ms now) {
  unsigned pass = ++engine->due_pass;
  for (queue_node &list : engine->due) {
    while (!queue_empty(&list)) {
      pending_query *q = VARO_QUEUE_DATA(queue_head(&list), pending_query, due_link);
      if (q->due_pass == pass || static_cast<unsigned long long>(q->due) > static_cast<unsigned long long>(now))
        break;
      due_remove(q);
      q->failure_status = VARO_ERR_TIMEOUT;
      engine->stats.timeouts++;
      try_ended(engine, q, VARO_ERR_TIMEOUT, now);
      if (engine->servers[q->server_index].answered_at < q->sent_at) server_failed(engine, q->server_index, now);
      if (q->over_tcp && q->ticket.place == TICKET_STREAM &&
          !transport_heard_since(&engine->transport, q->server_index, q->sent_at)) {
        // A connection that gave nothing in a whole try (silent, or stopped
        // after a length prefix) is given up with every request on it: they
        // move on too, and end with a time-out when no server is left. One
        // that still gives bytes (a busy server, a trickle) keeps the others.
        transport_fail_stream(&engine->transport, q->server_index, VARO_ERR_TIMEOUT, now);
        continue;
      }
      move_to_next_server(engine, q, now);
    }
  }
}

static bool next_deadline(const engine_state *engine, clock_ms *when) {
  bool any = false;
  clock_ms closest = 0;
  for (const queue_node &list : engine->due) {
    if (queue_empty(&list)) continue;
    clock_ms due = VARO_QUEUE_DATA(queue_head(&list), pending_query, due_link)->due;
    if (!any || due < closest) closest = due;
    any = true;
  }
  if (!queue_empty(&engine->limits)) {
    clock_ms limit = VARO_QUEUE_DATA(queue_head(&engine->limits), pending_query, limit_link)->limit;
    if (!any || limit < closest) closest = limit;
    any = true;
  }
  if (any) *when = closest;
  return any;
}

// ---------------------------------------------------------------------------
// Server health across lookups

// One strike per back-off: the many tries a dead server lets pass at once
// count as one.
static void server_failed(engine_state *engine, int index, clock_ms now) {
  server_state &s = engine->servers[index];
  if (s.backoff_until > now) return;
  if (s.strikes < HEALTH_STRIKES_MAX) s.strikes++;
  clock_ms wait = static_cast<clock_ms>(engine->config->timeout > 0 ? engine->config->timeout : 1) * 1000;
  wait <<= (s.strikes - 1);
  if (wait > HEALTH_BACKOFF_MAX) wait = HEALTH_BACKOFF_MAX;
  s.backoff_until = now + wait;
}

static void server_answered(engine_state *engine, int index, clock_ms now) {
  engine->servers[index].strikes = 0;
  engine->servers[index].backoff_until = 0;
  engine->servers[index].answered_at = now;
}

// Where a new query's passes start: the first server from preferred on, in
// list order, that is not backed off; when all are, the one whose back-off
// ends first. Its pass then reaches the backed-off ones last.
static int first_healthy(const engine_state *engine, int preferred, clock_ms now) {
  int count = engine->config->server_count;
  int soonest = preferred;
  for (int i = 0; i < count; i++) {
    int index = (preferred + i) % count;
    const server_state &s = engine->servers[index];
    if (s.backoff_until <= now) return index;
    if (s.backoff_until < engine->servers[soonest].backoff_until) soonest = index;
  }
  return soonest;
}

// One finished try: counted for its server and told to the trace.
static void try_ended(engine_state *engine, pending_query *query, int outcome, clock_ms now) {
  if (query->try_reported) return;
  query->try_reported = true;
  varo_server_stats &s = engine->servers[query->server_index].stats;
  clock_ms rtt = now - query->sent_at;
  if (rtt < 0) rtt = 0;
  if (outcome == VARO_OK || outcome == VARO_ERR_REFUSED || outcome == VARO_ERR_SERVER_FAIL ||
      outcome == VARO_ERR_NOT_IMPL || outcome == VARO_ERR_BAD_RESPONSE) {
    s.answers++;
    std::uint32_t sample = rtt > 0xFFFFFFF ? 0xFFFFFFFu : static_cast<std::uint32_t>(rtt);
    s.rtt_ms = s.rtt_ms == 0 ? (sample ? sample : 1) : (s.rtt_ms * 7 + sample) / 8;
  } else {
    s.failures++;
  }
  if (!engine->trace) return;
  varo_trace trace;
  trace.server = query->server_index;
  trace.via_tcp = query->over_tcp ? 1 : 0;
  trace.id = query->ticket.wire_id;
  trace.rtt_ms = rtt > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(rtt);
  trace.outcome = outcome;
  engine->trace(engine->trace_arg, &trace);
}

// A try goes out (UDP) or is queued on its stream (TCP).
static void try_counted(engine_state *engine, pending_query *query) {
  if (query->over_tcp)
    engine->stats.tcp_queries++;
  else
    engine->stats.udp_queries++;
  if (query->tries_sent++ > 0) engine->stats.retries++;
  engine->servers[query->server_index].stats.tries++;
}

void engine_stats(const engine_state *engine, varo_stats *out) {
  *out = engine->stats;
  out->dropped += engine->transport.unmatched;
  int count = engine->config->server_count < VARO_STATS_SERVERS ? engine->config->server_count : VARO_STATS_SERVERS;
  out->server_count = count > 0 ? count : 0;
  for (int i = 0; i < out->server_count; i++) out->servers[i] = engine->servers[i].stats;
}

// ---------------------------------------------------------------------------
// Moving a query on

// Takes the library's OPT record off the query's message: the server it
// goes to does not speak EDNS.
static void strip_edns(pending_query *query) {
  if (!query->edns) return;
  query->edns = false;
  transport_ticket &t = query->ticket;
  t.message_length -= WIRE_OPT_SIZE;
  t.answer_max = WIRE_UDP_MAX;
  t.framed[0] = static_cast<std::uint8_t>(t.message_length >> 8);
  t.framed[1] = static_cast<std::uint8_t>(t.message_length & 0xFF);
  wire_set_arcount(ticket_message(&t), 0);
}

// Out of every queue first: the next try writes a new identifier into the
// message that a queued request would point into. A stream that could not
// keep a partly written request is failed once the query has left it.
static int leave_transport(engine_state *engine, pending_query *query) {
  due_remove(query);
  return transport_forget(&engine->transport, &query->ticket);
}

static void fail_reset_stream(engine_state *engine, int reset, clock_ms now) {
  if (reset != -1) transport_fail_stream(&engine->transport, reset, VARO_ERR_CONN_REFUSED, now);
}

// Sends or queues the query for its current server; on failure it moves on
// or completes.
static void dispatch_query(engine_state *engine, pending_query *query, clock_ms now) {
  if (query->edns && engine->servers[query->server_index].no_edns) strip_edns(query);
  if (!query->over_tcp) {
    // Out on the next flush, at the end of this public call; the deadline
    // starts when it is sent.
    transport_queue_udp(&engine->transport, &query->ticket, query->server_index);
    return;
  }
  int status = transport_queue_tcp(&engine->transport, &query->ticket, query->server_index, now);
  if (status == VARO_OK) {
    try_counted(engine, query);
    try_started(engine, query, now);  // the deadline covers connecting, sending and the whole answer
  } else if (status == VARO_ERR_CONN_REFUSED || status == VARO_ERR_FD_LIMIT) {
    if (status == VARO_ERR_FD_LIMIT) query->failure_status = status;
    query_skipped(query)[query->server_index] = 1;
    move_to_next_server(engine, query, now);
  } else {
    complete_query(engine, query, status, nullptr, 0, now);
  }
}

// Offers the query to its next usable server, pass after pass; completes it
// with its failure_status when none is left.
static void move_to_next_server(engine_state *engine, pending_query *query, clock_ms now) {
  int reset = leave_transport(engine, query);
  int count = engine->config->server_count;
  int step = (query->server_index - query->first_server + count) % count + 1;
  bool placed = false;
  while (!placed && query->try_count < engine->config->tries) {
    for (; step < count; step++) {
      int index = (query->first_server + step) % count;
      if (query_skipped(query)[index] == 0) {
        query->server_index = index;
        placed = true;
        break;
      }
    }
    if (placed) break;
    step = 0;
    query->server_index = query->first_server;
    if (query->over_tcp) break;  // a TCP query makes a single pass
    bool usable = false;
    for (int i = 0; i < count && !usable; i++) usable = query_skipped(query)[i] == 0;
    if (!usable) break;  // every server skipped: more passes would find nothing
    query->try_count++;
  }
  if (placed)
    dispatch_query(engine, query, now);
  else
    complete_query(engine, query, query->failure_status, nullptr, 0, now);
  fail_reset_stream(engine, reset, now);
}

// A refused socket costs a query one retry, on the next server that has not
// been given up (this one again when it is the only one), without using up
// a try: the refusal may be forged.
static void retry_elsewhere(engine_state *engine, pending_query *query, clock_ms now) {
  int count = engine->config->server_count;
  for (int i = 1; i <= count; i++) {
    int index = (query->server_index + i) % count;
    if (query_skipped(query)[index]) continue;
    query->server_index = index;
    dispatch_query(engine, query, now);
    return;
  }
  complete_query(engine, query, query->failure_status, nullptr, 0, now);
}

// Unlinks the query from everything in flight before it goes on the
// completion list: its callback may start, cancel or fail anything. The
// answer is copied (VARO_ERR_NO_MEMORY when it cannot be); the caller's
// stays the caller's.
static void complete_query(engine_state *engine, pending_query *query, int status, const std::uint8_t *answer,
                           std::size_t answer_len, clock_ms now) {
  if (query->finished) return;
  int reset = leave_transport(engine, query);
  if (queue_linked(&query->limit_link)) queue_remove(&query->limit_link);
  queue_remove(&query->link);
  engine->in_flight_count--;
  query->finished = true;

  // An answer in the receive buffers is lent until they are read into
  // again (end_loan copies it into the pool then); any other is the caller's and copied.
  const transport_state &t = engine->transport;
  if (answer && answer_len > 0 && answer >= t.receive_buffers &&
      answer < t.receive_buffers + IO_BATCH * t.receive_size) {
    query->answer = const_cast<std::uint8_t *>(answer);  // the transport's own buffer
    query->answer_len = static_cast<std::uint32_t>(answer_len);
    query->lent = true;
    queue_insert_tail(&engine->lent, &query->link);
  } else if (answer && answer_len > 0) {
    query->answer = static_cast<std::uint8_t *>(mem_alloc(answer_len));
    if (query->answer) {
      std::memcpy(query->answer, answer, answer_len);
      query->answer_len = static_cast<std::uint32_t>(answer_len);
    } else {
      status = VARO_ERR_NO_MEMORY;
    }
  }
  // The caller sees the identifier of the message it gave.
  if (query->answer && query->answer_len >= 2) wire_set_id(query->answer, query->ticket.caller_id);
  query->done.status = status;
  queue_insert_tail(&engine->done, &query->done.link);
  fail_reset_stream(engine, reset, now);
}

// ---------------------------------------------------------------------------
// What the transport reports

// Whether the answer's additional section holds an OPT record. Names are
// measured by the codec's bounded walk; a malformed record ends the search.
static bool answer_has_opt(const std::uint8_t *answer, std::size_t size) {
  int questions = wire_qdcount(answer);
  int records = wire_ancount(answer) + wire_nscount(answer);
  int additional = wire_arcount(answer);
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

// The transport matched the message to this try by socket and identifier.
// It counts only when it asks the query's question (unless any answer is
// accepted); anything else is dropped without a trace, so a forged packet
// cannot end, move or poison a lookup. Then truncation, and only a whole
// answer says anything about the server's EDNS.
static void on_answer(void *context, transport_ticket *ticket, const std::uint8_t *answer, std::size_t length,
                      bool via_tcp, clock_ms now) {
  auto *engine = static_cast<engine_state *>(context);
  pending_query *query = ticket_query(ticket);
  int index = query->server_index;
  int flags = engine->config->flags;
  std::size_t udp_max = query->edns ? WIRE_EDNS_PAYLOAD : WIRE_UDP_MAX;
  bool overlong = !via_tcp && length > udp_max;  // the read was cut: a truncated answer
  int rcode = wire_rcode(answer);

  if (!overlong && query->edns && (rcode == WIRE_RCODE_FORMERR || rcode == WIRE_RCODE_NOTIMP) &&
      (wire_qdcount(answer) == 0 ||
       wire_questions_agree(ticket_message(ticket), ticket->message_length, answer, length))) {
    // A server that does not speak EDNS (some answer without the question):
    // asked again without it on the same try, and never with it again.
    engine->servers[index].no_edns = true;
    int reset = leave_transport(engine, query);
    dispatch_query(engine, query, now);
    fail_reset_stream(engine, reset, now);
    return;
  }
  bool any = (flags & VARO_FLAG_ACCEPT_ANY_ANSWER) != 0;
  if (!any && !wire_questions_agree(ticket_message(ticket), ticket->message_length, answer, length)) {
    engine->stats.dropped++;
    return;
  }
  transport_answered(&engine->transport, index);
  server_answered(engine, index, now);

  if ((wire_tc(answer) || overlong) && !via_tcp) engine->stats.truncations++;
  if ((wire_tc(answer) || overlong) && !via_tcp && !(flags & VARO_FLAG_ACCEPT_TRUNCATED)) {
    engine->stats.tcp_fallbacks++;
    try_ended(engine, query, VARO_ERR_BAD_RESPONSE, now);
    int reset = leave_transport(engine, query);
    query->over_tcp = true;
    dispatch_query(engine, query, now);  // same server, a fresh identifier
    fail_reset_stream(engine, reset, now);
    return;
  }
  if (overlong)
    length = udp_max;
  else if (query->edns && !answer_has_opt(answer, length))
    engine->servers[index].no_edns = true;

  if (!any && (rcode == WIRE_RCODE_SERVFAIL || rcode == WIRE_RCODE_NOTIMP || rcode == WIRE_RCODE_REFUSED)) {
    query_skipped(query)[index] = 1;
    // When no server is left this is what the query ends with: a server that
    // failed to answer, not a refused connection (which a search stops at).
    query->failure_status = rcode == WIRE_RCODE_SERVFAIL ? VARO_ERR_SERVER_FAIL
                            : rcode == WIRE_RCODE_NOTIMP ? VARO_ERR_NOT_IMPL
                                                         : VARO_ERR_REFUSED;
    engine->stats.answers++;
    try_ended(engine, query, query->failure_status, now);
    move_to_next_server(engine, query, now);
    return;
  }
  engine->stats.answers++;
  try_ended(engine, query, VARO_OK, now);
  complete_query(engine, query, VARO_OK, answer, length, now);
}

// ---------------------------------------------------------------------------
// The answer pool

struct answer_block {
  answer_block *next;
  std::size_t used, size;  // bytes after the header
};
constexpr std::size_t ANSWER_BLOCK_BYTES = 4096;  // about 60 answers of a few records

static std::uint8_t *pool_take(answer_pool *pool, std::size_t length) {
  answer_block *b = pool->blocks;
  if (!b || b->size - b->used < length) {
    std::size_t size = length > ANSWER_BLOCK_BYTES - sizeof(answer_block) ? length
                                                                           : ANSWER_BLOCK_BYTES - sizeof(answer_block);
    b = static_cast<answer_block *>(mem_alloc(sizeof(answer_block) + size));
    if (!b) return nullptr;
    b->next = pool->blocks;
    b->used = 0;
    b->size = size;
    pool->blocks = b;
  }
  std::uint8_t *at = reinterpret_cast<std::uint8_t *>(b + 1) + b->used;
  b->used += length;
  pool->outstanding++;
  return at;
}

static void pool_free(answer_pool *pool) {
  while (pool->blocks) {
    answer_block *next = pool->blocks->next;
    mem_free(pool->blocks);
    pool->blocks = next;
  }
}

// One pooled answer is done with; the last frees the blocks.
static void pool_give_back(answer_pool *pool) {
  if (--pool->outstanding == 0) pool_free(pool);
}

// The query's answer is no longer needed: freed, handed back to the pool,
// or (lent) taken off the list of loans.
static void drop_answer(engine_state *engine, pending_query *query) {
  if (query->lent)
    queue_remove(&query->link);
  else if (query->pooled)
    pool_give_back(&engine->pool);
  else
    mem_free(query->answer);
  query->lent = query->pooled = false;
  query->answer = nullptr;
  query->answer_len = 0;
}

// Stops lending the query's answer: copied into the pool, or into a block
// of its own when the pool cannot grow (VARO_ERR_NO_MEMORY for the callback
// when neither can be had).
static void end_loan(engine_state *engine, pending_query *query) {
  queue_remove(&query->link);
  query->lent = false;
  std::uint8_t *copy = pool_take(&engine->pool, query->answer_len);
  query->pooled = copy != nullptr;
  if (!copy) copy = static_cast<std::uint8_t *>(mem_alloc(query->answer_len));
  if (copy) {
    std::memcpy(copy, query->answer, query->answer_len);
  } else {
    query->done.status = VARO_ERR_NO_MEMORY;
    query->answer_len = 0;
  }
  query->answer = copy;
}

static void on_reusing(void *context) {
  auto *engine = static_cast<engine_state *>(context);
  while (!queue_empty(&engine->lent))
    end_loan(engine, VARO_QUEUE_DATA(queue_head(&engine->lent), pending_query, link));
}

static void on_sent(void *context, transport_ticket *ticket, clock_ms now) {
  auto *engine = static_cast<engine_state *>(context);
  try_counted(engine, ticket_query(ticket));
  try_started(engine, ticket_query(ticket), now);
}

static void on_failed(void *context, transport_ticket *ticket, try_failure why, int status, clock_ms now) {
  auto *engine = static_cast<engine_state *>(context);
  pending_query *query = ticket_query(ticket);
  due_remove(query);
  if (query->tries_sent > 0)
    try_ended(engine, query, status == VARO_ERR_FD_LIMIT || status == VARO_ERR_TIMEOUT ? status : VARO_ERR_CONN_REFUSED,
              now);
  if (why == FAIL_SOCKET_REFUSED) {
    if (!query->refusal_retried) {
      // Its retry goes on a socket that pins refusals on tries: a second
      // refusal is then either this query's own or ignored.
      query->refusal_retried = true;
      query->ticket.careful = true;
      retry_elsewhere(engine, query, now);
    } else {
      // Its free retry is spent where refusals cannot be pinned on a try:
      // asked again on a fresh socket of the same server, which tells a
      // refusing server from a forged refusal.
      dispatch_query(engine, query, now);
    }
    return;
  }
  // A try lost to memory says nothing of the server: when none is left, the
  // query ends with that, not with what an earlier server answered.
  if (status == VARO_ERR_TIMEOUT || status == VARO_ERR_FD_LIMIT || status == VARO_ERR_NO_MEMORY)
    query->failure_status = status;
  if (why != FAIL_NO_SOCKET || status != VARO_ERR_FD_LIMIT) server_failed(engine, query->server_index, now);
  query_skipped(query)[query->server_index] = 1;
  move_to_next_server(engine, query, now);
}

// ---------------------------------------------------------------------------

int engine_init(engine_state *engine, const channel_config *config, const engine_hooks &hooks) {
  std::memset(engine, 0, sizeof *engine);
  engine->config = config;
  engine->hooks = hooks;
  queue_init(&engine->in_flight);
  for (queue_node &list : engine->due) queue_init(&list);
  queue_init(&engine->limits);
  queue_init(&engine->done);
  queue_init(&engine->lent);
  std::size_t count = config->server_count > 0 ? static_cast<std::size_t>(config->server_count) : 1;
  engine->servers = static_cast<server_state *>(mem_calloc(count, sizeof(server_state)));
  if (!engine->servers) return VARO_ERR_NO_MEMORY;
  // Channels made at once start at different servers, as processes do.
  if (!platform_random(&engine->rotate_next, sizeof engine->rotate_next))
    engine->rotate_next = static_cast<unsigned>(clock_now());
  transport_events events = {engine, on_answer, on_sent, on_failed, on_reusing};
  if (transport_init(&engine->transport, config, events) != VARO_OK) {
    mem_free(engine->servers);
    engine->servers = nullptr;
    return VARO_ERR_NO_MEMORY;
  }
  return VARO_OK;
}

static void run_query(engine_state *engine, completion *entry) {
  pending_query *q = VARO_QUEUE_DATA(entry, pending_query, done);
  engine->hooks.enter(engine->hooks.context, q);
  int status = q->record_status ? answer_status(q->done.status, q->answer, static_cast<int>(q->answer_len))
                                : q->done.status;
  q->callback(q->arg, status, q->answer, static_cast<int>(q->answer_len));
  engine->hooks.leave(engine->hooks.context, q);
  drop_answer(engine, q);
  mem_free(q);
}

int engine_submit(engine_state *engine, const std::uint8_t *message, std::size_t length, bool edns,
                  query_callback callback, void *arg, std::uint64_t group, clock_ms limit, bool record_status,
                  clock_ms now) {
  const channel_config *config = engine->config;
  if (!message || length < WIRE_HEADER_SIZE || length > WIRE_MESSAGE_MAX) return VARO_ERR_BAD_QUERY;
  if (config->server_count <= 0 || !config->servers) return VARO_ERR_CONN_REFUSED;
  std::size_t framed = length + WIRE_TCP_PREFIX;
  std::size_t servers = static_cast<std::size_t>(config->server_count);
  auto *q = static_cast<pending_query *>(mem_alloc(sizeof(pending_query) + framed + servers));
  if (!q) return VARO_ERR_NO_MEMORY;

  // Nothing can fail from here on.
  std::memset(q, 0, sizeof *q);
  std::memset(query_skipped(q), 0, servers);
  std::uint8_t *bytes = query_skipped(q) + servers;
  bytes[0] = static_cast<std::uint8_t>(length >> 8);
  bytes[1] = static_cast<std::uint8_t>(length & 0xFF);
  std::memcpy(bytes + WIRE_TCP_PREFIX, message, length);
  ticket_init(&q->ticket, bytes, length, edns ? WIRE_EDNS_PAYLOAD : WIRE_UDP_MAX);
  q->done.run = run_query;
  q->done.group = group;
  q->callback = callback;
  q->arg = arg;
  q->limit = limit;
  queue_init(&q->limit_link);
  queue_init(&q->due_link);
  q->due_list = -1;
  q->over_tcp = (config->flags & VARO_FLAG_ALWAYS_TCP) || length > WIRE_UDP_MAX;
  q->edns = edns;
  q->record_status = record_status;
  q->failure_status = VARO_ERR_CONN_REFUSED;
  if (now == 0) now = clock_now();
  int preferred = 0;
  if ((config->flags & VARO_FLAG_ROTATE) && config->server_count > 1) {
    if (group == 0 || group != engine->rotate_group) {
      engine->rotate_group = group;
      engine->rotate_start = static_cast<int>(engine->rotate_next++ % static_cast<unsigned>(config->server_count));
    }
    preferred = engine->rotate_start;
  }
  q->first_server = config->server_count > 1 ? first_healthy(engine, preferred, now) : 0;
  q->server_index = q->first_server;
  limit_insert(engine, q);
  queue_insert_head(&engine->in_flight, &q->link);
  engine->in_flight_count++;
  dispatch_query(engine, q, now);
  return VARO_OK;
}

void engine_post(engine_state *engine, completion *entry) { queue_insert_tail(&engine->done, &entry->link); }

void engine_deliver(engine_state *engine, bool send_first) {
  if (engine->delivering) return;
  engine->delivering = true;
  for (;;) {
    // Sends first: what the public call and the callbacks queued goes out
    // in batches, and a query that fails on every server lands here.
    // The clock is read only when something waits: most public calls send nothing.
    if (send_first && !engine->hold_sends && engine->transport.waiting > 0)
      transport_flush(&engine->transport, clock_now());
    send_first = true;
    if (queue_empty(&engine->done)) break;
    while (!queue_empty(&engine->done)) {
      queue_node *node = queue_head(&engine->done);
      queue_remove(node);
      completion *entry = VARO_QUEUE_DATA(node, completion, link);
      entry->run(engine, entry);
    }
  }
  engine->delivering = false;
  // After the callbacks, so that a query they submitted keeps the sockets.
  if (engine->in_flight_count == 0 && !(engine->config->flags & VARO_FLAG_KEEP_SOCKETS))
    transport_idle(&engine->transport, clock_now());
}

void engine_shutdown(engine_state *engine) {
  if (!engine->servers) return;
  clock_ms now = clock_now();
  while (!queue_empty(&engine->in_flight))
    complete_query(engine, VARO_QUEUE_DATA(queue_head(&engine->in_flight), pending_query, link),
                   VARO_ERR_DESTROYED, nullptr, 0, now);
  engine_deliver(engine, false);
  pool_free(&engine->pool);
  transport_release(&engine->transport);
  mem_free(engine->servers);
  engine->servers = nullptr;
}

// Passes over the ready sockets while a read stopped at its bound: each pass
// keeps the sockets' turns fair, and the answers that wait are taken before
// deadlines are looked at. Bounded: a sender faster than the reads cannot
// hold the call.
constexpr int READ_PASSES_MAX = 64;

// Answers are read before deadlines are looked at, so an answer that arrives
// by its deadline is still taken; limits first: a lookup out of time is not
// worth another try.
void engine_process(engine_state *engine, fd_set *read_set, fd_set *write_set) {
  clock_ms now = clock_now();
  transport_process(&engine->transport, read_set, write_set, now);
  for (int pass = 1; pass < READ_PASSES_MAX && engine->transport.read_cut; pass++)
    transport_process(&engine->transport, read_set, write_set, now);
  expire_limits(engine, now);
  expire_deadlines(engine, now);
}

bool engine_process_socket(engine_state *engine, int fd, bool readable, bool writable) {
  clock_ms now = clock_now();
  bool ours = transport_process_socket(&engine->transport, fd, readable, writable, now);
  for (int pass = 1; pass < READ_PASSES_MAX && engine->transport.read_cut; pass++)
    transport_process_socket(&engine->transport, fd, readable, false, now);
  return ours;
}

void engine_process_timeouts(engine_state *engine) {
  clock_ms now = clock_now();
  expire_limits(engine, now);
  expire_deadlines(engine, now);
}

int engine_select_sets(engine_state *engine, fd_set *read_set, fd_set *write_set) {
  if (engine->in_flight_count == 0) return 0;
  if (!engine->delivering) transport_flush(&engine->transport, clock_now());
  return transport_select_sets(&engine->transport, read_set, write_set);
}

// How soon to try again when a full send queue held tries back.
constexpr long long SEND_RETRY_MS = 10;

long long engine_wait(engine_state *engine) {
  clock_ms now = clock_now();
  if (!engine->delivering) transport_flush(&engine->transport, now);
  if (!queue_empty(&engine->done)) return 0;
  long long wait = -1;
  clock_ms when = 0;
  if (engine->in_flight_count > 0 && next_deadline(engine, &when)) {
    wait = static_cast<long long>(when) - static_cast<long long>(now);
    if (wait < 0) wait = 0;
  } else if (engine->in_flight_count == 0) {
    wait = transport_linger_left(&engine->transport, now);
  }
  if (transport_send_waits(&engine->transport) && (wait < 0 || wait > SEND_RETRY_MS)) wait = SEND_RETRY_MS;
  return wait;
}

// Finished queries keep their place on the completion list, so callbacks
// keep their order; only what they report changes. The group's queries in
// flight are moved to a queue of their own first: one's completion may move
// or end others (a reset stream), and an ended one simply leaves that queue.
bool engine_end_group(engine_state *engine, std::uint64_t group, int status) {
  bool found = false;
  for (queue_node *node = queue_head(&engine->done); node != &engine->done; node = node->next) {
    completion *entry = VARO_QUEUE_DATA(node, completion, link);
    if (group != 0 && entry->group != group) continue;
    found = true;
    entry->status = status;
    if (entry->run == run_query) {
      pending_query *q = VARO_QUEUE_DATA(entry, pending_query, done);
      q->ended = true;
      drop_answer(engine, q);
    }
  }
  queue_node ending;
  queue_init(&ending);
  for (queue_node *node = queue_head(&engine->in_flight); node != &engine->in_flight;) {
    queue_node *next = node->next;
    pending_query *q = VARO_QUEUE_DATA(node, pending_query, link);
    if (group == 0 || q->done.group == group) {
      queue_remove(node);
      queue_insert_tail(&ending, node);
    }
    node = next;
  }
  clock_ms now = clock_now();
  while (!queue_empty(&ending)) {
    pending_query *q = VARO_QUEUE_DATA(queue_head(&ending), pending_query, link);
    found = true;
    q->ended = true;
    complete_query(engine, q, status, nullptr, 0, now);
  }
  return found;
}

bool engine_limit_group(engine_state *engine, std::uint64_t group, clock_ms limit) {
  if (group == 0) return false;
  bool found = false;
  for (queue_node *node = queue_head(&engine->done); node != &engine->done; node = node->next) {
    completion *entry = VARO_QUEUE_DATA(node, completion, link);
    if (entry->group != group) continue;
    found = true;
    if (entry->run == run_query) VARO_QUEUE_DATA(entry, pending_query, done)->limit = limit;
  }
  for (queue_node *node = queue_head(&engine->in_flight); node != &engine->in_flight; node = node->next) {
    pending_query *q = VARO_QUEUE_DATA(node, pending_query, link);
    if (q->done.group != group) continue;
    q->limit = limit;
    limit_insert(engine, q);
    found = true;
  }
  return found;
}

// ---------------------------------------------------------------------------
// Reload

void engine_use_config(engine_state *engine, const channel_config *config) {
  engine->config = config;
  engine->transport.config = config;
}

// The same address and the same ports, as the sockets would reach them.
static bool same_server(const channel_config *a, const name_server &x, const channel_config *b,
                        const name_server &y) {
  bool six = x.family == AF_INET6;
  if (six != (y.family == AF_INET6)) return false;
  if (six ? std::memcmp(x.addr6, y.addr6, sizeof x.addr6) != 0 : x.addr != y.addr) return false;
  if (x.port || y.port) return x.port == y.port;
  return a->udp_port == b->udp_port && a->tcp_port == b->tcp_port;
}

void engine_take_over(engine_state *engine, engine_state *old) {
  const channel_config *config = engine->config;
  for (int i = 0; i < config->server_count; i++) {
    for (int j = 0; j < old->config->server_count; j++) {
      if (!same_server(config, config->servers[i], old->config, old->config->servers[j])) continue;
      engine->servers[i] = old->servers[j];
      break;
    }
  }
  varo_stats counters;
  engine_stats(old, &counters);
  engine->stats = counters;
  engine->stats.server_count = 0;
  std::memset(engine->stats.servers, 0, sizeof engine->stats.servers);
  std::memset(&old->stats, 0, sizeof old->stats);
  old->transport.unmatched = 0;
  engine->trace = old->trace;
  engine->trace_arg = old->trace_arg;
  transport_set_notify(&engine->transport, old->transport.notify, old->transport.notify_arg, clock_now());
}

void engine_add_counters(const engine_state *engine, varo_stats *total) {
  varo_stats c;
  engine_stats(engine, &c);
  total->udp_queries += c.udp_queries;
  total->tcp_queries += c.tcp_queries;
  total->answers += c.answers;
  total->timeouts += c.timeouts;
  total->retries += c.retries;
  total->tcp_fallbacks += c.tcp_fallbacks;
  total->truncations += c.truncations;
  total->dropped += c.dropped;
}

bool engine_idle(const engine_state *engine) {
  return engine->in_flight_count == 0 && queue_empty(&engine->done) && !engine->delivering;
}

int queries_in_flight(const engine_state *engine) { return engine->in_flight_count; }

const std::uint8_t *query_in_flight(const engine_state *engine, int n, int *length) {
  const queue_node *node = queue_head(&engine->in_flight);
  for (; node != &engine->in_flight && n > 0; n--) node = node->next;
  if (node == &engine->in_flight) return nullptr;
  const pending_query *q = VARO_QUEUE_DATA(const_cast<queue_node *>(node), pending_query, link);
  *length = static_cast<int>(q->ticket.message_length);
  return ticket_message(&q->ticket);
}

pending_query *find_query(engine_state *engine, std::uint16_t caller_id) {
  for (queue_node *node = queue_head(&engine->in_flight); node != &engine->in_flight; node = node->next) {
    pending_query *q = VARO_QUEUE_DATA(node, pending_query, link);
    if (q->ticket.caller_id == caller_id) return q;
  }
  return nullptr;
}

void end_query(engine_state *engine, pending_query *query, int status) {
  complete_query(engine, query, status, nullptr, 0, clock_now());
}

void restart_query(engine_state *engine, pending_query *query, int server, bool over_tcp) {
  clock_ms now = clock_now();
  int reset = leave_transport(engine, query);
  query->server_index = server;
  query->over_tcp = over_tcp;
  dispatch_query(engine, query, now);
  fail_reset_stream(engine, reset, now);
}

}  // namespace varo_internal
