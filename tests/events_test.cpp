// Driving a channel from any event loop: socket notifications, one ready
// socket at a time, the millisecond wait, descriptors past FD_SETSIZE,
// cancelling lookups and their time limits, against the fake server and the
// test clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/fake_server.h"
#include "support/fd_limit.h"
#include "support/temp_file.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

// The plain message for "a.example" is 27 bytes: a 12-byte header, an 11-byte name and 4 bytes of
// type and class. A pad_to of 600 fills it up with zeros after the question. A pad_to no larger
// than the message changes nothing, so the default of 0 leaves it plain.
wire::bytes query_for(const std::string &name, std::uint16_t id = 0x2222, std::size_t pad_to = 0) {
  wire::bytes m = wire::header({id, wire::RD, 1, 0, 0, 0}) + wire::question(wire::name(name), wire::A);
  if (pad_to > m.size()) m.resize(pad_to, 0);  // past 512 bytes: TCP from the start
  return m;
}

// The record's name is a compression pointer to offset 12, where the question starts right after
// the header. One canned reply therefore fits a query for any name.
fake_reply address_answer() {
  return fake_reply::answer({wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(192, 0, 2, 7))});
}

// Callers often pass a temporary for m, which is gone once the statement ends. The outcome is
// different: its address goes along as the callback's argument, so it must stay alive until the
// query has reported, at the latest during varo_shutdown.
void submit(varo_channel *channel, const wire::bytes &m, query_outcome *out) {
  varo_submit(channel, m.data(), static_cast<int>(m.size()), query_outcome::callback, out);
}

// Equality leaves out open_at_call, so the fourth value in an expected note has no effect on the
// comparison. A test that cares about it reads the field directly.
struct note {
  int fd, read, write;
  bool open_at_call;  // the descriptor was still open when the callback ran
  bool operator==(const note &o) const { return fd == o.fd && read == o.read && write == o.write; }
};

// Lets a failed comparison print notes readably, for example {7 r1 w0} for a descriptor watched
// for reading only.
std::ostream &operator<<(std::ostream &os, const note &n) {
  return os << "{" << n.fd << " r" << n.read << " w" << n.write << "}";
}

// What the caller's loop has registered, kept as the notifications say:
// the notification log, and the interest of each open descriptor.
struct registry {
  std::vector<note> log;
  std::map<int, note> open;
  int faults = 0;  // a change for a descriptor never opened, an open of one already open

  // Static, so that it can be passed as a plain function pointer; the registry comes back through
  // arg.
  static void callback(void *arg, int fd, int want_read, int want_write) {
    auto *r = static_cast<registry *>(arg);
    // F_GETFD fails on a closed descriptor, so this records whether the channel calls before or
    // after its close. It has to be asked here, because once the callback has returned the answer
    // may differ.
    note n{fd, want_read, want_write, fcntl(fd, F_GETFD) != -1};
    r->log.push_back(n);
    bool known = r->open.count(fd) > 0;
    // No interest in either direction is how a close is told. The descriptor must leave the map
    // now, since the system may give the same number to the next socket.
    if (!want_read && !want_write) {
      if (!known) r->faults++;
      r->open.erase(fd);
    } else {
      // The newest interest replaces what was held, so a first opening and a later change take the
      // same path.
      r->open[fd] = n;
    }
  }
  // Hands over the notes logged since the last take and leaves the log empty, so each check sees
  // only what is new. The map of open descriptors is not touched.
  std::vector<note> take() {
    std::vector<note> out;
    out.swap(log);
    return out;
  }
};

// One round of a poll loop over what the registry holds: the servers work,
// poll waits a little, each ready socket is handed over, then deadlines.
void poll_once(varo_channel *channel, registry &reg, const std::vector<fake_server *> &servers) {
  for (fake_server *s : servers) s->pump();
  std::vector<pollfd> fds;
  // The descriptors are copied into a vector first. Processing a socket can run the callback,
  // which inserts into and erases from reg.open, so the map must not be walked while sockets are
  // being handled.
  for (const auto &entry : reg.open) {
    short events = static_cast<short>((entry.second.read ? POLLIN : 0) | (entry.second.write ? POLLOUT : 0));
    fds.push_back(pollfd{entry.first, events, 0});
  }
  // The cap of 2 keeps a round short in real time: with a deadline 5000 ms away the wait is still
  // 2 ms. The call also sends out queries that were held back in a batch.
  int wait = varo_wait_ms(channel, 2);
  poll(fds.data(), fds.size(), wait);
  // poll reports POLLERR and POLLHUP even when they were not asked for. Either one counts as both
  // readable and writable, so a broken connection is noticed whether the channel was waiting to
  // read or to write.
  for (const pollfd &p : fds)
    if (p.revents)
      varo_process_socket(channel, p.fd, (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0,
                          (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0);
  // Runs after the sockets, so an answer that is already in gets read before its query's deadline
  // is looked at.
  varo_process_timeouts(channel);
  for (fake_server *s : servers) s->pump();
}

// The condition is tested before each round and once more at the end, so success in the last round
// still counts. With 300 rounds of at most 2 ms in poll, a condition that stays false costs about
// 0.6 seconds of waiting.
bool poll_until(varo_channel *channel, registry &reg, const std::vector<fake_server *> &servers,
                const std::function<bool()> &done, int rounds = 300) {
  for (int i = 0; i < rounds && !done(); i++) poll_once(channel, reg, servers);
  return done();
}


// A channel for the layered lookups: two search domains, ndots 1, the given
// lookup order, on one fake server.
varo_channel *lookup_channel(const fake_server &server, const char *order = "b", int timeout = 5, int tries = 2,
                             int flags = 0) {
  static const char *const domains[] = {"one.test", "two.test"};
  // Value-initialised, so fields not set below are zero. The mask given to varo_init_ex names the
  // fields that are meant; a new option here needs both its field and its VARO_SET_ bit.
  varo_options o{};
  std::uint32_t addr = server.address();
  o.timeout = timeout;
  o.tries = tries;
  o.ndots = 1;
  // UDP and TCP share the fake server's port, which is already in network byte order, so a query
  // can go either way without other settings.
  o.udp_port = o.tcp_port = server.port_network();
  o.servers = &addr;
  o.server_count = 1;
  o.domains = domains;
  o.domain_count = 2;
  o.lookup_order = order;
  // Aliases are always ignored, because a HOSTALIASES variable in the environment of the machine
  // running the tests could replace a name without dots, such as "host".
  o.flags = VARO_FLAG_IGNORE_HOSTALIASES | flags;
  varo_channel *channel = nullptr;
  EXPECT_EQ(varo_init_ex(&channel, &o,
                         VARO_SET_FLAGS | VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_NDOTS | VARO_SET_UDP_PORT |
                             VARO_SET_TCP_PORT | VARO_SET_SERVERS | VARO_SET_DOMAINS | VARO_SET_LOOKUPS),
            VARO_OK);
  return channel;
}

// Counts a lookup's reports, whichever callback type it has.
struct report {
  // The counter shows a missing or repeated report, which a status alone would hide. The status
  // starts at -1 to stand for "not reported yet".
  int calls = 0;
  int status = -1;
  bool had_result = false;
  // The answer is only tested for null and not kept, so the report holds no pointer into the
  // channel's memory after the callback.
  static void on_query(void *arg, int status, const unsigned char *answer, int) {
    auto *r = static_cast<report *>(arg);
    r->calls++;
    r->status = status;
    r->had_result = answer != nullptr;
  }
  static void on_host(void *arg, int status, hostent *host) {
    auto *r = static_cast<report *>(arg);
    r->calls++;
    r->status = status;
    r->had_result = host != nullptr;
  }
};

// Each kind of lookup, started for a name whose first query the server
// answers "no such name": the layered ones then have a follow-up query in
// flight, in the same lookup.
struct lookup_kind {
  const char *name;
  std::function<void(varo_channel *, report *)> start;
  // 1 where the first query stays unanswered. 2 for "host" without a dot: the query under one.test
  // gets "no such name" and the one under two.test is then left waiting. Tests also use the 2 to
  // decide whether to script that first reply.
  std::size_t queries_before_cancel;  // sent by the time the lookup is cancelled
};

// The table is built once and returned by reference, so its order is fixed. CancelAll pairs its
// entries with reports by index.
const std::vector<lookup_kind> &lookup_kinds() {
  static const std::vector<lookup_kind> kinds = {
      {"submit",
       [](varo_channel *c, report *r) {
         wire::bytes m = query_for("host.one.test", 0x4242);
         varo_submit(c, m.data(), static_cast<int>(m.size()), report::on_query, r);
       },
       1},
      {"lookup_record", [](varo_channel *c, report *r) { varo_lookup_record(c, "host.one.test", 1, 1, report::on_query, r); }, 1},
      {"search_record", [](varo_channel *c, report *r) { varo_search_record(c, "host", 1, 1, report::on_query, r); }, 2},
      {"host_by_name", [](varo_channel *c, report *r) { varo_host_by_name(c, "host", AF_INET, report::on_host, r); }, 2},
      {"host_by_address",
       [](varo_channel *c, report *r) {
         // The array lives only while this starting function runs; the lookup goes on after it is
         // gone.
         std::uint8_t address[4] = {192, 0, 2, 7};
         varo_host_by_address(c, address, 4, AF_INET, report::on_host, r);
       },
       1},
  };
  return kinds;
}

}  // namespace

// ---------------------------------------------------------------------------
// Socket notifications

TEST(Notify, OpenInterestChangesAndCloseOfUdpAndTcpSockets) {
  // One channel carries a small UDP query and then a padded TCP one, to compare how their sockets
  // end. The UDP socket stays for 1000 ms after its answer, while the TCP close is already in the
  // log when the polling stops, without the clock being moved.
  test_clock clock;
  fake_server server;
  server.set_default(address_answer());
  varo_channel *channel = make_fake_channel({&server});
  registry reg;
  // Registered before the first query, so the registry sees each socket from its opening and can
  // tell a close without an open.
  ASSERT_EQ(varo_set_socket_callback(channel, registry::callback, &reg), VARO_OK);
  EXPECT_TRUE(reg.take().empty()) << "no socket yet";

  query_outcome udp;
  submit(channel, query_for("a.example", 1), &udp);
  std::vector<note> opened = reg.take();
  ASSERT_EQ(opened.size(), 1u);
  int udp_fd = opened[0].fd;
  EXPECT_EQ(opened[0], (note{udp_fd, 1, 0, true}));
  ASSERT_TRUE(poll_until(channel, reg, {&server}, [&] { return udp.calls > 0; }));
  EXPECT_EQ(udp.status, VARO_OK);
  EXPECT_TRUE(reg.take().empty()) << "the last query ended: its socket lingers, still watched";
  EXPECT_EQ(varo_wait_ms(channel, -1), 1000) << "the loop is woken when the linger ends";
  // Moving the clock closes nothing by itself. The socket goes when varo_process_timeouts next
  // runs and finds the linger over.
  clock.advance_ms(1000);
  varo_process_timeouts(channel);
  EXPECT_EQ(varo_wait_ms(channel, -1), -1) << "nothing left to wait for";
  std::vector<note> closed = reg.take();
  ASSERT_EQ(closed.size(), 1u) << "the linger passed: the socket closes";
  EXPECT_EQ(closed[0], (note{udp_fd, 0, 0, true}));
  EXPECT_TRUE(closed[0].open_at_call) << "told before the close, so it can be deregistered";

  query_outcome tcp;
  submit(channel, query_for("b.example", 2, 600), &tcp);
  opened = reg.take();
  ASSERT_EQ(opened.size(), 1u) << "one notification: opened wanting both, the request queued";
  int tcp_fd = opened[0].fd;
  EXPECT_EQ(opened[0], (note{tcp_fd, 1, 1, true}));
  ASSERT_TRUE(poll_until(channel, reg, {&server}, [&] { return tcp.calls > 0; }));
  EXPECT_EQ(tcp.status, VARO_OK);
  // The order matters as well as the content: a loop must first stop watching for writability,
  // which an idle connection would report all the time, and later drop the descriptor.
  EXPECT_EQ(reg.take(), (std::vector<note>{{tcp_fd, 1, 0, true}, {tcp_fd, 0, 0, true}}))
      << "write interest goes with the sent request, then the socket closes";
  EXPECT_EQ(reg.faults, 0);
  EXPECT_TRUE(reg.open.empty());
  varo_shutdown(channel);
}

TEST(Notify, TcpWriteInterestAppearsAndDisappearsWithTheSendQueue) {
  test_clock clock;
  fake_server server;
  // With no answer the queries stay outstanding, so the connection stays open and only the send
  // queue can change the interest.
  server.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&server});
  registry reg;
  varo_set_socket_callback(channel, registry::callback, &reg);
  query_outcome first, second;
  // The 600-byte message and the 2-byte length that DNS puts before it on TCP make 602 bytes. A
  // first part of at most 100 therefore leaves at least 502 queued.
  wire::bytes big = query_for("a.example", 1, 600);
  submit(channel, big, &first);
  int fd = transport_tcp_socket(channel, 0);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(reg.take(), (std::vector<note>{{fd, 1, 1, true}}));
  // Drain the connection's completion, then send the request in two parts.
  for (int i = 0; i < 50 && transport_send_part(channel, 0, 100) <= 0; i++) server.pump();
  EXPECT_TRUE(reg.take().empty()) << "bytes still queued: no change";
  // The limit of 1000 is more than what is left, so this empties the queue as soon as the socket
  // takes the bytes. Only then should write interest go.
  for (int i = 0; i < 50 && transport_tcp_queued(channel, 0) > 0; i++) transport_send_part(channel, 0, 1000);
  ASSERT_EQ(transport_tcp_queued(channel, 0), 0);
  EXPECT_EQ(reg.take(), (std::vector<note>{{fd, 1, 0, true}}));
  submit(channel, query_for("b.example", 2, 600), &second);
  EXPECT_EQ(reg.take(), (std::vector<note>{{fd, 1, 1, true}})) << "same connection, writing again";
  // Stops when the queue is empty instead of waiting for a report, since the silent server will
  // not produce one.
  for (int i = 0; i < 20 && transport_tcp_queued(channel, 0) > 0; i++) poll_once(channel, reg, {&server});
  EXPECT_EQ(reg.take(), (std::vector<note>{{fd, 1, 0, true}}));
  varo_shutdown(channel);
  EXPECT_EQ(reg.take(), (std::vector<note>{{fd, 0, 0, true}})) << "shutdown closes through the callback too";
  EXPECT_EQ(first.status, VARO_ERR_DESTROYED);
  EXPECT_EQ(second.calls, 1);
}

TEST(Notify, SetAfterSocketsExistReportsEachOpenSocketAtOnce) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&server});
  query_outcome udp, tcp;
  submit(channel, query_for("a.example", 1), &udp);
  submit(channel, query_for("b.example", 2, 600), &tcp);
  int tcp_fd = transport_tcp_socket(channel, 0);
  registry reg;
  varo_set_socket_callback(channel, registry::callback, &reg);
  // Taken right after the callback is set, with no processing in between, so both notes must have
  // come from inside varo_set_socket_callback.
  std::vector<note> now = reg.take();
  ASSERT_EQ(now.size(), 2u);
  // The test has no helper that tells it the UDP descriptor, so only the interest is checked for
  // this entry. The UDP socket is expected first and the connection second.
  EXPECT_EQ(now[0].read, 1);
  EXPECT_EQ(now[0].write, 0) << "the UDP socket";
  EXPECT_EQ(now[1], (note{tcp_fd, 1, 1, true})) << "the connection, its request still queued";
  // Cleared: no more notifications.
  varo_set_socket_callback(channel, nullptr, nullptr);
  varo_shutdown(channel);
  // Shutdown closes two sockets that the registry was told about; the empty log shows that
  // clearing the callback silenced those closes too.
  EXPECT_TRUE(reg.take().empty());
  EXPECT_EQ(udp.calls + tcp.calls, 2);
}

// A callback that starts a TCP query opens a socket while the UDP one is
// still there; the sockets close once, after the last callback.
TEST(Notify, SocketsOpenedAndClosedFromInsideCallbacks) {
  test_clock clock;
  fake_server server;
  server.set_default(address_answer());
  varo_channel *channel = make_fake_channel({&server});
  registry reg;
  varo_set_socket_callback(channel, registry::callback, &reg);
  // Carries what the callback needs, since a lambda passed as a plain function pointer cannot
  // capture. It lives on the test's stack and must outlast both queries.
  struct chain {
    varo_channel *channel;
    registry *reg;
    query_outcome second;
    std::size_t notes_before_second = 0, notes_after_second = 0;
    int calls = 0;
  } c{channel, &reg, {}};
  wire::bytes first = query_for("a.example", 1);
  varo_submit(
      channel, first.data(), static_cast<int>(first.size()),
      [](void *arg, int status, const unsigned char *, int) {
        auto *c = static_cast<chain *>(arg);
        c->calls++;
        EXPECT_EQ(status, VARO_OK);
        // The log's length is read just before and just after the nested submit. A growth of one
        // means the new connection was announced during that call and not later, when the outer
        // callback had returned.
        c->notes_before_second = c->reg->log.size();
        wire::bytes big = query_for("b.example", 2, 600);
        submit(c->channel, big, &c->second);
        c->notes_after_second = c->reg->log.size();
      },
      &c);
  ASSERT_TRUE(poll_until(channel, reg, {&server}, [&] { return c.second.calls > 0; }));
  EXPECT_EQ(c.second.status, VARO_OK);
  EXPECT_EQ(c.notes_after_second, c.notes_before_second + 1) << "the connection opened inside the callback";
  clock.advance_ms(1000);  // past the idle UDP socket's linger
  varo_process_timeouts(channel);
  // Five notes in all: the UDP open, the TCP open, the end of TCP write interest, the TCP close,
  // and last the UDP close, which had to wait for its linger.
  ASSERT_EQ(reg.log.size(), 5u);
  int udp_fd = reg.log[0].fd, tcp_fd = reg.log[1].fd;
  EXPECT_EQ(reg.log, (std::vector<note>{{udp_fd, 1, 0, true},
                                        {tcp_fd, 1, 1, true},
                                        {tcp_fd, 1, 0, true},
                                        {tcp_fd, 0, 0, true},
                                        {udp_fd, 0, 0, true}}));
  EXPECT_EQ(reg.faults, 0);
  varo_shutdown(channel);
}

// ---------------------------------------------------------------------------
// The millisecond wait

TEST(WaitMs, NearestDeadlineInMillisecondsAgainstCallersMaximum) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  fake_channel_options o;
  o.timeout = 5;
  varo_channel *channel = make_fake_channel({&server}, o);
  // -1 works both ways, as in poll: passed in it means the caller sets no maximum, and returned it
  // means there is nothing to wake up for.
  EXPECT_EQ(varo_wait_ms(channel, -1), -1) << "nothing outstanding";
  EXPECT_EQ(varo_wait_ms(channel, 250), 250);
  query_outcome out;
  submit(channel, query_for("a.example"), &out);
  server.pump();
  EXPECT_EQ(varo_wait_ms(channel, -1), 5000);
  EXPECT_EQ(varo_wait_ms(channel, 250), 250);
  EXPECT_EQ(varo_wait_ms(channel, 9000), 5000);
  clock.advance(4);
  // The query was sent with 5 seconds to run and 4 have passed, so 1000 ms remain.
  EXPECT_EQ(varo_wait_ms(channel, -1), 1000);
  clock.advance(3);
  // Seven seconds have passed against a limit of five. The result stops at 0 and does not become
  // -2000, since poll takes a negative wait as "for ever".
  EXPECT_EQ(varo_wait_ms(channel, -1), 0) << "past due";
  varo_process_timeouts(channel);
  EXPECT_EQ(out.calls, 0) << "retried, not ended";
  // The retry has been sent, but the fake server reads its socket only in pump, so its count is
  // still 1 until the next call.
  EXPECT_EQ(server.received().size(), 1u);
  server.pump();
  EXPECT_EQ(server.received().size(), 2u) << "the second try went out";
  varo_shutdown(channel);
}

// ---------------------------------------------------------------------------
// Descriptors past FD_SETSIZE

TEST(PerSocket, DescriptorsPastFdSetsizeWorkWithNotificationsAndSelectGetsAClearStatus) {
  fake_server server;
  server.set_default(address_answer());
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  // The soft limit is to be raised to FD_SETSIZE + 128, which the hard limit must allow. With an
  // FD_SETSIZE of 1024 that is 1152 descriptors, enough to fill the low numbers and leave room for
  // the sockets under test.
  if (saved.rlim_max < FD_SETSIZE + 128) GTEST_SKIP() << "hard descriptor limit below FD_SETSIZE";
  file_limit limit(FD_SETSIZE + 128);
  std::vector<int> fillers;
  // dup returns the lowest free number, so copies of descriptor 0 fill each gap up to and
  // including FD_SETSIZE. Sockets opened afterwards start at FD_SETSIZE + 1, while an fd_set ends
  // at FD_SETSIZE - 1. The server was created earlier and keeps its low numbers.
  while (lowest_free_fd() <= FD_SETSIZE) {
    int fd = dup(0);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
  }
  // Both rows run the same three lookups on the same high descriptors. Only the presence of a
  // callback differs, and that decides between success and VARO_ERR_FD_LIMIT.
  struct row {
    const char *name;
    bool notified;
    int status;
  };
  for (const row &r : {row{"socket callback", true, VARO_OK}, row{"select", false, VARO_ERR_FD_LIMIT}}) {
    SCOPED_TRACE(r.name);
    test_clock clock;
    varo_channel *channel = lookup_channel(server, "bf");
    registry reg;
    if (r.notified) varo_set_socket_callback(channel, registry::callback, &reg);
    report udp, tcp, host;
    // The trailing dot makes the name absolute, so the channel's two search domains do not add
    // further queries.
    varo_lookup_record(channel, "a.example.", 1, 1, report::on_query, &udp);
    wire::bytes big = query_for("b.example", 7, 600);
    varo_submit(channel, big.data(), static_cast<int>(big.size()), report::on_query, &tcp);
    varo_host_by_name(channel, "c.example.", AF_INET, report::on_host, &host);
    if (r.notified) {
      // Three lookups but two sockets: the two UDP lookups share one, and the padded request has
      // its connection.
      ASSERT_EQ(reg.open.size(), 2u);
      for (const auto &entry : reg.open) EXPECT_GT(entry.first, FD_SETSIZE - 1);
      poll_until(channel, reg, {&server}, [&] { return udp.calls && tcp.calls && host.calls; });
    } else {
      // Ended at once, each with the limit, the host lookup too: not "name
      // not found" from the hosts file.
      fd_set rs, ws;
      FD_ZERO(&rs);
      FD_ZERO(&ws);
      EXPECT_EQ(varo_select_sets(channel, &rs, &ws), 0);
    }
    EXPECT_EQ(udp.calls, 1);
    EXPECT_EQ(udp.status, r.status);
    EXPECT_EQ(tcp.calls, 1);
    EXPECT_EQ(tcp.status, r.status);
    EXPECT_EQ(host.calls, 1);
    EXPECT_EQ(host.status, r.status);
    varo_shutdown(channel);
    EXPECT_EQ(reg.faults, 0);
    EXPECT_TRUE(reg.open.empty());
  }
  // The fillers still hold everything up to FD_SETSIZE, so this number is free only if the sockets
  // from both rows have been given back.
  EXPECT_EQ(lowest_free_fd(), FD_SETSIZE + 1) << "every socket closed";
  for (int fd : fillers) close(fd);
}

// Going back to fd_sets fails what they cannot hold, as a read error would:
// the query moves on at once instead of waiting unseen, and with no server
// left ends with the limit.
TEST(PerSocket, ClearingTheCallbackFailsSocketsSelectCannotWatch) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  if (saved.rlim_max < FD_SETSIZE + 128) GTEST_SKIP() << "hard descriptor limit below FD_SETSIZE";
  file_limit limit(FD_SETSIZE + 128);
  std::vector<int> fillers;
  while (lowest_free_fd() <= FD_SETSIZE) fillers.push_back(dup(0));
  fake_channel_options o;
  // One try on one server leaves nowhere to go after the socket fails, so the query's own end can
  // be seen at once.
  o.tries = 1;
  varo_channel *channel = make_fake_channel({&server}, o);
  registry reg;
  varo_set_socket_callback(channel, registry::callback, &reg);
  query_outcome out;
  submit(channel, query_for("a.example"), &out);
  ASSERT_EQ(reg.open.size(), 1u);
  // The test processes nothing after this call. The close and the report checked below must both
  // happen inside it.
  varo_set_socket_callback(channel, nullptr, nullptr);
  EXPECT_EQ(transport_open_udp(channel, 0), 0) << "closed";
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, VARO_ERR_FD_LIMIT);
  varo_shutdown(channel);
  for (int fd : fillers) close(fd);
}

// ---------------------------------------------------------------------------
// Cancel

class Cancel : public ::testing::TestWithParam<lookup_kind> {};

// Cancelled while its (follow-up) query is on the wire: one report, with
// VARO_ERR_CANCELLED; the answer that comes later matches nothing, no other
// name or source is tried, and a second cancel finds nothing.
TEST_P(Cancel, FromTheLoopReportsOnceAndNoLaterAnswerMatches) {
  const lookup_kind &kind = GetParam();
  test_clock clock;
  fake_server server;
  // The layered lookups go on to their second name, and are cancelled there.
  if (kind.queries_before_cancel == 2) server.script({fake_reply::rcode(3)});
  server.set_default(fake_reply::silence());
  // The file would answer both names the lookups use. If a cancelled lookup went on to its next
  // source, it would find an address here and report success.
  temp_file hosts("192.0.2.9 host host.one.test\n");
  hosts_at use_hosts(hosts.path);
  // Kept sockets: the late answer reaches the socket the query went out on.
  varo_channel *channel = lookup_channel(server, "bf", 5, 2, VARO_FLAG_KEEP_SOCKETS);
  report r;
  kind.start(channel, &r);
  // Read directly after the start, because the next lookup to be started takes its place as the
  // last one.
  unsigned long long id = varo_last_lookup(channel);
  ASSERT_NE(id, 0u);
  for (int i = 0; i < 20 && server.received().size() < kind.queries_before_cancel; i++) drive_once(channel, {&server}, 2);
  ASSERT_EQ(server.received().size(), kind.queries_before_cancel);
  ASSERT_EQ(r.calls, 0);
  // Called from outside any callback, so the report is made before varo_cancel returns; nothing is
  // processed before the count is checked.
  EXPECT_EQ(varo_cancel(channel, id), VARO_OK);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.status, VARO_ERR_CANCELLED);
  EXPECT_FALSE(r.had_result);
  EXPECT_EQ(queries_in_flight(channel), 0);
  EXPECT_EQ(varo_cancel(channel, id), VARO_ERR_NOT_FOUND);
  // The late answer to the query that was on the wire.
  wire::bytes late = wire::response_to(server.received().back().message, 0, 0,
                                       {wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(192, 0, 2, 7))});
  // The reply is built from the message the server really received, so it would fit the query if
  // that were still waiting.
  server.inject_udp(late);
  // Ten rounds of 5 seconds move the clock by 50 seconds. That is well past two tries of 5
  // seconds, so a retry timer left behind by the cancel would have fired and shown up as another
  // query.
  for (int i = 0; i < 10; i++) {
    drive_once(channel, {&server}, 2);
    clock.advance(5);
  }
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(server.received().size(), kind.queries_before_cancel) << "nothing more was asked";
  varo_shutdown(channel);
  EXPECT_EQ(r.calls, 1);
}

// Cancelled from the callback of another lookup, whose answer comes in the
// same call: the cancelled one reports once, inside that call, and asks
// nothing more.
TEST_P(Cancel, FromAnotherLookupsCallbackReportsOnce) {
  const lookup_kind &kind = GetParam();
  test_clock clock;
  fake_server server;
  if (kind.queries_before_cancel == 2) server.script({fake_reply::rcode(3)});
  server.set_default(fake_reply::silence());
  varo_channel *channel = lookup_channel(server, "bf");
  report r;
  kind.start(channel, &r);
  unsigned long long id = varo_last_lookup(channel);
  for (int i = 0; i < 20 && server.received().size() < kind.queries_before_cancel; i++) drive_once(channel, {&server}, 2);
  ASSERT_EQ(server.received().size(), kind.queries_before_cancel);
  // Scripted only after the first lookup's queries have arrived, so this one answer goes to the
  // query for other.example and the lookup to be cancelled stays unanswered.
  server.script({address_answer()});
  struct canceller {
    varo_channel *channel;
    unsigned long long id;
    report *cancelled;
    int status = -1, calls_seen = -1;
  } c{channel, id, &r};
  wire::bytes m = query_for("other.example", 0x5151);
  varo_submit(
      channel, m.data(), static_cast<int>(m.size()),
      [](void *arg, int status, const unsigned char *, int) {
        auto *c = static_cast<canceller *>(arg);
        EXPECT_EQ(status, VARO_OK);
        // Inside a callback the cancel is accepted at once, but its report is held back until this
        // callback has returned. calls_seen catches an early report.
        c->status = varo_cancel(c->channel, c->id);
        c->calls_seen = c->cancelled->calls;
      },
      &c);
  ASSERT_TRUE(drive(channel, {&server}, [&] { return c.status != -1; }));
  EXPECT_EQ(c.status, VARO_OK);
  EXPECT_EQ(c.calls_seen, 0) << "reported after the cancelling callback returned";
  EXPECT_EQ(r.calls, 1) << "within the same call";
  EXPECT_EQ(r.status, VARO_ERR_CANCELLED);
  for (int i = 0; i < 6; i++) {
    clock.advance(5);
    drive_once(channel, {&server}, 2);
  }
  // The one extra query is the one for other.example that brought about the cancel.
  EXPECT_EQ(server.received().size(), kind.queries_before_cancel + 1) << "nothing more was asked";
  varo_shutdown(channel);
  EXPECT_EQ(r.calls, 1);
}

// The name becomes part of each test's name, so entries in the table need distinct names made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EachLookup, Cancel, ::testing::ValuesIn(lookup_kinds()),
                         [](const ::testing::TestParamInfo<lookup_kind> &info) { return std::string(info.param.name); });

// Two lookups answered in one round: the first callback cancels the second,
// whose answer is already in and is dropped; the lookup whose callback is
// running cannot be cancelled; a lookup started inside a callback has a new
// id of its own.
TEST(CancelInCallback, ReportsOnceAndNewLookupsInCallbacksGetTheirOwnId) {
  test_clock clock;
  fake_server server;
  server.set_default(address_answer());
  varo_channel *channel = make_fake_channel({&server});
  // Each lookup gets one of these, with its own id and the other's. cancel_other stays -1 on the
  // side whose callback did not go first, which is how the test later tells them apart.
  struct side {
    varo_channel *channel = nullptr;
    unsigned long long self = 0, other = 0;
    int calls = 0, status = -1, cancel_other = -1, cancel_self = -1;
    unsigned long long started = 0;
    query_outcome started_out;
    bool *first_done = nullptr;
  };
  bool first_done = false;
  side a, b;
  a.channel = b.channel = channel;
  a.first_done = b.first_done = &first_done;
  // Which answer is read first is not fixed, so both lookups get the same callback and whichever
  // runs first does the cancelling. The shared flag makes a later run only record its status.
  auto callback = [](void *arg, int status, const unsigned char *, int) {
    auto *s = static_cast<side *>(arg);
    s->calls++;
    s->status = status;
    if (*s->first_done) return;
    *s->first_done = true;
    s->cancel_self = varo_cancel(s->channel, s->self);
    s->cancel_other = varo_cancel(s->channel, s->other);
    wire::bytes m = query_for("c.example", 3);
    submit(s->channel, m, &s->started_out);
    s->started = varo_last_lookup(s->channel);
  };
  wire::bytes qa = query_for("a.example", 1), qb = query_for("b.example", 2);
  varo_submit(channel, qa.data(), static_cast<int>(qa.size()), callback, &a);
  a.self = b.other = varo_last_lookup(channel);
  varo_submit(channel, qb.data(), static_cast<int>(qb.size()), callback, &b);
  b.self = a.other = varo_last_lookup(channel);
  ASSERT_NE(a.self, b.self);
  varo_wait_ms(channel, 0);  // the second went into the batch; out it goes
  // Both answers arrive before the channel reads either.
  for (int i = 0; i < 10 && server.received().size() < 2; i++) server.pump();
  ASSERT_EQ(server.received().size(), 2u);
  fd_set rs, ws;
  FD_ZERO(&rs);
  FD_ZERO(&ws);
  // The sets go straight into varo_process with no select in between, so each socket the channel
  // watches is treated as ready and both answers can be read in one call.
  varo_select_sets(channel, &rs, &ws);
  varo_process(channel, &rs, &ws);
  ASSERT_EQ(a.calls + b.calls, 2) << "both answered in one call";
  side &first = a.cancel_other != -1 ? a : b;
  side &second = &first == &a ? b : a;
  EXPECT_EQ(first.status, VARO_OK);
  EXPECT_EQ(first.cancel_self, VARO_ERR_NOT_FOUND) << "it is reporting now";
  EXPECT_EQ(first.cancel_other, VARO_OK);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.status, VARO_ERR_CANCELLED) << "its answer was in, but not yet delivered";
  EXPECT_NE(first.started, 0u);
  EXPECT_NE(first.started, a.self);
  EXPECT_NE(first.started, b.self);
  ASSERT_TRUE(drive(channel, {&server}, [&] { return first.started_out.calls > 0; }));
  EXPECT_EQ(first.started_out.status, VARO_OK) << "the new lookup was no part of the cancelled one";
  varo_shutdown(channel);
  EXPECT_EQ(first.started_out.calls, 1);
}

// A lookup answered inside its starting call has no id to cancel.
TEST(CancelInCallback, LookupFinishedInsideItsStartCallLeavesNoId) {
  fake_server server;
  varo_channel *channel = make_fake_channel({&server});
  report r;
  // A name that is already a numeric address needs no query, so the report comes before the call
  // returns.
  varo_host_by_name(channel, "192.0.2.1", AF_INET, report::on_host, &r);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(varo_last_lookup(channel), 0u);
  // Five bytes cannot hold the 12-byte DNS header, so the message is refused with a report inside
  // the call, and no id is left behind.
  wire::bytes tiny(5, 0);
  varo_submit(channel, tiny.data(), 5, report::on_query, &r);
  EXPECT_EQ(r.status, VARO_ERR_BAD_QUERY);
  EXPECT_EQ(varo_last_lookup(channel), 0u);
  // 0 is what varo_last_lookup gives when there is no lookup, so cancelling it must find nothing,
  // just like an id that was never handed out.
  EXPECT_EQ(varo_cancel(channel, 0), VARO_ERR_NOT_FOUND);
  EXPECT_EQ(varo_cancel(channel, 12345), VARO_ERR_NOT_FOUND);
  varo_shutdown(channel);
}

// A cancelled TCP request whose first bytes are on the stream goes out
// whole, so the next request on the connection is read as itself.
TEST(CancelAll, EveryKindReportsOnceAndTheStreamStaysFramed) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  // Keeping sockets leaves the connection open after all its queries are cancelled, so that the
  // request sent afterwards goes on the same stream.
  varo_channel *channel = lookup_channel(server, "bf", 5, 2, VARO_FLAG_KEEP_SOCKETS);
  registry reg;
  varo_set_socket_callback(channel, registry::callback, &reg);
  // Given its full size before any lookup starts. Growing it later could move the reports while
  // the channel still holds pointers to them.
  std::vector<report> reports(lookup_kinds().size());
  for (std::size_t i = 0; i < reports.size(); i++) lookup_kinds()[i].start(channel, &reports[i]);
  report tcp;
  wire::bytes big = query_for("big.example", 9, 700);
  varo_submit(channel, big.data(), static_cast<int>(big.size()), report::on_query, &tcp);
  for (int i = 0; i < 50 && transport_send_part(channel, 0, 100) <= 0; i++) server.pump();
  ASSERT_GT(transport_tcp_queued(channel, 0), 0);
  varo_cancel_all(channel);
  for (const report &r : reports) {
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, VARO_ERR_CANCELLED);
  }
  EXPECT_EQ(tcp.calls, 1);
  EXPECT_EQ(tcp.status, VARO_ERR_CANCELLED);
  EXPECT_EQ(queries_in_flight(channel), 0);
  EXPECT_GT(transport_tcp_queued(channel, 0), 0) << "the rest of the started request still goes out";
  server.set_default(address_answer());
  report next;
  // The server reads a 2-byte length and then that many bytes. Had the rest of big.example been
  // dropped, the start of this request would be taken as its missing tail and no answer would
  // come.
  wire::bytes again = query_for("next.example", 10, 700);
  varo_submit(channel, again.data(), static_cast<int>(again.size()), report::on_query, &next);
  ASSERT_TRUE(poll_until(channel, reg, {&server}, [&] { return next.calls > 0; }));
  EXPECT_EQ(next.status, VARO_OK) << "the server read both requests whole";
  varo_shutdown(channel);
  for (const report &r : reports) EXPECT_EQ(r.calls, 1);
}

// ---------------------------------------------------------------------------
// Lookup time limits

// The limit ends the lookup with VARO_ERR_TIMEOUT across the search names and
// before the hosts file, although the tries would go on; the wait counts it.
TEST(LookupLimit, EndsTheWholeLookupWithTimeout) {
  test_clock clock;
  fake_server server;
  server.script({fake_reply::rcode(3)});
  server.set_default(fake_reply::silence());
  temp_file hosts("192.0.2.9 host host.one.test\n");
  hosts_at use_hosts(hosts.path);
  varo_channel *channel = lookup_channel(server, "bf", 2, 4);
  // An id of 0 sets the channel's default, which lookups started afterwards get. It must therefore
  // come before varo_host_by_name.
  EXPECT_EQ(varo_set_lookup_limit(channel, 0, 2500), VARO_OK);
  report r;
  varo_host_by_name(channel, "host", AF_INET, report::on_host, &r);
  EXPECT_EQ(varo_wait_ms(channel, -1), 2000) << "the first try's deadline comes first";
  for (int i = 0; i < 10 && server.received().size() < 2; i++) drive_once(channel, {&server}, 2);
  ASSERT_EQ(server.received().size(), 2u) << "on to the second search name";
  clock.advance(2);
  varo_process_timeouts(channel);
  EXPECT_EQ(r.calls, 0);
  // The 2500 ms run from the start of the whole lookup and not from its current query: 2000 have
  // passed, so 500 are left.
  EXPECT_EQ(varo_wait_ms(channel, -1), 500) << "the limit, to the millisecond, before the next try";
  // Checks both sides of the limit: at 2499 ms there is no report yet, at 2500 ms there is.
  clock.advance_ms(499);
  varo_process_timeouts(channel);
  EXPECT_EQ(r.calls, 0);
  clock.advance_ms(1);
  varo_process_timeouts(channel);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.status, VARO_ERR_TIMEOUT) << "not the hosts file's answer";
  EXPECT_EQ(queries_in_flight(channel), 0);

  // Set on one lookup, later than the default; 0 removes it.
  varo_set_lookup_limit(channel, 0, 0);
  report one, two;
  varo_lookup_record(channel, "x.example.", 1, 1, report::on_query, &one);
  unsigned long long id = varo_last_lookup(channel);
  varo_lookup_record(channel, "y.example.", 1, 1, report::on_query, &two);
  EXPECT_EQ(varo_set_lookup_limit(channel, id, 1000), VARO_OK);
  // The limit of 1000 ms on the first lookup comes before the 2000 ms deadline of either query.
  // When it runs out, the second lookup must go on untouched.
  EXPECT_EQ(varo_wait_ms(channel, -1), 1000);
  clock.advance(1);
  varo_process_timeouts(channel);
  EXPECT_EQ(one.calls, 1);
  EXPECT_EQ(one.status, VARO_ERR_TIMEOUT);
  EXPECT_EQ(two.calls, 0);
  EXPECT_EQ(varo_set_lookup_limit(channel, id, 1000), VARO_ERR_NOT_FOUND);
  EXPECT_EQ(varo_set_lookup_limit(channel, 0, -1), VARO_ERR_BAD_QUERY);
  varo_shutdown(channel);
  EXPECT_EQ(two.calls, 1);
  EXPECT_EQ(two.status, VARO_ERR_DESTROYED);
}

// ---------------------------------------------------------------------------
// Allocation faults

// Cancelling a partly sent TCP request needs a copy of its rest; without
// memory the stream is reset. Every lookup still ends once, nothing leaks.
TEST(CancelAlloc, EveryFailureEndsEachLookupOnceAndLeaksNothing) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  std::size_t runs = alloc_sweep([&](std::size_t n) {
    fake_channel_options o;
    o.may_fail = true;
    // Installed before the channel is made, so the sweep also covers allocations in its creation.
    // In that case there may be no channel at all, which is why the options say it may fail.
    alloc_fault_install(n);
    varo_channel *channel = make_fake_channel({&server}, o);
    if (!channel) {
      alloc_fault_uninstall();
      return;
    }
    registry reg;
    varo_set_socket_callback(channel, registry::callback, &reg);
    report host, tcp, udp;
    varo_host_by_name(channel, "a.example.", AF_INET, report::on_host, &host);
    // 0 when the lookup already failed and reported inside its starting call. There is then
    // nothing to cancel, and the check on the id below skips it.
    unsigned long long host_id = varo_last_lookup(channel);
    wire::bytes big = query_for("big.example", 9, 700);
    varo_submit(channel, big.data(), static_cast<int>(big.size()), report::on_query, &tcp);
    wire::bytes small = query_for("small.example", 10);
    varo_submit(channel, small.data(), static_cast<int>(small.size()), report::on_query, &udp);
    int tcp_fd = transport_tcp_socket(channel, 0);
    if (tcp_fd != -1) {
      ASSERT_EQ(reg.open.count(tcp_fd), 1u);
      EXPECT_EQ(reg.open[tcp_fd].write, transport_tcp_queued(channel, 0) > 0 ? 1 : 0)
          << "run " << n << ": write interest exactly while bytes are queued";
    }
    // The connection may be gone or never have existed after a failed allocation, so the loop also
    // stops when there is no TCP socket. Otherwise it gets a first part of at most 50 bytes out,
    // so that the cancel meets a half-sent request.
    for (int i = 0; i < 20 && transport_tcp_socket(channel, 0) != -1 && transport_send_part(channel, 0, 50) <= 0; i++)
      server.pump();
    if (host_id) {
      EXPECT_EQ(varo_cancel(channel, host_id), VARO_OK);
    }
    varo_cancel_all(channel);
    for (report *r : {&host, &tcp, &udp}) {
      EXPECT_EQ(r->calls, 1) << "run " << n;
      // A failed allocation may end a lookup with some other status, so the exact status is
      // checked only in runs where none failed. The single report is required in each run.
      if (!alloc_fault_hit()) {
        EXPECT_EQ(r->status, VARO_ERR_CANCELLED);
      }
    }
    varo_shutdown(channel);
    EXPECT_EQ(reg.faults, 0);
    EXPECT_TRUE(reg.open.empty());
    alloc_fault_uninstall();
  });
  // Guards against a sweep that stops at once and proves nothing: more than five runs must have
  // taken place.
  EXPECT_GT(runs, 5u);
}

// Teardown ends every lookup with VARO_ERR_DESTROYED; a cancel from one of
// those callbacks changes no other lookup's status.
TEST(CancelInCallback, DuringShutdownLeavesEveryLookupDestroyed) {
  test_clock clock;
  fake_server server;
  server.set_default(fake_reply::silence());
  varo_channel *channel = make_fake_channel({&server});
  struct side {
    varo_channel *channel = nullptr;
    unsigned long long other = 0;
    int calls = 0, status = -1, cancel = -1;
  } a, b;
  a.channel = b.channel = channel;
  auto callback = [](void *arg, int status, const unsigned char *, int) {
    auto *s = static_cast<side *>(arg);
    s->calls++;
    s->status = status;
    // Whichever lookup ends first, its partner has not reported yet, while the second one's
    // partner already has. Both cancels must give VARO_ERR_DESTROYED, so the result does not
    // depend on the order of teardown.
    s->cancel = varo_cancel(s->channel, s->other);
    // Also asks for everything to be cancelled in mid-teardown. The lookup still waiting must keep
    // VARO_ERR_DESTROYED and must not be reported a second time.
    varo_cancel_all(s->channel);
  };
  wire::bytes qa = query_for("a.example", 1), qb = query_for("b.example", 2);
  varo_submit(channel, qa.data(), static_cast<int>(qa.size()), callback, &a);
  b.other = varo_last_lookup(channel);
  varo_submit(channel, qb.data(), static_cast<int>(qb.size()), callback, &b);
  a.other = varo_last_lookup(channel);
  varo_shutdown(channel);
  for (const side *s : {&a, &b}) {
    EXPECT_EQ(s->calls, 1);
    EXPECT_EQ(s->status, VARO_ERR_DESTROYED);
    EXPECT_EQ(s->cancel, VARO_ERR_DESTROYED);
  }
}
