// The engine: queries in flight, what their answers mean, failover between
// servers, deadlines, and the completion list. A query travels one way:
// engine_submit -> dispatch (the transport queues it) -> the transport sends
// and reports -> an answer, a failure or a deadline -> complete_query puts it
// on the completion list -> engine_deliver runs its callback. Nothing below
// engine_deliver runs a callback. The engine knows queries and the group
// each belongs to (an opaque tag with a time limit), not what a lookup is.
#ifndef VARO_ENGINE_H
#define VARO_ENGINE_H

#include "transport.h"

namespace varo_internal {

// An entry on the completion list: a finished query, or a result the layer
// above had at once and reports from here, so that every callback runs from
// one place. run delivers it and frees what it owns.
struct engine_state;
struct completion {
  queue_node link;
  void (*run)(engine_state *engine, completion *self);
  std::uint64_t group;  // as the query's; 0 for none
  int status;           // what the callback gets; cancelling a group rewrites it
};

// One per query in flight, in one block with its server marks and its
// message (see query_skipped): kept small, as a program may have tens of
// thousands in flight.
struct pending_query {
  transport_ticket ticket;  // the transport's part
  completion done;          // done.group: the group it belongs to
  queue_node link;  // the engine's queries in flight, newest first; finished, on engine->lent or none

  query_callback callback;
  void *arg;
  clock_ms limit;   // the group's time limit; 0 = none
  queue_node limit_link;  // the engine's limited queries, earliest first

  // Its try's deadline list, earliest first; due_list is -1 without one.
  queue_node due_link;
  clock_ms due;
  clock_ms sent_at;   // when the current try went out (or was queued, over TCP)
  unsigned due_pass;  // the expiry pass that put it there

  std::uint8_t *answer;  // for the callback: owned, or lent (see engine_deliver)
  std::uint32_t answer_len;
  int failure_status;        // what it ends with when no server is left
  int try_count;             // completed passes over the server list
  int server_index;
  int first_server;          // where its passes over the server list start (rotation)
  int tries_sent;            // for the retry count
  std::int8_t due_list;
  bool ended;                // ended by cancelling or by the limit
  bool over_tcp;
  bool edns;                 // the message ends with the OPT record the library added
  bool refusal_retried;      // a socket refusal has cost it its one free retry
  bool try_reported;         // the current try's end was counted and traced
  bool finished;
  bool lent;                 // answer points into the receive buffers; link is on engine->lent
  bool pooled;               // answer is a copy in the engine's answer pool
  bool record_status;        // the callback hears answer_status of the answer
};

// The server marks (server_count bytes) just after the record; the framed
// message follows them.
inline std::uint8_t *query_skipped(pending_query *query) { return reinterpret_cast<std::uint8_t *>(query + 1); }

// What the engine knows of each server beyond its configuration.
struct server_state {
  bool no_edns;  // answered an EDNS query as one that does not speak it
  // Health across lookups: a server that let a try pass its deadline or
  // refused is put after the healthy ones until backoff_until, each strike
  // doubling the wait (up to HEALTH_STRIKES_MAX); an answer clears both.
  int strikes;
  clock_ms backoff_until;
  clock_ms answered_at;  // its last answer taken: a try lost while it answers others is no strike
  varo_server_stats stats;
};

constexpr int HEALTH_STRIKES_MAX = 6;              // the wait grows to 32 time-outs
constexpr clock_ms HEALTH_BACKOFF_MAX = 300000;    // and never past five minutes

// The layer above, told around each query callback, so that what the
// callback starts joins the query's group.
struct engine_hooks {
  void *context;
  void (*enter)(void *context, const pending_query *query);
  void (*leave)(void *context, const pending_query *query);
};

// Deadline lists: one per per-try wait (wait = timeout << shift, so the
// shift names the list), each in deadline order, which is also the order of
// sending as long as the clock does not go back.
constexpr int DUE_LISTS = 32;

struct answer_block;
struct answer_pool {
  answer_block *blocks;  // newest first; the first is being filled
  int outstanding;       // answers in the blocks not yet delivered or dropped
};

struct engine_state {
  const channel_config *config;
  engine_hooks hooks;
  transport_state transport;
  server_state *servers;
  queue_node in_flight;  // pending_query::link
  int in_flight_count;
  queue_node due[DUE_LISTS];
  unsigned due_pass;
  queue_node limits;  // pending_query::limit_link
  queue_node done;    // completion::link, oldest first
  // Finished queries whose answer is still in the receive buffers
  // (pending_query::link): the callback is lent those bytes, and they are
  // copied out only when the buffers are about to be read into again.
  queue_node lent;
  // Where lent answers go when the buffers are read into again: packed into
  // blocks freed together once every answer in them has been delivered, so
  // a round's copies cost no allocation each.
  answer_pool pool;
  // With VARO_FLAG_ROTATE: where the next group's queries start (from a
  // random server per channel), and the group that started last, whose
  // further queries (a host lookup's A and AAAA) start where it did.
  unsigned rotate_next;
  std::uint64_t rotate_group;
  int rotate_start;
  bool delivering;
  bool hold_sends;  // while one ready socket is handled: the round's sends go out together
  varo_stats stats;  // the channel's counters; per server in servers[i].stats
  // Told of each finished try, at once; it must not call into the channel.
  varo_trace_callback trace;
  void *trace_arg;
};

// VARO_OK, or VARO_ERR_NO_MEMORY with nothing kept.
int engine_init(engine_state *engine, const channel_config *config, const engine_hooks &hooks);
// Ends every query with VARO_ERR_DESTROYED, newest first, runs what is on
// the completion list, and frees everything.
void engine_shutdown(engine_state *engine);

// Takes a copy of the message and sends it; VARO_OK when the callback will
// run from the completion list, else the status with nothing kept (the
// caller reports it). edns says the message ends with the library's OPT
// record, which is taken off for a server that does not speak it.
// record_status: the callback hears answer_status of its answer (a record
// lookup's), so that layer keeps no record of its own per query. now: the
// caller's reading of the clock, or 0 to read it here.
int engine_submit(engine_state *engine, const std::uint8_t *message, std::size_t length, bool edns,
                  query_callback callback, void *arg, std::uint64_t group, clock_ms limit,
                  bool record_status = false, clock_ms now = 0);
// Puts a result the caller had at once on the completion list.
void engine_post(engine_state *engine, completion *entry);
// Sends what waits (unless send_first is false), runs the callbacks of the
// completion list, oldest first, each once, sends what they queued, and so
// on; then closes the sockets when nothing is in flight (unless they are
// kept). Re-entry (a callback's own call) only adds to the lists.
void engine_deliver(engine_state *engine, bool send_first = true);

// Reads ready sockets, ends lookups past their limit, moves tries past
// their deadline; the callbacks wait for engine_deliver.
void engine_process(engine_state *engine, fd_set *read_set, fd_set *write_set);
bool engine_process_socket(engine_state *engine, int fd, bool readable, bool writable);
void engine_process_timeouts(engine_state *engine);
// Sends what waits and adds the sockets to watch; the highest plus 1.
int engine_select_sets(engine_state *engine, fd_set *read_set, fd_set *write_set);
// Sends what waits; milliseconds to the nearest deadline, 0 when something
// is due or delivered, -1 when nothing has one.
long long engine_wait(engine_state *engine);

// Ends the group's queries (every group's with group 0) with status, those in
// flight and those finished but not yet delivered; true when one was found.
bool engine_end_group(engine_state *engine, std::uint64_t group, int status);
// Sets the time limit of the group's queries; true when one was found.
bool engine_limit_group(engine_state *engine, std::uint64_t group, clock_ms limit);
// The deadline of a limit of milliseconds from now; 0 for none.
clock_ms limit_deadline(int milliseconds, clock_ms now);

// The counters, with the transport's unmatched messages and the first
// servers' own.
void engine_stats(const engine_state *engine, varo_stats *out);

// Reload: an engine for a new configuration beside the one it replaces.
// Points the engine (and its transport) at the record it now reads; the
// record must hold the same servers as before.
void engine_use_config(engine_state *engine, const channel_config *config);
// The new engine takes over from the old: what the old knew of each server
// in both lists (health, EDNS, figures), the channel's counters (the old
// one counts afresh from here), the socket callback and the trace.
void engine_take_over(engine_state *engine, engine_state *old);
// Adds the engine's channel-wide counters (not the per-server figures) to
// *total.
void engine_add_counters(const engine_state *engine, varo_stats *total);
// Nothing in flight, nothing to deliver, not delivering: it may be freed.
bool engine_idle(const engine_state *engine);

// Test views: what a caller could learn from traffic and callbacks.
int queries_in_flight(const engine_state *engine);
// The message of the n-th query in flight, newest first; null past the end.
const std::uint8_t *query_in_flight(const engine_state *engine, int n, int *length);
// Test seams: the newest query in flight whose message had this identifier;
// ending it as a deadline or a cancel would; starting its try afresh on a
// server (over TCP or not), as after a failure elsewhere.
pending_query *find_query(engine_state *engine, std::uint16_t caller_id);
void end_query(engine_state *engine, pending_query *query, int status);
void restart_query(engine_state *engine, pending_query *query, int server, bool over_tcp);

}  // namespace varo_internal

#endif  // VARO_ENGINE_H
