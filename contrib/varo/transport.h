// The transport: each server's UDP sockets and TCP connection, the queries
// waiting to go out, the TCP send queue and the partly read TCP answer,
// batched receive and send. It never runs a callback and never decides a
// query's fate: what it reads it hands to the engine (engine_answer), what
// fails it reports (engine_try_failed, engine_stream_failed).
#ifndef VARO_TRANSPORT_H
#define VARO_TRANSPORT_H

#include "config.h"

namespace varo_internal {

struct pending_query;

// A server's UDP side is several connected sockets, each with its own
// ephemeral source port from the kernel. A query goes out on the open
// socket with the fewest in flight; another socket opens once every open one
// carries UDP_SPREAD_AT, until UDP_SOCKETS_MAX. No socket carries more than
// its receive buffer can hold answers for; queries beyond that wait in the
// server's outbox and go out as answers come in.
constexpr int UDP_SOCKETS_MAX = 16;
constexpr int UDP_SPREAD_AT = 64;
constexpr int UDP_IN_FLIGHT_MIN = 64;
constexpr int UDP_IN_FLIGHT_MAX = 2048;
// What one answer takes of a receive buffer, kernel bookkeeping included.
constexpr int UDP_ANSWER_FOOTPRINT = 1024;
// Datagrams per batched receive or send, and batches per socket and call, so
// that one busy socket cannot starve the others.
constexpr int IO_BATCH = 64;
constexpr int RECEIVE_BATCHES_PER_CALL = 8;

enum watch_bits { WATCH_NONE = 0, WATCH_READ = 1, WATCH_WRITE = 2 };

// One open socket as the caller's loop sees it. Every socket opens, changes
// what it is watched for and closes through socket_open, socket_watch and
// socket_close (varo_transport.cpp), and nowhere else.
struct socket_slot {
  int fd;        // -1 when closed
  int interest;  // watch_bits
};

struct udp_socket {
  socket_slot slot;
  int in_flight;  // queries whose current try went out on this socket
  int capacity;   // in-flight limit from the receive buffer obtained
};

struct tcp_chunk {
  const std::uint8_t *data;  // into the queuing query's tcp_message, or the chunk's own copy
  int len;                   // bytes still to send
  tcp_chunk *next;
};

struct server_transport {
  udp_socket udp[UDP_SOCKETS_MAX];
  int udp_open;  // how many of udp[] are open
  socket_slot tcp;
  std::uint8_t stream_prefix[2];
  int stream_prefix_read;  // 0, 1, or 2 while the body is read
  int stream_answer_length;
  std::uint8_t *stream_answer;  // owned, or null
  int stream_answer_read;
  tcp_chunk *send_head;  // oldest first
  tcp_chunk *send_tail;
  clock_ms stream_heard;  // when the connection opened or last gave bytes
  pending_query *outbox_head;  // UDP queries waiting to go out, oldest first
  pending_query *outbox_tail;
};

struct transport_state {
  // The caller's loop, told of every socket as it opens, changes and closes;
  // with none, only sockets that fit an fd_set are used.
  varo_socket_callback notify;
  void *notify_arg;
  server_transport *servers;  // channel->server_count entries
  int server_count;
  int on_wire;  // UDP tries on the wire, all servers
  int waiting;  // UDP queries in outboxes, all servers
  std::uint8_t *receive_buffers;  // IO_BATCH datagrams of receive_size bytes
  std::size_t receive_size;       // WIRE_UDP_RECEIVE, or WIRE_UDP_RECEIVE_EDNS with VARO_FLAG_EDNS
};

// Allocates the per-server state; VARO_OK or VARO_ERR_NO_MEMORY with nothing
// kept. The receive buffers are the engine's to allocate.
int transport_init(transport_state *transport, int server_count);
// Closes every socket and frees everything the transport holds.
void transport_release(transport_state *transport);
// Closes every socket of every server (the queries stay).
void transport_close_all(transport_state *transport);

// Puts a UDP query in its server's outbox; it goes out on the next flush.
void transport_queue_udp(transport_state *transport, pending_query *query);
// Queues a TCP query's request on its server's connection, opening it when
// needed; VARO_OK, VARO_ERR_CONN_REFUSED (no connection), VARO_ERR_FD_LIMIT
// (a socket select cannot watch, on a channel without socket callback) or
// VARO_ERR_NO_MEMORY. On failure nothing is queued.
int transport_queue_tcp(varo_channel *channel, pending_query *query);
// Takes the query out of every queue of the transport: its outbox place,
// its UDP socket's count, its requests on TCP send queues. A request whose
// first bytes are on a stream is kept as a copy; when that cannot be
// allocated the server's stream is reset and its index returned, else -1.
int transport_forget(transport_state *transport, pending_query *query);
// Ends the query's UDP try on its socket (answer, deadline, move).
void transport_end_try(transport_state *transport, pending_query *query);

// Sends what waits in the outboxes, as far as the sockets have room.
void transport_flush(varo_channel *channel, clock_ms now);
// Reads every ready socket and writes every ready TCP queue; answers go to
// engine_answer, failures to the engine's failure entries.
void transport_process(varo_channel *channel, fd_set *read_set, fd_set *write_set, clock_ms now);
// Adds open sockets to the caller's sets; the highest socket plus 1.
int transport_select_sets(const transport_state *transport, fd_set *read_set, fd_set *write_set);
// Handles one ready socket of the channel; false when fd is none of its.
bool transport_process_socket(varo_channel *channel, int fd, bool readable, bool writable, clock_ms now);
// Sets the socket callback and tells it of every open socket; clearing it
// fails the sockets select cannot watch.
void transport_set_notify(varo_channel *channel, varo_socket_callback notify, void *arg, clock_ms now);
// Resets the server's TCP stream (queue, partial answer, connection).
void transport_close_stream(transport_state *transport, int server_index);
// Fails every socket of the server, as read errors on all of them would.
void transport_fail_server(varo_channel *channel, int server_index, clock_ms now);
// Whether the server's connection gave bytes after the given time.
bool transport_heard_since(const transport_state *transport, int server_index, clock_ms since);

// Test views: what a caller could learn from the sockets it is given.
int transport_open_udp(const varo_channel *channel, int server_index);
int transport_tcp_socket(const varo_channel *channel, int server_index);
// Bytes still queued for the server's TCP connection.
long transport_tcp_queued(const varo_channel *channel, int server_index);
// Writes at most len bytes of the head of the server's TCP queue, as a
// short write would; returns the bytes written.
long transport_send_part(varo_channel *channel, int server_index, long len);

}  // namespace varo_internal

#endif  // VARO_TRANSPORT_H
