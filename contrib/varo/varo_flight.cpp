// The cache at the level of each query a lookup sends, and shared queries:
// lookups that ask the same question while it is in flight wait on one
// query. Every lookup on a shared query is a waiter with its own callback,
// lookup id, time limit and query identifier; the query itself carries a
// group of its own, so no caller's cancel reaches it while others wait.
#include "lookups.h"

namespace varo_internal {

constexpr std::size_t FLIGHT_BUCKETS = 1024;
// Groups of shared queries sit above every lookup id a channel gives.
constexpr std::uint64_t FLIGHT_GROUP_BASE = 1ULL << 63;

struct flight_table {
  queue_node buckets[FLIGHT_BUCKETS];  // flight::link
};

namespace {

struct flight {
  queue_node link;     // in its bucket (joined only when joinable) until its query's callback runs
  queue_node waiters;  // flight_waiter::link, in joining order
  varo_channel *channel;
  cache_key key;
  std::uint64_t group;
  clock_ms limit;  // the shared query's: its waiters' earliest; 0 = none
  bool joinable;   // VARO_FLAG_COALESCE when it started
  bool edns;
  std::size_t length;  // the message follows the record
  std::uint8_t *message() { return reinterpret_cast<std::uint8_t *>(this + 1); }
};

struct flight_waiter {
  completion done;  // on the completion list once its outcome is known
  queue_node link;
  varo_channel *channel;
  query_callback callback;
  void *arg;
  lookup_context lookup;  // its own lookup id and deadline
  std::uint16_t id;       // the identifier of the message it gave
  bool ended;             // by its own cancel or limit
  int posted_status;      // a cancel after posting rewrites done.status
  std::uint8_t *answer;   // its own copy
  std::size_t answer_length;
};

}  // namespace

// Runs in the waiter's own lookup, as a query callback runs in its query's.
static void run_waiter(engine_state *, completion *entry) {
  flight_waiter *w = VARO_QUEUE_DATA(entry, flight_waiter, done);
  varo_channel *channel = w->channel;
  lookup_context outer = channel->lookup;
  int outer_depth = channel->callback_start_depth;
  int status = w->done.status;
  bool passes = status == w->posted_status && w->answer;
  channel->lookup = w->lookup;
  channel->lookup.over = w->ended || status == VARO_ERR_CANCELLED;
  channel->callback_start_depth = channel->start_depth;
  w->callback(w->arg, status, passes ? w->answer : nullptr, passes ? static_cast<int>(w->answer_length) : 0);
  channel->lookup = outer;
  channel->callback_start_depth = outer_depth;
  if (w->lookup.id != 0 && w->lookup.id == channel->tracked_lookup && channel->tracked_live > 0)
    channel->tracked_live--;
  mem_free(w->answer);
  mem_free(w);
}

// Takes the waiter off its flight and onto the completion list with its own
// copy of the answer (VARO_ERR_NO_MEMORY when none can be made).
static void post_waiter(flight_waiter *w, int status, const std::uint8_t *answer, std::size_t length) {
  queue_remove(&w->link);
  if (answer && length >= WIRE_HEADER_SIZE) {
    w->answer = static_cast<std::uint8_t *>(mem_alloc(length));
    if (w->answer) {
      std::memcpy(w->answer, answer, length);
      wire_set_id(w->answer, w->id);
      w->answer_length = length;
    } else {
      status = VARO_ERR_NO_MEMORY;
    }
  }
  w->done.status = status;
  w->posted_status = status;
  engine_post(w->channel->engine, &w->done);
}

static clock_ms earliest_limit(flight *f) {
  clock_ms limit = 0;
  for (queue_node *n = queue_head(&f->waiters); n != &f->waiters; n = n->next) {
    clock_ms d = VARO_QUEUE_DATA(n, flight_waiter, link)->lookup.deadline;
    if (d != 0 && (limit == 0 || d < limit)) limit = d;
  }
  return limit;
}

static queue_node *bucket_of(varo_channel *channel, const cache_key &key) {
  return &channel->flights->buckets[key.hash % FLIGHT_BUCKETS];
}

// The shared query ended. Past its limit, only the waiters whose limit it
// was end; the others ask again on a fresh query. Otherwise the answer goes
// to the cache (which checks it may keep it) and every waiter gets it.
static void flight_done(void *arg, int status, const unsigned char *answer, int answer_len) {
  auto *f = static_cast<flight *>(arg);
  varo_channel *channel = f->channel;
  if (queue_linked(&f->link)) queue_remove(&f->link);
  clock_ms now = clock_now();
  if (status == VARO_ERR_TIMEOUT && f->limit != 0 && now >= f->limit && !channel->closing) {
    for (queue_node *n = queue_head(&f->waiters); n != &f->waiters;) {
      flight_waiter *w = VARO_QUEUE_DATA(n, flight_waiter, link);
      n = n->next;
      if (w->lookup.deadline != 0 && w->lookup.deadline <= now) {
        w->ended = true;
        post_waiter(w, VARO_ERR_TIMEOUT, nullptr, 0);
      }
    }
    if (!queue_empty(&f->waiters)) {
      f->limit = earliest_limit(f);
      status = engine_submit(channel->engine, f->message(), f->length, f->edns, flight_done, f, f->group, f->limit);
      if (status == VARO_OK) {
        queue_insert_tail(bucket_of(channel, f->key), &f->link);
        return;
      }
    }
  }
  std::size_t length = answer && answer_len > 0 ? static_cast<std::size_t>(answer_len) : 0;
  if (status == VARO_OK && length && channel->cache && !(channel->flags & VARO_FLAG_ACCEPT_ANY_ANSWER))
    cache_store(channel->cache, f->key, f->message(), f->length, answer, length, now);
  while (!queue_empty(&f->waiters))
    post_waiter(VARO_QUEUE_DATA(queue_head(&f->waiters), flight_waiter, link), status, answer, length);
  mem_free(f);
}

static flight_waiter *new_waiter(varo_channel *channel, query_callback callback, void *arg, std::uint16_t id) {
  auto *w = static_cast<flight_waiter *>(mem_calloc(1, sizeof(flight_waiter)));
  if (!w) return nullptr;
  queue_init(&w->done.link);
  queue_init(&w->link);
  w->done.run = run_waiter;
  w->done.group = channel->lookup.id;
  w->channel = channel;
  w->callback = callback;
  w->arg = arg;
  w->lookup = channel->lookup;
  w->lookup.over = false;
  w->id = id;
  return w;
}

static bool make_table(varo_channel *channel) {
  if (channel->flights) return true;
  auto *table = static_cast<flight_table *>(mem_alloc(sizeof(flight_table)));
  if (!table) return false;
  for (queue_node &b : table->buckets) queue_init(&b);
  channel->flights = table;
  return true;
}

void cached_submit(varo_channel *channel, const unsigned char *message, int length, bool edns,
                   query_callback callback, void *arg) {
  cache_key key;
  // What submit_query refuses, and a message without one plain question,
  // take the path without the cache.
  if (!channel || channel->closing || !channel->engine || in_socket_callback(channel) || !message ||
      length < static_cast<int>(WIRE_HEADER_SIZE) || length > static_cast<int>(WIRE_MESSAGE_MAX) ||
      !cache_key_of(message, static_cast<std::size_t>(length), edns, &key)) {
    submit_query(channel, message, length, callback, arg, edns);
    return;
  }
  auto size = static_cast<std::size_t>(length);
  std::uint16_t id = wire_id(message);
  if (channel->cache) {
    std::uint8_t *copy = nullptr;
    std::size_t copy_length = 0;
    int status = cache_fetch(channel->cache, key, message, size, id, clock_now(), &copy, &copy_length);
    if (status != VARO_ERR_NOT_FOUND) {
      report_answer(channel, callback, arg, status, copy, static_cast<int>(copy_length));
      mem_free(copy);
      return;
    }
  }
  if (!make_table(channel)) {
    report_answer(channel, callback, arg, VARO_ERR_NO_MEMORY, nullptr, 0);
    return;
  }
  bool coalesce = (channel->flags & VARO_FLAG_COALESCE) != 0;
  queue_node *bucket = bucket_of(channel, key);
  flight *shared = nullptr;
  for (queue_node *n = queue_head(bucket); coalesce && n != bucket; n = n->next) {
    flight *f = VARO_QUEUE_DATA(n, flight, link);
    if (f->joinable && f->edns == edns && cache_key_equal(f->key, key)) {
      shared = f;
      break;
    }
  }
  flight_waiter *w = new_waiter(channel, callback, arg, id);
  if (!w) {
    report_answer(channel, callback, arg, VARO_ERR_NO_MEMORY, nullptr, 0);
    return;
  }
  if (shared) {
    queue_insert_tail(&shared->waiters, &w->link);
    clock_ms limit = earliest_limit(shared);
    if (limit != shared->limit) {
      shared->limit = limit;
      engine_limit_group(channel->engine, shared->group, limit);
    }
    channel->joined_lookups++;
  } else {
    auto *f = static_cast<flight *>(mem_alloc(sizeof(flight) + size));
    if (!f) {
      mem_free(w);
      report_answer(channel, callback, arg, VARO_ERR_NO_MEMORY, nullptr, 0);
      return;
    }
    queue_init(&f->link);
    queue_init(&f->waiters);
    f->channel = channel;
    f->key = key;
    f->group = FLIGHT_GROUP_BASE | ++channel->flight_serial;
    f->limit = w->lookup.deadline;
    f->joinable = coalesce;
    f->edns = edns;
    f->length = size;
    std::memcpy(f->message(), message, size);
    int status = engine_submit(channel->engine, f->message(), size, edns, flight_done, f, f->group, f->limit);
    if (status != VARO_OK) {
      mem_free(f);
      mem_free(w);
      report_answer(channel, callback, arg, status, nullptr, 0);
      return;
    }
    queue_insert_tail(&f->waiters, &w->link);
    queue_insert_tail(bucket, &f->link);
  }
  if (channel->lookup.id != 0 && channel->lookup.id == channel->tracked_lookup) channel->tracked_live++;
}

// A flight every waiter left is ended: its query is cancelled and
// flight_done frees it with nobody to tell.
static void waiters_changed(varo_channel *channel, flight *f) {
  if (queue_empty(&f->waiters)) {
    queue_remove(&f->link);
    engine_end_group(channel->engine, f->group, VARO_ERR_CANCELLED);
    return;
  }
  clock_ms limit = earliest_limit(f);
  if (limit == f->limit) return;
  f->limit = limit;
  engine_limit_group(channel->engine, f->group, limit);
}

// Walks every flight still open to waiters; act(waiter) says whether it
// changed the flight's waiters or limits.
template <typename Act>
static bool each_waiter(varo_channel *channel, std::uint64_t group, Act act) {
  if (!channel->flights || group == 0 || !channel->engine) return false;
  bool found = false;
  for (queue_node &bucket : channel->flights->buckets) {
    for (queue_node *n = queue_head(&bucket); n != &bucket;) {
      flight *f = VARO_QUEUE_DATA(n, flight, link);
      n = n->next;
      bool touched = false;
      for (queue_node *m = queue_head(&f->waiters); m != &f->waiters;) {
        flight_waiter *w = VARO_QUEUE_DATA(m, flight_waiter, link);
        m = m->next;
        if (w->lookup.id != group) continue;
        touched = true;
        act(w);
      }
      if (touched) waiters_changed(channel, f);
      found = found || touched;
    }
  }
  return found;
}

bool flights_end_group(varo_channel *channel, std::uint64_t group, int status) {
  return each_waiter(channel, group, [&](flight_waiter *w) {
    w->ended = true;
    post_waiter(w, status, nullptr, 0);
  });
}

bool flights_limit_group(varo_channel *channel, std::uint64_t group, clock_ms limit) {
  return each_waiter(channel, group, [&](flight_waiter *w) { w->lookup.deadline = limit; });
}

void release_cache(varo_channel *channel) {
  if (channel->cache) {
    cache_release(channel->cache);
    mem_free(channel->cache);
    channel->cache = nullptr;
  }
  mem_free(channel->flights);
  channel->flights = nullptr;
}

}  // namespace varo_internal

using namespace varo_internal;

int varo_set_cache(varo_channel *channel, size_t max_bytes, unsigned min_ttl, unsigned max_ttl) {
  if (!channel) return VARO_ERR_BAD_QUERY;
  if (in_socket_callback(channel)) return VARO_ERR_BUSY;
  if (channel->closing) return VARO_ERR_DESTROYED;
  if (max_bytes == 0) {
    if (channel->cache) {
      cache_release(channel->cache);
      mem_free(channel->cache);
      channel->cache = nullptr;
    }
    return VARO_OK;
  }
  if (channel->cache) {
    cache_configure(channel->cache, max_bytes, min_ttl, max_ttl);
    return VARO_OK;
  }
  auto *cache = static_cast<answer_cache *>(mem_alloc(sizeof(answer_cache)));
  if (!cache) return VARO_ERR_NO_MEMORY;
  if (cache_init(cache, max_bytes, min_ttl, max_ttl) != VARO_OK) {
    mem_free(cache);
    return VARO_ERR_NO_MEMORY;
  }
  channel->cache = cache;
  return VARO_OK;
}

// The name in wire form comes from the query builder, which knows escapes.
int varo_cache_flush(varo_channel *channel, const char *name) {
  if (!channel) return VARO_ERR_BAD_QUERY;
  if (in_socket_callback(channel)) return VARO_ERR_BUSY;
  if (!channel->cache) return VARO_OK;
  if (!name) {
    cache_flush(channel->cache, nullptr, 0);
    return VARO_OK;
  }
  unsigned char *message = nullptr;
  int length = 0;
  int status = varo_build_query(name, WIRE_CLASS_IN, WIRE_TYPE_A, 0, 0, &message, &length);
  if (status != VARO_OK) return status;
  auto size = static_cast<std::size_t>(length);
  cache_flush(channel->cache, message + WIRE_HEADER_SIZE, size - WIRE_HEADER_SIZE - WIRE_QUESTION_TRAILER);
  varo_free_query(message);
  return VARO_OK;
}
