// Lookups: record lookups, search, host lookups and varo_get_addresses, on
// top of the engine. A lookup's id, time limit and cancelled state live here.
#ifndef VARO_LOOKUPS_H
#define VARO_LOOKUPS_H

#include "cache.h"
#include "config.h"
#include "engine.h"

namespace varo_internal {

// The lookup that the code now running works for. A public start call gives
// it a fresh id; while a query's callback runs it is that query's, so the
// follow-up queries of the layered lookups stay part of the same lookup.
struct lookup_context {
  unsigned long long id;  // 0 outside any lookup
  clock_ms deadline;      // end of the lookup's time limit; 0 = none
  bool over;              // cancelled or out of time: end it, start nothing more
};

// A configuration varo_reload replaced, with the engine whose queries
// started on its servers: it serves them until they have ended, then goes.
struct retired_config {
  channel_config config;
  engine_state *engine;
  retired_config *next;  // older
};

// How often a lookup's start may look at resolv.conf's identity.
constexpr clock_ms CONFIG_CHECK_MS = 5000;
struct flight_table;

}  // namespace varo_internal

struct varo_channel : varo_internal::channel_config {
  std::uint16_t next_query_id;
  varo_internal::engine_state *engine;  // queries and sockets
  varo_internal::lookup_context lookup;
  unsigned long long lookup_serial;  // the last lookup id given
  unsigned long long last_lookup;    // what varo_last_lookup reports
  // The lookup of the innermost start call, and how many of its queries
  // are alive (in flight or not yet delivered).
  unsigned long long tracked_lookup;
  int tracked_live;
  int default_limit_ms;  // for lookups started from now on; 0 = none

  // Public calls under way on the channel, the start calls among them, and
  // how many start calls were under way when the running query callback
  // began: a result reported with more is immediate, and waits on the
  // completion list until that callback has returned.
  int call_depth;
  int start_depth;
  int callback_start_depth;
  int saved_start_depth;                     // the outer value, while a query callback runs
  int reporting;            // a result reported at once is in its callback
  varo_internal::lookup_context saved_lookup;  // likewise
  bool closing;             // torn down: every start ends with VARO_ERR_DESTROYED
  bool shutdown_requested;  // varo_shutdown from inside a call: done when the outermost returns
  int in_socket_callback;   // the caller's socket callback is running
  varo_socket_callback socket_callback;
  void *socket_callback_arg;
  varo_trace_callback trace_callback;
  void *trace_callback_arg;
  // Replaced configurations whose queries are still in flight, newest
  // first, and when a lookup's start may next look at resolv.conf.
  varo_internal::retired_config *retired;
  varo_internal::clock_ms next_config_check;
  // The answer cache (null while off) and the shared queries that lookups
  // asking the same question join (made on first use).
  varo_internal::answer_cache *cache;
  varo_internal::flight_table *flights;
  unsigned long long flight_serial;
  std::uint64_t joined_lookups;
  // Whether the hosts file's copy may be used without looking at the file,
  // and the millisecond of the last look (see channel_hosts).
  varo_internal::hosts_hold hosts;
  varo_internal::clock_ms hosts_looked;
  // The clock as the newest start call under way read it (see
  // channel_clock).
  varo_internal::clock_ms start_now;
};

namespace varo_internal {
// Held by each public call that starts a lookup: gives the lookup its id
// and default limit for the call's duration, and on leaving records
// whether it is still outstanding (varo_last_lookup). Restores the caller's
// context, so a lookup started from a callback leaves the outer one as it was.
struct lookup_scope {
  varo_channel *channel;
  lookup_context saved;
  unsigned long long saved_tracked;
  int saved_live;
  explicit lookup_scope(varo_channel *c);
  ~lookup_scope();
  lookup_scope(const lookup_scope &) = delete;
  lookup_scope &operator=(const lookup_scope &) = delete;
};

// Whether the lookup whose callback is running was cancelled or ran out of
// time: a layered lookup then ends with the status it got.
inline bool lookup_over(const varo_channel *channel) { return channel && channel->lookup.over; }

// Internal start calls: the layered lookups' follow-ups, which stay in the
// current lookup (the public varo_ calls open a new one).
// record_status: as engine_submit's.
void submit_query(varo_channel *channel, const unsigned char *message, int length, query_callback callback,
                  void *arg, bool edns = false, bool record_status = false);
// query_flags: VARO_QUERY_DNSSEC_OK, VARO_QUERY_AD and VARO_QUERY_CD, set in
// the query built (VARO_QUERY_SEARCH is the caller's to act on).
void lookup_record(varo_channel *channel, const char *name, int query_class, int type, query_callback callback,
                   void *arg, int query_flags = 0);
void search_record(varo_channel *channel, const char *name, int query_class, int type, query_callback callback,
                   void *arg, int query_flags = 0);

// The cache and shared queries. cached_submit answers from the cache, joins
// a query in flight that asks the same question (VARO_FLAG_COALESCE), or
// sends the query as submit_query does and keeps its answer; the callback
// runs once, as submit_query's. The message stays the caller's.
void cached_submit(varo_channel *channel, const unsigned char *message, int length, bool edns,
                   query_callback callback, void *arg);
// A lookup that joined a shared query is ended or limited here, the others
// on it left as they were; true when one was found.
bool flights_end_group(varo_channel *channel, std::uint64_t group, int status);
bool flights_limit_group(varo_channel *channel, std::uint64_t group, clock_ms limit);
// After the engine is gone: frees the cache and the flight table.
void release_cache(varo_channel *channel);


// ---------------------------------------------------------------------------
// Name search

int as_is_name(varo_channel *channel, const char *name, char **result);
// As as_is_name without copying the name: *single says the name is queried
// alone, *alias is then an owned HOSTALIASES replacement or null for the
// name itself.
int single_name(varo_channel *channel, const char *name, bool *single, char **alias);
int join_domain(const char *name, const char *domain, char **result);


// ---------------------------------------------------------------------------
// Host lookups

// Answers a numeric IPv4 literal with a temporary entry (reported as
// report_host does); 1 when it was one, 0 when the name is no literal.
int numeric_host(varo_channel *channel, const char *name, host_callback callback, void *arg);
// A DNS outcome that says the name (or its record) does not exist, so that a
// later candidate or source may still hold it.
bool definite_negative(int status);
// Whether a DNS failure ends a layered lookup at once instead of leading on
// to its next source: the name may well exist (a destroyed channel, no
// memory, no socket select could watch), or the lookup whose callback is
// running was cancelled or ran out of time.
bool ends_lookup(const varo_channel *channel, int status);
// Whether the name has the form of an IPv4 literal: digits and dots, not
// empty, not ending in a dot.
bool dotted_literal(const char *name);
// An IPv4 address in any form inet_aton takes (127.1, 0x7f.1, 0177.0.0.1,
// 4294967295), the whole text; *out in network order, set only on true.
bool ipv4_from_text(const char *text, std::uint32_t *out);
int sort_index(std::uint32_t address, const sort_entry *sort_list, int sort_count);
// Whether the machine has a route to an address (4 or 16 bytes), which
// varo_get_addresses orders first. Test seam: replaced; null restores the
// machine's check.
using route_check = bool (*)(int family, const std::uint8_t *address);
void set_route_check(route_check check);
void order_by_sort_list(struct hostent *host, const sort_entry *sort_list, int sort_count);


// ---------------------------------------------------------------------------
// The channel's calls and the completion point

// Held by each public call that does not start a lookup: the outermost one
// runs the completion list on leaving, and a varo_shutdown asked for inside
// the call happens then.
struct channel_call {
  varo_channel *channel;
  bool send_first;
  bool deliver;  // false for the calls that only send and tell what to watch
  explicit channel_call(varo_channel *c, bool deliver_on_leaving = true);
  ~channel_call();
  channel_call(const channel_call &) = delete;
  channel_call &operator=(const channel_call &) = delete;
};

// Whether the caller's socket or trace callback is running: the engine is
// in the middle of a step, and the channel takes no call but varo_shutdown
// (put off until the outermost call returns).
inline bool in_socket_callback(const varo_channel *channel) { return channel && channel->in_socket_callback > 0; }

// Results a lookup has at once (literals, hosts-file answers, failures at
// start): from a start call made inside a callback they go on the
// completion list with a copy of what they report, so a callback that
// starts a lookup which ends at once adds an entry, not a stack frame; from
// a call made outside any callback they are reported before it returns.
// Out of memory for the copy, the callback runs at once. The entry and
// answer stay the caller's.
void report_answer(varo_channel *channel, query_callback callback, void *arg, int status,
                   const unsigned char *answer, int answer_len);
void report_host(varo_channel *channel, host_callback callback, void *arg, int status, struct hostent *host);
// The result is handed over, as the callback would take it; release frees
// it should a cancel end the report without it.
void report_addresses(varo_channel *channel, addrinfo_callback callback, void *arg, int status,
                      struct addrinfo *result, void (*release)(struct addrinfo *));
// The same for a callback of a type this layer's other files define: deliver
// calls it with the status and data, which is size bytes copied into the
// entry when the result waits on the completion list (the caller's own bytes
// otherwise; null when size is 0). The status may have become
// VARO_ERR_CANCELLED by then, and deliver passes no result with it.
using result_delivery = void (*)(void *callback, void *arg, int status, const void *data);
void report_result(varo_channel *channel, result_delivery deliver, void *callback, void *arg, int status,
                   const void *data, std::size_t size);

// Makes the channel's engine; VARO_OK or VARO_ERR_NO_MEMORY with nothing kept.
int channel_start_engine(varo_channel *channel);
// An engine on config for the channel's queries; null when out of memory.
engine_state *channel_new_engine(varo_channel *channel, const channel_config *config);

// ---------------------------------------------------------------------------
// Reload (varo_reload.cpp)

// Reads the configuration afresh and makes it the channel's: new queries go
// to a new engine on its servers, the old engine keeps those in flight.
// VARO_OK; VARO_ERR_NO_MEMORY or a source's failure with the old
// configuration kept whole.
int reload_configuration(varo_channel *channel);
// At a lookup's start: at most every CONFIG_CHECK_MS, reloads when
// resolv.conf (which the configuration was read from) changed. A failed
// reload keeps the old configuration and is tried again after the wait.
void check_configuration(varo_channel *channel);
// Every engine of the channel, the current one first, then the retired
// ones, newest first.
template <typename Visit>
void each_engine(varo_channel *channel, Visit visit) {
  if (channel->engine) visit(channel->engine);
  for (retired_config *r = channel->retired; r; r = r->next) visit(r->engine);
}
// Whether one of them is running callbacks, or has tries on the wire.
bool any_delivering(const varo_channel *channel);
bool any_on_wire(const varo_channel *channel);
// Runs every engine's completion list (and sends what waits) until none
// holds an entry: a callback of one may end queries of another.
void deliver_all(varo_channel *channel, bool send_first);
// Frees the retired engines that have nothing left; from the outermost call.
void reap_retired(varo_channel *channel);
// Ends the retired engines' queries with VARO_ERR_DESTROYED and frees them.
void shutdown_retired(varo_channel *channel);
// Ends every query with VARO_ERR_DESTROYED (their callbacks run), frees the
// engine and then the configuration and the channel.
void channel_teardown(varo_channel *channel);
// Runs what the completion list holds (tests and fuzz targets drive the
// engine below the public calls).
void deliver_completions(varo_channel *channel);

// The hold a host lookup starting now gives the hosts file: the file is
// looked at again at the first host lookup of each millisecond of the
// channel's clock (and after varo_reload), so the lookups of one burst cost
// one stat and a change is seen a millisecond later.
hosts_hold *channel_hosts(varo_channel *channel);
inline void hosts_look_again(varo_channel *channel) { channel->hosts.current = false; }
// The time for what a lookup's start does: one reading per start call (a
// start takes microseconds, the clock counts milliseconds) rather than one
// per step; outside a start call, the clock itself.
inline clock_ms channel_clock(const varo_channel *channel) {
  return channel->start_depth > 0 ? channel->start_now : clock_now();
}

// Test views, by channel.
inline int queries_in_flight(const varo_channel *channel) {
  return channel->engine ? queries_in_flight(channel->engine) : 0;
}
inline const std::uint8_t *query_in_flight(const varo_channel *channel, int n, int *length) {
  return channel->engine ? query_in_flight(channel->engine, n, length) : nullptr;
}
inline int transport_open_udp(const varo_channel *channel, int server) {
  return channel->engine ? transport_open_udp(&channel->engine->transport, server) : 0;
}
inline int transport_tcp_socket(const varo_channel *channel, int server) {
  return channel->engine ? transport_tcp_socket(&channel->engine->transport, server) : -1;
}
inline long transport_tcp_queued(const varo_channel *channel, int server) {
  return channel->engine ? transport_tcp_queued(&channel->engine->transport, server) : 0;
}
inline long transport_send_part(varo_channel *channel, int server, long len) {
  return channel->engine ? transport_send_part(&channel->engine->transport, server, len) : 0;
}
inline void transport_fail_server(varo_channel *channel, int server, clock_ms now) {
  if (channel->engine) transport_fail_server(&channel->engine->transport, server, now);
}

}  // namespace varo_internal

#endif  // VARO_LOOKUPS_H
