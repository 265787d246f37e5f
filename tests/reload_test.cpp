// Reload: a configuration read afresh while lookups are in flight, by
// varo_reload and by the re-check of resolv.conf when a lookup starts. The
// servers come from a temporary resolv.conf naming loopback fake servers,
// which share one port the channel is given explicitly.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/fake_server.h"
#include "support/machine_fake.h"
#include "support/portable.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

// resolv.conf in a temporary directory, read by the channel's sources (over
// the machine fake) for the object's life. Each write goes to a new file
// renamed over the old one, so its identity changes even within one
// time-stamp tick.
struct resolv_conf_file {
  machine_fake machine;
  std::string dir = make_temp_dir();
  std::string path = dir + "/resolv.conf";
  explicit resolv_conf_file(const std::string &content) {
    write(content);
    EXPECT_EQ(varo_set_resolv_conf_path(path.c_str()), VARO_OK);
    set_options_source(resolv_conf_options);
    set_server_source(resolv_conf_servers);
  }
  ~resolv_conf_file() {
    varo_set_resolv_conf_path(nullptr);
    remove_path(path);
    remove_path(dir);
  }
  void write(const std::string &content) {
    std::string next = dir + "/next";
    std::ofstream(next, std::ios::binary) << content;
#ifdef _WIN32
    std::remove(path.c_str());  // rename does not replace a file there
#endif
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  }
};

const wire::bytes ANSWER_A = wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 60, wire::a(192, 0, 2, 1));

// A channel whose servers and options come from the file, on the fake
// servers' port.
varo_channel *file_channel(const fake_server &server, int flags = -1, bool may_fail = false) {
  varo_options options{};
  options.udp_port = server.port_network();
  options.tcp_port = server.port_network();
  options.flags = flags;
  options.lookup_order = "b";
  int mask = VARO_SET_UDP_PORT | VARO_SET_TCP_PORT | VARO_SET_LOOKUPS | (flags != -1 ? VARO_SET_FLAGS : 0);
  varo_channel *channel = nullptr;
  int status = varo_init_ex(&channel, &options, mask);
  if (!may_fail) {
    EXPECT_EQ(status, VARO_OK);
  }
  return status == VARO_OK ? channel : nullptr;
}

// The question names a server was asked, in order.
std::vector<std::string> asked(const fake_server &server) {
  std::vector<std::string> names;
  for (const auto &q : server.received()) {
    std::string name;
    for (std::size_t at = 12; at < q.message.size() && q.message[at] != 0;) {
      std::size_t len = q.message[at];
      if (!name.empty()) name += ".";
      name.append(q.message.begin() + static_cast<long>(at) + 1,
                  q.message.begin() + static_cast<long>(std::min(at + 1 + len, q.message.size())));
      at += 1 + len;
    }
    names.push_back(name);
  }
  return names;
}

void look_up(varo_channel *channel, const std::string &name, query_outcome *out) {
  varo_lookup_record(channel, name.c_str(), WIRE_CLASS_IN, WIRE_TYPE_A, query_outcome::callback, out);
}

bool all_called(const std::vector<query_outcome> &outcomes) {
  for (const auto &o : outcomes)
    if (o.calls == 0) return false;
  return true;
}

}  // namespace

TEST(Reload, LookupsInFlightFinishOnTheOldServersAndNewOnesUseTheNew) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  fake_server first(1), second(2, first.port());
  first.set_default(fake_reply::answer({ANSWER_A}));
  second.set_default(fake_reply::answer({ANSWER_A}));
  resolv_conf_file file("nameserver 127.0.0.1\n");
  varo_channel *channel = file_channel(first);
  ASSERT_NE(channel, nullptr);

  std::vector<query_outcome> outcomes(6);
  first.hold_answers();
  for (int i = 0; i < 3; i++) look_up(channel, "old" + std::to_string(i) + ".example", &outcomes[i]);
  ASSERT_TRUE(drive(channel, {&first, &second}, [&] { return first.received().size() == 3; }));

  // The first server stays in the list, after a new one.
  file.write("nameserver 127.0.0.2\nnameserver 127.0.0.1\n");
  ASSERT_EQ(varo_reload(channel), VARO_OK);
  for (int i = 3; i < 6; i++) look_up(channel, "new" + std::to_string(i) + ".example", &outcomes[i]);
  first.release_answers();
  ASSERT_TRUE(drive(channel, {&first, &second}, [&] { return all_called(outcomes); }));

  EXPECT_EQ(asked(first), (std::vector<std::string>{"old0.example", "old1.example", "old2.example"}));
  EXPECT_EQ(asked(second), (std::vector<std::string>{"new3.example", "new4.example", "new5.example"}));
  for (std::size_t i = 0; i < outcomes.size(); i++) {
    SCOPED_TRACE("lookup " + std::to_string(i));
    EXPECT_EQ(outcomes[i].calls, 1);
    EXPECT_EQ(outcomes[i].status, VARO_OK);
  }
  // The totals cover both configurations; the first server, now second in
  // the list, kept the figures it had before the reload.
  varo_stats stats;
  ASSERT_EQ(varo_get_stats(channel, &stats, sizeof stats), VARO_OK);
  EXPECT_EQ(stats.udp_queries, 6u);
  EXPECT_EQ(stats.answers, 6u);
  ASSERT_EQ(stats.server_count, 2);
  EXPECT_EQ(stats.servers[0].tries, 3u);
  EXPECT_EQ(stats.servers[1].tries, 3u);
  varo_shutdown(channel);
  for (const auto &o : outcomes) EXPECT_EQ(o.calls, 1);
}

// Reloads in a row while every configuration still has a lookup on the
// wire: each keeps its own until its answer comes.
TEST(Reload, SeveralReplacedConfigurationsEachFinishTheirLookups) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  fake_server first(1), second(2, first.port());
  first.set_default(fake_reply::answer({ANSWER_A}));
  second.set_default(fake_reply::answer({ANSWER_A}));
  first.hold_answers();
  second.hold_answers();
  resolv_conf_file file("nameserver 127.0.0.1\n");
  varo_channel *channel = file_channel(first);
  ASSERT_NE(channel, nullptr);
  constexpr int GENERATIONS = 5;
  std::vector<query_outcome> outcomes(GENERATIONS);
  for (int g = 0; g < GENERATIONS; g++) {
    if (g > 0) {
      file.write(g % 2 ? "nameserver 127.0.0.2\n" : "nameserver 127.0.0.1\n");
      ASSERT_EQ(varo_reload(channel), VARO_OK);
    }
    look_up(channel, "g" + std::to_string(g) + ".example", &outcomes[g]);
    std::size_t sent = first.received().size() + second.received().size();
    ASSERT_TRUE(drive(channel, {&first, &second}, [&] {
      return first.received().size() + second.received().size() == sent + 1;
    }));
  }
  EXPECT_EQ(asked(first), (std::vector<std::string>{"g0.example", "g2.example", "g4.example"}));
  EXPECT_EQ(asked(second), (std::vector<std::string>{"g1.example", "g3.example"}));
  first.release_answers();
  second.release_answers();
  ASSERT_TRUE(drive(channel, {&first, &second}, [&] { return all_called(outcomes); }));
  for (const auto &o : outcomes) {
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, VARO_OK);
  }
  varo_shutdown(channel);
  for (const auto &o : outcomes) EXPECT_EQ(o.calls, 1);
}

TEST(Reload, LookupsOfAReplacedConfigurationCanBeCancelledAndEndAtShutdown) {
  test_clock clock;
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  fake_server first(1), second(2, first.port());
  first.set_default(fake_reply::silence());
  second.set_default(fake_reply::silence());
  resolv_conf_file file("nameserver 127.0.0.1\n");
  varo_channel *channel = file_channel(first);
  ASSERT_NE(channel, nullptr);
  query_outcome cancelled, destroyed, newer;
  look_up(channel, "cancelled.example", &cancelled);
  std::uint64_t id = varo_last_lookup(channel);
  look_up(channel, "destroyed.example", &destroyed);
  ASSERT_TRUE(drive(channel, {&first, &second}, [&] { return first.received().size() == 2; }));

  file.write("nameserver 127.0.0.2\n");
  ASSERT_EQ(varo_reload(channel), VARO_OK);
  look_up(channel, "newer.example", &newer);
  EXPECT_EQ(varo_cancel(channel, id), VARO_OK);
  EXPECT_EQ(cancelled.calls, 1);
  EXPECT_EQ(cancelled.status, VARO_ERR_CANCELLED);
  varo_shutdown(channel);
  EXPECT_EQ(destroyed.calls, 1);
  EXPECT_EQ(destroyed.status, VARO_ERR_DESTROYED);
  EXPECT_EQ(newer.calls, 1);
  EXPECT_EQ(newer.status, VARO_ERR_DESTROYED);
  EXPECT_EQ(cancelled.calls, 1);
  EXPECT_EQ(asked(first), (std::vector<std::string>{"cancelled.example", "destroyed.example"}));
}

// A reload asked for from a query callback takes effect for what the
// callback starts next; the engine the callback runs from stays until it
// has returned.
TEST(Reload, FromAQueryCallbackTheFollowUpGoesToTheNewServers) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  fake_server first(1), second(2, first.port());
  first.set_default(fake_reply::answer({ANSWER_A}));
  second.set_default(fake_reply::answer({ANSWER_A}));
  resolv_conf_file file("nameserver 127.0.0.1\n");
  varo_channel *channel = file_channel(first);
  ASSERT_NE(channel, nullptr);
  struct chain {
    varo_channel *channel;
    resolv_conf_file *file;
    int reload_status = -1;
    query_outcome follow_up;
    int calls = 0;
  } c{channel, &file, -1, {}, 0};
  varo_lookup_record(
      channel, "first.example", WIRE_CLASS_IN, WIRE_TYPE_A,
      [](void *arg, int status, const unsigned char *, int) {
        auto *c = static_cast<chain *>(arg);
        c->calls++;
        EXPECT_EQ(status, VARO_OK);
        c->file->write("nameserver 127.0.0.2\n");
        c->reload_status = varo_reload(c->channel);
        look_up(c->channel, "follow.example", &c->follow_up);
      },
      &c);
  ASSERT_TRUE(drive(channel, {&first, &second}, [&] { return c.follow_up.calls > 0; }));
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.reload_status, VARO_OK);
  EXPECT_EQ(c.follow_up.status, VARO_OK);
  EXPECT_EQ(asked(first), std::vector<std::string>{"first.example"});
  EXPECT_EQ(asked(second), std::vector<std::string>{"follow.example"});
  varo_shutdown(channel);
  EXPECT_EQ(c.follow_up.calls, 1);
}

TEST(Reload, EditedResolvConfIsInForceAfterTheIntervalAndNotBefore) {
  struct flag_case {
    const char *name;
    int flags;  // -1: none given
    bool automatic;
  } cases[] = {
      {"automatic re-check", -1, true},
      {"turned off by the flag", VARO_FLAG_NO_AUTO_RELOAD, false},
  };
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  for (const auto &f : cases) {
    SCOPED_TRACE(f.name);
    test_clock clock;
  fake_server first(1), second(2, first.port());
    first.set_default(fake_reply::answer({ANSWER_A}));
    second.set_default(fake_reply::answer({ANSWER_A}));
    resolv_conf_file file("nameserver 127.0.0.1\n");
    varo_channel *channel = file_channel(first, f.flags);
    ASSERT_NE(channel, nullptr);
    std::vector<query_outcome> outcomes(4);
    look_up(channel, "a.example", &outcomes[0]);
    ASSERT_TRUE(drive(channel, {&first, &second}, [&] { return outcomes[0].calls > 0; }));

    file.write("nameserver 127.0.0.2\n");
    clock.advance_ms(CONFIG_CHECK_MS - 1);
    look_up(channel, "b.example", &outcomes[1]);
    ASSERT_TRUE(drive(channel, {&first, &second}, [&] { return outcomes[1].calls > 0; }));
    clock.advance_ms(1);
    look_up(channel, "c.example", &outcomes[2]);
    ASSERT_TRUE(drive(channel, {&first, &second}, [&] { return outcomes[2].calls > 0; }));

    if (f.automatic) {
      EXPECT_EQ(asked(first), (std::vector<std::string>{"a.example", "b.example"}));
      EXPECT_EQ(asked(second), std::vector<std::string>{"c.example"});
    } else {
      EXPECT_EQ(asked(first), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
      EXPECT_TRUE(second.received().empty());
      // The flag leaves the explicit call as it is.
      EXPECT_EQ(varo_reload(channel), VARO_OK);
      look_up(channel, "d.example", &outcomes[3]);
      ASSERT_TRUE(drive(channel, {&first, &second}, [&] { return outcomes[3].calls > 0; }));
      EXPECT_EQ(asked(second), std::vector<std::string>{"d.example"});
    }
    for (const auto &o : outcomes) {
      if (o.calls) {
        EXPECT_EQ(o.status, VARO_OK);
      }
    }
    varo_shutdown(channel);
  }
}

#ifndef _WIN32
// A file that cannot be read (a FIFO: opening it could block) fails the
// call and keeps the configuration; found by the re-check it fails nothing.
TEST(Reload, UnreadableResolvConfKeepsTheOldConfiguration) {
  test_clock clock;
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  fake_server first(1), second(2, first.port());
  first.set_default(fake_reply::answer({ANSWER_A}));
  resolv_conf_file file("nameserver 127.0.0.1\n");
  varo_channel *channel = file_channel(first);
  ASSERT_NE(channel, nullptr);
  remove_path(file.path);
  ASSERT_EQ(::mkfifo(file.path.c_str(), 0600), 0);
  EXPECT_EQ(varo_reload(channel), VARO_ERR_NO_DATA);
  query_outcome after_call, after_check;
  look_up(channel, "after-call.example", &after_call);
  ASSERT_TRUE(drive(channel, {&first, &second}, [&] { return after_call.calls > 0; }));
  clock.advance_ms(CONFIG_CHECK_MS);
  look_up(channel, "after-check.example", &after_check);
  ASSERT_TRUE(drive(channel, {&first, &second}, [&] { return after_check.calls > 0; }));
  EXPECT_EQ(after_call.status, VARO_OK);
  EXPECT_EQ(after_check.status, VARO_OK);
  EXPECT_EQ(asked(first), (std::vector<std::string>{"after-call.example", "after-check.example"}));
  varo_shutdown(channel);
  remove_path(file.path);
}
#endif

// Each failing run of varo_reload reports VARO_ERR_NO_MEMORY and leaves the
// old configuration serving lookups; nothing leaks, with a lookup of the
// old configuration still on the wire during the reload.
TEST(Reload, AllocationFailuresKeepTheOldConfigurationWorking) {
  SKIP_UNDER_WINE(WINE_SHARED_PORT);
  fake_server first(1), second(2, first.port());
  first.set_default(fake_reply::answer({ANSWER_A}));
  second.set_default(fake_reply::answer({ANSWER_A}));
  resolv_conf_file file("nameserver 127.0.0.1\n");
  std::size_t reload_failures = 0;
  std::size_t runs = alloc_sweep([&](std::size_t) {
    file.write("nameserver 127.0.0.1\n");
    varo_channel *channel = file_channel(first, -1, true);
    if (!channel) {
      EXPECT_TRUE(alloc_fault_hit());
      return;
    }
    query_outcome before, after;
    look_up(channel, "before.example", &before);
    file.write("nameserver 127.0.0.2\n");
    std::size_t first_asked = first.received().size(), second_asked = second.received().size();
    int status = varo_reload(channel);
    look_up(channel, "after.example", &after);
    drive(channel, {&first, &second}, [&] { return before.calls > 0 && after.calls > 0; });
    EXPECT_EQ(before.calls, 1);
    EXPECT_EQ(after.calls, 1);
    if (status == VARO_ERR_NO_MEMORY) {
      reload_failures++;
      // The fault was the reload's: the rest of the run has memory.
      EXPECT_EQ(after.status, VARO_OK);
      EXPECT_EQ(second.received().size(), second_asked);
      EXPECT_EQ(first.received().size(), first_asked + 2);
    } else {
      EXPECT_EQ(status, VARO_OK);
      if (after.status == VARO_OK) {
        EXPECT_EQ(second.received().size(), second_asked + 1);
      }
    }
    varo_shutdown(channel);
    EXPECT_EQ(before.calls, 1);
    EXPECT_EQ(after.calls, 1);
  });
  EXPECT_GT(reload_failures, 3u);
  EXPECT_GT(runs, reload_failures);
}

// The socket callback runs while the transport is mid-step: a reload there
// would swap the engine under it.
TEST(Reload, FromASocketCallbackIsBusy) {
  fake_server first(1);
  first.set_default(fake_reply::answer({ANSWER_A}));
  resolv_conf_file file("nameserver 127.0.0.1\n");
  varo_channel *channel = file_channel(first);
  ASSERT_NE(channel, nullptr);
  struct seen {
    varo_channel *channel;
    int calls;
    int status;
  } s{channel, 0, -1};
  ASSERT_EQ(varo_set_socket_callback(
                channel,
                [](void *arg, int, int, int) {
                  auto *s = static_cast<seen *>(arg);
                  s->calls++;
                  s->status = varo_reload(s->channel);
                },
                &s),
            VARO_OK);
  query_outcome o;
  look_up(channel, "a.example", &o);
  EXPECT_GT(s.calls, 0);
  EXPECT_EQ(s.status, VARO_ERR_BUSY);
  varo_set_socket_callback(channel, nullptr, nullptr);
  ASSERT_TRUE(drive(channel, {&first}, [&] { return o.calls > 0; }));
  EXPECT_EQ(o.status, VARO_OK);
  varo_shutdown(channel);
  EXPECT_EQ(o.calls, 1);
}

// An address lookup takes the search list's length when it starts; a reload
// that lengthens the list while its first candidate is on the wire must not
// make it read past the new list (it once did, under ASan a heap overflow).
TEST(Reload, AddressLookupAcrossALongerSearchListStaysInsideIt) {
  fake_server first(1);
  first.set_default(fake_reply::rcode(3));  // NXDOMAIN: every candidate is tried
  first.hold_answers();
  resolv_conf_file file("nameserver 127.0.0.1\nsearch a.example b.example\n");
  varo_channel *channel = file_channel(first);
  ASSERT_NE(channel, nullptr);
  struct result {
    int calls = 0;
    int status = -1;
  } r;
  varo_get_addresses(
      channel, "host", AF_INET,
      [](void *arg, int status, struct addrinfo *list) {
        auto *r = static_cast<result *>(arg);
        r->calls++;
        r->status = status;
        varo_free_addresses(list);
      },
      &r);
  ASSERT_TRUE(drive(channel, {&first}, [&] { return first.received().size() == 1; }));
  file.write("nameserver 127.0.0.1\nsearch a.example b.example c.example\n");
  ASSERT_EQ(varo_reload(channel), VARO_OK);
  first.release_answers();
  ASSERT_TRUE(drive(channel, {&first}, [&] { return r.calls > 0; }));
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.status, VARO_ERR_NOT_FOUND);
  std::vector<std::string> names = asked(first);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "host.a.example");
  for (const auto &name : names)
    EXPECT_TRUE(name == "host" || name == "host.a.example" || name == "host.b.example" || name == "host.c.example")
        << name;
  varo_shutdown(channel);
  EXPECT_EQ(r.calls, 1);
}
