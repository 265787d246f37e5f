// A scripted DNS server on loopback UDP and TCP, driven from the test thread.
//
// It binds 127.0.0.1 with a port picked at run time (UDP and TCP on the same
// number), and answers each query it receives with the next step of its
// script, or with its default step once the script is used up:
//
//   fake_server server;
//   server.script({fake_reply::answer({wire::record(...)}),  // first query
//                  fake_reply::silence(),                     // second
//                  fake_reply::truncated()});                 // third
//
// Nothing sleeps: pump() does all the work that is ready, without blocking,
// and drive() alternates the channel and the server in a loop bounded in
// iterations, waiting in select with a small time-out.
#ifndef VARO_TEST_FAKE_SERVER_H
#define VARO_TEST_FAKE_SERVER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "support/portable.h"
#include "support/wire.h"

struct varo_channel;

// Room for the last UDP peer's address without the socket headers here.
struct sockaddr_storage_bytes {
  alignas(8) unsigned char bytes[128];
};

// Counts a query's callback calls and keeps what the last one reported.
struct query_outcome {
  int calls = 0;
  int status = -1;
  wire::bytes answer;
  bool had_answer = false;
  static void callback(void *arg, int status, const unsigned char *answer, int answer_len);
};

enum class transport { udp, tcp };

// What the server does with one query.
struct fake_reply {
  enum class stream_end { keep, close, reset };

  bool silent = false;
  // Builds the reply from the query; empty result = send nothing.
  std::function<wire::bytes(const wire::bytes &query)> build;
  // TCP: whether the reply is framed with its 2-byte length, or sent as raw
  // stream bytes (a bare prefix, garbage).
  bool framed = true;
  // TCP: sizes of the pieces the framed bytes are sent in, one piece per
  // pump; what the sizes leave over goes in a last piece.
  std::vector<std::size_t> pieces;
  // TCP: what happens to the connection after the last piece.
  stream_end after = stream_end::keep;

  // A proper answer: id and question copied, QR set, these records.
  static fake_reply answer(std::vector<wire::bytes> records = {}, std::uint16_t flags = 0);
  static fake_reply rcode(std::uint16_t code, std::vector<wire::bytes> records = {});
  static fake_reply truncated(std::vector<wire::bytes> records = {});
  static fake_reply silence();
  static fake_reply wrong_id(std::vector<wire::bytes> records = {});
  // The same id with another question (name or type).
  static fake_reply other_question(const std::string &name, std::uint16_t type = wire::A);
  // Fixed bytes as the reply (garbage, short datagrams); over TCP framed.
  static fake_reply raw(const wire::bytes &message);
  static fake_reply from(std::function<wire::bytes(const wire::bytes &query)> build);

  // TCP modifiers.
  fake_reply &split(std::vector<std::size_t> sizes);
  fake_reply &then_close();
  fake_reply &then_reset();
  fake_reply &unframed();
};

struct received_query {
  transport via;
  wire::bytes message;
  std::uint16_t from_port = 0;  // UDP: the sender's port, host order
};

class fake_server {
 public:
  // Binds 127.0.0.host; port 0 picks a free one. Servers of one channel
  // share a port (the channel has one UDP and one TCP port), so the second
  // server of a test is made with the first one's port and another host.
  explicit fake_server(std::uint8_t host = 1, std::uint16_t port = 0);
  ~fake_server();
  fake_server(const fake_server &) = delete;
  fake_server &operator=(const fake_server &) = delete;

  std::uint16_t port() const { return port_; }          // host order
  std::uint16_t port_network() const;                   // for varo_options
  std::uint32_t address() const;                        // network order
  void script(std::vector<fake_reply> steps);           // replaces what is left
  void set_default(fake_reply step) { default_ = std::move(step); }
  // Every TCP query gets this step from now on; the script and the default
  // then serve UDP alone.
  void set_tcp_reply(fake_reply step);
  // While held, UDP queries are received and recorded as usual but their
  // answers are kept; release_answers() sends them in order, a bounded
  // number per pump (so that a channel's sockets do not overflow), and
  // answers go out at once again.
  void hold_answers() { holding_ = true; }
  void release_answers() { holding_ = false; }

  // Accepts, reads and answers whatever is ready; sends one queued TCP piece
  // per connection. Never blocks.
  void pump();
  // Adds the server's sockets to a read set (and write set when TCP bytes
  // wait); returns the highest socket plus 1.
  int add_to_sets(fd_set *read_set, fd_set *write_set) const;
  bool has_pending_output() const;
  // Closes every accepted TCP connection (the listener stays).
  void drop_connections();
  // Resets every accepted TCP connection (a close that discards what is
  // unread and sends RST).
  void reset_connections();
  // Stops the TCP listener: connections to the port are refused from now
  // (Linux).
  void stop_listening();
  // Sends bytes outside the script: a datagram to the peer of the last UDP
  // query, or raw stream bytes on the newest TCP connection.
  void inject_udp(const wire::bytes &datagram);
  void inject_tcp(const wire::bytes &stream);

  const std::vector<received_query> &received() const { return received_; }
  std::size_t received_over(transport via) const;
  std::size_t tcp_connections_accepted() const { return accepted_; }

 private:
  struct connection {
    int fd;
    wire::bytes input;
    std::vector<wire::bytes> output;  // pieces, one per pump
    fake_reply::stream_end after = fake_reply::stream_end::keep;
  };
  void answer_tcp(const wire::bytes &query, connection *c);
  fake_reply next_step();
  void finish(connection *c);

  int udp_ = -1;
  int tcp_ = -1;
  std::uint16_t port_ = 0;
  std::uint8_t host_ = 1;
  std::vector<fake_reply> script_;
  std::size_t script_at_ = 0;
  fake_reply default_;
  std::vector<connection> connections_;
  std::vector<received_query> received_;
  std::size_t accepted_ = 0;
  bool has_tcp_reply_ = false;
  fake_reply tcp_reply_;
  struct held_answer {
    wire::bytes reply;
    sockaddr_storage_bytes peer;
    unsigned peer_len;
  };
  bool holding_ = false;
  std::vector<held_answer> held_;
  std::size_t held_sent_ = 0;
  sockaddr_storage_bytes last_peer_{};
  unsigned last_peer_len_ = 0;
};

// What Wine's sockets do not carry, for the cases that need it. Wine binds a
// UDP socket asked for 127.0.0.2 to the loopback interface as a whole: it
// takes datagrams for any 127.x address at its port, and its answers leave
// from 127.0.0.1, which a socket connected to 127.0.0.2 drops. SO_REUSEADDR
// lets the bind through, but not the answers, so a second server is not
// faked that way. A refusal is reported only after the socket sends again.
#define WINE_SHARED_PORT \
  "refuses a UDP bind of 127.0.0.2:P once 127.0.0.1:P is bound (10048); answers from 127.0.0.2 leave from 127.0.0.1"
#define WINE_REFUSED_UDP_PORT \
  "a refused UDP port reads as 10035 (would block) instead of 10054 (reset), until the socket sends again (then 10061)"

// Options for a channel that uses only the given fake servers.
struct fake_channel_options {
  int flags = 0;
  int timeout = 5;
  int tries = 4;
  bool may_fail = false;  // allocation sweeps: a failed creation returns null quietly
};

// Creates a channel on the servers (all on one port; each server must share
// the first one's port) or fails the test.
varo_channel *make_fake_channel(const std::vector<const fake_server *> &servers, fake_channel_options o = {});
// A channel on the given loopback addresses (network order) and ports (host order).
varo_channel *make_loopback_channel(const std::vector<std::uint32_t> &addrs, std::uint16_t udp_port,
                                    std::uint16_t tcp_port, fake_channel_options o = {});

// Runs the channel and the servers until done() holds or the bound is hit;
// returns whether done() held. Each round: pump servers, select over both
// with a small time-out, varo_process, pump servers.
bool drive(varo_channel *channel, const std::vector<fake_server *> &servers, const std::function<bool()> &done,
           int max_rounds = 200);
// One round of the above.
void drive_once(varo_channel *channel, const std::vector<fake_server *> &servers, int wait_ms = 20);

#endif
