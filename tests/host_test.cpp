// Host lookups by name and by address: numeric literals, lookup orders, the
// sort list, reverse names, and the statuses of every source.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/host_view.h"
#include "support/temp_file.h"
#include "support/alloc_fault.h"
#include "support/lookup_responder.h"
#include "support/portable.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

// Joins with plain commas, so a whole list can be compared with one string literal in a test
// table. An empty list gives "", the same as a list that holds one empty string; {"a1", "a2"}
// gives "a1,a2".
std::string joined(const std::vector<std::string> &items) {
  std::string out;
  for (const auto &s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

// What one host callback saw; the entry is copied while it is lent.
struct host_result {
  // The count tells a missing callback (0) from a repeated one (2 or more), which status alone
  // could not. The tests assert it first, since the other fields mean nothing until a callback has
  // run.
  int calls = 0;
  int status = -1;
  bool had_host = false;
  std::string name, aliases, addresses;
  int addrtype = 0, length = 0;
};

// The names and addresses are turned into strings before the callback returns, because the entry
// is not the receiver's to keep. Without an entry the strings stay as they were, so for a fresh
// host_result a failed lookup reads "" in name, aliases and addresses, which is what the failing
// table rows expect.
void record_host(void *arg, int status, hostent *host) {
  auto *r = static_cast<host_result *>(arg);
  r->calls++;
  r->status = status;
  r->had_host = host != nullptr;
  if (!host) return;
  r->name = host->h_name;
  r->aliases = joined(host_aliases(host));
  r->addresses = joined(host_addresses(host));
  r->addrtype = host->h_addrtype;
  r->length = host->h_length;
}

// A channel on the fake server, which notices any query sent.
struct quiet_channel {
  // Declared before the channel pointer and so destroyed after the destructor's body has run: the
  // channel is shut down while its server still exists.
  lookup_responder server;
  varo_channel *channel = nullptr;
  // In the order string "b" stands for DNS and "f" for the hosts file, tried from left to right.
  // The default has DNS first, so a lookup that gets as far as its sources would send a packet and
  // be noticed.
  explicit quiet_channel(const char *lookup_order = "bf") {
    channel = responder_channel(server, 0, 1, {}, lookup_order);
  }
  ~quiet_channel() { varo_shutdown(channel); }
  // The server is served once before its list is read, so that a packet already sent to it is
  // picked up and counted. Call it after the lookup under test; called earlier it would prove
  // nothing.
  bool received_anything() {
    server.serve();
    return !server.queries().empty();
  }
};

struct literal_case {
  const char *name;
  int family;
  int status;
  // Left out in the failing rows, where no entry exists and the test does not compare it.
  const char *address = "";  // on VARO_OK
};

}  // namespace

TEST(NumericHost, LiteralsAreAnsweredAtOnceWithoutAQuery) {
  // The last part fills all the bytes the earlier parts leave, so its limit depends on their
  // number. In "1.65535" it has 24 bits: 65535 is 0x00FFFF and gives 1.0.255.255. "1.16777215" is
  // the largest value that fits there, and 16777216 (2 to the 24th) is one too many. After two
  // parts 16 bits are left, so "1.2.65536" fails as well.
  const literal_case cases[] = {
      {"1.2.3.4", AF_INET, VARO_OK, "1.2.3.4"},
      {"10.1", AF_INET, VARO_OK, "10.0.0.1"},
      {"0.0.0.0", AF_INET, VARO_OK, "0.0.0.0"},
      {"127.1", AF_INET, VARO_OK, "127.0.0.1"},
      {"1.2.3.256", AF_INET, VARO_ERR_BAD_NAME},
      {"255.255.255.255", AF_INET, VARO_OK, "255.255.255.255"},
      {"1.2.3.4.5", AF_INET, VARO_ERR_BAD_NAME},
      // The other forms inet_aton (and so getaddrinfo) reads, each part
      // decimal, octal or hexadecimal, the last filling what is left.
      {"0x7f.1", AF_INET, VARO_OK, "127.0.0.1"},
      {"0X7F.0.0.0xA", AF_INET, VARO_OK, "127.0.0.10"},
      {"4294967295", AF_INET, VARO_OK, "255.255.255.255"},
      {"4294967296", AF_INET, VARO_ERR_BAD_NAME},
      {"0177.0.0.1", AF_INET, VARO_OK, "127.0.0.1"},
      {"1.65535", AF_INET, VARO_OK, "1.0.255.255"},
      {"1.16777215", AF_INET, VARO_OK, "1.255.255.255"},
      {"1.16777216", AF_INET, VARO_ERR_BAD_NAME},
      {"1.2.65536", AF_INET, VARO_ERR_BAD_NAME},
      {"256.1", AF_INET, VARO_ERR_BAD_NAME},
      {"08.1", AF_INET, VARO_ERR_BAD_NAME},  // 8 is no octal digit
      {"1.2.3.4", AF_INET6, VARO_ERR_NO_DATA},  // an address of the other family
      {"0x7f.1", AF_INET6, VARO_ERR_NO_DATA},
      {"1.2.3.256", AF_INET6, VARO_ERR_BAD_NAME},
      {"::1", AF_INET6, VARO_OK, "::1"},
      {"2001:DB8:0:0::a", AF_INET6, VARO_OK, "2001:db8::a"},
      {"::ffff:192.0.2.1", AF_INET6, VARO_OK, "::ffff:192.0.2.1"},
      {"2001:db8::1::2", AF_INET6, VARO_ERR_BAD_NAME},
      {"1.2.3.4", 12345, VARO_ERR_NOT_IMPL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " family " + std::to_string(c.family));
    // Built anew for each row, so that a query noticed below can only come from this row's lookup.
    quiet_channel q;
    host_result r;
    varo_host_by_name(q.channel, c.name, c.family, record_host, &r);
    // Nothing drives the channel between the call and this check: the callback has to run inside
    // varo_host_by_name itself, for refused literals as much as for good ones.
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.had_host, c.status == VARO_OK);
    if (c.status == VARO_OK) {
      EXPECT_EQ(r.name, c.name);  // the caller's text, not rewritten
      EXPECT_EQ(r.aliases, "");
      EXPECT_EQ(r.addresses, c.address);
      EXPECT_EQ(r.addrtype, c.family);
      EXPECT_EQ(r.length, c.family == AF_INET6 ? 16 : 4);
    }
    // Two different checks: the channel holds no query that waits for an answer, and the server
    // got no packet. A query sent and forgotten would pass the first, one queued but unsent would
    // pass the second.
    EXPECT_EQ(queries_in_flight(q.channel), 0);
    EXPECT_FALSE(q.received_anything());
  }
}

TEST(NumericHost, OnlyDigitsAndInnerDotsMakeALiteral) {
  struct text_case {
    const char *name;
    int literal;
  } cases[] = {{"1.2.3.4", 1}, {"1.2.3.4.", 0}, {"1.2.3.4a", 0}, {"", 0},       {"a1.2.3.4", 0},
               {" 1.2.3.4", 0}, {"1.2.3.256", 1}, {"12", 1},        {"1..2", 1}, {".", 0},
               {"0x7f.1", 1},   {"0x7g.1", 0},    {"1.0x", 1},      {"x1", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("'") + c.name + "'");
    host_result r;
    EXPECT_EQ(numeric_host(nullptr, c.name, record_host, &r), c.literal);
    // The two go together: with 1 the callback has already run once, with 0 it has not run at all.
    // A caller that went on after a 1 would report twice; one that stopped after a 0 would not
    // report.
    EXPECT_EQ(r.calls, c.literal);
  }
}

TEST(NumericHost, CopyFailureIsNoMemory) {
  alloc_sweep([](std::size_t) {
    host_result r;
    // Still 1 when the allocation fails. The literal has been dealt with and its callback called,
    // so the failure must not send the text on to the hosts file or DNS as a name.
    EXPECT_EQ(numeric_host(nullptr, "192.0.2.7", record_host, &r), 1);
    ASSERT_EQ(r.calls, 1);
    if (alloc_fault_hit()) {
      EXPECT_EQ(r.status, VARO_ERR_NO_MEMORY);
      EXPECT_FALSE(r.had_host);
    } else {
      EXPECT_EQ(r.addresses, "192.0.2.7");
    }
  });
}

namespace {

// A heap entry of the library's shape, for the sort.
hostent *heap_entry(const std::vector<const char *> &addresses) {
  // The memory comes from the library's own allocator because varo_free_host releases it at the
  // end of the test. Needs at least one address: the address block is reached through
  // h_addr_list[0], so an empty list would leave no pointer to it.
  auto *host = static_cast<hostent *>(mem_calloc(1, sizeof(hostent)));
  host->h_name = mem_strdup("sorted");
  // One zeroed pointer is an empty list: the terminating null and nothing before it. The address
  // list below gets its own terminator the same way, from the extra zeroed slot.
  host->h_aliases = static_cast<char **>(mem_calloc(1, sizeof(char *)));
  host->h_addrtype = AF_INET;
  host->h_length = 4;
  host->h_addr_list = static_cast<char **>(mem_calloc(addresses.size() + 1, sizeof(char *)));
  // All addresses share one block, four bytes apart, so the third starts at offset 8. Only the
  // first pointer is the start of an allocation, and the others must not be freed on their own.
  char *block = static_cast<char *>(mem_alloc(4 * addresses.size()));
  for (std::size_t i = 0; i < addresses.size(); i++) {
    host->h_addr_list[i] = block + 4 * i;
    std::uint32_t a = inet_addr(addresses[i]);
    std::memcpy(host->h_addr_list[i], &a, 4);
  }
  return host;
}

std::string addresses_of(const hostent *host) { return joined(host_addresses(host)); }

// Address and mask are both in network byte order, like the bytes in a hostent, so the sort can
// mask and compare them without swapping.
sort_entry net(const char *addr, const char *mask) { return {inet_addr(addr), inet_addr(mask)}; }

}  // namespace

TEST(SortList, OrdersAddressesStablyByFirstMatchingEntry) {
  struct sort_case {
    const char *label;
    std::vector<sort_entry> list;
    std::vector<const char *> answer;
    const char *ordered;
  } cases[] = {
      {"10/8 then 192.168/16",
       {net("10.0.0.0", "255.0.0.0"), net("192.168.0.0", "255.255.0.0")},
       {"192.168.1.1", "172.16.0.1", "10.1.1.1", "10.2.2.2"},
       "10.1.1.1,10.2.2.2,192.168.1.1,172.16.0.1"},
      {"empty list keeps the answer's order", {}, {"3.3.3.3", "1.1.1.1", "2.2.2.2"}, "3.3.3.3,1.1.1.1,2.2.2.2"},
      {"no address matches", {net("10.0.0.0", "255.0.0.0")}, {"3.3.3.3", "1.1.1.1"}, "3.3.3.3,1.1.1.1"},
      {"ties keep order", {net("10.0.0.0", "255.0.0.0")}, {"1.1.1.1", "10.0.0.2", "2.2.2.2", "10.0.0.1"},
       "10.0.0.2,10.0.0.1,1.1.1.1,2.2.2.2"},
      {"first matching entry counts",
       {net("10.1.0.0", "255.255.0.0"), net("10.0.0.0", "255.0.0.0")},
       {"10.9.9.9", "10.1.2.3"},
       "10.1.2.3,10.9.9.9"},
      {"one address", {net("10.0.0.0", "255.0.0.0")}, {"1.1.1.1"}, "1.1.1.1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    hostent *host = heap_entry(c.answer);
    // Taken before the sort. The sort may move the address bytes between the slots, but must leave
    // the pointers, since this one is the start of the block.
    char *block = host->h_addr_list[0];
    order_by_sort_list(host, c.list.data(), static_cast<int>(c.list.size()));
    EXPECT_EQ(addresses_of(host), c.ordered);
    EXPECT_EQ(host->h_addr_list[0], block);  // pointers stay; the release relies on it
    varo_free_host(host);
  }
  const sort_entry list[] = {net("10.0.0.0", "255.0.0.0"), net("192.168.0.0", "255.255.0.0")};
  EXPECT_EQ(sort_index(inet_addr("10.200.1.1"), list, 2), 0);
  EXPECT_EQ(sort_index(inet_addr("192.168.7.7"), list, 2), 1);
  EXPECT_EQ(sort_index(inet_addr("192.169.7.7"), list, 2), 2);
}

TEST(HostByName, LookupOrderWithoutDns) {
  temp_file hosts("192.0.2.10 filehost fh-alias\n192.0.2.11 other\n");
  // Declared after the temporary file and so undone before it is deleted. The channels are made
  // inside the loop, while the hosts path already points at this file.
  hosts_at use(hosts.path);
  // Letters other than b and f are passed over: "xfz" works like "f", and "xyz" like the empty
  // order, which ends as not found. "FH-ALIAS" shows that names in the file match without regard
  // to case. "1.2.3.4." is no literal because of its last dot, so it is looked up in the file as a
  // name and missed there.
  struct order_case {
    const char *order;
    const char *name;
    int status;
    const char *addresses;
  } cases[] = {
      {"f", "filehost", VARO_OK, "192.0.2.10"},
      {"f", "FH-ALIAS", VARO_OK, "192.0.2.10"},
      {"f", "missing", VARO_ERR_NOT_FOUND, ""},
      {"", "filehost", VARO_ERR_NOT_FOUND, ""},
      {"xyz", "filehost", VARO_ERR_NOT_FOUND, ""},
      {"xfz", "filehost", VARO_OK, "192.0.2.10"},
      {"ff", "missing", VARO_ERR_NOT_FOUND, ""},
      {"fb", "", VARO_ERR_BAD_NAME, ""},  // refused before any source, no packet
      {"f", "1.2.3.4.", VARO_ERR_NOT_FOUND, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("order '") + c.order + "' name '" + c.name + "'");
    quiet_channel q(c.order);
    host_result r;
    varo_host_by_name(q.channel, c.name, AF_INET, record_host, &r);
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.addresses, c.addresses);
    EXPECT_FALSE(q.received_anything());
  }
}

TEST(HostByName, HostsFileErrorEndsTheLookup) {
  std::string dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  // Removes the directory from a destructor, so that it also goes when an ASSERT leaves the test
  // early. It is declared before the path override and the channel, and therefore runs after both
  // are gone.
  struct remove_at_end {
    std::string path;
    ~remove_at_end() { remove_path(path); }
  } cleanup{dir};
  hosts_at use(dir);  // a directory: opens, cannot be read
  // DNS still stands in the order after the file, which is the point: a file that cannot be read
  // ends the lookup with its own status, while a name merely absent from the file would have gone
  // on to a query.
  quiet_channel q("fb");
  host_result r;
  varo_host_by_name(q.channel, "anything", AF_INET, record_host, &r);
  ASSERT_EQ(r.calls, 1);
  EXPECT_EQ(r.status, VARO_ERR_FILE);
  EXPECT_EQ(queries_in_flight(q.channel), 0);
  EXPECT_FALSE(q.received_anything());
}

TEST(HostByAddress, WrongFamilyOrLengthIsNotImplementedBeforeAnyAllocation) {
  // The first four bytes are a good IPv4 address and all sixteen can be read, so what the rows get
  // wrong is just the pairing of length and family.
  const unsigned char address[16] = {192, 0, 2, 1};
  struct shape_case {
    int length;
    int family;
  } cases[] = {{16, AF_INET}, {4, AF_INET6}, {15, AF_INET6}, {3, AF_INET}, {0, AF_INET}, {-4, AF_INET}};
  quiet_channel q;
  for (const auto &c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + " family " + std::to_string(c.family));
    host_result r;
    // Allocations are counted around this one call. The counting has to be off again before the
    // assertions, since a failing ASSERT_EQ returns from the test and would leave it in force for
    // whatever runs next.
    alloc_fault_install(1, 1000);
    varo_host_by_address(q.channel, address, c.length, c.family, record_host, &r);
    std::size_t calls = alloc_fault_calls();
    alloc_fault_uninstall();
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, VARO_ERR_NOT_IMPL);
    EXPECT_EQ(calls, 0u);
  }
  EXPECT_FALSE(q.received_anything());
}

TEST(HostByAddress, LookupOrderWithoutDns) {
  // Two lines with the same address: a lookup by address takes the first one whole and stops, so
  // "second" does not turn up among the aliases. Lookups by name differ and merge all the lines
  // that match.
  temp_file hosts("192.0.2.1 first a1 a2\n192.0.2.1 second\n");
  hosts_at use(hosts.path);
  struct order_case {
    const char *order;
    const char *address;
    int status;
    const char *name;
    const char *aliases;
  } cases[] = {
      {"f", "192.0.2.1", VARO_OK, "first", "a1,a2"},
      {"f", "192.0.2.2", VARO_ERR_NOT_FOUND, "", ""},
      {"", "192.0.2.1", VARO_ERR_NOT_FOUND, "", ""},
      {"qfq", "192.0.2.1", VARO_OK, "first", "a1,a2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("order '") + c.order + "' address " + c.address);
    quiet_channel q(c.order);
    host_result r;
    std::uint32_t address = inet_addr(c.address);
    varo_host_by_address(q.channel, &address, 4, AF_INET, record_host, &r);
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.aliases, c.aliases);
    // On failure the recorded addresses are empty, so there is nothing to compare with the address
    // asked for.
    if (c.status == VARO_OK) {
      EXPECT_EQ(r.addresses, c.address);
    }
    EXPECT_FALSE(q.received_anything());
  }
}

// A channel looks at the hosts file once per millisecond of its clock: a
// rewrite is seen by lookups that start a millisecond later (or after a
// reload), never within the burst of lookups of one millisecond.
TEST(HostsLookups, FileIsLookedAtAgainEachMillisecondAndAfterAReload) {
  temp_file hosts("192.0.2.1 filehost\n");
  hosts_at use(hosts.path);
  // Rewrites the same path, so the channel's hosts path stays valid, and closes the file so that
  // the text is written out before the next lookup. A failed ASSERT here leaves just the lambda,
  // not the test around it.
  auto rewrite = [&](const char *text) {
    std::FILE *f = std::fopen(hosts.path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  };
  // One entry for each way into the hosts file. They all return either the value found or "status
  // N", so that a failed lookup shows up as a readable mismatch. Their results live on the stack,
  // which works because with the order "f" the callback runs before the call returns.
  struct kind {
    const char *label;
    std::function<std::string(varo_channel *)> lookup;
  } kinds[] = {
      {"by name",
       [](varo_channel *c) {
         host_result r;
         varo_host_by_name(c, "filehost", AF_INET, record_host, &r);
         return r.calls == 1 && r.status == VARO_OK ? r.addresses : "status " + std::to_string(r.status);
       }},
      {"by address",
       [](varo_channel *c) {
         host_result r;
         std::uint32_t address = inet_addr("192.0.2.200");
         varo_host_by_address(c, &address, 4, AF_INET, record_host, &r);
         return r.calls == 1 && r.status == VARO_OK ? r.name : "status " + std::to_string(r.status);
       }},
      {"addresses",
       [](varo_channel *c) {
         // Stays as it is when the callback does not run, and so makes that case differ from any
         // expected value.
         std::string seen = "no callback";
         varo_get_addresses(
             c, "filehost", AF_INET,
             [](void *arg, int status, addrinfo *result) {
               // The address is turned to text before the list is freed two steps later;
               // afterwards ai_addr would point into released memory. The result is looked into
               // just on VARO_OK.
               auto *out = static_cast<std::string *>(arg);
               char text[INET_ADDRSTRLEN] = "";
               if (status == VARO_OK)
                 inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(result->ai_addr)->sin_addr, text, sizeof text);
               *out = status == VARO_OK ? text : "status " + std::to_string(status);
               varo_free_addresses(result);
             },
             &seen);
         return seen;
       }},
  };
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.label);
    bool by_address = std::string(k.label) == "by address";
    auto line = [&](int n) {
      return "192.0.2." + std::to_string(n) + " filehost\n192.0.2.200 name" + std::to_string(n) + "\n";
    };
    auto expect = [&](int n) { return by_address ? "name" + std::to_string(n) : "192.0.2." + std::to_string(n); };
    rewrite(line(1).c_str());
    test_clock clock;
    quiet_channel q("f");
    varo_process_timeouts(q.channel);
    EXPECT_EQ(k.lookup(q.channel), expect(1));
    // The texts for one-digit numbers are equally long, so the extra comment line makes this
    // version longer than the one before it, and the third is shorter again. The change is then
    // visible in the file's size and does not rest on its timestamp alone.
    rewrite((line(2) + "# longer\n").c_str());
    EXPECT_EQ(k.lookup(q.channel), expect(1));  // the same millisecond
    varo_process_timeouts(q.channel);
    EXPECT_EQ(k.lookup(q.channel), expect(1));  // a round of the loop does not look again
    clock.advance_ms(1);
    EXPECT_EQ(k.lookup(q.channel), expect(2));
    rewrite(line(3).c_str());
    clock.advance_ms(1);
    EXPECT_EQ(k.lookup(q.channel), expect(3));
    // The clock stands still here, so the lookup below can see version 4 only because of the
    // reload; without it the answer would still be version 3.
    rewrite((line(4) + "# longer\n").c_str());
    EXPECT_EQ(varo_reload(q.channel), VARO_OK);
    EXPECT_EQ(k.lookup(q.channel), expect(4));
    EXPECT_FALSE(q.received_anything());
  }
}

TEST(HostsLookups, AllocationSweepOverHostsFileLookupWithAliases) {
  // Three of the four lines carry fh3: as an alias, as the main name, and as an alias again. The
  // ::1 line adds six and fh3 to the aliases and the last line adds fh3 and again, with repeats
  // kept. The first line does not match and must leave no trace.
  temp_file hosts("192.0.2.9 before b1 b2\n192.0.2.10 filehost fh1 fh2 fh3\n::1 fh3 six\n192.0.2.11 again fh3\n");
  hosts_at use(hosts.path);
  // One channel serves all the runs of both sweeps, so a run that failed for want of memory must
  // leave it fit for the next.
  quiet_channel q("f");
  alloc_sweep([&](std::size_t) {
    host_result r;
    varo_host_by_name(q.channel, "fh3", AF_INET, record_host, &r);
    ASSERT_EQ(r.calls, 1);
    if (alloc_fault_hit()) {
      EXPECT_EQ(r.status, VARO_ERR_NO_MEMORY);
      EXPECT_FALSE(r.had_host);
      return;
    }
    EXPECT_EQ(r.status, VARO_OK);
    EXPECT_EQ(r.name, "filehost");
    // Three lines merged: the ::1 one as 127.0.0.1, each later line's
    // aliases, then its own name.
    EXPECT_EQ(r.aliases, "fh1,fh2,fh3,six,fh3,fh3,again");
    EXPECT_EQ(r.addresses, "192.0.2.10,127.0.0.1,192.0.2.11");
  });
  // The address stands on one line, so this entry has that line's aliases and none from the other
  // lines that share the name fh3.
  alloc_sweep([&](std::size_t) {
    host_result r;
    std::uint32_t address = inet_addr("192.0.2.10");
    varo_host_by_address(q.channel, &address, 4, AF_INET, record_host, &r);
    ASSERT_EQ(r.calls, 1);
    if (alloc_fault_hit()) {
      EXPECT_EQ(r.status, VARO_ERR_NO_MEMORY);
      return;
    }
    EXPECT_EQ(r.status, VARO_OK);
    EXPECT_EQ(r.aliases, "fh1,fh2,fh3");
  });
}

namespace {

const std::uint16_t RCODE_NXDOMAIN = 3, RCODE_NOERROR = 0;

const std::string LONG_NAME = std::string(64, 'x') + ".example";  // one label too long for DNS
const std::string HOSTS = "192.0.2.50 filehost fh-alias\n192.0.2.51 cnameonly\n192.0.2.52 emptyanswer\n"
                          "192.0.2.53 rev-file rev-alias\n192.0.2.54 " + LONG_NAME + "\n";

// One lookup by name with its whole expected outcome. The strings are "" where the lookup ends
// without an entry, matching a host_result that was never filled.
struct dns_name_case {
  const char *label;
  const char *order;
  const char *name;
  std::vector<std::pair<std::string, scripted_answer>> script;  // others: not found
  // The names the server must have been asked for, in order and with repeats: "bb" on a missing
  // name lists it twice. An empty list means that no query may go out.
  std::vector<std::string> asked;
  int status;
  const char *canonical;
  const char *aliases;
  const char *addresses;
};

}  // namespace

TEST(HostByName, SourcesInLookupOrder) {
  temp_file hosts(HOSTS);
  hosts_at use(hosts.path);
  const dns_name_case cases[] = {
      {"bf: DNS answers", "bf", "www.example", {{"www.example", answer_with({a_record("www.example", "192.0.2.1")})}},
       {"www.example"}, VARO_OK, "www.example", "", "192.0.2.1"},
      {"bf: several addresses keep the answer's order", "bf", "multi.example",
       {{"multi.example", answer_with({a_record("multi.example", "192.0.2.3"), a_record("multi.example", "192.0.2.1"),
                                       a_record("multi.example", "192.0.2.2")})}},
       {"multi.example"}, VARO_OK, "multi.example", "", "192.0.2.3,192.0.2.1,192.0.2.2"},
      {"bf: alias chain gives aliases and the final name", "bf", "alias.example",
       {{"alias.example", answer_with({cname_record("alias.example", "mid.example"),
                                       cname_record("mid.example", "www.example"),
                                       a_record("www.example", "192.0.2.1")})}},
       {"alias.example"}, VARO_OK, "www.example", "alias.example,mid.example", "192.0.2.1"},
      {"bf: not found by DNS, found in the file", "bf", "filehost", {}, {"filehost"}, VARO_OK, "filehost",
       "fh-alias", "192.0.2.50"},
      {"bf: time-out, then the file", "bf", "fh-alias", {{"fh-alias", stay_silent()}}, {"fh-alias"}, VARO_OK,
       "filehost", "fh-alias", "192.0.2.50"},
      {"bf: time-out and absent from the file: the time-out", "bf", "missing", {{"missing", stay_silent()}},
       {"missing"}, VARO_ERR_TIMEOUT, "", "", ""},
      {"bf: records without an address end with no data", "bf", "cnameonly",
       {{"cnameonly", answer_with({cname_record("cnameonly", "elsewhere.example")})}}, {"cnameonly"},
       VARO_ERR_NO_DATA, "", "", ""},
      {"bf: an empty answer goes on to the file", "bf", "emptyanswer", {{"emptyanswer", answer_rcode(RCODE_NOERROR)}},
       {"emptyanswer"}, VARO_OK, "emptyanswer", "", "192.0.2.52"},
      {"fb: the file first, no query", "fb", "filehost", {}, {}, VARO_OK, "filehost", "fh-alias", "192.0.2.50"},
      {"fb: not in the file, then DNS", "fb", "www.example",
       {{"www.example", answer_with({a_record("www.example", "192.0.2.1")})}}, {"www.example"}, VARO_OK,
       "www.example", "", "192.0.2.1"},
      {"bb: each letter is an attempt", "bb", "missing", {}, {"missing", "missing"}, VARO_ERR_NOT_FOUND, "", "", ""},
      {"b: DNS only", "b", "filehost", {}, {"filehost"}, VARO_ERR_NOT_FOUND, "", "", ""},
      {"empty order: not found at once", "", "www.example", {}, {}, VARO_ERR_NOT_FOUND, "", "", ""},
      {"a name DNS cannot carry goes on to the file", "bf", LONG_NAME.c_str(), {}, {}, VARO_OK, LONG_NAME.c_str(), "",
       "192.0.2.54"},
      {"literal with a trailing dot is a name", "b", "1.2.3.4.",
       {{"1.2.3.4", answer_with({a_record("1.2.3.4", "192.0.2.9")})}}, {"1.2.3.4"}, VARO_OK, "1.2.3.4", "",
       "192.0.2.9"},
      {"literal glued to a letter is a name", "b", "1.2.3.4a",
       {{"1.2.3.4a", answer_with({a_record("1.2.3.4a", "192.0.2.9")})}}, {"1.2.3.4a"}, VARO_OK, "1.2.3.4a", "",
       "192.0.2.9"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    test_clock clock;
    lookup_responder server;
    for (const auto &s : c.script) server.on(s.first, s.second);
    varo_channel *channel = responder_channel(server, 0, 1, {}, c.order);
    ASSERT_NE(channel, nullptr);
    host_result r;
    varo_host_by_name(channel, c.name, AF_INET, record_host, &r);
    // r.calls is what the drive waits for. Rows answered by the file alone, or refused at once,
    // arrive here with the count at 1 already.
    EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.had_host, c.status == VARO_OK);
    EXPECT_EQ(r.name, c.canonical);
    EXPECT_EQ(r.aliases, c.aliases);
    EXPECT_EQ(r.addresses, c.addresses);
    // The lists are compared whole, so a query too many, a missing one and a changed order all
    // fail here.
    EXPECT_EQ(server.names(), c.asked);
    varo_shutdown(channel);
    // Counted again because a shutdown calls back the lookups that are still waiting. One that had
    // finished but was still on the channel's books would be reported a second time.
    EXPECT_EQ(r.calls, 1);
  }
}

// An entry is built where it fits, on the stack for the usual size and on
// the heap past it; either way the callback sees every address and alias,
// and nothing is freed twice or leaked (ASan).
TEST(HostByName, AnswersOfEverySizeGiveTheirWholeEntry) {
  for (int count : {1, 8, 9, 34, 35, 200}) {  // 34 fill the stack block, 35 do not
    SCOPED_TRACE(std::to_string(count) + " addresses behind two aliases");
    test_clock clock;
    lookup_responder server;
    // Two CNAME records lead from the name asked to the owner of the addresses, so the entry has
    // to hold two aliases and a different main name beside the address list.
    std::vector<wire::bytes> records = {cname_record("big.example", "mid.example"),
                                        cname_record("mid.example", "end.example")};
    std::string expected;
    for (int i = 0; i < count; i++) {
      std::string address = "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      records.push_back(a_record("end.example", address.c_str()));
      expected += (expected.empty() ? "" : ",") + address;
    }
    server.on("big.example", answer_with(records));
    varo_channel *channel = responder_channel(server, 0, 1, {}, "b");
    ASSERT_NE(channel, nullptr);
    host_result r;
    varo_host_by_name(channel, "big.example", AF_INET, record_host, &r);
    EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, VARO_OK);
    EXPECT_EQ(r.name, "end.example");
    EXPECT_EQ(r.aliases, "big.example,mid.example");
    EXPECT_EQ(r.addresses, expected);
    varo_shutdown(channel);
  }
}

TEST(HostByName, DnsAddressesAreOrderedByTheSortList) {
  test_clock clock;
  lookup_responder server;
  // The same four addresses in the same order as in the first SortList row, and the same two
  // networks, so the same result is expected once the list is applied to a DNS answer.
  server.on("sorted.example", answer_with({a_record("sorted.example", "192.168.1.1"),
                                           a_record("sorted.example", "172.16.0.1"),
                                           a_record("sorted.example", "10.1.1.1"),
                                           a_record("sorted.example", "10.2.2.2")}));
  varo_channel *channel = responder_channel(server, 0, 1, {}, "b");
  const sort_entry list[] = {net("10.0.0.0", "255.0.0.0"), net("192.168.0.0", "255.255.0.0")};
  ASSERT_EQ(varo_set_sort_list(channel, list, 2), VARO_OK);
  host_result r;
  varo_host_by_name(channel, "sorted.example", AF_INET, record_host, &r);
  EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
  EXPECT_EQ(r.status, VARO_OK);
  EXPECT_EQ(r.addresses, "10.1.1.1,10.2.2.2,192.168.1.1,172.16.0.1");
  varo_shutdown(channel);
}

TEST(HostByName, SearchDomainsApplyToTheDnsSource) {
  test_clock clock;
  lookup_responder server;
  server.on("www.two.example", answer_with({a_record("www.two.example", "192.0.2.22")}));
  varo_channel *channel = responder_channel(server, 0, 1, {"one.example", "two.example"}, "b");
  host_result r;
  varo_host_by_name(channel, "www", AF_INET, record_host, &r);
  EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
  EXPECT_EQ(r.status, VARO_OK);
  EXPECT_EQ(r.name, "www.two.example");
  EXPECT_EQ(r.addresses, "192.0.2.22");
  EXPECT_EQ(server.names(), (std::vector<std::string>{"www.one.example", "www.two.example"}));
  varo_shutdown(channel);
}

TEST(HostByAddress, AsksForThePointerOfTheReverseName) {
  temp_file hosts(HOSTS);
  hosts_at use(hosts.path);
  struct reverse_case {
    const char *label;
    const char *order;
    const char *address;
    std::vector<std::pair<std::string, scripted_answer>> script;
    std::vector<std::string> asked;
    int status;
    const char *canonical;
    const char *aliases;
  } cases[] = {
      {"pointer record", "bf", "192.0.2.1",
       {{"1.2.0.192.in-addr.arpa", answer_with({ptr_record("1.2.0.192.in-addr.arpa", "www.example")})}},
       {"1.2.0.192.in-addr.arpa"}, VARO_OK, "www.example", ""},
      {"all zeros", "b", "0.0.0.0", {}, {"0.0.0.0.in-addr.arpa"}, VARO_ERR_NOT_FOUND, "", ""},
      {"all ones", "b", "255.255.255.255", {}, {"255.255.255.255.in-addr.arpa"}, VARO_ERR_NOT_FOUND, "", ""},
      {"no pointer: the file", "bf", "192.0.2.53", {}, {"53.2.0.192.in-addr.arpa"}, VARO_OK, "rev-file",
       "rev-alias"},
      {"time-out and absent from the file: the time-out", "bf", "192.0.2.99",
       {{"99.2.0.192.in-addr.arpa", stay_silent()}}, {"99.2.0.192.in-addr.arpa"}, VARO_ERR_TIMEOUT, "", ""},
      {"time-out, then the file", "bf", "192.0.2.53", {{"53.2.0.192.in-addr.arpa", stay_silent()}},
       {"53.2.0.192.in-addr.arpa"}, VARO_OK, "rev-file", "rev-alias"},
      {"answer without a matching pointer ends with no data", "bf", "192.0.2.53",
       {{"53.2.0.192.in-addr.arpa", answer_with({ptr_record("54.2.0.192.in-addr.arpa", "other.example")})}},
       {"53.2.0.192.in-addr.arpa"}, VARO_ERR_NO_DATA, "", ""},
      {"fb: the file first, no query", "fb", "192.0.2.53", {}, {}, VARO_OK, "rev-file", "rev-alias"},
      {"bb: each letter is an attempt", "bb", "192.0.2.1", {}, {"1.2.0.192.in-addr.arpa", "1.2.0.192.in-addr.arpa"},
       VARO_ERR_NOT_FOUND, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    test_clock clock;
    lookup_responder server;
    for (const auto &s : c.script) server.on(s.first, s.second);
    // Search domains and ndots must not touch the reverse name.
    varo_channel *channel = responder_channel(server, 0, 9, {"one.example"}, c.order);
    ASSERT_NE(channel, nullptr);
    host_result r;
    std::uint32_t address = inet_addr(c.address);
    varo_host_by_address(channel, &address, 4, AF_INET, record_host, &r);
    EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.name, c.canonical);
    EXPECT_EQ(r.aliases, c.aliases);
    if (c.status == VARO_OK) {
      // The entry carries the address that was asked for, also when its name came from a pointer
      // record, which holds no address.
      EXPECT_EQ(r.addresses, c.address);
      EXPECT_EQ(r.addrtype, AF_INET);
      EXPECT_EQ(r.length, 4);
    }
    EXPECT_EQ(server.names(), c.asked);
    // The list of names does not show the type, so it is checked here. Rows answered by the file
    // have no queries and pass without a check.
    for (const auto &q : server.queries()) {
      EXPECT_EQ(q.type, WIRE_TYPE_PTR);
      EXPECT_EQ(q.qclass, WIRE_CLASS_IN);
    }
    varo_shutdown(channel);
  }
}

// "dual" has a line in each family, while dual-alias, v6file and v4file have one each, so a lookup
// in the wrong family shows as a wrong address or as an entry that should not exist.
const std::string HOSTS6 = "192.0.2.60 dual\n2001:db8::60 dual dual-alias\n2001:db8::61 v6file\n"
                           "192.0.2.62 v4file\n";

TEST(HostByName, Ipv6AsksForAaaaRecordsThroughTheSameSources) {
  temp_file hosts(HOSTS6);
  hosts_at use(hosts.path);
  // Missing addresses end differently by source. four.example has DNS records, just none of type
  // AAAA, and gives VARO_ERR_NO_DATA; v4file has an IPv4 line alone and gives VARO_ERR_NOT_FOUND,
  // with no IPv6 form made up from 192.0.2.62.
  const dns_name_case cases[] = {
      {"AAAA answer", "bf", "six.example",
       {{"six.example", answer_with({aaaa_record("six.example", "2001:db8::1"),
                                     aaaa_record("six.example", "2001:db8::2")})}},
       {"six.example"}, VARO_OK, "six.example", "", "2001:db8::1,2001:db8::2"},
      {"CNAME chain to AAAA", "b", "alias6.example",
       {{"alias6.example", answer_with({cname_record("alias6.example", "six.example"),
                                        aaaa_record("six.example", "2001:db8::1")})}},
       {"alias6.example"}, VARO_OK, "six.example", "alias6.example", "2001:db8::1"},
      {"only A records: no data", "b", "four.example",
       {{"four.example", answer_with({a_record("four.example", "192.0.2.1")})}}, {"four.example"}, VARO_ERR_NO_DATA,
       "", "", ""},
      {"the file's IPv6 line", "fb", "dual-alias", {}, {}, VARO_OK, "dual", "dual-alias", "2001:db8::60"},
      {"not in DNS: the file's IPv6 line", "bf", "v6file", {}, {"v6file"}, VARO_OK, "v6file", "", "2001:db8::61"},
      {"an IPv4 line is no IPv6 address", "f", "v4file", {}, {}, VARO_ERR_NOT_FOUND, "", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    test_clock clock;
    lookup_responder server;
    for (const auto &sc : c.script) server.on(sc.first, sc.second);
    varo_channel *channel = responder_channel(server, 0, 1, {}, c.order);
    ASSERT_NE(channel, nullptr);
    host_result r;
    varo_host_by_name(channel, c.name, AF_INET6, record_host, &r);
    EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.name, c.canonical);
    EXPECT_EQ(r.aliases, c.aliases);
    EXPECT_EQ(r.addresses, c.addresses);
    if (c.status == VARO_OK) {
      EXPECT_EQ(r.addrtype, AF_INET6);
      EXPECT_EQ(r.length, 16);
    }
    EXPECT_EQ(server.names(), c.asked);
    // The other family is not asked for as a substitute, not even when the answer held A records
    // alone.
    for (const auto &q : server.queries()) EXPECT_EQ(q.type, WIRE_TYPE_AAAA);
    varo_shutdown(channel);
  }
}

TEST(HostByAddress, Ipv6AsksForThePointerOfTheNibbleName) {
  temp_file hosts(HOSTS6);
  hosts_at use(hosts.path);
  // Sixteen bytes make 32 hexadecimal digits, last digit first, with the zeros that the short form
  // drops written out: the group db8 is 0db8 and reads 8.b.d.0, and 2001 reads 1.0.0.2.
  const std::string reverse = "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa";
  struct reverse6_case {
    const char *label;
    const char *order;
    const char *address;
    std::vector<std::pair<std::string, scripted_answer>> script;
    std::vector<std::string> asked;
    int status;
    const char *canonical;
    const char *aliases;
    const char *entry_address = nullptr;  // the entry's, when it is not the address asked
  } cases[] = {
      {"pointer record", "b", "2001:db8::1", {{reverse, answer_with({ptr_record(reverse, "six.example")})}}, {reverse},
       VARO_OK, "six.example", ""},
      // As glibc: DNS is asked under in-addr.arpa, and the entry is IPv4's.
      {"IPv4-mapped: the IPv4 pointer", "b", "::ffff:192.0.2.1",
       {{"1.2.0.192.in-addr.arpa", answer_with({ptr_record("1.2.0.192.in-addr.arpa", "mapped.example")})}},
       {"1.2.0.192.in-addr.arpa"}, VARO_OK, "mapped.example", "", "192.0.2.1"},
      {"IPv4-compatible: the IPv4 pointer", "b", "::192.0.2.7",
       {{"7.2.0.192.in-addr.arpa", answer_with({ptr_record("7.2.0.192.in-addr.arpa", "compat.example")})}},
       {"7.2.0.192.in-addr.arpa"}, VARO_OK, "compat.example", "", "192.0.2.7"},
      {"::1 is no IPv4 address", "b", "::1", {},
       {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"}, VARO_ERR_NOT_FOUND, "", ""},
      {"a mapped prefix elsewhere is IPv6", "b", "1::ffff:192.0.2.1", {},
       {"1.0.2.0.0.0.0.c.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1.0.0.0.ip6.arpa"}, VARO_ERR_NOT_FOUND, "", ""},
      {"every nibble, lowest first", "b", "fedc:ba98:7654:3210:0123:4567:89ab:cdef", {},
       {"f.e.d.c.b.a.9.8.7.6.5.4.3.2.1.0.0.1.2.3.4.5.6.7.8.9.a.b.c.d.e.f.ip6.arpa"}, VARO_ERR_NOT_FOUND, "", ""},
      {"the file's IPv6 line", "fb", "2001:db8::60", {}, {}, VARO_OK, "dual", "dual-alias"},
      {"an IPv4 line never matches", "f", "::c000:23c", {}, {}, VARO_ERR_NOT_FOUND, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    test_clock clock;
    lookup_responder server;
    for (const auto &sc : c.script) server.on(sc.first, sc.second);
    // The settings would change an ordinary name: 1.2.0.192.in-addr.arpa has five dots, fewer than
    // the nine asked for, so a search would first put one.example behind it. The expected lists
    // show the reverse name asked as it is.
    varo_channel *channel = responder_channel(server, 0, 9, {"one.example"}, c.order);
    ASSERT_NE(channel, nullptr);
    host_result r;
    std::uint8_t address[16];
    // Makes sure the row's text is a valid address before the lookup runs, so that a slip in the
    // table is not taken for a fault of the lookup.
    ASSERT_EQ(inet_pton(AF_INET6, c.address, address), 1);
    varo_host_by_address(channel, address, 16, AF_INET6, record_host, &r);
    EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.name, c.canonical);
    EXPECT_EQ(r.aliases, c.aliases);
    if (c.status == VARO_OK) {
      // In the mapped and compatible rows the entry turns into an IPv4 one altogether: address,
      // family and length change together, so a caller must go by the entry's fields and not by
      // the family it asked with.
      EXPECT_EQ(r.addresses, c.entry_address ? c.entry_address : c.address);
      EXPECT_EQ(r.addrtype, c.entry_address ? AF_INET : AF_INET6);
      EXPECT_EQ(r.length, c.entry_address ? 4 : 16);
    }
    EXPECT_EQ(server.names(), c.asked);
    varo_shutdown(channel);
  }
}

TEST(HostLookups, ShutdownEndsWaitingLookupsOnceWithDestroyed) {
  test_clock clock;
  lookup_responder server;
  // With no answer and no step of the clock, neither lookup can end by itself, so the callbacks
  // counted below come from the shutdown.
  server.otherwise(stay_silent());
  varo_channel *channel = responder_channel(server, 0, 1, {"one.example"}, "bf");
  // Both outlive the shutdown, which writes to them through the callbacks.
  host_result by_name, by_address;
  varo_host_by_name(channel, "waiting", AF_INET, record_host, &by_name);
  std::uint32_t address = inet_addr("192.0.2.1");
  varo_host_by_address(channel, &address, 4, AF_INET, record_host, &by_address);
  server.serve();
  EXPECT_EQ(by_name.calls + by_address.calls, 0);
  // Both lookups have the hosts file left to try, and the one by name a further form of its name.
  // The shutdown must not go on to these but end each lookup where it stands.
  varo_shutdown(channel);
  EXPECT_EQ(by_name.calls, 1);
  EXPECT_EQ(by_name.status, VARO_ERR_DESTROYED);
  EXPECT_EQ(by_address.calls, 1);
  EXPECT_EQ(by_address.status, VARO_ERR_DESTROYED);
}

TEST(HostLookups, AllocationSweepOverSearchedLookupWithAliasAnswer) {
  test_clock clock;
  lookup_responder server;
  server.on("www", answer_with({cname_record("www", "real.example"), a_record("real.example", "192.0.2.5")}));
  varo_channel *channel = responder_channel(server, 0, 1, {"one.example"}, "b");
  std::size_t runs = alloc_sweep([&](std::size_t) {
    host_result r;
    varo_host_by_name(channel, "www", AF_INET, record_host, &r);
    // Driven in the failing runs too, because memory may run out after a query has been sent. It
    // also ends the lookup before r, which the callback writes to, goes out of scope.
    EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
    ASSERT_EQ(r.calls, 1);
    if (alloc_fault_hit()) {
      EXPECT_FALSE(r.had_host);
      EXPECT_EQ(r.status, VARO_ERR_NO_MEMORY);
      return;
    }
    EXPECT_EQ(r.status, VARO_OK);
    EXPECT_EQ(r.name, "real.example");
    EXPECT_EQ(r.aliases, "www");
    EXPECT_EQ(r.addresses, "192.0.2.5");
  });
  // A sweep that ended after a run or two would mean the lookup hardly allocated and the checks
  // inside had tested little.
  EXPECT_GT(runs, 5u);
  EXPECT_EQ(server.names().back(), "www");
  varo_shutdown(channel);
}

namespace {

// Starts a second lookup from inside the first one's callback.
struct chained {
  // The callback gets one pointer, so the channel travels with the results to let it start the
  // next lookup.
  varo_channel *channel;
  host_result first, second;
};

// The first result is copied before the second lookup starts, since the entry is lent for this
// callback and should not be relied on once the library has been entered again.
void start_second(void *arg, int status, hostent *host) {
  auto *c = static_cast<chained *>(arg);
  record_host(&c->first, status, host);
  varo_host_by_name(c->channel, "second.example", AF_INET, record_host, &c->second);
}

}  // namespace

TEST(HostLookups, CallbackMayStartAnotherLookupOnTheChannel) {
  test_clock clock;
  lookup_responder server;
  server.on("first.example", answer_with({a_record("first.example", "192.0.2.1")}));
  server.on("second.example", answer_with({a_record("second.example", "192.0.2.2")}));
  varo_channel *channel = responder_channel(server, 0, 1, {}, "b");
  chained c{channel, {}, {}};
  varo_host_by_name(channel, "first.example", AF_INET, start_second, &c);
  // Waits for the second lookup, which does not exist until the first one's callback runs. Waiting
  // for the first would stop too early.
  EXPECT_TRUE(drive_lookup(channel, server, clock, c.second.calls));
  EXPECT_EQ(c.first.calls, 1);
  EXPECT_EQ(c.first.addresses, "192.0.2.1");
  EXPECT_EQ(c.second.calls, 1);
  EXPECT_EQ(c.second.addresses, "192.0.2.2");
  EXPECT_EQ(server.names(), (std::vector<std::string>{"first.example", "second.example"}));
  varo_shutdown(channel);
}

namespace {

struct query_result {
  int calls = 0;
  int status = -1;
};

// The answer's bytes and length are not kept: the calls below fail before there is an answer, and
// just the count and the status matter.
void record_query(void *arg, int status, const unsigned char *, int) {
  auto *r = static_cast<query_result *>(arg);
  r->calls++;
  r->status = status;
}

}  // namespace

TEST(HostLookups, MissingArgumentsAreReportedNotFollowed) {
  quiet_channel q;
  std::uint32_t address = inet_addr("192.0.2.1");
  struct null_case {
    const char *label;
    std::function<void(host_result *)> start;
    int status;
  } cases[] = {
      {"by name without a channel", [](host_result *r) { varo_host_by_name(nullptr, "host", AF_INET, record_host, r); },
       VARO_ERR_DESTROYED},
      {"literal needs no channel", [](host_result *r) { varo_host_by_name(nullptr, "1.2.3.4", AF_INET, record_host, r); },
       VARO_OK},
      {"by name without a name", [&](host_result *r) { varo_host_by_name(q.channel, nullptr, AF_INET, record_host, r); },
       VARO_ERR_BAD_NAME},
      {"by address without a channel",
       [&](host_result *r) { varo_host_by_address(nullptr, &address, 4, AF_INET, record_host, r); }, VARO_ERR_DESTROYED},
      {"by address without an address",
       [&](host_result *r) { varo_host_by_address(q.channel, nullptr, 4, AF_INET, record_host, r); },
       VARO_ERR_BAD_QUERY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    host_result r;
    c.start(&r);
    // Reported before the call returns, since nothing drives the channel here; without a channel
    // there would be nothing to drive.
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, c.status);
  }
  query_result r;
  varo_search_record(nullptr, "host", WIRE_CLASS_IN, WIRE_TYPE_A, record_query, &r);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.status, VARO_ERR_DESTROYED);
  // r is used again without a reset, so the count goes from 1 to 2 and shows that this call
  // reported once as well.
  varo_search_record(q.channel, nullptr, WIRE_CLASS_IN, WIRE_TYPE_A, record_query, &r);
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(r.status, VARO_ERR_BAD_NAME);
  // No callback: nothing to report to, and nothing is started.
  varo_host_by_name(q.channel, "host", AF_INET, nullptr, nullptr);
  varo_host_by_address(q.channel, &address, 4, AF_INET, nullptr, nullptr);
  varo_search_record(q.channel, "host", WIRE_CLASS_IN, WIRE_TYPE_A, nullptr, nullptr);
  // The name and the address are good ones and would start queries if a callback were given, so
  // zero in flight shows that the missing callback stopped them.
  EXPECT_EQ(queries_in_flight(q.channel), 0);
  EXPECT_FALSE(q.received_anything());
}
