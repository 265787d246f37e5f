/*
 * Plays a DNS server on loopback inside the test's own thread and drives a channel against it. A
 * fake_reply holds a function that turns a query into a message, plus the way to deliver it. pump
 * does the server's work: it reads waiting queries, records them, takes the next scripted or
 * default reply and sends or queues it. drive_once puts one select and varo_process round between
 * two pumps, and drive repeats that until a condition holds. Nothing is answered between pumps, so
 * tests decide when the server acts.
 */
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "support/portable.h"
#include "varo.h"

// ---------------------------------------------------------------------------
// Replies

fake_reply fake_reply::answer(std::vector<wire::bytes> records, std::uint16_t flags) {
  fake_reply r;
  // Records are captured by value, so one reply can answer many queries after the caller's list is
  // gone.
  r.build = [records, flags](const wire::bytes &q) { return wire::response_to(q, flags, 0, records); };
  return r;
}

fake_reply fake_reply::rcode(std::uint16_t code, std::vector<wire::bytes> records) {
  fake_reply r;
  r.build = [records, code](const wire::bytes &q) { return wire::response_to(q, 0, code, records); };
  return r;
}

fake_reply fake_reply::truncated(std::vector<wire::bytes> records) { return answer(std::move(records), wire::TC); }

fake_reply fake_reply::silence() {
  fake_reply r;
  r.silent = true;
  return r;
}

fake_reply fake_reply::wrong_id(std::vector<wire::bytes> records) {
  fake_reply r;
  r.build = [records](const wire::bytes &q) {
    wire::bytes m = wire::response_to(q, 0, 0, records);
    // Changes the first id byte only, so 0x4242 becomes 0x1842; the rest of the reply stays as
    // built.
    m[0] ^= 0x5A;
    return m;
  };
  return r;
}

fake_reply fake_reply::other_question(const std::string &name, std::uint16_t type) {
  fake_reply r;
  r.build = [name, type](const wire::bytes &q) {
    wire::header_fields h;
    // Keeps the query's id, so the question is what fails to match.
    h.id = wire::id_of(q);
    h.flags = wire::QR | wire::RD;
    h.questions = 1;
    return wire::header(h) + wire::question(wire::name(name), type);
  };
  return r;
}

fake_reply fake_reply::raw(const wire::bytes &message) {
  fake_reply r;
  r.build = [message](const wire::bytes &) { return message; };
  return r;
}

fake_reply fake_reply::from(std::function<wire::bytes(const wire::bytes &query)> build) {
  fake_reply r;
  r.build = std::move(build);
  return r;
}

fake_reply &fake_reply::split(std::vector<std::size_t> sizes) {
  // Sizes count from the start of the framed stream, so {1, 1} sends the two length bytes one at a
  // time and the rest as a third piece.
  pieces = std::move(sizes);
  return *this;
}
fake_reply &fake_reply::then_close() {
  after = stream_end::close;
  return *this;
}
fake_reply &fake_reply::then_reset() {
  after = stream_end::reset;
  return *this;
}
fake_reply &fake_reply::unframed() {
  framed = false;
  return *this;
}

// ---------------------------------------------------------------------------
// Server

static sockaddr_in loopback(std::uint8_t host, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(0x7F000000u | host);
  return sa;
}

fake_server::fake_server(std::uint8_t host, std::uint16_t port) : host_(host) {
  default_ = fake_reply::answer();
  // With port 0 the system picks a free UDP port and TCP then has to get the same number; if it is
  // taken, both sockets are closed and another pair is tried, up to 50 times.
  for (int attempt = 0; attempt < 50 && tcp_ == -1; attempt++) {
    udp_ = open_socket(SOCK_DGRAM);
    sockaddr_in sa = loopback(host, port);
    if (udp_ < 0 || ::bind(udp_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
      throw std::runtime_error("fake server: cannot bind UDP");
    socklen_t len = sizeof sa;
    ::getsockname(udp_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    tcp_ = open_socket(SOCK_STREAM);
    int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    sockaddr_in ta = loopback(host, port_);
    if (::bind(tcp_, reinterpret_cast<sockaddr *>(&ta), sizeof ta) != 0 || ::listen(tcp_, 64) != 0) {
      close_socket(tcp_);
      close_socket(udp_);
      tcp_ = udp_ = -1;
      if (port != 0) break;  // the port was asked for: no other will do
    }
  }
  if (tcp_ == -1) throw std::runtime_error("fake server: no port free for UDP and TCP together");
  // pump reads and accepts until a call fails, which would hang on a blocking socket.
  set_socket_nonblocking(udp_);
  set_socket_nonblocking(tcp_);
  // Asks for 1 MiB of receive space, so a burst of queries can wait between two pumps.
  int big = 1 << 20;
  ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&big), sizeof big);
}

fake_server::~fake_server() {
  for (connection &c : connections_)
    if (c.fd != -1) close_socket(c.fd);
  if (udp_ != -1) close_socket(udp_);
  if (tcp_ != -1) close_socket(tcp_);
}

std::uint16_t fake_server::port_network() const { return htons(port_); }
std::uint32_t fake_server::address() const { return htonl(0x7F000000u | host_); }

void fake_server::script(std::vector<fake_reply> steps) {
  script_ = std::move(steps);
  script_at_ = 0;
}

fake_reply fake_server::next_step() {
  // UDP and TCP queries draw from the same list of steps. Once it is used up, the default reply
  // takes over.
  if (script_at_ < script_.size()) return script_[script_at_++];
  return default_;
}

void fake_server::set_tcp_reply(fake_reply step) {
  // From now on TCP queries take this reply and leave the script's steps to UDP.
  tcp_reply_ = std::move(step);
  has_tcp_reply_ = true;
}

std::size_t fake_server::received_over(transport via) const {
  return static_cast<std::size_t>(
      std::count_if(received_.begin(), received_.end(), [via](const received_query &r) { return r.via == via; }));
}

void fake_server::answer_tcp(const wire::bytes &query, connection *c) {
  received_.push_back({transport::tcp, query});
  fake_reply step = has_tcp_reply_ ? tcp_reply_ : next_step();
  if (step.silent || !step.build) return;
  wire::bytes reply = step.build(query);
  wire::bytes stream;
  if (step.framed) stream = wire::u16(static_cast<std::uint16_t>(reply.size()));
  stream += reply;
  std::size_t at = 0;
  for (std::size_t size : step.pieces) {
    // Cuts a piece that runs past the end. A 100-byte reply makes 102 stream bytes; sizes {2, 50}
    // give pieces of 2, 50 and, below, the remaining 50.
    std::size_t n = std::min(size, stream.size() - at);
    c->output.push_back(wire::bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
    at += n;
  }
  if (at < stream.size()) c->output.push_back(wire::bytes(stream.begin() + static_cast<long>(at), stream.end()));
  c->after = step.after;
  // pump ends a connection after sending its last piece, so with nothing to send the end has to
  // happen here.
  if (c->output.empty() && c->after != fake_reply::stream_end::keep) finish(c);
}

void fake_server::finish(connection *c) {
  // A second call does nothing. The entry stays in connections_ with fd -1, so indexes and
  // pointers held by pump remain valid.
  if (c->fd == -1) return;
  if (c->after == fake_reply::stream_end::reset) {
    linger l{1, 0};  // close with a reset instead of an orderly end
    ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l);
  }
  close_socket(c->fd);
  c->fd = -1;
}

void fake_server::pump() {
  // UDP: every datagram waiting.
  for (int resets = 0;;) {
    std::uint8_t buffer[70000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    long got = ::recvfrom(udp_, reinterpret_cast<char *>(buffer), sizeof buffer, 0,
                          reinterpret_cast<sockaddr *>(&from), &len);
    // The count stops the loop if such errors keep coming.
    if (got < 0 && last_error_was_reset() && ++resets < 100) continue;  // a channel closed before our answer
    if (got < 0) break;
    wire::bytes query(buffer, buffer + got);
    // Remembered even when the step is silent, so inject_udp can write to the last sender later.
    std::memcpy(last_peer_.bytes, &from, len);
    last_peer_len_ = len;
    received_.push_back({transport::udp, query, ntohs(from.sin_port)});
    fake_reply step = next_step();
    if (step.silent || !step.build) continue;
    wire::bytes reply = step.build(query);
    if (reply.empty()) continue;
    if (holding_ || held_sent_ < held_.size()) {  // behind held answers too, to keep their order
      held_answer h{reply, {}, static_cast<unsigned>(len)};
      std::memcpy(h.peer.bytes, &from, len);
      held_.push_back(std::move(h));
      continue;
    }
    ::sendto(udp_, reinterpret_cast<const char *>(reply.data()), static_cast<int>(reply.size()), 0,
             reinterpret_cast<sockaddr *>(&from), len);
  }

  if (!holding_) {
    // Releasing at most 64 answers per pump lets the channel read in between; 150 held ones go out
    // as 64, 64 and 22. Sent all at once they could overflow its receive buffer.
    constexpr std::size_t HELD_PER_PUMP = 64;
    for (std::size_t n = 0; n < HELD_PER_PUMP && held_sent_ < held_.size(); n++, held_sent_++) {
      const held_answer &h = held_[held_sent_];
      ::sendto(udp_, reinterpret_cast<const char *>(h.reply.data()), static_cast<int>(h.reply.size()), 0,
               reinterpret_cast<const sockaddr *>(h.peer.bytes), static_cast<socklen_t>(h.peer_len));
    }
    if (held_sent_ == held_.size()) {
      held_.clear();
      held_sent_ = 0;
    }
  }

  // TCP: new connections.
  for (;;) {
    int fd = static_cast<int>(::accept(tcp_, nullptr, nullptr));
    if (fd < 0) break;
    set_socket_nonblocking(fd);
    connections_.push_back(connection{fd, {}, {}, fake_reply::stream_end::keep});
    accepted_++;
  }

  for (std::size_t i = 0; i < connections_.size(); i++) {
    // The pointer holds for this pass because connections_ grows only in the accept loop above.
    connection *c = &connections_[i];
    if (c->fd == -1) continue;
    // One queued piece per pump, so the channel sees them in separate reads.
    if (!c->output.empty()) {
      wire::bytes piece = c->output.front();
      c->output.erase(c->output.begin());
      ::send(c->fd, reinterpret_cast<const char *>(piece.data()), static_cast<int>(piece.size()), MSG_NOSIGNAL);
      if (c->output.empty() && c->after != fake_reply::stream_end::keep) {
        finish(c);
        continue;
      }
    }
    for (;;) {
      std::uint8_t buffer[8192];
      long got = ::recv(c->fd, reinterpret_cast<char *>(buffer), sizeof buffer, 0);
      if (got == 0) {
        // The peer has closed its side, so the connection ends in an orderly way and unsent pieces
        // are dropped.
        c->after = fake_reply::stream_end::close;
        finish(c);
        break;
      }
      if (got < 0) break;
      c->input.insert(c->input.end(), buffer, buffer + got);
    }
    if (c->fd == -1) continue;
    while (c->input.size() >= 2) {
      // Big-endian length: 0x01 0x2C is 300, so 302 bytes must be there before a message is taken
      // out. Less than that stays in input for a later pump.
      std::size_t len = (static_cast<std::size_t>(c->input[0]) << 8) | c->input[1];
      if (c->input.size() < 2 + len) break;
      wire::bytes query(c->input.begin() + 2, c->input.begin() + 2 + static_cast<long>(len));
      c->input.erase(c->input.begin(), c->input.begin() + 2 + static_cast<long>(len));
      answer_tcp(query, c);
      // answer_tcp may have closed the connection; queries left in input then go unanswered.
      if (c->fd == -1) break;
    }
  }
}

int fake_server::add_to_sets(fd_set *read_set, fd_set *write_set) const {
  int highest = std::max(udp_, tcp_);
  add_to_set(udp_, read_set);
  add_to_set(tcp_, read_set);
  for (const connection &c : connections_) {
    if (c.fd == -1) continue;
    add_to_set(c.fd, read_set);
    // An idle socket is usually writable, so watching it with nothing to send would make select
    // return at once.
    if (!c.output.empty()) add_to_set(c.fd, write_set);
    highest = std::max(highest, c.fd);
  }
  return highest + 1;
}

bool fake_server::has_pending_output() const {
  for (const connection &c : connections_)
    if (c.fd != -1 && !c.output.empty()) return true;
  return false;
}

void fake_server::drop_connections() {
  for (connection &c : connections_) {
    // Overrides whatever end a reply had asked for; queued pieces are dropped.
    c.after = fake_reply::stream_end::close;
    finish(&c);
  }
}

void fake_server::reset_connections() {
  for (connection &c : connections_) {
    c.after = fake_reply::stream_end::reset;
    finish(&c);
  }
}

// The listener's descriptor is taken over by an idle datagram socket: it
// stays valid for the sets and is never ready, so a loop over them still
// waits (a shut-down listener would read as ready in every round).
void fake_server::stop_listening() {
#ifdef _WIN32
  ::shutdown(tcp_, SD_BOTH);
#else
  // dup2 closes the listener and puts the idle socket under the same number, so tcp_ need not
  // change. Connections accepted earlier stay open.
  int idle = open_socket(SOCK_DGRAM);
  ::dup2(idle, tcp_);
  close_socket(idle);
#endif
}

void fake_server::inject_udp(const wire::bytes &datagram) {
  ASSERT_NE(last_peer_len_, 0u) << "no UDP query received yet";
  ::sendto(udp_, reinterpret_cast<const char *>(datagram.data()), static_cast<int>(datagram.size()), 0,
           reinterpret_cast<const sockaddr *>(last_peer_.bytes), static_cast<socklen_t>(last_peer_len_));
}

void fake_server::inject_tcp(const wire::bytes &stream) {
  // Newest first: of the connections still open, the one accepted last gets the bytes.
  for (auto c = connections_.rbegin(); c != connections_.rend(); ++c) {
    if (c->fd == -1) continue;
    ::send(c->fd, reinterpret_cast<const char *>(stream.data()), static_cast<int>(stream.size()), MSG_NOSIGNAL);
    return;
  }
  ADD_FAILURE() << "no open TCP connection";
}

void query_outcome::callback(void *arg, int status, const unsigned char *answer, int answer_len) {
  query_outcome *o = static_cast<query_outcome *>(arg);
  o->calls++;
  o->status = status;
  // Tells a null answer from an empty one, since both leave the copied bytes empty.
  o->had_answer = answer != nullptr;
  o->answer.assign(answer, answer + (answer ? answer_len : 0));
}

// ---------------------------------------------------------------------------
// Channels and the driving loop

varo_channel *make_loopback_channel(const std::vector<std::uint32_t> &addrs, std::uint16_t udp_port,
                                    std::uint16_t tcp_port, fake_channel_options o) {
  varo_options options{};
  options.flags = o.flags;
  options.timeout = o.timeout;
  options.tries = o.tries;
  options.ndots = 1;
  options.udp_port = htons(udp_port);
  options.tcp_port = htons(tcp_port);
  options.servers = addrs.data();
  options.server_count = static_cast<int>(addrs.size());
  options.domains = nullptr;
  options.domain_count = 0;
  options.lookup_order = "b";
  varo_channel *channel = nullptr;
  int status = varo_init_ex(&channel, &options,
                            VARO_SET_FLAGS | VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_NDOTS | VARO_SET_UDP_PORT |
                                VARO_SET_TCP_PORT | VARO_SET_SERVERS | VARO_SET_DOMAINS | VARO_SET_LOOKUPS);
  if (!o.may_fail) {
    EXPECT_EQ(status, VARO_OK);
  }
  return status == VARO_OK ? channel : nullptr;
}

varo_channel *make_fake_channel(const std::vector<const fake_server *> &servers, fake_channel_options o) {
  std::vector<std::uint32_t> addrs;
  for (const fake_server *s : servers) {
    // The channel has one UDP and one TCP port for its whole server list, so servers differ by
    // address alone.
    if (s->port() != servers.front()->port()) ADD_FAILURE() << "fake servers of one channel must share a port";
    addrs.push_back(s->address());
  }
  return make_loopback_channel(addrs, servers.front()->port(), servers.front()->port(), o);
}

void drive_once(varo_channel *channel, const std::vector<fake_server *> &servers, int wait_ms) {
  // Pumping first turns waiting queries into answers before the select; the pump at the end reads
  // what varo_process has just sent.
  for (fake_server *s : servers) s->pump();
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  int n = varo_select_sets(channel, &r, &w);
  for (fake_server *s : servers) n = std::max(n, s->add_to_sets(&r, &w));
  // Meant for waits below one second: 1000 ms would put 1000000 in tv_usec, which is out of its
  // range.
  timeval tv{0, wait_ms * 1000};
  if (::select(n, &r, &w, nullptr, &tv) < 0) {
    // After a failed select the sets cannot be relied on; emptied, they report no socket as ready
    // to varo_process.
    FD_ZERO(&r);
    FD_ZERO(&w);
  }
  varo_process(channel, &r, &w);
  for (fake_server *s : servers) s->pump();
}

bool drive(varo_channel *channel, const std::vector<fake_server *> &servers, const std::function<bool()> &done,
           int max_rounds) {
  for (int round = 0; round < max_rounds; round++) {
    // Tested before each round and once more after the last, so a condition already met costs no
    // round.
    if (done()) return true;
    drive_once(channel, servers);
  }
  return done();
}
