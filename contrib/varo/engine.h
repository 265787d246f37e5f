// The engine: queries in flight, matching answers to them, failover between
// servers, deadlines, and the completion list. A query travels one way:
// varo_submit -> dispatch (transport queues it) -> transport sends ->
// engine_answer or a deadline -> complete_query puts it on the completion
// list -> deliver_completions, at the end of the public call, runs its
// callback. Nothing below deliver_completions runs a callback.
#ifndef VARO_ENGINE_H
#define VARO_ENGINE_H

#include "transport.h"

namespace varo_internal {

enum query_state { QUERY_IN_FLIGHT, QUERY_DONE };

struct pending_query {
  std::uint16_t query_id;   // identifier of the current try, on the wire
  std::uint16_t caller_id;  // the message's own identifier, given back in the answer
  clock_ms timeout;     // deadline of the current try; 0 = none
  clock_ms sent_at;     // when the current try went out (or was queued, over TCP)
  std::uint8_t *tcp_message;  // 2-byte length prefix, then the message; in the query's own block
  int tcp_message_len;
  std::uint8_t *message;  // tcp_message + 2
  int message_len;
  query_callback callback;
  void *arg;
  int try_count;  // completed passes over the server list
  int server_index;
  std::uint8_t *server_skipped;  // server_count entries, in the query's own block; non-zero = skipped
  int over_tcp;
  int failure_status;
  int state;
  int edns;          // 1 while the message ends with the OPT record the library added
  int first_server;  // where its passes over the server list start (rotation)

  // The channel's queries in flight, newest first.
  pending_query *newer, *older;
  // Its identifier's bucket, newest first.
  pending_query *id_next;
  // Its deadline list, earliest first; due_list is -1 without a deadline.
  pending_query *due_prev, *due_next;
  int due_list;
  // Transport: its place in an outbox, the UDP socket its try went out on.
  pending_query *out_prev, *out_next;
  int out_server;  // -1 when in no outbox
  int udp_slot;    // -1 when no UDP try is on the wire
  int on_stream;   // 1 while its request is on its server's TCP connection
  int in_table;    // 1 while its identifier is in the channel's table
  pending_query *fail_next;    // a failed stream's queries, while they are moved on
  pending_query *expire_next;  // the due queries, while they are moved on

  // The lookup it serves, and that lookup's time limit: the list of limited
  // queries, earliest first (on_limits 0 when on none).
  unsigned long long lookup_id;
  clock_ms lookup_deadline;
  int lookup_over;  // ended by cancel or the lookup's limit
  pending_query *limit_prev, *limit_next;
  int on_limits;
  pending_query *cancel_next;  // the queries being cancelled, while they are ended

  // Completion: what the callback receives; the answer is an owned copy.
  int status;
  std::uint8_t *answer;
  int answer_len;
  pending_query *done_next;
};

// Deadline lists: one per per-try wait (wait = timeout << shift, so the
// shift names the list), each in deadline order, which is also the order of
// sending as long as the clock does not go back.
constexpr int DUE_LISTS = 32;

struct due_list {
  pending_query *head, *tail;
};

struct engine_state {
  unsigned rotate_next;  // the server the next query starts at, with VARO_FLAG_ROTATE
  pending_query *newest;  // queries in flight
  int in_flight;
  pending_query **buckets;  // by identifier, bucket_mask + 1 of them
  unsigned bucket_mask;
  due_list due[DUE_LISTS];
  pending_query *done_head, *done_tail;  // finished, callbacks not yet run
  pending_query *limit_head, *limit_tail;  // queries of time-limited lookups, earliest limit first
  bool delivering;
  bool hold_sends;  // while one ready socket is handled: the round's sends go out together
  transport_state transport;
};

// The channel's engine, created on first use; null when it cannot be.
engine_state *channel_engine(varo_channel *channel);

// The newest query in flight with this identifier, or null.
pending_query *find_query(engine_state *engine, std::uint16_t id);
// Sends or queues the query for its current server; on failure it moves on
// or completes. The query may be done afterwards.
void dispatch_query(varo_channel *channel, pending_query *query, clock_ms now);
// Takes the library's OPT record off the query's message, for a server
// that does not speak EDNS.
void strip_edns(pending_query *query);
// Offers the query to its next usable server, pass after pass; completes it
// with its failure_status when none is left.
void move_to_next_server(varo_channel *channel, pending_query *query, clock_ms now);
// Unlinks the query from everything in flight and puts it on the completion
// list with its status and a copy of the answer (VARO_ERR_NO_MEMORY when the
// copy cannot be made). The answer stays the caller's.
void complete_query(varo_channel *channel, pending_query *query, int status, const std::uint8_t *answer,
                    int answer_len);
// Sends what waits in the outboxes (unless send_first is false), runs the
// callbacks of the completion list, oldest first, each once, sends what they
// queued, and so on; then closes the sockets when nothing is left in flight
// (unless they are kept). Re-entry (a callback's own public call) only adds
// to the lists; the outer call delivers.
void deliver_completions(varo_channel *channel, bool send_first = true);
// Ends every query with VARO_ERR_DESTROYED, newest first, and frees the
// engine. The servers are gone already.
void engine_shutdown(varo_channel *channel);

// From the transport: the query's try went out (its deadline starts now);
// its try failed on the socket (send error, refused); the server's stream
// failed with the requests on it; the server's UDP socket failed.
void engine_try_sent(varo_channel *channel, pending_query *query, clock_ms now);
// A cause of VARO_ERR_FD_LIMIT is what the query ends with when no server
// is left.
void engine_try_failed(varo_channel *channel, pending_query *query, clock_ms now,
                       int cause = VARO_ERR_CONN_REFUSED);
// A stream that failed by its deadline passes VARO_ERR_TIMEOUT as what its
// queries end with when no server is left; 0 leaves theirs.
void engine_stream_failed(varo_channel *channel, int server_index, clock_ms now, int failure_status = 0);
// The queries whose try is on the failed UDP socket move on at once; cause as
// for engine_try_failed.
void engine_datagrams_failed(varo_channel *channel, int server_index, int udp_slot, clock_ms now,
                             int cause = VARO_ERR_CONN_REFUSED);
// One received answer from a server, over UDP (on socket udp_slot) or TCP.
void engine_answer(varo_channel *channel, const std::uint8_t *answer, int length, int server_index, int udp_slot,
                   bool via_tcp, clock_ms now);
// Takes the query off its deadline list; nothing when it is on none.
void due_remove(engine_state *engine, pending_query *query);
// Moves on every query whose deadline has passed.
void expire_deadlines(varo_channel *channel, clock_ms now);
// Ends every lookup whose time limit has passed with VARO_ERR_TIMEOUT.
void expire_lookup_limits(varo_channel *channel, clock_ms now);
// The earliest of the try deadlines and lookup limits; false when none.
bool next_deadline(const engine_state *engine, clock_ms *when);
// Ends the lookup's queries (every lookup's with id 0) with status, those in
// flight and those finished but not yet delivered; true when one was found.
bool end_lookups(varo_channel *channel, unsigned long long id, int status);
// Sets the time limit of the lookup's queries; true when one was found.
bool limit_lookup(varo_channel *channel, unsigned long long id, clock_ms deadline);
// The deadline of a limit of milliseconds from now; 0 for none.
clock_ms limit_deadline(int milliseconds, clock_ms now);
// 1 when every question of the query is among the answer's, 0 when not, -1
// when a name could not be expanded for lack of memory.
int questions_agree(const std::uint8_t *query, int query_length, const std::uint8_t *answer, int answer_length);

// Identifier source: every try of every query takes a fresh identifier,
// unique among the channel's queries in flight. The default draws from the
// system's cryptographic source; tests that script answers by the
// identifiers in their messages install keep_caller_id, which puts the
// message's own identifier on the wire (duplicates allowed: the newest
// query with an identifier takes its answers).
using id_source = std::uint16_t (*)(std::uint16_t caller_id);
void set_id_source(id_source source);  // null restores the random source
std::uint16_t keep_caller_id(std::uint16_t caller_id);
std::uint16_t random_id(std::uint16_t);

// Test views: what a caller could learn from traffic and callbacks.
int queries_in_flight(const varo_channel *channel);
// The message of the n-th query in flight, newest first; null past the end.
const std::uint8_t *query_in_flight(const varo_channel *channel, int n, int *length);

}  // namespace varo_internal

#endif  // VARO_ENGINE_H
