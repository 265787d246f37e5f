// The channel's side of the engine: the calls that start, cancel and limit
// lookups, the lookup context the engine's queries carry, the one-record
// lookup, and the results that are reported from the completion list.
#include "lookups.h"

namespace varo_internal {

// ---------------------------------------------------------------------------
// Calls and the completion point

static void enter_call(varo_channel *channel) { channel->call_depth++; }

// The outermost call runs the completion list (unless it ran it already);
// a shutdown asked for inside the call happens once nothing of it is left
// on the stack.
static void leave_call(varo_channel *channel, bool deliver, bool send_first) {
  if (deliver && channel->call_depth == 1 && channel->engine && !channel->closing) deliver_all(channel, send_first);
  if (channel->call_depth == 1 && channel->retired && !channel->closing) reap_retired(channel);
  if (--channel->call_depth == 0 && channel->shutdown_requested && !channel->closing) channel_teardown(channel);
}

channel_call::channel_call(varo_channel *c, bool deliver_on_leaving)
    : channel(c), send_first(true), deliver(deliver_on_leaving) {
  if (channel) enter_call(channel);
}

channel_call::~channel_call() {
  if (channel) leave_call(channel, deliver, send_first);
}

lookup_scope::lookup_scope(varo_channel *c) : channel(c) {
  if (!channel) return;
  enter_call(channel);
  channel->start_depth++;
  saved = channel->lookup;
  saved_tracked = channel->tracked_lookup;
  saved_live = channel->tracked_live;
  channel->lookup.id = ++channel->lookup_serial;
  channel->start_now = clock_now();
  channel->lookup.deadline =
      channel->default_limit_ms > 0 ? limit_deadline(channel->default_limit_ms, channel->start_now) : 0;
  channel->lookup.over = false;
  channel->tracked_lookup = channel->lookup.id;
  channel->tracked_live = 0;
  check_configuration(channel);
}

// A channel with tries on the wire is being driven by a loop: what this call
// queued goes out with the others before the loop next waits
// (varo_select_sets, varo_wait_time, varo_process), in one batch. An idle
// channel sends at once.
lookup_scope::~lookup_scope() {
  if (!channel) return;
  channel->start_depth--;
  if (channel->call_depth == 1 && channel->engine && !channel->closing) deliver_all(channel, !any_on_wire(channel));
  channel->last_lookup = channel->tracked_live > 0 ? channel->tracked_lookup : 0;
  channel->lookup = saved;
  channel->tracked_lookup = saved_tracked;
  channel->tracked_live = saved_live;
  leave_call(channel, false, true);
}

hosts_hold *channel_hosts(varo_channel *channel) {
  clock_ms now = channel_clock(channel);
  if (now != channel->hosts_looked) {
    channel->hosts.current = false;
    channel->hosts_looked = now;
  }
  return &channel->hosts;
}

void deliver_completions(varo_channel *channel) {
  if (channel->engine) deliver_all(channel, true);
}

// Around each query callback: it runs in its query's lookup, so what it
// starts belongs to that lookup, and results it has at once are reported
// after it returns.
static void enter_callback(void *context, const pending_query *query) {
  auto *channel = static_cast<varo_channel *>(context);
  channel->saved_lookup = channel->lookup;
  channel->saved_start_depth = channel->callback_start_depth;
  channel->lookup.id = query->done.group;
  channel->lookup.deadline = query->limit;
  channel->lookup.over = query->ended;
  channel->callback_start_depth = channel->start_depth;
}

static void leave_callback(void *context, const pending_query *query) {
  auto *channel = static_cast<varo_channel *>(context);
  channel->lookup = channel->saved_lookup;
  channel->callback_start_depth = channel->saved_start_depth;
  if (query->done.group != 0 && query->done.group == channel->tracked_lookup && channel->tracked_live > 0)
    channel->tracked_live--;
}

engine_state *channel_new_engine(varo_channel *channel, const channel_config *config) {
  auto *engine = static_cast<engine_state *>(mem_alloc(sizeof(engine_state)));
  if (!engine) return nullptr;
  engine_hooks hooks = {channel, enter_callback, leave_callback};
  if (engine_init(engine, config, hooks) != VARO_OK) {
    mem_free(engine);
    return nullptr;
  }
  return engine;
}

int channel_start_engine(varo_channel *channel) {
  channel->engine = channel_new_engine(channel, channel);
  channel->next_config_check = clock_now() + CONFIG_CHECK_MS;
  return channel->engine ? VARO_OK : VARO_ERR_NO_MEMORY;
}

// Every query ends, and its callback runs, while the configuration is still
// whole; a lookup a callback starts meanwhile ends with VARO_ERR_DESTROYED.
void channel_teardown(varo_channel *channel) {
  channel->closing = true;
  channel->call_depth++;
  if (channel->engine) {
    engine_shutdown(channel->engine);
    mem_free(channel->engine);
    channel->engine = nullptr;
  }
  shutdown_retired(channel);
  release_cache(channel);
  release_configuration(channel);
  mem_free(channel);
  sockets_stop();  // every socket of the channel is closed
}

// ---------------------------------------------------------------------------
// Results reported from the completion list

namespace {

enum report_kind { REPORT_ANSWER, REPORT_HOST, REPORT_ADDRESSES, REPORT_RESULT };

struct report {
  completion done;
  varo_channel *channel;
  report_kind kind;
  void *callback;
  void *arg;
  lookup_context lookup;  // the lookup it was reported in
  unsigned char *answer;  // REPORT_ANSWER, REPORT_RESULT: in the block; REPORT_HOST: the hostent in the block
  int answer_len;
  struct addrinfo *addresses;
  void (*release)(struct addrinfo *);
  result_delivery deliver;  // REPORT_RESULT
};

}  // namespace

// A result that would run inside the start call of a lookup made from a
// callback (the socket callback included: the transport is mid-step). One
// from a call outside any callback runs at once: nothing is on the stack
// below it.
static bool immediate(const varo_channel *channel) {
  return channel && channel->engine &&
         (channel->in_socket_callback > 0 || (channel->start_depth > channel->callback_start_depth &&
                                              (any_delivering(channel) || channel->reporting > 0)));
}

// A result reported at once still counts as a callback running: what it
// starts and ends at once waits for the completion list.
template <typename Call>
static void report_now(varo_channel *channel, Call call) {
  if (channel) channel->reporting++;
  call();
  if (channel) channel->reporting--;
}

static void run_report(engine_state *, completion *entry) {
  report *r = VARO_QUEUE_DATA(entry, report, done);
  varo_channel *channel = r->channel;
  lookup_context outer = channel->lookup;
  int outer_depth = channel->callback_start_depth;
  channel->lookup = r->lookup;
  channel->callback_start_depth = channel->start_depth;
  int status = r->done.status;
  switch (r->kind) {
    case REPORT_ANSWER:
      reinterpret_cast<query_callback>(r->callback)(r->arg, status, r->answer, r->answer_len);
      break;
    case REPORT_HOST:
      // A cancelled report passes no entry.
      reinterpret_cast<host_callback>(r->callback)(
          r->arg, status, status == VARO_OK ? reinterpret_cast<hostent *>(r->answer) : nullptr);
      break;
    case REPORT_ADDRESSES:
      if (status != VARO_OK && r->addresses) {
        r->release(r->addresses);
        r->addresses = nullptr;
      }
      reinterpret_cast<addrinfo_callback>(r->callback)(r->arg, status, r->addresses);
      break;
    case REPORT_RESULT:
      r->deliver(r->callback, r->arg, status, r->answer);
      break;
  }
  channel->lookup = outer;
  channel->callback_start_depth = outer_depth;
  mem_free(r);
}

static report *new_report(varo_channel *channel, report_kind kind, void *callback, void *arg, int status,
                          std::size_t extra) {
  auto *r = static_cast<report *>(mem_alloc(sizeof(report) + extra));
  if (!r) return nullptr;
  std::memset(r, 0, sizeof *r);
  queue_init(&r->done.link);
  r->done.run = run_report;
  r->done.group = channel->lookup.id;
  r->done.status = status;
  r->channel = channel;
  r->kind = kind;
  r->callback = callback;
  r->arg = arg;
  r->lookup = channel->lookup;
  return r;
}

void report_answer(varo_channel *channel, query_callback callback, void *arg, int status,
                   const unsigned char *answer, int answer_len) {
  std::size_t length = answer && answer_len > 0 ? static_cast<std::size_t>(answer_len) : 0;
  report *r = immediate(channel) ? new_report(channel, REPORT_ANSWER, reinterpret_cast<void *>(callback), arg,
                                              status, length)
                                 : nullptr;
  if (!r) {
    report_now(channel, [&] { callback(arg, status, answer, answer_len); });
    return;
  }
  if (length) {
    r->answer = reinterpret_cast<unsigned char *>(r + 1);
    std::memcpy(r->answer, answer, length);
    r->answer_len = answer_len;
  }
  engine_post(channel->engine, &r->done);
}

// Bytes of a copy of the entry in one block: the record, the pointer
// arrays, the addresses, then the texts.
static std::size_t host_copy_size(const hostent *host) {
  std::size_t size = sizeof(hostent) + std::strlen(host->h_name) + 1;
  std::size_t aliases = 0, addresses = 0;
  for (; host->h_aliases && host->h_aliases[aliases]; aliases++) size += std::strlen(host->h_aliases[aliases]) + 1;
  for (; host->h_addr_list && host->h_addr_list[addresses]; addresses++) {
  }
  size += (aliases + 1 + addresses + 1) * sizeof(char *);
  size += addresses * static_cast<std::size_t>(host->h_length);
  return size + alignof(char *);
}

static hostent *copy_host(const hostent *host, unsigned char *block) {
  auto *copy = reinterpret_cast<hostent *>(block);
  std::size_t aliases = 0, addresses = 0;
  while (host->h_aliases && host->h_aliases[aliases]) aliases++;
  while (host->h_addr_list && host->h_addr_list[addresses]) addresses++;
  auto *lists = reinterpret_cast<char **>(block + sizeof(hostent));
  char **alias_list = lists;
  char **address_list = lists + aliases + 1;
  auto *bytes = reinterpret_cast<char *>(address_list + addresses + 1);
  copy->h_addrtype = host->h_addrtype;
  copy->h_length = host->h_length;
  copy->h_aliases = alias_list;
  copy->h_addr_list = address_list;
  std::size_t each = static_cast<std::size_t>(host->h_length);
  for (std::size_t i = 0; i < addresses; i++, bytes += each) {
    std::memcpy(bytes, host->h_addr_list[i], each);
    address_list[i] = bytes;
  }
  address_list[addresses] = nullptr;
  std::size_t n = std::strlen(host->h_name) + 1;
  std::memcpy(bytes, host->h_name, n);
  copy->h_name = bytes;
  bytes += n;
  for (std::size_t i = 0; i < aliases; i++) {
    n = std::strlen(host->h_aliases[i]) + 1;
    std::memcpy(bytes, host->h_aliases[i], n);
    alias_list[i] = bytes;
    bytes += n;
  }
  alias_list[aliases] = nullptr;
  return copy;
}

void report_host(varo_channel *channel, host_callback callback, void *arg, int status, hostent *host) {
  std::size_t size = host && status == VARO_OK ? host_copy_size(host) : 0;
  report *r = immediate(channel) ? new_report(channel, REPORT_HOST, reinterpret_cast<void *>(callback), arg,
                                              status, size)
                                 : nullptr;
  if (!r) {
    report_now(channel, [&] { callback(arg, status, host); });
    return;
  }
  if (size) r->answer = reinterpret_cast<unsigned char *>(copy_host(host, reinterpret_cast<unsigned char *>(r + 1)));
  engine_post(channel->engine, &r->done);
}

void report_addresses(varo_channel *channel, addrinfo_callback callback, void *arg, int status,
                      struct addrinfo *result, void (*release)(struct addrinfo *)) {
  report *r = immediate(channel) ? new_report(channel, REPORT_ADDRESSES, reinterpret_cast<void *>(callback), arg,
                                              status, 0)
                                 : nullptr;
  if (!r) {
    report_now(channel, [&] { callback(arg, status, result); });
    return;
  }
  r->addresses = result;
  r->release = release;
  engine_post(channel->engine, &r->done);
}

void report_result(varo_channel *channel, result_delivery deliver, void *callback, void *arg, int status,
                   const void *data, std::size_t size) {
  report *r = immediate(channel) ? new_report(channel, REPORT_RESULT, callback, arg, status, size) : nullptr;
  if (!r) {
    report_now(channel, [&] { deliver(callback, arg, status, size ? data : nullptr); });
    return;
  }
  r->deliver = deliver;
  if (size) {
    r->answer = reinterpret_cast<unsigned char *>(r + 1);
    std::memcpy(r->answer, data, size);
  }
  engine_post(channel->engine, &r->done);
}

// ---------------------------------------------------------------------------
// Queries

namespace {

// The one-record lookup's own record, passed as the submitted query's arg.
struct record_query {
  query_callback callback;
  void *arg;
};

}  // namespace

static void ignore_answer(void *, int, const unsigned char *, int) {}

// The query flags as they go on the wire: AD and CD in the header's second
// flag byte, DO in the OPT record's flags (the upper half of its TTL field).
constexpr std::uint8_t QUERY_FLAG_AD = 0x20;
constexpr std::uint8_t QUERY_FLAG_CD = 0x10;
constexpr std::uint8_t QUERY_OPT_DO = 0x80;  // the first of the OPT record's two flag bytes
constexpr std::size_t QUERY_OPT_FLAGS = 7;   // its offset in the record: name, type, class, extended rcode, version
static_assert(QUERY_OPT_FLAGS + 2 + 2 == WIRE_OPT_SIZE, "the flags are followed by the data length alone");

// Hands the message to the engine in the current lookup; every failure
// reaches the callback, from the completion list when it is immediate.
void submit_query(varo_channel *channel, const unsigned char *message, int length, query_callback callback,
                  void *arg, bool edns, bool record_status) {
  if (!callback) callback = ignore_answer;
  // A channel being torn down takes nothing more; nor does one whose socket
  // callback is running (the transport is mid-step).
  if (!channel || channel->closing || !channel->engine) {
    report_answer(channel, callback, arg, VARO_ERR_DESTROYED, nullptr, 0);
    return;
  }
  if (in_socket_callback(channel)) {
    report_answer(channel, callback, arg, VARO_ERR_BUSY, nullptr, 0);
    return;
  }
  if (!message || length < static_cast<int>(WIRE_HEADER_SIZE) || length > static_cast<int>(WIRE_MESSAGE_MAX)) {
    report_answer(channel, callback, arg, VARO_ERR_BAD_QUERY, nullptr, 0);
    return;
  }
  int status = engine_submit(channel->engine, message, static_cast<std::size_t>(length), edns, callback, arg,
                             channel->lookup.id, channel->lookup.deadline, record_status, channel_clock(channel));
  if (status != VARO_OK) {
    report_answer(channel, callback, arg, status, nullptr, 0);
    return;
  }
  if (channel->lookup.id != 0 && channel->lookup.id == channel->tracked_lookup) channel->tracked_live++;
}

// Turns the response code into the status a one-record lookup reports; the
// answer is passed on with every status.
static void record_query_callback(void *arg, int status, const unsigned char *answer, int answer_len) {
  record_query *record = static_cast<record_query *>(arg);
  status = answer_status(status, answer, answer_len);
  query_callback callback = record->callback;
  void *caller_arg = record->arg;
  mem_free(record);
  callback(caller_arg, status, answer, answer_len);
}

// Builds the query with the channel's next identifier (advanced whatever the
// build does) and submits it; the record is released by record_query_callback.
void lookup_record(varo_channel *channel, const char *name, int query_class, int type, query_callback callback,
                   void *arg, int query_flags) {
  if (!callback) callback = ignore_answer;
  if (!channel || channel->closing) {
    report_answer(channel, callback, arg, VARO_ERR_DESTROYED, nullptr, 0);
    return;
  }
  // Built on the stack: the engine keeps its own copy.
  unsigned char message[WIRE_UDP_MAX];
  static_assert(WIRE_HEADER_SIZE + 255 + WIRE_QUESTION_TRAILER + WIRE_OPT_SIZE <= sizeof message,
                "any question and its OPT record fit");
  std::size_t built = 0;
  int recursion_desired = (channel->flags & VARO_FLAG_CLEAR_RD) ? 0 : 1;
  int status = build_query_into(name, query_class, type, channel->next_query_id, recursion_desired, message,
                                sizeof message - WIRE_OPT_SIZE, &built);
  channel->next_query_id = static_cast<std::uint16_t>(channel->next_query_id + 1);  // 65535 wraps to 0
  if (status != VARO_OK) {
    report_answer(channel, callback, arg, status, nullptr, 0);
    return;
  }
  int length = static_cast<int>(built);
  if (query_flags & VARO_QUERY_AD) message[WIRE_OFFSET_FLAGS2] |= QUERY_FLAG_AD;
  if (query_flags & VARO_QUERY_CD) message[WIRE_OFFSET_FLAGS2] |= QUERY_FLAG_CD;
  bool dnssec_ok = (query_flags & VARO_QUERY_DNSSEC_OK) != 0;
  bool edns = ((channel->flags & VARO_FLAG_EDNS) || dnssec_ok) && length + WIRE_OPT_SIZE <= WIRE_UDP_MAX;
  if (edns) {
    // One OPT record in the additional section, advertising 1232 bytes; a
    // server that does not speak EDNS is asked again without it (and so
    // without DO).
    static const unsigned char opt[WIRE_OPT_SIZE] = {0, 0, WIRE_TYPE_OPT, WIRE_EDNS_PAYLOAD >> 8,
                                                     WIRE_EDNS_PAYLOAD & 0xFF, 0, 0, 0, 0, 0, 0};
    std::memcpy(message + length, opt, WIRE_OPT_SIZE);
    if (dnssec_ok) message[length + QUERY_OPT_FLAGS] |= QUERY_OPT_DO;
    length += static_cast<int>(WIRE_OPT_SIZE);
    wire_set_arcount(message, 1);
  }
  if (!(channel->cache || (channel->flags & VARO_FLAG_COALESCE))) {
    // The engine turns the response code into the status itself.
    submit_query(channel, message, length, callback, arg, edns, true);
    return;
  }
  record_query *record = static_cast<record_query *>(mem_alloc(sizeof(record_query)));
  if (!record) {
    report_answer(channel, callback, arg, VARO_ERR_NO_MEMORY, nullptr, 0);
    return;
  }
  record->callback = callback;
  record->arg = arg;
  cached_submit(channel, message, length, edns, record_query_callback, record);
}

}  // namespace varo_internal

using namespace varo_internal;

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
  if (in_socket_callback(channel)) return VARO_ERR_BUSY;
  if (channel->closing) return VARO_ERR_DESTROYED;
  channel_call call(channel);
  bool found = false;
  each_engine(channel, [&](engine_state *e) { found = engine_end_group(e, id, VARO_ERR_CANCELLED) || found; });
  found = flights_end_group(channel, id, VARO_ERR_CANCELLED) || found;
  return found ? VARO_OK : VARO_ERR_NOT_FOUND;
}

void varo_cancel_all(varo_channel *channel) {
  if (!channel || channel->closing || in_socket_callback(channel)) return;
  channel_call call(channel);
  each_engine(channel, [](engine_state *e) { engine_end_group(e, 0, VARO_ERR_CANCELLED); });
}

int varo_set_lookup_limit(varo_channel *channel, uint64_t id, int milliseconds) {
  if (!channel || milliseconds < 0) return VARO_ERR_BAD_QUERY;
  if (in_socket_callback(channel)) return VARO_ERR_BUSY;
  if (id == 0) {
    channel->default_limit_ms = milliseconds;
    return VARO_OK;
  }
  if (channel->closing) return VARO_ERR_NOT_FOUND;
  clock_ms limit = limit_deadline(milliseconds, clock_now());
  bool found = false;
  each_engine(channel, [&](engine_state *e) { found = engine_limit_group(e, id, limit) || found; });
  found = flights_limit_group(channel, id, limit) || found;
  // Asked from the lookup's own callback: its follow-ups take the new limit.
  if (channel->lookup.id == id) channel->lookup.deadline = limit;
  return found ? VARO_OK : VARO_ERR_NOT_FOUND;
}

// The trace callback runs mid-step, as the socket callback does: the
// channel is closed to calls meanwhile.
static void tell_trace(void *arg, const varo_trace *trace) {
  auto *channel = static_cast<varo_channel *>(arg);
  channel->in_socket_callback++;
  channel->trace_callback(channel->trace_callback_arg, trace);
  channel->in_socket_callback--;
}

int varo_set_trace_callback(varo_channel *channel, varo_trace_callback callback, void *arg) {
  if (!channel || !channel->engine) return VARO_ERR_BAD_QUERY;
  if (in_socket_callback(channel)) return VARO_ERR_BUSY;
  channel->trace_callback = callback;
  channel->trace_callback_arg = arg;
  each_engine(channel, [&](engine_state *e) {
    e->trace = callback ? tell_trace : nullptr;
    e->trace_arg = channel;
  });
  return VARO_OK;
}

// A caller built against an older, shorter record gets the fields it knows.
int varo_get_stats(varo_channel *channel, varo_stats *stats, size_t size) {
  if (!channel || !stats || !channel->engine) return VARO_ERR_BAD_QUERY;
  if (in_socket_callback(channel)) return VARO_ERR_BUSY;
  varo_stats all;
  engine_stats(channel->engine, &all);
  for (retired_config *r = channel->retired; r; r = r->next) engine_add_counters(r->engine, &all);
  if (const answer_cache *cache = channel->cache) {
    all.cache_hits = cache->hits;
    all.cache_misses = cache->misses;
    all.cache_evictions = cache->evictions;
    all.cache_entries = cache->entries;
    all.cache_bytes = cache->bytes;
  }
  all.joined_lookups = channel->joined_lookups;
  std::memcpy(stats, &all, size < sizeof all ? size : sizeof all);
  return VARO_OK;
}
