// varo-host end to end: the built tool (and the select-loop example) against
// Knot DNS on a random 127.0.0.1 port, with --server naming that port; the
// machine's own configuration is never used.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/knot_fixture.h"
#include "varo.h"

extern char **environ;

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string temp_dir() {
  char pattern[] = "/tmp/varo-host-test.XXXXXX";
  const char *dir = mkdtemp(pattern);
  return dir ? dir : "";
}

// A port free for both UDP and TCP on 127.0.0.1 at the time of asking.
int free_port() {
  for (int attempt = 0; attempt < 50; attempt++) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (u < 0 || bind(u, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(u, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      if (u >= 0) close(u);
      continue;
    }
    int t = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = t >= 0 && bind(t, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (t >= 0) close(t);
    close(u);
    if (ok) return ntohs(a.sin_port);
  }
  return -1;
}

struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

// Runs a program with the arguments and standard input given, with no search
// domains, options or host aliases from the environment.
Outcome run_program(const std::string &program, const std::vector<std::string> &args, const std::string &input = "") {
  std::string dir = temp_dir();
  std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
  write_file(in_path, input);
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) {
    std::string v = *e;
    if (v.rfind("LOCALDOMAIN=", 0) == 0 || v.rfind("RES_OPTIONS=", 0) == 0 || v.rfind("HOSTALIASES=", 0) == 0)
      continue;
    env.push_back(v);
  }
  env.push_back("LOCALDOMAIN=");
  Outcome r;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &v : env) envp.push_back(const_cast<char *>(v.c_str()));
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
  return r;
}

std::string host_line(const std::string &address, const std::string &names) {
  std::string line = address;
  line.resize(std::max<size_t>(line.size(), 15), ' ');
  return line + " " + names + "\n";
}

std::string failure_line(const std::string &query, int status) {
  return "varo-host: " + query + ": " + varo_strerror(status) + "\n";
}

std::string www_lines(const std::string &names = "www.example.test") {
  return host_line("192.0.2.10", names) + host_line("192.0.2.11", names) + host_line("192.0.2.12", names);
}

std::string big_lines() {
  std::string s;
  for (int i = 1; i <= 32; i++) s += host_line("198.51.100." + std::to_string(i), "big.example.test");
  return s;
}

#ifdef VARO_HOST_BINARY
const char *const tool = VARO_HOST_BINARY;
#else
const char *const tool = nullptr;
#endif

// The tool in the IPv4, getent-hosts form these cases were written for; the
// families have their own test against getent.
Outcome run_tool(std::vector<std::string> args, const std::string &input = "") {
  args.insert(args.begin(), "-4");
  return run_program(tool, args, input);
}

const std::string demo_dir = std::string(VARO_SOURCE_DIR) + "/demo";

class VaroHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tool || !knot_fixture::available()) return;
    std::ostringstream many;
    many << "@ SOA ns h 1 3600 600 86400 300\n@ NS ns\nns A 127.0.0.1\n";
    for (int i = 0; i < 1000; i++) many << "n" << i << " A 10.7." << i / 256 << "." << i % 256 << "\n";
    // The demo's own zone files, so the tests check what the demo shows.
    knot_ = new knot_fixture({{"example.test", read_file(demo_dir + "/example.test.zone")},
                              {"2.0.192.in-addr.arpa", read_file(demo_dir + "/reverse.zone")},
                              {"many.test", many.str()}},
                             4);
  }
  static void TearDownTestSuite() {
    delete knot_;
    knot_ = nullptr;
  }
  void SetUp() override {
    if (!tool) GTEST_SKIP() << "varo-host is not built";
    if (!knot_) GTEST_SKIP() << "knotd is not installed";
    ASSERT_TRUE(knot_->running()) << knot_->error();
  }

  static std::string server() { return "127.0.0.1:" + std::to_string(knot_->port()); }
  // The tool with the test server and the demo hosts file.
  static Outcome host(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), {"--server", server(), "--hosts", demo_dir + "/hosts", "--no-progress"});
    return run_tool(args, input);
  }

  static knot_fixture *knot_;
};
knot_fixture *VaroHost::knot_ = nullptr;

struct Case {
  const char *name;
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
};

TEST_F(VaroHost, PrintsEachKindOfAnswerAsGetentHostsDoes) {
  const Case cases[] = {
      {"several addresses", {"www.example.test"}, 0, www_lines(), ""},
      {"alias: canonical name then the alias", {"web.example.test"}, 0, www_lines("www.example.test web.example.test"), ""},
      {"answer past 512 bytes comes over TCP", {"big.example.test"}, 0, big_lines(), ""},
      {"every query over TCP", {"--tcp", "www.example.test"}, 0, www_lines(), ""},
      {"trailing dot is absolute", {"mail.example.test."}, 0, host_line("192.0.2.25", "mail.example.test"), ""},
      {"reverse lookup", {"192.0.2.25"}, 0, host_line("192.0.2.25", "mail.example.test"), ""},
      {"reverse lookup with --full is the same", {"--full", "192.0.2.25"}, 0,
       host_line("192.0.2.25", "mail.example.test"), ""},
      {"hosts file only", {"printer.office.test"}, 0, host_line("192.0.2.99", "printer.office.test printer"), ""},
      {"hosts file alias", {"printer"}, 0, host_line("192.0.2.99", "printer.office.test printer"), ""},
      {"reverse from the hosts file", {"192.0.2.99"}, 0, host_line("192.0.2.99", "printer.office.test printer"), ""},
      {"short numeric form answered at once", {"10.1"}, 0, host_line("10.0.0.1", "10.1"), ""},
      {"search domain", {"--domain", "example.test", "mail"}, 0, host_line("192.0.2.25", "mail.example.test"), ""},
      {"ndots 0 asks the bare name first, refused: no search", {"--ndots", "0", "--domain", "example.test", "mail"},
       1, "", failure_line("mail", VARO_ERR_REFUSED)},
      {"sockets kept between queries", {"--keep-sockets", "mail.example.test", "192.0.2.25"}, 0,
       host_line("192.0.2.25", "mail.example.test") + host_line("192.0.2.25", "mail.example.test"), ""},
      {"sort list, prefix and dotted masks",
       {"--sortlist", "192.0.2.12/32, 192.0.2.11/255.255.255.255", "www.example.test"},
       0,
       host_line("192.0.2.12", "www.example.test") + host_line("192.0.2.11", "www.example.test") +
           host_line("192.0.2.10", "www.example.test"),
       ""},
      {"sort list host part is masked off", {"--sortlist", "192.0.2.11/31", "www.example.test"}, 0,
       host_line("192.0.2.10", "www.example.test") + host_line("192.0.2.11", "www.example.test") +
           host_line("192.0.2.12", "www.example.test"),
       ""},
      {"name that does not exist", {"missing.example.test"}, 1, "", failure_line("missing.example.test", VARO_ERR_NOT_FOUND)},
      {"address without a PTR record", {"192.0.2.77"}, 1, "", failure_line("192.0.2.77", VARO_ERR_NOT_FOUND)},
      {"hosts file only, name only in DNS", {"--lookups", "f", "www.example.test"}, 1, "",
       failure_line("www.example.test", VARO_ERR_NOT_FOUND)},
      {"success and failure: exit 1, both reported",
       {"missing.example.test", "mail.example.test", "nope.example.test"},
       1,
       host_line("192.0.2.25", "mail.example.test"),
       failure_line("missing.example.test", VARO_ERR_NOT_FOUND) + failure_line("nope.example.test", VARO_ERR_NOT_FOUND)},
      {"control bytes in a name are escaped", {"bad\tname.example.test"}, 1, "",
       failure_line("bad\\009name.example.test", VARO_ERR_NOT_FOUND)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = host(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(VaroHost, JsonGivesOneObjectPerInputWithStatusName) {
  const std::string www =
      R"({"query":"web.example.test","status":"VARO_OK","name":"www.example.test","aliases":["web.example.test"],)"
      R"("addresses":["192.0.2.10","192.0.2.11","192.0.2.12"]})"
      "\n";
  const std::string reverse =
      R"({"query":"192.0.2.25","status":"VARO_OK","name":"mail.example.test","aliases":[],"addresses":["192.0.2.25"]})"
      "\n";
  const std::string missing = std::string(R"({"query":"missing.example.test","status":"VARO_ERR_NOT_FOUND","error":")") +
                              varo_strerror(VARO_ERR_NOT_FOUND) + "\"}\n";
  Outcome r = host({"--json", "web.example.test", "192.0.2.25", "missing.example.test"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, www + reverse + missing);
  EXPECT_EQ(r.err, failure_line("missing.example.test", VARO_ERR_NOT_FOUND));

  // Quotes, backslashes and control bytes stay inside a valid JSON string.
  r = host({"--json", "--lookups", "f", "q\"uo\\te\x01.test"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind(R"({"query":"q\"uo\\te\u0001.test","status":"VARO_ERR_)", 0), 0u) << r.out;
}

TEST_F(VaroHost, StatsReportsTheChannelsCountersAfterTheLookups) {
  Outcome r = host({"--stats", "www.example.test", "mail.example.test"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, www_lines() + host_line("192.0.2.25", "mail.example.test"));
  // Each line is a counter's name and its value; the channel's counters in
  // order, then the one server, named as given.
  std::vector<std::string> names;
  std::vector<unsigned long> values;
  std::string server_line;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) {
    if (line.rfind("server ", 0) == 0) {
      EXPECT_TRUE(server_line.empty()) << r.err;
      server_line = line;
      continue;
    }
    size_t space = line.find_last_of(' ');
    ASSERT_NE(space, std::string::npos) << line;
    names.push_back(line.substr(0, space));
    values.push_back(std::stoul(line.substr(space + 1)));
  }
  ASSERT_EQ(names, (std::vector<std::string>{"udp queries", "tcp queries", "answers", "timeouts", "retries",
                                             "tcp fallbacks", "truncations", "dropped"}))
      << r.err;
  EXPECT_GE(values[0], 2u) << r.err;  // udp queries
  EXPECT_EQ(values[1], 0u) << r.err;  // tcp queries
  EXPECT_GE(values[2], 2u) << r.err;  // answers
  for (size_t i = 3; i < values.size(); i++) EXPECT_EQ(values[i], 0u) << names[i];
  std::istringstream fields(server_line);
  std::string word, address, tries, answers, failures, rtt, ms;
  fields >> word >> address >> word >> tries >> word >> answers >> word >> failures >> word >> rtt >> ms;
  EXPECT_EQ(address, server()) << server_line;
  EXPECT_EQ(std::stoul(tries), values[0] + values[1]) << server_line;
  EXPECT_EQ(std::stoul(answers), values[2]) << server_line;
  EXPECT_EQ(failures, "0") << server_line;
  EXPECT_EQ(ms, "ms") << server_line;
  EXPECT_EQ(server_line, "server " + server() + " tries " + tries + " answers " + answers + " failures 0 rtt " + rtt +
                             " ms");

  // Without --stats, none of it.
  r = host({"www.example.test"});
  EXPECT_EQ(r.err, "");
}

// Mixes answers that arrive at once (literals), after one round trip, after
// two (a search domain tried first), over TCP, and failures, so results finish
// out of order; the output must follow the input line by line.
class VaroHostOrder : public VaroHost, public ::testing::WithParamInterface<int> {};

TEST_P(VaroHostOrder, KeepsInputOrderWithManyInFlight) {
  struct Item {
    std::string query, out, err;
  };
  std::vector<Item> items;
  for (int i = 0; i < 1000; i++) {
    std::string addr = "10.7." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    items.push_back({"n" + std::to_string(i) + ".many.test", "", ""});
    items.back().out = host_line(addr, items.back().query);
  }
  for (int i = 0; i < 60; i++) {
    std::string q = "absent" + std::to_string(i) + ".many.test";
    items.push_back({q, "", failure_line(q, VARO_ERR_NOT_FOUND)});
  }
  for (int i = 0; i < 60; i++) {
    std::string q = "10." + std::to_string(i);
    items.push_back({q, host_line("10.0.0." + std::to_string(i), q), ""});
  }
  for (int i = 0; i < 20; i++) items.push_back({"big.example.test", big_lines(), ""});
  for (int i = 0; i < 20; i++) items.push_back({"192.0.2.10", host_line("192.0.2.10", "www.example.test"), ""});
  for (int i = 0; i < 20; i++) items.push_back({"n" + std::to_string(i), "", ""});
  for (int i = 0; i < 20; i++) {
    Item &it = items[items.size() - 20 + i];
    it.out = host_line("10.7.0." + std::to_string(i), "n" + std::to_string(i) + ".many.test");
  }
  std::mt19937 rng(20261222);
  std::shuffle(items.begin(), items.end(), rng);

  std::string input, want_out, want_err;
  for (const Item &it : items) {
    input += it.query + "\n";
    want_out += it.out;
    want_err += it.err;
  }
  Outcome r = host({"--concurrency", std::to_string(GetParam()), "--domain", "many.test", "--timeout", "2"}, input);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, want_out);
  EXPECT_EQ(r.err, want_err);
}

// 1000 in flight at once; 7 wraps the 1024-slot window several times; 1 is
// strictly one after another.
INSTANTIATE_TEST_SUITE_P(Concurrency, VaroHostOrder, ::testing::Values(1000, 7, 1),
                         [](const ::testing::TestParamInfo<int> &info) { return "InFlight" + std::to_string(info.param); });

TEST_F(VaroHost, StandardInputTakesOneNamePerLine) {
  // Blank lines and comments are no input; white space around a name goes;
  // the last line needs no newline.
  Outcome r = host({}, "\n# a comment\n  mail.example.test  \r\n\n192.0.2.25\nmissing.example.test");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, host_line("192.0.2.25", "mail.example.test") + host_line("192.0.2.25", "mail.example.test"));
  EXPECT_EQ(r.err, failure_line("missing.example.test", VARO_ERR_NOT_FOUND));

  r = host({}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(VaroHost, UnreachableServerFailsEveryLookup) {
  // Nothing listens on this port: every lookup fails, none hangs.
  int port = free_port();
  ASSERT_GT(port, 0);
  // Without --no-progress: standard error is no terminal, so no progress
  // line may appear in it however long the run.
  Outcome r = run_tool({"--server", "127.0.0.1:" + std::to_string(port), "--hosts", "", "--timeout", "1",
                                 "--tries", "1", "www.example.test", "mail.example.test"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // A server that cannot be reached is no answer that the name does not
  // exist: each lookup reports the time-out or the refused connection.
  std::string www = r.err.substr(0, r.err.find('\n') + 1);
  std::string mail = r.err.substr(www.size());
  EXPECT_TRUE(www == failure_line("www.example.test", VARO_ERR_TIMEOUT) ||
              www == failure_line("www.example.test", VARO_ERR_CONN_REFUSED))
      << r.err;
  EXPECT_TRUE(mail == failure_line("mail.example.test", VARO_ERR_TIMEOUT) ||
              mail == failure_line("mail.example.test", VARO_ERR_CONN_REFUSED))
      << r.err;
}

// Standard error on a terminal: a run longer than half a second redraws a
// progress line in place, clears it before each message, and ends it with
// the final count and a newline. Standard output stays clean.
TEST(VaroHostTerminal, DrawsProgressOnlyOnATerminal) {
  if (!tool) GTEST_SKIP() << "varo-host is not built";
  int port = free_port();
  ASSERT_GT(port, 0);
  // A server that never answers: a port with no listener would refuse the
  // query at once, before the progress line is due.
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  std::string dir = temp_dir();
  std::string out_path = dir + "/out";
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(in, 0);
    std::string server = "127.0.0.1:" + std::to_string(port);
    setenv("LOCALDOMAIN", "", 1);
    // A 2-second time-out lasts past the half second after which the line
    // is drawn.
    execl(tool, tool, "-4", "--server", server.c_str(), "--hosts", "", "--timeout", "2", "--tries", "1", "10.1",
          "www.example.test", static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string tty;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    tty.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  close(silent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(read_file(out_path), host_line("10.0.0.1", "10.1"));
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
  // The terminal turns \n into \r\n.
  EXPECT_NE(tty.find("\r\033[K1 / 2 done"), std::string::npos) << tty;
  // Nothing listens there: the lookup times out or finds the connection refused.
  EXPECT_TRUE(
      tty.find("\r\033[K" + std::string("varo-host: www.example.test: ") + varo_strerror(VARO_ERR_TIMEOUT)) !=
          std::string::npos ||
      tty.find("\r\033[K" + std::string("varo-host: www.example.test: ") + varo_strerror(VARO_ERR_CONN_REFUSED)) !=
          std::string::npos)
      << tty;
  EXPECT_NE(tty.find("2 / 2 done"), std::string::npos) << tty;
  EXPECT_EQ(tty.substr(tty.size() >= 2 ? tty.size() - 2 : 0), "\r\n") << tty;
}

// Results that stream in clear the line before they are printed; the last
// ones usually come between two redraws. Once drawn, the line still ends
// with the final count. Names arrive on standard input, one every 50 ms, so
// the run outlasts the half second before the first drawing.
TEST(VaroHostTerminal, EndsAStreamOfResultsWithTheFinalCount) {
  if (!tool) GTEST_SKIP() << "varo-host is not built";
  const int names = 25;
  int port = free_port();
  ASSERT_GT(port, 0);
  std::string dir = temp_dir();
  std::string out_path = dir + "/out";
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(input[0], 0);
    close(input[0]);
    close(input[1]);
    std::string server = "127.0.0.1:" + std::to_string(port);
    setenv("LOCALDOMAIN", "", 1);
    // Literals only: answered at once, nothing is sent to the port.
    execl(tool, tool, "-4", "--server", server.c_str(), "--hosts", "", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(input[0]);
  std::thread writer([&] {
    for (int i = 1; i <= names; i++) {
      std::string line = "10." + std::to_string(i) + "\n";
      if (write(input[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      usleep(50 * 1000);
    }
    close(input[1]);
  });
  std::string tty;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    tty.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tty;
  std::string expected;
  for (int i = 1; i <= names; i++) expected += host_line("10.0.0." + std::to_string(i), "10." + std::to_string(i));
  EXPECT_EQ(read_file(out_path), expected);
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
  // The last thing on the terminal: the line, redrawn with every name done.
  std::size_t last = tty.rfind("\r\033[K");
  ASSERT_NE(last, std::string::npos) << "the line was never drawn: " << tty;
  std::string final_line = tty.substr(last + 4);
  std::string count = std::to_string(names) + " / " + std::to_string(names) + " done, ";
  EXPECT_EQ(final_line.compare(0, count.size(), count), 0) << tty;
  std::string tail = ", 0 failed\r\n";
  EXPECT_TRUE(final_line.size() >= tail.size() &&
              final_line.compare(final_line.size() - tail.size(), tail.size(), tail) == 0)
      << tty;
}

#ifdef VARO_EXAMPLE_BINARY
TEST_F(VaroHost, SelectLoopExampleResolvesAgainstTheGivenServer) {
  Outcome r = run_program(VARO_EXAMPLE_BINARY, {"127.0.0.1", std::to_string(knot_->port()), "www.example.test",
                                            "big.example.test", "missing.example.test"});
  EXPECT_EQ(r.exit_code, 1);
  std::string big = "big.example.test:";
  for (int i = 1; i <= 32; i++) big += " 198.51.100." + std::to_string(i);
  // Printed as answers arrive: compare the lines in any order.
  std::vector<std::string> lines;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{big, "www.example.test: 192.0.2.10 192.0.2.11 192.0.2.12"}));
  EXPECT_EQ(r.err, std::string("missing.example.test: ") + varo_strerror(VARO_ERR_NOT_FOUND) + "\n");
}
#endif

#ifdef VARO_TRACE_EXAMPLE_BINARY
TEST_F(VaroHost, TraceExampleLogsEachTryThenTheCounters) {
  // A line's words; a try line compared by transport and outcome (its
  // identifier and rtt vary).
  auto words_of = [](const std::string &line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  };
  auto is_try = [](const std::vector<std::string> &w) {
    return w.size() == 10 && w[0] == "try" && w[1] == "server" && w[2] == "0" && (w[3] == "udp" || w[3] == "tcp") &&
           w[4] == "id" && w[6] == "rtt" && w[8] == "ms";
  };
  struct {
    const char *name;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> tries;  // transport and outcome, in order
    std::string stats;
    const char *server_tries, *server_answers;
  } cases[] = {
      {"one UDP try per lookup, a missing name answered too",
       {"www.example.test", "mail.example.test", "missing.example.test"},
       1,
       {"udp VARO_OK", "udp VARO_OK", "udp VARO_OK"},
       "stats udp_queries 3 tcp_queries 0 answers 3 timeouts 0 retries 0 tcp_fallbacks 0 truncations 0 dropped 0",
       "3",
       "3"},
      {"truncated over UDP, then TCP",
       {"big.example.test"},
       0,
       {"udp VARO_ERR_BAD_RESPONSE", "tcp VARO_OK"},
       // The TCP try is the query's second; the server answered both,
       // though the channel took only the second.
       "stats udp_queries 1 tcp_queries 1 answers 1 timeouts 0 retries 1 tcp_fallbacks 1 truncations 1 dropped 0",
       "2",
       "2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"127.0.0.1", std::to_string(knot_->port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run_program(VARO_TRACE_EXAMPLE_BINARY, args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    std::vector<std::string> tries, stats;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
      std::vector<std::string> w = words_of(line);
      if (is_try(w)) {
        EXPECT_TRUE(stats.empty()) << "try after the counters: " << r.out;
        tries.push_back(w[3] + " " + w[9]);
      } else {
        stats.push_back(line);
      }
    }
    EXPECT_EQ(tries, c.tries) << r.out;
    ASSERT_EQ(stats.size(), 2u) << r.out;
    EXPECT_EQ(stats[0], c.stats);
    std::vector<std::string> w = words_of(stats[1]);
    ASSERT_EQ(w.size(), 12u) << stats[1];
    EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 4),
              (std::vector<std::string>{"stats", "server", "0", "tries"}));
    EXPECT_EQ(w[4], c.server_tries);
    EXPECT_EQ(w[5], "answers");
    EXPECT_EQ(w[6], c.server_answers);
    EXPECT_EQ(w[7] + " " + w[8] + " " + w[9] + " " + w[11], "failures 0 rtt ms");
  }
}
#endif

// ---------------------------------------------------------------------------
// --type against kdig, and the typed-records example

// A record of each type the tool prints, with the forms that trip a printer
// up: quotes, backslashes and bytes outside ASCII in strings, a CNAME chain
// and a DNAME, an answer past 512 bytes, and data of an unknown type.
std::string types_zone() {
  std::string big;
  for (int i = 0; i < 6; i++) big += " \"" + std::string(100, static_cast<char>('a' + i)) + "\"";
  return "@ SOA ns hostmaster 1 3600 600 86400 300\n"
         "@ NS ns\n"
         "ns A 127.0.0.1\n"
         "www A 192.0.2.10\n"
         "www A 192.0.2.11\n"
         "www AAAA 2001:db8::10\n"
         "alias CNAME www\n"
         "chain 60 CNAME alias\n"
         "a-long-owner-past-four-tab-stops 120 A 192.0.2.40\n"
         "@ MX 10 mx1\n"
         "@ MX 20 mx2.other.test.\n"
         "mx1 A 192.0.2.25\n"
         "txt TXT \"v=spf1 -all\"\n"
         "txt TXT \"two\" \"with \\\"quotes\\\" and \\\\backslash;\"\n"
         "bin TXT \"\\000\\255\\009 tab\"\n"
         "big TXT" + big + "\n"
         "ptr PTR www\n"
         "_sip._tcp SRV 10 60 5060 www\n"
         "naptr NAPTR 100 10 \"S\" \"SIP+D2U\" \"\" _sip._udp\n"
         "caa CAA 0 issue \"ca.example.net\"\n"
         "caa CAA 128 tbs \"Unknown\"\n"
         "_443._tcp.www TLSA 3 1 1 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\n"
         "www SSHFP 4 2 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
         "uri URI 10 1 \"https://www.types.test/\"\n"
         "svc SVCB 1 www alpn=h2,h3 port=8443 ipv4hint=192.0.2.1,192.0.2.2 ipv6hint=2001:db8::1\n"
         "svc HTTPS 0 www\n"
         "@ HTTPS 1 . alpn=h2 no-default-alpn ech=AEn+DQBFKwAgACCW2/dfOBZAtQU55/py/BlhdRdaauPAkrERAUwppoeSEgAEAAEAAQASY2"
         "QxLnRlc3QuZXhhbXBsZS5jb20AAA==\n"
         "sub NS ns.sub\n"
         "ns.sub A 127.0.0.2\n"
         "sub DS 12345 13 2 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\n"
         "@ DNSKEY 257 3 13 mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+KkxLbxILfDLUT0rAK9iUzy1L53eKGQ==\n"
         "hinfo HINFO \"PC-Intel-700mhz\" \"Linux 6\"\n"
         "dn DNAME other.test.\n"
         "nsec NSEC next.types.test. A MX RRSIG NSEC TYPE1234\n"
         "sig RRSIG A 13 3 300 20300101000000 20200101000000 12345 types.test. "
         "mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+KkxLbxILfDLUT0rAK9iUzy1L53eKGQ==\n"
         "generic TYPE65534 \\# 3 010203\n";
}

// A mail domain with two exchanges (one behind a CNAME), SPF beside another
// TXT record, DMARC, DANE for one exchange and a submission service; and a
// name with an address but no MX record.
const char *const SHOP_ZONE =
    "@ SOA ns hostmaster 1 3600 600 86400 300\n"
    "@ NS ns\n"
    "ns A 127.0.0.1\n"
    "@ 3600 MX 10 mx1\n"
    "@ 3600 MX 20 mx2\n"
    "mx1 600 A 192.0.2.25\n"
    "mx1 600 AAAA 2001:db8::25\n"
    "mx2 60 CNAME backup\n"
    "backup 120 A 192.0.2.26\n"
    "@ TXT \"v=spf1 mx \" \"-all\"\n"
    "@ TXT \"site-verification=4f2a\"\n"
    "_dmarc 1800 TXT \"v=DMARC1; p=reject; rua=mailto:dmarc@shop.test\"\n"
    "_25._tcp.mx1 TLSA 3 1 1 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\n"
    "_submission._tcp SRV 0 1 587 mx1\n"
    "plain A 192.0.2.30\n";

const char *kdig_path() {
  static const char *const candidates[] = {"/usr/bin/kdig", "/usr/local/bin/kdig"};
  for (const char *p : candidates)
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

class VaroHostRecords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tool || !knot_fixture::available()) return;
    knot_ = new knot_fixture({{"types.test", types_zone()}, {"shop.test", SHOP_ZONE}});
  }
  static void TearDownTestSuite() {
    delete knot_;
    knot_ = nullptr;
  }
  void SetUp() override {
    if (!tool) GTEST_SKIP() << "varo-host is not built";
    if (!knot_) GTEST_SKIP() << "knotd is not installed";
    ASSERT_TRUE(knot_->running()) << knot_->error();
  }
  static std::string port() { return std::to_string(knot_->port()); }
  static Outcome host(std::vector<std::string> args) {
    args.insert(args.begin(), {"--server", "127.0.0.1:" + port(), "--no-progress"});
    return run_program(tool, args);
  }
  static Outcome kdig(std::vector<std::string> args) {
    args.insert(args.begin(), {"@127.0.0.1", "-p", port()});
    return run_program(kdig_path(), args);
  }
  static knot_fixture *knot_;
};
knot_fixture *VaroHostRecords::knot_ = nullptr;

struct TypeCase {
  const char *name;
  const char *type;
  int exit_code;  // 1: no record of the type, nothing printed
};

TEST_F(VaroHostRecords, TypePrintsEachAnswerRecordAsKdigShortDoes) {
  if (!kdig_path()) GTEST_SKIP() << "kdig is not installed (Debian package knot-dnsutils)";
  const TypeCase cases[] = {
      {"www.types.test", "A", 0},
      {"www.types.test", "AAAA", 0},
      {"www.types.test", "aaaa", 0},  // mnemonics in any case
      {"chain.types.test", "A", 0},   // two CNAME steps, then the addresses
      {"alias.types.test", "CNAME", 0},
      {"types.test", "NS", 0},
      {"types.test", "MX", 0},
      {"txt.types.test", "TXT", 0},
      {"bin.types.test", "TXT", 0},
      {"big.types.test", "TXT", 0},  // past 512 bytes: truncated over UDP, then over TCP
      {"ptr.types.test", "PTR", 0},
      {"types.test", "SOA", 0},
      {"_sip._tcp.types.test", "SRV", 0},
      {"naptr.types.test", "NAPTR", 0},
      {"caa.types.test", "CAA", 0},
      {"_443._tcp.www.types.test", "TLSA", 0},
      {"www.types.test", "SSHFP", 0},
      {"uri.types.test", "URI", 0},
      {"svc.types.test", "SVCB", 0},
      {"svc.types.test", "HTTPS", 0},
      {"types.test", "HTTPS", 0},
      {"sub.types.test", "DS", 0},
      {"types.test", "DNSKEY", 0},
      {"sig.types.test", "RRSIG", 0},
      {"nsec.types.test", "NSEC", 0},
      {"hinfo.types.test", "HINFO", 0},
      {"dn.types.test", "DNAME", 0},
      {"x.dn.types.test", "A", 0},  // the DNAME and the CNAME made from it
      {"generic.types.test", "TYPE65534", 0},
      {"types.test", "TYPE2", 0},
      {"missing.types.test", "A", 1},
      {"www.types.test", "MX", 1},
      {"sub.types.test", "NS", 1},  // a referral: nothing in the answer section
  };
  for (const TypeCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.type);
    // kdig over TCP: its retry after a truncated answer adds a blank line.
    Outcome want = kdig({"+short", "+tcp", c.name, c.type});
    ASSERT_EQ(want.exit_code, 0) << want.err;
    Outcome got = host({"--type", c.type, c.name});
    EXPECT_EQ(got.exit_code, c.exit_code) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.out.empty(), c.exit_code == 1);
  }
}

// kdig's layout without its closing lines (size, time, server) and with the
// header's random id taken out; kdig asked without EDNS, as the tool asks.
std::string without_id(std::string text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(";; Received", 0) == 0 || line.rfind(";; Time", 0) == 0 || line.rfind(";; From", 0) == 0)
      continue;
    std::size_t id = line.find("; id: ");
    if (id != std::string::npos) line = line.substr(0, id) + "; id: N";
    out += line + "\n";
  }
  return out;
}

TEST_F(VaroHostRecords, FullPrintsTheWholeReplyAsKdigLaysItOut) {
  if (!kdig_path()) GTEST_SKIP() << "kdig is not installed (Debian package knot-dnsutils)";
  Outcome got = host({"--type", "A", "--full", "chain.types.test", "missing.types.test"});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(got.err, failure_line("missing.types.test", VARO_ERR_NOT_FOUND));
  std::string want;
  for (const char *name : {"chain.types.test", "missing.types.test"}) want += kdig({"+noedns", name, "A"}).out;
  EXPECT_EQ(without_id(got.out), without_id(want));
  EXPECT_NE(got.out.find("types.test.         \t300\tIN\tSOA\t"), std::string::npos)
      << "the not-found reply with its authority section";
}

// Without --type, --full shows what an address lookup went through: each
// CNAME step with its own TTL, in order, then the addresses of the family
// asked, IPv6 before IPv4.
TEST_F(VaroHostRecords, FullAddressLookupShowsCnameStepsThenAddressesWithTtls) {
  const std::string steps =
      "chain.types.test.   \t60\tIN\tCNAME\talias.types.test.\n"
      "alias.types.test.   \t300\tIN\tCNAME\twww.types.test.\n";
  const std::string v4 =
      "www.types.test.     \t300\tIN\tA\t192.0.2.10\n"
      "www.types.test.     \t300\tIN\tA\t192.0.2.11\n";
  const std::string v6 = "www.types.test.     \t300\tIN\tAAAA\t2001:db8::10\n";
  const Case cases[] = {
      {"IPv4", {"-4", "--full", "chain.types.test"}, 0, steps + v4, ""},
      {"IPv6", {"-6", "--full", "chain.types.test"}, 0, steps + v6, ""},
      {"both families", {"--full", "chain.types.test"}, 0, steps + v6 + v4, ""},
      {"no chain", {"-4", "--full", "www.types.test"}, 0, v4, ""},
      {"absolute name: one final dot", {"-4", "--full", "chain.types.test."}, 0, steps + v4, ""},
      // An owner of 32 columns or more is followed by a space, not a tab.
      {"long owner", {"--full", "a-long-owner-past-four-tab-stops.types.test"}, 0,
       "a-long-owner-past-four-tab-stops.types.test. 120\tIN\tA\t192.0.2.40\n", ""},
      // -6 asks IPv6 only here: no fallback to IPv4 as getent hosts has.
      {"IPv6 of a name with IPv4 only", {"-6", "--full", "a-long-owner-past-four-tab-stops.types.test"}, 1, "",
       failure_line("a-long-owner-past-four-tab-stops.types.test", VARO_ERR_NO_DATA)},
      {"in input order, failures as without --full",
       {"--full", "missing.types.test", "chain.types.test", "nope.types.test"},
       1,
       steps + v6 + v4,
       failure_line("missing.types.test", VARO_ERR_NOT_FOUND) + failure_line("nope.types.test", VARO_ERR_NOT_FOUND)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = host(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The lines are kdig's answer section for the same question.
  if (!kdig_path()) return;
  for (const char *type : {"A", "AAAA"}) {
    SCOPED_TRACE(type);
    Outcome want = kdig({"+noall", "+answer", "chain.types.test", type});
    ASSERT_EQ(want.exit_code, 0) << want.err;
    EXPECT_EQ(host({type[1] ? "-6" : "-4", "--full", "chain.types.test"}).out, want.out);
  }
}

TEST_F(VaroHostRecords, JsonWithTypeGivesEachRecordsNameTypeTtlAndText) {
  Outcome r = host({"--json", "--type", "A", "chain.types.test", "missing.types.test"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            R"({"query":"chain.types.test","status":"VARO_OK","records":[)"
            R"({"name":"chain.types.test","type":"CNAME","ttl":60,"text":"alias.types.test."},)"
            R"({"name":"alias.types.test","type":"CNAME","ttl":300,"text":"www.types.test."},)"
            R"({"name":"www.types.test","type":"A","ttl":300,"text":"192.0.2.10"},)"
            R"({"name":"www.types.test","type":"A","ttl":300,"text":"192.0.2.11"}]})"
            "\n"
            R"({"query":"missing.types.test","status":"VARO_ERR_NOT_FOUND","error":"name not found"})"
            "\n");
  // Quotes and backslashes inside the record's text stay a valid JSON string.
  r = host({"--json", "--type", "TXT", "txt.types.test"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find(R"("type":"TXT","ttl":300,"text":"\"two\" \"with \\\"quotes\\\" and \\\\backslash;\""})"),
            std::string::npos)
      << r.out;
}

#ifdef VARO_MAIL_EXAMPLE_BINARY
std::vector<std::string> sorted_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(VaroHostRecords, MailExampleFindsExchangesPoliciesAndServices) {
  const std::string tlsa = "3 1 1 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  struct {
    const char *domain;
    std::vector<std::string> lines;
  } cases[] = {
      {"shop.test",
       {"mx 10 mx1.shop.test ttl 3600", "mx 20 mx2.shop.test ttl 3600", "address mx1.shop.test 2001:db8::25 ttl 600",
        "address mx1.shop.test 192.0.2.25 ttl 600", "cname mx2.shop.test > backup.shop.test ttl 60",
        "address backup.shop.test 192.0.2.26 ttl 120", "tlsa _25._tcp.mx1.shop.test " + tlsa + " ttl 300",
        "tlsa _25._tcp.mx2.shop.test none", "spf shop.test v=spf1 mx -all",
        "dmarc _dmarc.shop.test v=DMARC1; p=reject; rua=mailto:dmarc@shop.test",
        "submission _submission._tcp.shop.test mx1.shop.test port 587 priority 0 weight 1"}},
      // No MX record: the name itself is the exchange.
      {"plain.shop.test",
       {"mx plain.shop.test none", "address plain.shop.test 192.0.2.30 ttl 300", "spf plain.shop.test none",
        "dmarc _dmarc.plain.shop.test none", "submission _submission._tcp.plain.shop.test none"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.domain);
    Outcome r = run_program(VARO_MAIL_EXAMPLE_BINARY, {"127.0.0.1", port(), c.domain});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::sort(c.lines.begin(), c.lines.end());
    EXPECT_EQ(sorted_lines(r.out), c.lines);
  }
}
#endif

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  const char *message;  // expected within standard error
};

TEST(VaroHostUsage, RejectsBadOptionsWithExitStatus2) {
  if (!tool) GTEST_SKIP() << "varo-host is not built";
  const UsageCase cases[] = {
      {"server not an address", {"--server", "localhost", "x"}, "not an IP address"},
      {"IPv6 server with an unclosed bracket", {"--server", "[::1", "x"}, "not an IP address"},
      {"IPv6 server port out of range", {"--server", "[::1]:0", "x"}, "65535"},
      {"port out of range", {"--server", "127.0.0.1:65536", "x"}, "65535"},
      {"unknown option", {"--frobnicate", "x"}, "--help"},
      {"concurrency zero", {"--concurrency", "0", "x"}, "--concurrency"},
      {"timeout not a number", {"--timeout", "5s", "x"}, "--timeout"},
      {"lookup letter unknown", {"--lookups", "bx", "x"}, "--lookups"},
      {"prefix too long", {"--sortlist", "10.0.0.0/33", "x"}, "--sortlist"},
      {"mask not contiguous", {"--sortlist", "10.0.0.0/255.0.255.0", "x"}, "--sortlist"},
      {"record type unknown", {"--type", "AXFRX", "x"}, "--type"},
      {"record type number past 16 bits", {"--type", "TYPE65536", "x"}, "--type"},
      {"record type with a family", {"-6", "--type", "MX", "x"}, "--type"},
      {"address lookup in full as JSON", {"--full", "--json", "x"}, "--full"},
      {"whole reply as JSON", {"--type", "A", "--full", "--json", "x"}, "--full"},
  };
  for (const UsageCase &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  Outcome help = run_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--concurrency"), std::string::npos);
}

}  // namespace
