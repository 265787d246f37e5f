// Query submission and the query's life in the engine: varo_submit makes it,
// dispatch_query hands it to the transport, move_to_next_server fails it
// over, complete_query puts it on the completion list, and
// deliver_completions runs its callback. The one-record lookup sits on top.
#include "varo_private.h"

#include <climits>

namespace varo_internal {

namespace {

// The one-record lookup's own record, passed as the submitted query's arg.
struct record_query {
  query_callback callback;
  void *arg;
};

constexpr unsigned BUCKETS_FIRST = 256;
constexpr unsigned BUCKETS_MAX = 65536;  // one per identifier

}  // namespace

static void ignore_answer(void *, int, const unsigned char *, int) {}

// Made with the channel, so that a channel's first lookup allocates nothing
// more than the next one does.
engine_state *channel_engine(varo_channel *channel) {
  if (channel->engine) return channel->engine;
  auto *engine = static_cast<engine_state *>(mem_calloc(1, sizeof(engine_state)));
  if (!engine) return nullptr;
  engine->buckets = static_cast<pending_query **>(mem_calloc(BUCKETS_FIRST, sizeof(pending_query *)));
  if (!engine->buckets || transport_init(&engine->transport, channel->server_count) != VARO_OK) {
    mem_free(engine->buckets);
    mem_free(engine);
    return nullptr;
  }
  engine->transport.receive_size = (channel->flags & VARO_FLAG_EDNS) ? WIRE_UDP_RECEIVE_EDNS : WIRE_UDP_RECEIVE;
  engine->transport.receive_buffers = static_cast<std::uint8_t *>(mem_alloc(IO_BATCH * engine->transport.receive_size));
  if (!engine->transport.receive_buffers) {
    transport_release(&engine->transport);
    mem_free(engine->buckets);
    mem_free(engine);
    return nullptr;
  }
  engine->bucket_mask = BUCKETS_FIRST - 1;
  channel->engine = engine;
  return engine;
}

// ---------------------------------------------------------------------------
// The identifier table: chains newest first, so the newest of several
// queries with one identifier takes the answer.

static void bucket_insert(engine_state *engine, pending_query *query) {
  pending_query **head = &engine->buckets[query->query_id & engine->bucket_mask];
  query->id_next = *head;
  *head = query;
  query->in_table = 1;
}

static void bucket_remove(engine_state *engine, pending_query *query) {
  if (!query->in_table) return;
  pending_query **link = &engine->buckets[query->query_id & engine->bucket_mask];
  while (*link && *link != query) link = &(*link)->id_next;
  if (*link) *link = query->id_next;
  query->id_next = nullptr;
  query->in_table = 0;
}

// Doubles the table when chains grow long; a failed allocation only keeps
// them long. Each new bucket takes its entries from one old bucket, in
// order, so every chain stays newest first.
static void buckets_grow(engine_state *engine) {
  unsigned size = engine->bucket_mask + 1;
  if (static_cast<unsigned>(engine->in_flight) <= size || size >= BUCKETS_MAX) return;
  unsigned bigger = size * 2;
  auto *table = static_cast<pending_query **>(mem_calloc(bigger, sizeof(pending_query *)));
  if (!table) return;
  for (unsigned b = 0; b < size; b++) {
    pending_query *tails[2] = {nullptr, nullptr};
    for (pending_query *q = engine->buckets[b]; q;) {
      pending_query *next = q->id_next;
      unsigned nb = q->query_id & (bigger - 1);
      int side = nb == b ? 0 : 1;
      q->id_next = nullptr;
      if (tails[side])
        tails[side]->id_next = q;
      else
        table[nb] = q;
      tails[side] = q;
      q = next;
    }
  }
  mem_free(engine->buckets);
  engine->buckets = table;
  engine->bucket_mask = bigger - 1;
}

pending_query *find_query(engine_state *engine, std::uint16_t id) {
  pending_query *q = engine->buckets[id & engine->bucket_mask];
  while (q && q->query_id != id) q = q->id_next;
  return q;
}

// Identifiers come from the system's cryptographic source, a few dozen at a
// time. Should that source fail, a generator seeded from the clock and an
// address keeps the channel working, without the same guarantee.
std::uint16_t random_id(std::uint16_t) {
  static std::uint16_t pool[64];
  static int left = 0;
  static std::uint64_t fallback = 0;
  if (left == 0) {
    if (platform_random(pool, sizeof pool)) {
      left = 64;
    } else {
      if (fallback == 0)
        fallback = (static_cast<std::uint64_t>(clock_now()) * 0x9E3779B97F4A7C15ull ^
                    reinterpret_cast<std::uintptr_t>(&left)) | 1;
      fallback ^= fallback << 13;
      fallback ^= fallback >> 7;
      fallback ^= fallback << 17;
      return static_cast<std::uint16_t>(fallback >> 24);
    }
  }
  return pool[--left];
}

std::uint16_t keep_caller_id(std::uint16_t caller_id) { return caller_id; }

static id_source current_id_source = random_id;

void set_id_source(id_source source) { current_id_source = source ? source : random_id; }

// Gives the query's next try an identifier no other query in flight holds
// and writes it into the message, which no queue points into at this time.
// After a bounded number of draws (a table nearly full) a duplicate is
// taken: the newest query with it takes its answers.
static void assign_id(engine_state *engine, pending_query *query) {
  bucket_remove(engine, query);
  std::uint16_t id = current_id_source(query->caller_id);
  if (current_id_source != keep_caller_id)
    for (int draw = 0; draw < 64 && find_query(engine, id); draw++) id = current_id_source(query->caller_id);
  query->query_id = id;
  query->message[0] = static_cast<std::uint8_t>(id >> 8);
  query->message[1] = static_cast<std::uint8_t>(id & 0xFF);
  buckets_grow(engine);
  bucket_insert(engine, query);
}

// ---------------------------------------------------------------------------
// Deadlines: each list in deadline order. Appending is the rule; a clock
// that went back walks from the tail.

void due_remove(engine_state *engine, pending_query *query) {
  if (query->due_list == -1) return;
  due_list &list = engine->due[query->due_list];
  if (query->due_prev)
    query->due_prev->due_next = query->due_next;
  else
    list.head = query->due_next;
  if (query->due_next)
    query->due_next->due_prev = query->due_prev;
  else
    list.tail = query->due_prev;
  query->due_prev = query->due_next = nullptr;
  query->due_list = -1;
  query->timeout = 0;
}

static void due_insert(engine_state *engine, pending_query *query, int index, clock_ms deadline) {
  due_remove(engine, query);
  due_list &list = engine->due[index];
  pending_query *after = list.tail;
  while (after && after->timeout > deadline) after = after->due_prev;
  query->due_prev = after;
  query->due_next = after ? after->due_next : list.head;
  if (query->due_next)
    query->due_next->due_prev = query;
  else
    list.tail = query;
  if (after)
    after->due_next = query;
  else
    list.head = query;
  query->due_list = index;
  query->timeout = deadline;
}

// Per-try wait: the time-out, doubled once per whole pass over the list
// beyond the first server_count tries. Capped so that the shift and the sum
// stay defined whatever the configuration holds. The shift names the list.
static clock_ms try_wait(const varo_channel *channel, const pending_query *query, int *shift_out) {
  long long wait = channel->timeout > 0 ? channel->timeout : 0;
  int shift = 0;
  if (query->try_count > 0 && channel->server_count > 0) {
    shift = query->try_count / channel->server_count;
    if (shift > 30) shift = 30;
    wait <<= shift;
  }
  if (wait > INT_MAX) wait = INT_MAX;
  *shift_out = shift;
  return static_cast<clock_ms>(wait) * 1000;
}

void engine_try_sent(varo_channel *channel, pending_query *query, clock_ms now) {
  int shift = 0;
  clock_ms deadline = now + try_wait(channel, query, &shift);
  query->sent_at = now;
  due_insert(channel->engine, query, shift, deadline != 0 ? deadline : 1);  // 0 would mean no deadline
}

void engine_try_failed(varo_channel *channel, pending_query *query, clock_ms now, int cause) {
  if (cause == VARO_ERR_FD_LIMIT) query->failure_status = cause;
  query->server_skipped[query->server_index] = 1;
  move_to_next_server(channel, query, now);
}

// ---------------------------------------------------------------------------
// Lookup time limits: one list, earliest first. Queries mostly arrive in
// limit order (one default for all), so the walk from the tail is short.

static void limit_remove(engine_state *engine, pending_query *query) {
  if (!query->on_limits) return;
  if (query->limit_prev)
    query->limit_prev->limit_next = query->limit_next;
  else
    engine->limit_head = query->limit_next;
  if (query->limit_next)
    query->limit_next->limit_prev = query->limit_prev;
  else
    engine->limit_tail = query->limit_prev;
  query->limit_prev = query->limit_next = nullptr;
  query->on_limits = 0;
}

static void limit_insert(engine_state *engine, pending_query *query) {
  limit_remove(engine, query);
  if (query->lookup_deadline == 0) return;
  pending_query *after = engine->limit_tail;
  while (after && after->lookup_deadline > query->lookup_deadline) after = after->limit_prev;
  query->limit_prev = after;
  query->limit_next = after ? after->limit_next : engine->limit_head;
  if (query->limit_next)
    query->limit_next->limit_prev = query;
  else
    engine->limit_tail = query;
  if (after)
    after->limit_next = query;
  else
    engine->limit_head = query;
  query->on_limits = 1;
}

clock_ms limit_deadline(int milliseconds, clock_ms now) {
  if (milliseconds <= 0) return 0;
  clock_ms deadline = now + milliseconds;
  return deadline != 0 ? deadline : 1;
}

void expire_lookup_limits(varo_channel *channel, clock_ms now) {
  engine_state *engine = channel->engine;
  if (!engine) return;
  // Each completion takes its query off the list; the head is read afresh.
  while (engine->limit_head &&
         static_cast<unsigned long long>(engine->limit_head->lookup_deadline) <=
             static_cast<unsigned long long>(now)) {
    pending_query *q = engine->limit_head;
    q->lookup_over = 1;
    complete_query(channel, q, VARO_ERR_TIMEOUT, nullptr, 0);
  }
}

bool next_deadline(const engine_state *engine, clock_ms *when) {
  bool any = false;
  clock_ms closest = 0;
  for (const due_list &list : engine->due) {
    if (list.head && (!any || list.head->timeout < closest)) closest = list.head->timeout;
    any = any || list.head;
  }
  if (engine->limit_head && (!any || engine->limit_head->lookup_deadline < closest)) {
    closest = engine->limit_head->lookup_deadline;
    any = true;
  }
  if (any) *when = closest;
  return any;
}

// Finished queries keep their place on the completion list, so callbacks
// keep their order; only what they report changes. Queries in flight are
// collected first: a completion may reset a stream and move others on.
bool end_lookups(varo_channel *channel, unsigned long long id, int status) {
  engine_state *engine = channel->engine;
  if (!engine) return false;
  bool found = false;
  for (pending_query *q = engine->done_head; q; q = q->done_next) {
    if (id != 0 && q->lookup_id != id) continue;
    found = true;
    q->lookup_over = 1;
    q->status = status;
    mem_free(q->answer);
    q->answer = nullptr;
    q->answer_len = 0;
  }
  pending_query *ending = nullptr;
  for (pending_query *q = engine->newest; q; q = q->older) {
    if (id != 0 && q->lookup_id != id) continue;
    q->cancel_next = ending;
    ending = q;
  }
  while (ending) {
    pending_query *q = ending;
    ending = q->cancel_next;
    q->cancel_next = nullptr;
    if (q->state == QUERY_DONE) continue;
    found = true;
    q->lookup_over = 1;
    complete_query(channel, q, status, nullptr, 0);
  }
  return found;
}

bool limit_lookup(varo_channel *channel, unsigned long long id, clock_ms deadline) {
  engine_state *engine = channel->engine;
  if (!engine || id == 0) return false;
  bool found = false;
  for (pending_query *q = engine->done_head; q; q = q->done_next) {
    if (q->lookup_id != id) continue;
    q->lookup_deadline = deadline;
    found = true;
  }
  for (pending_query *q = engine->newest; q; q = q->older) {
    if (q->lookup_id != id) continue;
    q->lookup_deadline = deadline;
    limit_insert(engine, q);
    found = true;
  }
  // Asked from the lookup's own callback: its follow-ups take the new limit.
  if (channel->lookup.id == id) channel->lookup.deadline = deadline;
  return found;
}

// ---------------------------------------------------------------------------

// Takes the OPT record the library added off the query's message: the
// server it goes to does not speak EDNS.
void strip_edns(pending_query *query) {
  if (!query->edns) return;
  query->edns = 0;
  query->message_len -= static_cast<int>(WIRE_OPT_SIZE);
  query->tcp_message_len -= static_cast<int>(WIRE_OPT_SIZE);
  query->tcp_message[0] = static_cast<std::uint8_t>(query->message_len >> 8);
  query->tcp_message[1] = static_cast<std::uint8_t>(query->message_len & 0xFF);
  query->message[WIRE_OFFSET_ARCOUNT] = 0;
  query->message[WIRE_OFFSET_ARCOUNT + 1] = 0;
}

void dispatch_query(varo_channel *channel, pending_query *query, clock_ms now) {
  engine_state *engine = channel->engine;
  if (query->edns && channel->servers[query->server_index].no_edns) strip_edns(query);
  due_remove(engine, query);
  assign_id(engine, query);
  if (!query->over_tcp) {
    // Out on the next flush, at the end of this public call; the deadline
    // starts when it is sent.
    transport_queue_udp(&engine->transport, query);
    return;
  }
  int status = transport_queue_tcp(channel, query);
  if (status == VARO_ERR_CONN_REFUSED || status == VARO_ERR_FD_LIMIT)
    engine_try_failed(channel, query, now, status);
  else if (status != VARO_OK)
    complete_query(channel, query, status, nullptr, 0);
  else
    engine_try_sent(channel, query, now);  // the deadline covers connecting, sending and the whole answer
}

void move_to_next_server(varo_channel *channel, pending_query *query, clock_ms now) {
  // Out of every queue first: the next try writes a new identifier into the
  // message that a queued request would point into.
  // A reset stream is failed once the query has left it (a TCP query only
  // moves forward, past the reset server).
  int reset = transport_forget(&channel->engine->transport, query);
  due_remove(channel->engine, query);
  // Passes run over the list from the query's first server, in list order.
  int count = channel->server_count;
  int step = (query->server_index - query->first_server + count) % count + 1;
  while (query->try_count < channel->tries) {
    bool usable = false;
    for (; step < count; step++) {
      int index = (query->first_server + step) % count;
      if (query->server_skipped[index] == 0) {
        query->server_index = index;
        dispatch_query(channel, query, now);
        if (reset != -1) engine_stream_failed(channel, reset, now);
        return;
      }
    }
    step = 0;
    query->server_index = query->first_server;
    if (query->over_tcp) break;  // a TCP query makes a single pass
    for (int i = 0; i < count && !usable; i++) usable = query->server_skipped[i] == 0;
    if (!usable) break;  // every server skipped: more passes would find nothing
    query->try_count++;
  }
  complete_query(channel, query, query->failure_status, nullptr, 0);
  if (reset != -1) engine_stream_failed(channel, reset, now);
}

void complete_query(varo_channel *channel, pending_query *query, int status, const std::uint8_t *answer,
                    int answer_len) {
  engine_state *engine = channel->engine;
  if (query->state == QUERY_DONE) return;
  int reset = transport_forget(&engine->transport, query);
  due_remove(engine, query);
  limit_remove(engine, query);
  bucket_remove(engine, query);
  if (query->newer)
    query->newer->older = query->older;
  else
    engine->newest = query->older;
  if (query->older) query->older->newer = query->newer;
  query->newer = query->older = nullptr;
  engine->in_flight--;

  // The answer outlives the buffer it was read into: the callback runs at
  // the end of the public call.
  query->answer = nullptr;
  query->answer_len = 0;
  if (answer && answer_len > 0) {
    query->answer = static_cast<std::uint8_t *>(mem_alloc(static_cast<std::size_t>(answer_len)));
    if (query->answer) {
      std::memcpy(query->answer, answer, static_cast<std::size_t>(answer_len));
      query->answer_len = answer_len;
      // The caller sees the identifier of the message it gave.
      if (answer_len >= 2) {
        query->answer[0] = static_cast<std::uint8_t>(query->caller_id >> 8);
        query->answer[1] = static_cast<std::uint8_t>(query->caller_id & 0xFF);
      }
    } else {
      status = VARO_ERR_NO_MEMORY;
    }
  }
  query->status = status;
  query->state = QUERY_DONE;
  query->done_next = nullptr;
  if (engine->done_tail)
    engine->done_tail->done_next = query;
  else
    engine->done_head = query;
  engine->done_tail = query;

  // The reset stream carried other queries' requests.
  if (reset != -1) engine_stream_failed(channel, reset, clock_now());
}

// The stream is gone with every request on it: each TCP query of that server
// moves on at once, skipping it (nothing else would end them). Collected
// first, then moved; a query that a move ends meanwhile is passed over.
void engine_stream_failed(varo_channel *channel, int server_index, clock_ms now, int failure_status) {
  engine_state *engine = channel->engine;
  transport_close_stream(&engine->transport, server_index);
  pending_query *stranded = nullptr;
  for (pending_query *q = engine->newest; q; q = q->older) {
    if (q->over_tcp && q->server_index == server_index) {
      q->fail_next = stranded;
      stranded = q;
      if (failure_status) q->failure_status = failure_status;
    }
  }
  while (stranded) {
    pending_query *q = stranded;
    stranded = q->fail_next;
    q->fail_next = nullptr;
    if (q->state == QUERY_DONE || q->server_index != server_index) continue;
    q->on_stream = 0;
    engine_try_failed(channel, q, now);
  }
}

// A failed UDP socket (a refused port, most often) says nothing of the
// server's TCP stream. The queries whose try is on it move on at once,
// skipping this server: waiting for their deadlines would only cost time.
// Collected first, then moved, as for a failed stream.
void engine_datagrams_failed(varo_channel *channel, int server_index, int udp_slot, clock_ms now, int cause) {
  engine_state *engine = channel->engine;
  pending_query *refused = nullptr;
  for (pending_query *q = engine->newest; q; q = q->older) {
    if (q->over_tcp || q->server_index != server_index || q->udp_slot != udp_slot) continue;
    transport_end_try(&engine->transport, q);
    q->fail_next = refused;
    refused = q;
  }
  while (refused) {
    pending_query *q = refused;
    refused = q->fail_next;
    q->fail_next = nullptr;
    if (q->state == QUERY_DONE || q->server_index != server_index) continue;
    engine_try_failed(channel, q, now, cause);
  }
}

void deliver_completions(varo_channel *channel, bool send_first) {
  engine_state *engine = channel->engine;
  if (!engine || engine->delivering) return;
  engine->delivering = true;
  for (;;) {
    // Sends first: what the public call and the callbacks queued goes out
    // in batches, and a query that fails on every server lands here.
    if (send_first && !engine->hold_sends) transport_flush(channel, clock_now());
    send_first = true;
    if (!engine->done_head) break;
    while (engine->done_head) {
      pending_query *q = engine->done_head;
      engine->done_head = q->done_next;
      if (!engine->done_head) engine->done_tail = nullptr;
      // The callback runs in the query's lookup: follow-ups it starts
      // belong to it.
      lookup_context outer = channel->lookup;
      channel->lookup.id = q->lookup_id;
      channel->lookup.deadline = q->lookup_deadline;
      channel->lookup.over = q->lookup_over != 0;
      q->callback(q->arg, q->status, q->answer, q->answer_len);
      channel->lookup = outer;
      if (q->lookup_id != 0 && q->lookup_id == channel->tracked_lookup && channel->tracked_live > 0)
        channel->tracked_live--;
      mem_free(q->answer);
      mem_free(q);
    }
  }
  engine->delivering = false;
  // After the callbacks, so that a query they submitted keeps the sockets.
  if (engine->in_flight == 0 && !(channel->flags & VARO_FLAG_KEEP_SOCKETS))
    transport_close_all(&engine->transport);
}

void engine_shutdown(varo_channel *channel) {
  engine_state *engine = channel->engine;
  if (!engine) return;
  while (engine->newest) complete_query(channel, engine->newest, VARO_ERR_DESTROYED, nullptr, 0);
  deliver_completions(channel, false);
  transport_release(&engine->transport);
  mem_free(engine->buckets);
  mem_free(engine);
  channel->engine = nullptr;
}

int queries_in_flight(const varo_channel *channel) { return channel->engine ? channel->engine->in_flight : 0; }

const std::uint8_t *query_in_flight(const varo_channel *channel, int n, int *length) {
  if (!channel->engine) return nullptr;
  const pending_query *q = channel->engine->newest;
  for (; q && n > 0; n--) q = q->older;
  if (!q) return nullptr;
  *length = q->message_len;
  return q->message;
}


lookup_scope::lookup_scope(varo_channel *c) : channel(c) {
  if (!channel) return;
  saved = channel->lookup;
  saved_tracked = channel->tracked_lookup;
  saved_live = channel->tracked_live;
  channel->lookup.id = ++channel->lookup_serial;
  channel->lookup.deadline = channel->default_limit_ms > 0 ? limit_deadline(channel->default_limit_ms, clock_now()) : 0;
  channel->lookup.over = false;
  channel->tracked_lookup = channel->lookup.id;
  channel->tracked_live = 0;
}

lookup_scope::~lookup_scope() {
  if (!channel) return;
  channel->last_lookup = channel->tracked_live > 0 ? channel->tracked_lookup : 0;
  channel->lookup = saved;
  channel->tracked_lookup = saved_tracked;
  channel->tracked_live = saved_live;
}

// Copies the message into a new query (one block: record, message with its
// TCP prefix, skip marks) at the head of the list and dispatches it; every
// failure reaches the callback, before or after return.
// edns says the message ends with the OPT record the library added, which
// may be taken off for a server that does not speak it.
void submit_query(varo_channel *channel, const unsigned char *message, int length, query_callback callback,
                  void *arg, bool edns) {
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
  engine_state *engine = channel_engine(channel);
  std::size_t total = static_cast<std::size_t>(length) + WIRE_TCP_PREFIX;
  std::size_t size = sizeof(pending_query) + total + static_cast<std::size_t>(channel->server_count);
  auto *q = engine ? static_cast<pending_query *>(mem_alloc(size)) : nullptr;
  if (!q) {
    callback(arg, VARO_ERR_NO_MEMORY, nullptr, 0);
    return;
  }

  // Nothing can fail from here on.
  std::memset(q, 0, sizeof *q);
  q->tcp_message = reinterpret_cast<std::uint8_t *>(q + 1);
  q->tcp_message[0] = static_cast<std::uint8_t>(length >> 8);
  q->tcp_message[1] = static_cast<std::uint8_t>(length & 0xFF);
  std::memcpy(q->tcp_message + WIRE_TCP_PREFIX, message, static_cast<std::size_t>(length));
  q->tcp_message_len = static_cast<int>(total);
  q->message = q->tcp_message + WIRE_TCP_PREFIX;
  q->message_len = length;
  q->server_skipped = q->tcp_message + total;
  std::memset(q->server_skipped, 0, static_cast<std::size_t>(channel->server_count));
  q->caller_id = wire_get16(q->message, WIRE_OFFSET_ID);
  q->callback = callback;
  q->arg = arg;
  q->over_tcp = (channel->flags & VARO_FLAG_ALWAYS_TCP) || length > static_cast<int>(WIRE_UDP_MAX) ? 1 : 0;
  q->failure_status = VARO_ERR_CONN_REFUSED;
  q->state = QUERY_IN_FLIGHT;
  q->edns = edns ? 1 : 0;
  if ((channel->flags & VARO_FLAG_ROTATE) && channel->server_count > 1)
    q->first_server = static_cast<int>(engine->rotate_next++ % static_cast<unsigned>(channel->server_count));
  q->server_index = q->first_server;
  q->due_list = -1;
  q->out_server = -1;
  q->udp_slot = -1;
  q->lookup_id = channel->lookup.id;
  q->lookup_deadline = channel->lookup.deadline;
  if (q->lookup_id != 0 && q->lookup_id == channel->tracked_lookup) channel->tracked_live++;
  limit_insert(engine, q);
  q->older = engine->newest;
  if (engine->newest) engine->newest->newer = q;
  engine->newest = q;
  engine->in_flight++;

  // A channel with tries on the wire is being driven by a loop: the query
  // goes out with the others queued before the loop next waits
  // (varo_select_sets, varo_wait_time, varo_process), in one batch. An idle
  // channel sends at once.
  bool busy = engine->transport.on_wire > 0;
  dispatch_query(channel, q, clock_now());
  deliver_completions(channel, !busy);
}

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


// Builds the query with the channel's next identifier (advanced whatever the
// build does) and submits it; the message is released here, the record by
// record_query_callback.
void lookup_record(varo_channel *channel, const char *name, int query_class, int type, query_callback callback,
                   void *arg) {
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
  bool edns = (channel->flags & VARO_FLAG_EDNS) && length + WIRE_OPT_SIZE <= WIRE_UDP_MAX;
  if (edns) {
    // One OPT record in the additional section, advertising 1232 bytes.
    auto *grown = static_cast<unsigned char *>(mem_resize(message, static_cast<std::size_t>(length) + WIRE_OPT_SIZE));
    if (!grown) {
      varo_free_query(message);
      mem_free(record);
      callback(arg, VARO_ERR_NO_MEMORY, nullptr, 0);
      return;
    }
    message = grown;
    static const unsigned char opt[WIRE_OPT_SIZE] = {0, 0, WIRE_TYPE_OPT, WIRE_EDNS_PAYLOAD >> 8,
                                                     WIRE_EDNS_PAYLOAD & 0xFF, 0, 0, 0, 0, 0, 0};
    std::memcpy(message + length, opt, WIRE_OPT_SIZE);
    length += static_cast<int>(WIRE_OPT_SIZE);
    message[WIRE_OFFSET_ARCOUNT] = 0;
    message[WIRE_OFFSET_ARCOUNT + 1] = 1;
  }
  submit_query(channel, message, length, record_query_callback, record, edns);
  varo_free_query(message);
}

}  // namespace varo_internal

void varo_submit(varo_channel *channel, const unsigned char *message, int length, query_callback callback,
                 void *arg) {
  lookup_scope scope(channel);
  submit_query(channel, message, length, callback, arg);
}

void varo_lookup_record(varo_channel *channel, const char *name, int query_class, int type,
                        query_callback callback, void *arg) {
  lookup_scope scope(channel);
  lookup_record(channel, name, query_class, type, callback, arg);
}

uint64_t varo_last_lookup(varo_channel *channel) { return channel ? channel->last_lookup : 0; }

// During teardown every lookup is already ending with VARO_ERR_DESTROYED.
int varo_cancel(varo_channel *channel, uint64_t id) {
  if (!channel || id == 0) return VARO_ERR_NOT_FOUND;
  if (!channel->servers) return VARO_ERR_DESTROYED;
  bool found = end_lookups(channel, id, VARO_ERR_CANCELLED);
  deliver_completions(channel);
  return found ? VARO_OK : VARO_ERR_NOT_FOUND;
}

void varo_cancel_all(varo_channel *channel) {
  if (!channel || !channel->servers) return;
  end_lookups(channel, 0, VARO_ERR_CANCELLED);
  deliver_completions(channel);
}

int varo_set_lookup_limit(varo_channel *channel, uint64_t id, int milliseconds) {
  if (!channel || milliseconds < 0) return VARO_ERR_BAD_QUERY;
  if (id == 0) {
    channel->default_limit_ms = milliseconds;
    return VARO_OK;
  }
  if (!limit_lookup(channel, id, limit_deadline(milliseconds, clock_now()))) return VARO_ERR_NOT_FOUND;
  return VARO_OK;
}
