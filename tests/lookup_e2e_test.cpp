// Host lookups end to end against Knot DNS on a loopback port: forward and
// reverse zones, alias chains, the hosts database as fallback, search
// domains and ndots from the environment, and a host alias.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/host_view.h"
#include "support/temp_file.h"
#include "support/knot_fixture.h"
#include "varo.h"

namespace {

const char *const FORWARD_ZONE = R"(@        SOA ns hostmaster 1 3600 600 86400 300
@        NS  ns
ns       A   127.0.0.1
www      A   192.0.2.80
multi    A   192.0.2.81
multi    A   192.0.2.82
multi    A   192.0.2.83
alias    CNAME alias2
alias2   CNAME www
www.sub  A   192.0.2.90
)";

const char *const OTHER_ZONE = R"(@        SOA ns.e2e.test. hostmaster.e2e.test. 1 3600 600 86400 300
@        NS  ns.e2e.test.
unrelated A  192.0.2.70
)";

const char *const REVERSE_ZONE = R"(@        SOA ns.e2e.test. hostmaster.e2e.test. 1 3600 600 86400 300
@        NS  ns.e2e.test.
80       PTR www.e2e.test.
81       PTR multi.e2e.test.
)";

const std::uint32_t LOOPBACK = htonl(0x7F000001);

// knotd serving the zones above on a loopback port, for the whole suite.
class KnotServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!knot_fixture::available()) return;
    knot_ = new knot_fixture({{"e2e.test", FORWARD_ZONE}, {"other.test", OTHER_ZONE},
                              {"2.0.192.in-addr.arpa", REVERSE_ZONE}});
  }

  static void TearDownTestSuite() {
    delete knot_;
    knot_ = nullptr;
  }

  void SetUp() override {
    if (!knot_fixture::available()) GTEST_SKIP() << "knotd is not installed";
    ASSERT_TRUE(knot_->running()) << knot_->error() << knot_->log();
    clear_environment();
  }

  void TearDown() override { clear_environment(); }

  static void clear_environment() {
    unsetenv("LOCALDOMAIN");
    unsetenv("RES_OPTIONS");
    unsetenv("HOSTALIASES");
    varo_set_hosts_path("");
  }

  // A channel on knotd. With explicit_search, ndots 1 and no search domains
  // are set explicitly; without, they come from the environment.
  static varo_channel *channel(const char *lookup_order = "bf", bool explicit_search = true) {
    varo_options options{};
    options.timeout = 2;
    options.tries = 2;
    options.servers = &LOOPBACK;
    options.server_count = 1;
    options.udp_port = htons(knot_->port());
    options.tcp_port = htons(knot_->port());
    options.lookup_order = lookup_order;
    options.ndots = 1;
    options.domain_count = 0;
    int mask = VARO_SET_TIMEOUT | VARO_SET_TRIES | VARO_SET_SERVERS | VARO_SET_UDP_PORT | VARO_SET_TCP_PORT |
               VARO_SET_LOOKUPS;
    if (explicit_search) mask |= VARO_SET_NDOTS | VARO_SET_DOMAINS;
    varo_channel *c = nullptr;
    EXPECT_EQ(varo_init_ex(&c, &options, mask), VARO_OK);
    return c;
  }

 private:
  static knot_fixture *knot_;
};

knot_fixture *KnotServer::knot_;

struct outcome {
  int calls = 0;
  int status = -1;
  std::string name;
  std::vector<std::string> aliases, addresses;
};

void record(void *arg, int status, hostent *host) {
  auto *o = static_cast<outcome *>(arg);
  o->calls++;
  o->status = status;
  if (!host) return;
  o->name = host->h_name;
  o->aliases = host_aliases(host);
  o->addresses = host_addresses(host);
}

// Drives the channel with select until the lookup has reported; bounded to
// 15 seconds of wall time.
void drive(varo_channel *channel, const outcome &o) {
  std::time_t end = std::time(nullptr) + 15;
  while (o.calls == 0 && std::time(nullptr) <= end) select_round(channel, {1, 0});
}

outcome by_name(varo_channel *channel, const char *name) {
  outcome o;
  varo_host_by_name(channel, name, AF_INET, record, &o);
  drive(channel, o);
  EXPECT_EQ(o.calls, 1);
  return o;
}

outcome by_address(varo_channel *channel, const char *address) {
  outcome o;
  std::uint32_t a = inet_addr(address);
  varo_host_by_address(channel, &a, 4, AF_INET, record, &o);
  drive(channel, o);
  EXPECT_EQ(o.calls, 1);
  return o;
}

using list = std::vector<std::string>;

list sorted(list v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST_F(KnotServer, NamesResolveToTheirAddresses) {
  struct name_case {
    const char *query;
    int status;
    const char *name;
    list aliases;
    list addresses;  // compared as sets: the server may rotate them
  } cases[] = {
      {"www.e2e.test", VARO_OK, "www.e2e.test", {}, {"192.0.2.80"}},
      {"www.e2e.test.", VARO_OK, "www.e2e.test", {}, {"192.0.2.80"}},
      {"WWW.E2E.TEST", VARO_OK, "WWW.E2E.TEST", {}, {"192.0.2.80"}},
      {"multi.e2e.test", VARO_OK, "multi.e2e.test", {}, {"192.0.2.81", "192.0.2.82", "192.0.2.83"}},
      {"alias.e2e.test", VARO_OK, "www.e2e.test", {"alias.e2e.test", "alias2.e2e.test"}, {"192.0.2.80"}},
      {"absent.e2e.test", VARO_ERR_NOT_FOUND, "", {}, {}},
  };
  varo_channel *c = channel("b");
  for (const auto &row : cases) {
    SCOPED_TRACE(row.query);
    outcome o = by_name(c, row.query);
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(o.name, row.name);
    EXPECT_EQ(o.aliases, row.aliases);
    EXPECT_EQ(sorted(o.addresses), sorted(row.addresses));
  }
  varo_shutdown(c);
}

TEST_F(KnotServer, HostsDatabaseAnswersWhatDnsDoesNot) {
  temp_file hosts("192.0.2.99 onlyfile.e2e.test onlyfile-alias\n192.0.2.80 www.e2e.test fromfile\n");
  ASSERT_EQ(varo_set_hosts_path(hosts.path.c_str()), VARO_OK);
  varo_channel *c = channel("bf");
  outcome o = by_name(c, "onlyfile.e2e.test");
  EXPECT_EQ(o.status, VARO_OK);
  EXPECT_EQ(o.name, "onlyfile.e2e.test");
  EXPECT_EQ(o.aliases, list{"onlyfile-alias"});
  EXPECT_EQ(o.addresses, list{"192.0.2.99"});

  // DNS first: the file's line for the same name is not used.
  o = by_name(c, "www.e2e.test");
  EXPECT_EQ(o.status, VARO_OK);
  EXPECT_EQ(o.aliases, list{});

  // An address with no pointer record falls back to the file.
  o = by_address(c, "192.0.2.99");
  EXPECT_EQ(o.status, VARO_OK);
  EXPECT_EQ(o.name, "onlyfile.e2e.test");
  EXPECT_EQ(o.aliases, list{"onlyfile-alias"});
  EXPECT_EQ(o.addresses, list{"192.0.2.99"});
  varo_shutdown(c);

  // File first: its line wins.
  c = channel("fb");
  o = by_name(c, "www.e2e.test");
  EXPECT_EQ(o.status, VARO_OK);
  EXPECT_EQ(o.aliases, list{"fromfile"});
  varo_shutdown(c);
}

TEST_F(KnotServer, AddressesResolveToTheirPointerNames) {
  varo_channel *c = channel("b");
  struct address_case {
    const char *address;
    int status;
    const char *name;
  } cases[] = {
      {"192.0.2.80", VARO_OK, "www.e2e.test"},
      {"192.0.2.81", VARO_OK, "multi.e2e.test"},
      {"192.0.2.7", VARO_ERR_NOT_FOUND, ""},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.address);
    outcome o = by_address(c, row.address);
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(o.name, row.name);
    EXPECT_EQ(o.aliases, list{});
    if (row.status == VARO_OK) {
      EXPECT_EQ(o.addresses, list{row.address});
    }
  }
  varo_shutdown(c);
}

TEST_F(KnotServer, SearchDomainsAndNdotsFromTheEnvironment) {
  setenv("LOCALDOMAIN", "other.test e2e.test", 1);
  setenv("RES_OPTIONS", "ndots:2", 1);
  varo_channel *c = channel("b", false);
  struct search_case {
    const char *query;
    int status;
    const char *name;
  } cases[] = {
      {"www", VARO_OK, "www.e2e.test"},
      // One dot, below ndots 2: the domains come first, and the second finds it.
      {"www.sub", VARO_OK, "www.sub.e2e.test"},
      {"unrelated", VARO_OK, "unrelated.other.test"},
      // Not found under either domain; the bare name is outside the server's
      // zones and it refuses it: a refusal, not "not found".
      {"nowhere", VARO_ERR_REFUSED, ""},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.query);
    outcome o = by_name(c, row.query);
    EXPECT_EQ(o.status, row.status);
    EXPECT_EQ(o.name, row.name);
  }
  varo_shutdown(c);
}

TEST_F(KnotServer, HostAliasReplacesTheName) {
  temp_file aliases("shortname www.e2e.test\nchain alias.e2e.test\n");
  setenv("HOSTALIASES", aliases.path.c_str(), 1);
  varo_channel *c = channel("b");
  outcome o = by_name(c, "shortname");
  EXPECT_EQ(o.status, VARO_OK);
  EXPECT_EQ(o.name, "www.e2e.test");
  EXPECT_EQ(o.addresses, list{"192.0.2.80"});
  o = by_name(c, "CHAIN");
  EXPECT_EQ(o.status, VARO_OK);
  EXPECT_EQ(o.name, "www.e2e.test");
  EXPECT_EQ(o.aliases, (list{"alias.e2e.test", "alias2.e2e.test"}));
  varo_shutdown(c);
}
