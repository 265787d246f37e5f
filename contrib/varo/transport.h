// The transport: each server's UDP sockets and TCP connection, the outboxes
// of tries waiting to go out, the TCP send queue and the partly read TCP
// answer, identifiers per socket, batched receive and send. It never decides
// a query's fate and never runs a callback: it matches what it reads to a
// try by socket and identifier and reports through the events the engine
// registered; the query's state it needs lives in a ticket only it reads.
#ifndef VARO_TRANSPORT_H
#define VARO_TRANSPORT_H

#include "config.h"

namespace varo_internal {

// A server's UDP side is several connected sockets, each with its own
// ephemeral source port from the kernel. A try goes out on the open socket
// with the fewest in flight; another socket opens once every open one
// carries UDP_SPREAD_AT, until UDP_SOCKETS_MAX. No socket carries more answers
// than its receive buffer holds (budgeted in bytes: see answer_footprint);
// tries beyond that wait in the server's outbox and go out as answers come.
constexpr int UDP_SOCKETS_MAX = 16;
constexpr int UDP_SPREAD_AT = 64;
constexpr int UDP_IN_FLIGHT_MIN = 64;
constexpr int UDP_IN_FLIGHT_MAX = 2048;
// Datagrams per batched receive or send, and batches per socket and call, so
// that one busy socket cannot starve the others.
constexpr int IO_BATCH = 64;
constexpr int RECEIVE_BATCHES_PER_CALL = 8;

// What an answer of up to size bytes takes of a receive buffer, kernel
// bookkeeping included: the datagram lands in a power-of-two block with
// about 384 bytes of headers and shared info beside it, plus the buffer
// record (832 bytes for 100, 1280 for 512, 2304 for 1232 on Linux).
constexpr std::size_t answer_footprint(std::size_t size) {
  std::size_t block = 512;
  while (block < size + 384) block *= 2;
  return block + 256;
}
static_assert(answer_footprint(512) == 1280 && answer_footprint(1232) == 2304, "kernel block sizes");

enum watch_bits { WATCH_NONE = 0, WATCH_READ = 1, WATCH_WRITE = 2 };

// One open socket as the caller's loop sees it. Every socket opens, changes
// what it is watched for and closes through socket_open, socket_watch and
// socket_close (transport.cpp), and nowhere else.
struct socket_slot {
  int fd;        // -1 when closed
  int interest;  // watch_bits
};

enum ticket_place { TICKET_NOWHERE, TICKET_OUTBOX, TICKET_DATAGRAM, TICKET_STREAM };

// A request's bytes waiting for the stream: the ticket's own, or a copy the
// chunk owns once its ticket has left with the first bytes already written.
struct tcp_chunk {
  queue_node link;        // the stream's send queue
  const std::uint8_t *data;
  std::uint32_t left;     // bytes still to write: a framed message at most
  bool owned;             // a copy in the chunk's own block, freed when written
};

// A query as the transport sees it. The engine fills the first fields and
// the transport the rest; the engine never reads those.
// Sizes are kept in 16 bits (a message is at most WIRE_MESSAGE_MAX bytes,
// a footprint at most answer_footprint(WIRE_EDNS_PAYLOAD)): one is kept per
// query in flight.
struct transport_ticket {
  std::uint8_t *framed;           // 2-byte length prefix, then the message
  std::uint16_t message_length;   // without the prefix
  std::uint16_t caller_id;        // the message's own identifier
  std::uint16_t answer_max;       // the largest answer a UDP try can bring back
  bool careful;                   // a refusal cost it its retry: only sockets that pin refusals on tries
  std::uint8_t place;             // ticket_place

  int server;
  std::uint16_t wire_id;          // the identifier on the wire
  std::int16_t udp_index;         // the UDP socket's slot
  std::uint16_t footprint;        // bytes charged to that socket
  std::uint32_t socket_serial;    // the socket or stream its try is on
  queue_node link;                // outbox, socket's tries or stream's requests
  tcp_chunk chunk;                // its request in the stream's send queue
};
static_assert(WIRE_MESSAGE_MAX <= 0xFFFF && answer_footprint(WIRE_EDNS_PAYLOAD) <= 0xFFFF &&
                  UDP_SOCKETS_MAX <= 0x7FFF,
              "ticket fields fit 16 bits");

inline std::uint8_t *ticket_message(const transport_ticket *ticket) { return ticket->framed + WIRE_TCP_PREFIX; }

// A ticket on no queue, for a query about to be handed over.
inline void ticket_init(transport_ticket *ticket, std::uint8_t *framed, std::size_t message_length,
                        std::size_t answer_max) {
  ticket->framed = framed;
  ticket->message_length = static_cast<std::uint16_t>(message_length);
  ticket->caller_id = wire_id(ticket_message(ticket));
  ticket->answer_max = static_cast<std::uint16_t>(answer_max);
  ticket->careful = false;
  ticket->place = TICKET_NOWHERE;
  ticket->server = -1;
  queue_init(&ticket->link);
  ticket->udp_index = -1;
  ticket->footprint = 0;
  queue_init(&ticket->chunk.link);
}

// Why a try ended without an answer, as the engine is told.
enum try_failure {
  // The try's UDP socket was refused (an ICMP error, real or forged) and
  // the refusal could not be pinned on a try: one such refusal says little,
  // so the engine gives the query one more chance.
  FAIL_SOCKET_REFUSED,
  // The server refused this try: a refusal that quotes its datagram, or a
  // fresh socket to a server that refused before refused too.
  FAIL_SERVER_REFUSED,
  // No socket could be opened (status says why), or the stream its request
  // was on failed: reset, closed, refused, silent, out of memory.
  FAIL_NO_SOCKET,
  FAIL_STREAM,
};

// The engine's entries, registered once; the transport calls up only here.
// During a call the engine may queue, forget or fail tickets, including
// others than the one reported.
struct transport_events {
  void *context;
  // A message that matched a try by socket and identifier.
  void (*answer)(void *context, transport_ticket *ticket, const std::uint8_t *answer, std::size_t length,
                 bool via_tcp, clock_ms now);
  // The try went out (UDP), or its request was queued on the stream (TCP).
  void (*sent)(void *context, transport_ticket *ticket, clock_ms now);
  // The try ended without an answer; the ticket is out of every queue.
  void (*failed)(void *context, transport_ticket *ticket, try_failure why, int status, clock_ms now);
  // The receive buffers are about to be read into: answers handed on from
  // them must be copied out now if they are still wanted.
  void (*reusing)(void *context);
};

struct udp_socket {
  socket_slot slot;
  std::uint32_t serial;
  int in_flight;
  std::size_t budget;   // bytes of answers its receive buffer holds
  std::size_t charged;  // footprints of the tries on it
  bool grown;           // the receive buffer was asked to grow
  bool probe;           // opened while its server was suspected of refusing
  bool details;         // keeps what each refusal quotes, to pin it on one try
  queue_node tries;     // transport_ticket::link
};

struct server_transport {
  udp_socket udp[UDP_SOCKETS_MAX];
  int udp_open;
  // A UDP socket of this server was refused: new tries go on fresh sockets,
  // and a fresh one refused too gives the server up. An answer clears it.
  bool suspect;
  queue_node outbox;  // transport_ticket::link, oldest first

  socket_slot tcp;
  std::uint32_t tcp_serial;
  queue_node requests;    // transport_ticket::link of the tries on the stream
  queue_node send_queue;  // tcp_chunk::link, oldest first
  std::uint8_t stream_prefix[2];
  int stream_prefix_read;  // 0, 1, or 2 while the body is read
  std::size_t stream_answer_length;
  std::uint8_t *stream_answer;  // owned, or null
  std::size_t stream_answer_read;
  clock_ms stream_heard;  // when the connection opened or last gave bytes
};

// Identifier draws: per channel, so channels on several threads share
// nothing. A ChaCha20 key from the system's random source yields a block of
// ID_BLOCK identifiers at a time; a fresh key is drawn every ID_REKEY_BLOCKS
// blocks, so one system call serves tens of thousands of identifiers.
constexpr int ID_BLOCK = 32;
constexpr std::uint32_t ID_REKEY_BLOCKS = 2048;

struct transport_state {
  const channel_config *config;
  transport_events events;
  // The caller's loop, told of every socket as it opens, changes and closes;
  // with none, only sockets that fit an fd_set are used.
  varo_socket_callback notify;
  void *notify_arg;
  server_transport *servers;  // config->server_count entries
  int server_count;
  int on_wire;  // UDP tries on the wire, all servers
  std::uint64_t unmatched;  // messages that matched no try by socket and identifier
  int waiting;  // UDP tries in outboxes, all servers
  bool send_blocked;  // a send found the queue full: retry soon, not at once
  bool read_cut;      // the last process call left a socket at its read bound: more may wait
  bool no_details;    // the system keeps no refusal details: every socket will do
  std::uint32_t next_serial;
  // Tries on the wire by (socket, identifier): keys and tries slot by slot.
  std::uint32_t *id_keys;
  transport_ticket **id_tickets;
  unsigned id_mask;
  int id_count;
  std::uint32_t id_key[8];
  std::uint32_t id_blocks;  // blocks made with the key; ID_REKEY_BLOCKS or more: draw a new one
  std::uint16_t id_pool[ID_BLOCK];
  int id_left;
  std::uint64_t id_fallback;
  // When the channel went idle with its UDP sockets left open (0: it is not
  // idle); see SOCKET_LINGER_MS.
  clock_ms idle_since;
  std::uint8_t *receive_buffers;  // IO_BATCH datagrams of receive_size bytes (see transport_events::reusing)
  std::size_t receive_size;       // one byte more than the largest answer, to show an over-long one
};

// Allocates the per-server state and receive buffers; VARO_OK or
// VARO_ERR_NO_MEMORY with nothing kept.
int transport_init(transport_state *transport, const channel_config *config, const transport_events &events);
// Closes every socket and frees everything the transport holds.
void transport_release(transport_state *transport);
// Closes every socket of every server; tries on them are left as they are
// (call with nothing in flight).
void transport_close_all(transport_state *transport);
// How long an idle channel's UDP sockets stay open without KEEP_SOCKETS:
// a lookup that follows within it reuses them (no socket, connect and close
// per lookup), and no socket carries a try sent later than this after the
// channel went idle, so source ports still change between bursts.
constexpr clock_ms SOCKET_LINGER_MS = 1000;
// Nothing is in flight: streams close, UDP sockets stay for the linger and
// close once it has passed (at this call or at the next send).
void transport_idle(transport_state *transport, clock_ms now);
// With a socket callback, the caller's loop watches the lingering sockets
// and must come back to close them: milliseconds until the linger ends, or
// -1 when nothing lingers (or the sockets are the caller's sets' to skip).
long long transport_linger_left(const transport_state *transport, clock_ms now);

// Puts the ticket in its server's outbox; it goes out on the next flush.
void transport_queue_udp(transport_state *transport, transport_ticket *ticket, int server);
// Queues the request on the server's stream, opening it when needed:
// VARO_OK (sent is reported), VARO_ERR_CONN_REFUSED, VARO_ERR_FD_LIMIT or
// VARO_ERR_NO_MEMORY with nothing queued.
int transport_queue_tcp(transport_state *transport, transport_ticket *ticket, int server, clock_ms now);
// Takes the ticket out of every queue. A request whose first bytes are on a
// stream goes on from a copy; when that cannot be made, the stream must be
// failed: its server's index is returned for transport_fail_stream, else -1.
int transport_forget(transport_state *transport, transport_ticket *ticket);
// Resets the server's stream; each request on it is reported failed with
// status.
void transport_fail_stream(transport_state *transport, int server, int status, clock_ms now);
// An answer from the server was taken: it is no longer suspected of
// refusing.
void transport_answered(transport_state *transport, int server);
// Whether the server's stream gave bytes after the given time.
bool transport_heard_since(const transport_state *transport, int server, clock_ms since);

// Sends what waits in the outboxes, as far as the sockets have room.
void transport_flush(transport_state *transport, clock_ms now);
// Whether tries wait that a full send queue held back.
bool transport_send_waits(const transport_state *transport);
// Reads every ready socket and writes every ready stream; read_cut tells
// whether a read stopped at its bound.
void transport_process(transport_state *transport, fd_set *read_set, fd_set *write_set, clock_ms now);
// Handles one ready socket; false when fd is none of the channel's.
bool transport_process_socket(transport_state *transport, int fd, bool readable, bool writable, clock_ms now);
// Adds open sockets to the caller's sets; the highest socket plus 1.
int transport_select_sets(const transport_state *transport, fd_set *read_set, fd_set *write_set);
// Sets the socket callback and tells it of every open socket; clearing it
// fails the sockets select cannot watch.
void transport_set_notify(transport_state *transport, varo_socket_callback notify, void *arg, clock_ms now);
// Fails every socket of the server, as errors on all of them would.
void transport_fail_server(transport_state *transport, int server, clock_ms now);

// Identifier source for tests that script answers by the identifiers in
// their messages: keep_caller_id puts the message's own identifier on the
// wire (duplicates allowed: the newest try with it takes its answers). Null
// restores the channel's own random draws.
using id_source = std::uint16_t (*)(std::uint16_t caller_id);
void set_id_source(id_source source);
std::uint16_t keep_caller_id(std::uint16_t caller_id);

// The identifier generator's block function (ChaCha20, nonce 0), for its
// known-answer test.
void chacha_block(const std::uint32_t key[8], std::uint32_t counter, std::uint32_t out[16]);

// Test views: what a caller could learn from the sockets it is given.
int transport_open_udp(const transport_state *transport, int server);
int transport_tcp_socket(const transport_state *transport, int server);
long transport_tcp_queued(const transport_state *transport, int server);  // bytes still to write
// Writes at most len bytes of the head of the server's send queue, as a
// short write would; the bytes written.
long transport_send_part(transport_state *transport, int server, long len);
// Hands a message to matching as if it came in on the server's stream or on
// its UDP socket udp_index (the first open one when that is closed): the
// engine fuzz target. False when there is no such socket.
bool transport_inject(transport_state *transport, int server, int udp_index, bool via_tcp,
                      const std::uint8_t *message, std::size_t length, clock_ms now);

}  // namespace varo_internal

#endif  // VARO_TRANSPORT_H
