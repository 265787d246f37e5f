// Limits on what the configuration takes: resolv.conf as a file (only a
// regular one, bounded), its lines (whole or not at all), the number of
// servers and search domains, search domains no query can carry, and names
// too long (or empty) for any query.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/lookup_responder.h"
#include "support/machine_fake.h"
#include "support/portable.h"
#include "support/test_clock.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

// Joins the channel's servers with "|" in array order, so a comparison checks order and count
// together. Each addr goes to inet_ntoa unchanged and must therefore be in network byte order.
// inet_ntoa returns a static buffer that its next call overwrites, so its text is copied into out
// at once.
std::string servers_of(const varo_channel *c) {
  std::string out;
  for (int i = 0; i < c->server_count; i++) {
    in_addr a;
    a.s_addr = c->servers[i].addr;
    out += std::string(out.empty() ? "" : "|") + ::inet_ntoa(a);
  }
  return out;
}

// The separator depends on the index rather than on out being empty, so an empty domain ahead of
// another would still show as a leading "|".
std::string domains_of(const varo_channel *c) {
  std::string out;
  for (int i = 0; i < c->domain_count; i++) out += std::string(i ? "|" : "") + c->domains[i];
  return out;
}

// Points resolv_conf_path() at path, and makes the file both the options and
// the name-server source, over the machine fake, for the object's life.
struct resolv_conf_at {
  explicit resolv_conf_at(const std::string &path) {
    EXPECT_EQ(varo_set_resolv_conf_path(path.c_str()), VARO_OK);
    set_options_source(resolv_conf_options);
    set_server_source(resolv_conf_servers);
  }
  ~resolv_conf_at() {
    set_options_source(nullptr);
    varo_set_resolv_conf_path(nullptr);
  }
};

// A temporary directory holding resolv.conf with the given bytes.
struct resolv_dir {
  std::string dir = make_temp_dir();
  // Must stay declared after dir: members are initialized in declaration order, and this one reads
  // dir.
  std::string file = dir + "/resolv.conf";
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // test opens it or counts handles. Binary mode keeps each newline one byte on every platform,
  // which the exact line lengths below rely on.
  explicit resolv_dir(const std::string &content) { std::ofstream(file, std::ios::binary) << content; }
  ~resolv_dir() {
    // The file goes first, so that the directory is empty when its turn comes.
    remove_path(file);
    remove_path(dir);
  }
};

std::string padded(const std::string &head, std::size_t length, const std::string &tail = "") {
  return head + std::string(length - head.size() - tail.size(), ' ') + tail + "\n";
}

std::string dn(int i) { return "d" + std::to_string(i) + ".example.test"; }

const char *const HOST_DOMAIN = "office.example";  // the machine fake's, when no line gives one

// One resolv.conf and what creation must make of it. servers and domains are written in the "|"
// form of servers_of and domains_of, and are left empty in rows that expect a failure.
struct limit_case {
  const char *name;
  std::string content;
  int status;
  std::string servers;  // on VARO_OK
  std::string domains;
};

// These constants must keep their order, since each is built from those before it. NAME253 is 3 *
// 63 + 61 bytes of labels and 3 dots; encoded it is 3 * 64 + 62 bytes and the closing zero byte,
// 255.
const std::string LABEL63(63, 'a'), LABEL64(64, 'a');
// 253 bytes of text (255 encoded) and one more.
const std::string NAME253 = LABEL63 + "." + LABEL63 + "." + LABEL63 + "." + std::string(61, 'b');
// The last label grows to 62 bytes, still a legal length, so only the total can make this name
// refused.
const std::string NAME254 = NAME253 + "b";

std::vector<limit_case> limit_cases() {
  std::string many_servers, many_domains = "search", first16, first32;
  for (int i = 0; i < 10000; i++) many_servers += "nameserver 127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\n";
  for (int i = 0; i < 16; i++) first16 += std::string(i ? "|" : "") + "127.0.0." + std::to_string(i + 1);
  // All 256 domains stand on one search line of 4506 bytes. It has to fit in RESOLV_LINE_MAX, or
  // the line would be ignored whole and the cap of 32 never reached.
  for (int i = 1; i <= 256; i++) many_domains += " " + dn(i);
  for (int i = 1; i <= 32; i++) first32 += std::string(i > 1 ? "|" : "") + dn(i);
  // A good line that follows the one under test: its server in the result shows that reading went
  // on after a line was ignored.
  const std::string second = "nameserver 127.0.0.2\n";
  // The padded rows come in pairs, at a limit and one byte past it. The row over the file cap has
  // only short lines, so size alone can fail it: 21 bytes of second on top of the full cap. In the
  // last row the unusable domain line still counts as given, so the result is no domain rather
  // than HOST_DOMAIN.
  return {
      // The cut once fell after "127.0.0.12".
      {"PaddedLineIsReadWhole", padded("nameserver", 1023 + 1, "127.0.0.123"), VARO_OK, "127.0.0.123", HOST_DOMAIN},
      {"LineAtTheLimitIsKept", padded("nameserver 127.0.0.4", RESOLV_LINE_MAX) + second, VARO_OK,
       "127.0.0.4|127.0.0.2", HOST_DOMAIN},
      {"LineOnePastTheLimitIsIgnoredWhole", padded("nameserver 127.0.0.4", RESOLV_LINE_MAX + 1) + second, VARO_OK,
       "127.0.0.2", HOST_DOMAIN},
      {"LongSearchLineIsIgnoredWhole", padded("search a.example", RESOLV_LINE_MAX + 1) + second, VARO_OK,
       "127.0.0.2", HOST_DOMAIN},
      {"LineOverTheReaderLimitFailsTheFile", padded("nameserver 127.0.0.4", TEXT_LINE_MAX + 1) + second,
       VARO_ERR_NO_DATA, "", ""},
      {"FileOverItsCapFails", second + std::string(RESOLV_CONF_FILE_MAX, '\n'), VARO_ERR_NO_DATA, "", ""},
      {"ServersCappedInFileOrder", many_servers, VARO_OK, first16, HOST_DOMAIN},
      {"SearchDomainsCappedWholeOnly", many_domains + "\n" + second, VARO_OK, "127.0.0.2", first32},
      {"DomainsNoQueryCarriesAreSkipped",
       "search . a.example " + LABEL64 + ".example b..example .c.example " + NAME254 + " " + LABEL63 +
           ".example " + NAME253 + " d.example.\n" + second,
       VARO_OK, "127.0.0.2", "a.example|" + LABEL63 + ".example|" + NAME253 + "|d.example."},
      {"DomainLineThatCannotBeEncodedGivesNoDomain", "domain " + LABEL64 + ".example\n" + second, VARO_OK,
       "127.0.0.2", ""},
  };
}

}  // namespace

TEST(ResolvConfLimits, LinesServersAndDomainsStayWithinTheirLimits) {
  for (const limit_case &c : limit_cases()) {
    SCOPED_TRACE(c.name);
    // Declared first and so destroyed last: the path is reset and the file removed while the fake
    // is still in place.
    machine_fake machine;
    resolv_dir file(c.content);
    resolv_conf_at at(file.file);
    // Counted once the file is written and closed, and compared while the channel is alive, so
    // creation may not leave any handle open, its own included.
    std::size_t handles = open_handle_count();
    // A marker that is never dereferenced. Starting from null could not tell a pointer left alone
    // from one that a failed creation set to null.
    varo_channel *const untouched = reinterpret_cast<varo_channel *>(0x10);
    varo_channel *channel = untouched;
    int status = varo_init_ex(&channel, nullptr, 0);
    EXPECT_EQ(open_handle_count(), handles) << "the file stays open";
    EXPECT_EQ(status, c.status);
    if (status != VARO_OK) {
      EXPECT_EQ(channel, untouched);
      continue;
    }
    // Creation succeeded where a failure was expected. The status check has already reported it;
    // the channel still has to be released, and there are no lists to compare.
    if (c.status != VARO_OK) {
      varo_shutdown(channel);
      continue;
    }
    EXPECT_EQ(servers_of(channel), c.servers);
    EXPECT_EQ(domains_of(channel), c.domains);
    varo_shutdown(channel);
  }
}

#ifndef _WIN32
// Opening a FIFO for reading waits for a writer, and a device may never end:
// neither is opened, and creation ends at once with the failed source's
// status, the same as for a directory.
TEST(ResolvConfLimits, NoRegularFileFailsCreationWithoutBlocking) {
  std::string dir = make_temp_dir();
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/null ends at once, as an empty file would, so its row rests on the status and not on the
  // time bound.
  struct kind_case {
    const char *name;
    std::string path;
  } cases[] = {{"fifo", fifo}, {"endless device", "/dev/zero"}, {"empty device", "/dev/null"}, {"directory", dir}};
  for (const kind_case &c : cases) {
    SCOPED_TRACE(c.name);
    machine_fake machine;
    resolv_conf_at at(c.path);
    varo_channel *const untouched = reinterpret_cast<varo_channel *>(0x10);
    varo_channel *channel = untouched;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(varo_init_ex(&channel, nullptr, 0), VARO_ERR_NO_DATA);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(channel, untouched);
  }
  remove_path(fifo);
  remove_path(dir);
}
#endif

// A run of allocation faults over a file the reader takes line by line: each
// is reported and nothing is left held.
TEST(ResolvConfLimits, EveryFailedAllocationReportsNoMemory) {
  machine_fake machine;
  // The overlong line sits between good ones, so the faults also strike while a line is being
  // skipped. The run without a fault must show .2 and .3 but not .9.
  resolv_dir file("search a.example b.example\n" + padded("nameserver 127.0.0.9", RESOLV_LINE_MAX + 1) +
                  "nameserver 127.0.0.2\nnameserver 127.0.0.3\n");
  resolv_conf_at at(file.file);
  // The fake and the file are set up outside the lambda, so their allocations are not part of what
  // each run repeats.
  std::size_t runs = alloc_sweep([&](std::size_t) {
    varo_channel *channel = nullptr;
    int status = varo_init_ex(&channel, nullptr, 0);
    if (alloc_fault_hit()) {
      EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
      EXPECT_EQ(channel, nullptr);
    } else {
      // ASSERT_EQ returns from the lambda only, which is enough to keep a null channel away from
      // servers_of.
      ASSERT_EQ(status, VARO_OK);
      EXPECT_EQ(servers_of(channel), "127.0.0.2|127.0.0.3");
      varo_shutdown(channel);
    }
  });
  // Guards against a sweep that ends early and so passes without having failed more than a few
  // allocations.
  EXPECT_GT(runs, 3u);
}

// 253 bytes of text are 255 encoded, the most a query carries; a trailing
// dot adds nothing.
TEST(NameLimits, BuildQueryRefusesNamesPast255EncodedBytes) {
  // No label in these rows is longer than 63 bytes, so a refusal can only come from the total
  // length.
  struct row {
    const char *name;
    std::string text;
    int status;
  } rows[] = {
      {"253 bytes", NAME253, VARO_OK},
      {"253 bytes and the dot", NAME253 + ".", VARO_OK},
      {"254 bytes", NAME254, VARO_ERR_BAD_NAME},
      {"254 bytes and the dot", NAME254 + ".", VARO_ERR_BAD_NAME},
      {"299 bytes", NAME253 + "." + std::string(45, 'c'), VARO_ERR_BAD_NAME},
      {"root", ".", VARO_OK},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    unsigned char *message = nullptr;
    // A value no success can give, so the check below shows that a refusal leaves length
    // unwritten.
    int length = -1;
    ASSERT_EQ(varo_build_query(r.text.c_str(), 1, 1, 0, 1, &message, &length), r.status);
    if (r.status == VARO_OK) {
      // Header, longest encoded name, then type and class: 271 bytes, which the 253-byte name
      // reaches exactly. The root needs only 12 + 1 + 4.
      EXPECT_LE(length, 12 + 255 + 4);
      varo_free_query(message);
    } else {
      EXPECT_EQ(message, nullptr);
      EXPECT_EQ(length, -1);
    }
  }
}

// Every lookup call ends a name too long for a query with VARO_ERR_BAD_NAME
// and sends nothing.
TEST(NameLimits, EveryLookupRefusesALongNameBeforeAnyPacket) {
  const std::string name = NAME253 + "." + std::string(45, 'c');  // 299 bytes
  struct counted {
    int calls = 0;
    int status = -1;
  };
  // The callbacks capture nothing, so that they convert to plain function pointers; the counter
  // reaches them through arg.
  auto on_record = [](void *arg, int status, const unsigned char *, int) {
    auto *r = static_cast<counted *>(arg);
    r->calls++;
    r->status = status;
  };
  auto on_host = [](void *arg, int status, struct hostent *) {
    auto *r = static_cast<counted *>(arg);
    r->calls++;
    r->status = status;
  };
  // Unlike on_host, this callback releases the result it is handed, whatever the status.
  auto on_addresses = [](void *arg, int status, struct addrinfo *result) {
    auto *r = static_cast<counted *>(arg);
    r->calls++;
    r->status = status;
    varo_free_addresses(result);
  };
  for (int which = 0; which < 5; which++) {
    const char *labels[] = {"lookup_record", "search_record", "search with a domain", "host_by_name",
                            "get_addresses"};
    SCOPED_TRACE(labels[which]);
    test_clock clock;
    lookup_responder server;
    // Cases 1 and 2 make the same search call and differ only here: case 2 has a search domain to
    // try, which must not change the outcome.
    varo_channel *channel = responder_channel(server, 0, 1, which == 2 ? std::vector<const char *>{"one.example"}
                                                                       : std::vector<const char *>{},
                                              "b");
    ASSERT_NE(channel, nullptr);
    counted r;
    switch (which) {
      case 0: varo_lookup_record(channel, name.c_str(), 1, 1, on_record, &r); break;
      case 1:
      case 2: varo_search_record(channel, name.c_str(), 1, 1, on_record, &r); break;
      case 3: varo_host_by_name(channel, name.c_str(), AF_INET, on_host, &r); break;
      default: varo_get_addresses(channel, name.c_str(), AF_UNSPEC, on_addresses, &r); break;
    }
    EXPECT_TRUE(drive_lookup(channel, server, clock, r.calls));
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.status, VARO_ERR_BAD_NAME);
    // Serves once more before looking, so that a packet still waiting at the server would show up
    // in queries().
    server.serve();
    EXPECT_TRUE(server.queries().empty());
    varo_shutdown(channel);
    // Checked again after shutdown, because tearing the channel down must not run the callback a
    // second time. r has to outlive the channel for this.
    EXPECT_EQ(r.calls, 1);
  }
}

#ifndef _WIN32
// varo-host asks what the library would: the configuration's options
// (here RES_OPTIONS edns0) reach its queries, with and without --tcp, which
// adds to them rather than replacing them.
namespace {

struct tool_run {
  pid_t pid = -1;
  ~tool_run() {
    int status;
    // The test for a positive pid matters: waitpid takes -1, the value after a failed fork, as any
    // child.
    if (pid > 0) ::waitpid(pid, &status, 0);  // the tool gives up after its 1-second try
  }
};

// Starts the tool with RES_OPTIONS=edns0 and no search domains, against one
// loopback server.
void start_tool(tool_run &run, const std::string &tool, std::uint16_t port, bool tcp) {
  std::vector<std::string> args = {tool, "-4", "--server", "127.0.0.1:" + std::to_string(port), "--hosts", "",
                                   "--timeout", "1", "--tries", "1", "--no-progress"};
  if (tcp) args.push_back("--tcp");
  args.push_back("www.example.test.");
  // Inherited copies of these variables are dropped below, since with duplicates it is not defined
  // which one the tool would see. HOSTALIASES goes too, so the caller's aliases cannot rename the
  // query.
  std::vector<std::string> env = {"RES_OPTIONS=edns0", "LOCALDOMAIN="};
  for (char **e = environ; *e; e++) {
    std::string v = *e;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    if (v.rfind("RES_OPTIONS=", 0) != 0 && v.rfind("LOCALDOMAIN=", 0) != 0 && v.rfind("HOSTALIASES=", 0) != 0)
      env.push_back(v);
  }
  run.pid = ::fork();
  // The child never returns into the test: execve replaces it, or _exit ends it without running
  // the exit handlers and stdio flushes inherited from the parent.
  if (run.pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Both arrays point into args and env, which must not change from here on, and both need the
    // closing null that execve looks for.
    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &v : env) envp.push_back(const_cast<char *>(v.c_str()));
    envp.push_back(nullptr);
    ::execve(tool.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

// A timeout (0) and an error (-1) both give false. poll also reports a hangup or socket error
// unasked, so true does not promise data and the caller still checks what recv returns.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

}  // namespace

TEST(VaroHostFlags, ConfigurationOptionsReachTheToolsQueries) {
  const std::string tool = std::string(VARO_BUILD_DIR) + "/tools/varo-host";
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "varo-host is not built";
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "--tcp" : "udp");
    int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays 0, so bind picks a free one and getsockname reads it back for the tool's
    // --server argument. Binding before the tool starts means its query cannot arrive too early.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    if (tcp) {
      ASSERT_EQ(::listen(fd, 1), 0);
    }
    std::vector<std::uint8_t> query(600);
    ssize_t got = -1;
    {
      // The inner scope makes the destructor wait for the tool to exit before fd is closed, so the
      // tool does not lose its server while it runs.
      tool_run run;
      start_tool(run, tool, ntohs(a.sin_port), tcp);
      ASSERT_GT(run.pid, 0);
      ASSERT_TRUE(readable(fd, 5000)) << "no query came";
      if (tcp) {
        int conn = ::accept(fd, nullptr, nullptr);
        ASSERT_GE(conn, 0);
        std::size_t have = 0;
        // TCP may deliver the message in pieces, so reading goes on until 2 + 12 bytes are there,
        // or until the peer closes or goes quiet.
        while (have < 14 && readable(conn, 5000)) {  // the length prefix and the header
          ssize_t n = ::recv(conn, query.data() + have, query.size() - have, 0);
          if (n <= 0) break;
          have += static_cast<std::size_t>(n);
        }
        ::close(conn);
        ASSERT_GE(have, 14u);
        // Without the length prefix, the header starts at index 0 as it does for UDP, and the
        // checks below serve both.
        query.erase(query.begin(), query.begin() + 2);
        got = static_cast<ssize_t>(have - 2);
      } else {
        got = ::recv(fd, query.data(), query.size(), 0);
      }
    }
    ::close(fd);
    ASSERT_GE(got, 12);
    // Bytes 10 and 11 hold the header's count of additional records, high byte first: 0 and 1 give
    // 0 * 256 + 1 = 1. OPT travels in that section.
    EXPECT_EQ(query[10] * 256 + query[11], 1) << "the query carries the OPT record edns0 asks for";
  }
}
#endif
