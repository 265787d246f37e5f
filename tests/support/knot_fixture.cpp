/*
 * Runs a real knotd on loopback out of a temporary directory that holds its configuration, zone
 * files, control socket and log. The constructor makes the directory and calls start() up to five
 * times, with stop() after each failure. start() picks a port, writes the files, forks the daemon
 * and probes it with answers() until a reply comes. An attempt that fails leaves its reason in
 * error_, which the next one clears. pid_ is positive while there is a child to reap, and stop()
 * relies on that.
 */
#include "support/knot_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/wire.h"

static const char *knotd_path() {
  static const char *const candidates[] = {"/usr/sbin/knotd", "/usr/local/sbin/knotd", "/usr/bin/knotd"};
  for (const char *p : candidates)
    if (::access(p, X_OK) == 0) return p;
  return nullptr;
}

bool knot_fixture::available() { return knotd_path() != nullptr; }

// A port free for both UDP and TCP on 127.0.0.1 at the time of asking. Knot
// binds it a moment later; a lost race shows as a server that never answers,
// and start() then tries another port.
static std::uint16_t free_port() {
  for (int attempt = 0; attempt < 50; attempt++) {
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(u, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      ::close(u);
      continue;
    }
    // The bind asked for port 0, so getsockname fetches the number the kernel chose; the TCP bind
    // below then tests that same number.
    socklen_t len = sizeof sa;
    ::getsockname(u, reinterpret_cast<sockaddr *>(&sa), &len);
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::bind(t, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(t);
    ::close(u);
    if (ok) return ntohs(sa.sin_port);
  }
  return 0;
}

knot_fixture::knot_fixture(const std::vector<knot_zone> &zones, int udp_workers)
    : udp_workers_(udp_workers > 0 ? udp_workers : 1) {
  if (!available()) {
    error_ = "knotd is not installed";
    return;
  }
  // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/varo-knot-XXXXXX";
  if (!::mkdtemp(dir)) {
    error_ = "cannot create a temporary directory";
    return;
  }
  dir_ = dir;
  for (int attempt = 0; attempt < 5; attempt++) {
    error_.clear();
    if (start(zones)) return;
    stop();
  }
}

knot_fixture::~knot_fixture() {
  stop();
  // dir_ is set only once mkdtemp has succeeded, so a fixture that failed earlier removes nothing.
  if (!dir_.empty()) {
    std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "knot fixture: could not remove %s\n", dir_.c_str());
  }
}

bool knot_fixture::start(const std::vector<knot_zone> &zones) {
  port_ = free_port();
  if (port_ == 0) {
    error_ = "no free port";
    return false;
  }
  std::ostringstream conf;
  conf << "server:\n"
       << "    rundir: \"" << dir_ << "\"\n"
       << "    listen: 127.0.0.1@" << port_ << "\n"
       << "    udp-workers: " << udp_workers_ << "\n"
       << "    tcp-workers: 1\n"
       << "    background-workers: 1\n"
       << "control:\n"
       << "    listen: \"" << dir_ << "/knot.sock\"\n"
       << "database:\n"
       << "    storage: \"" << dir_ << "\"\n"
       << "log:\n"
       << "  - target: stderr\n"
       << "    any: warning\n"
       << "template:\n"
       << "  - id: default\n"
       << "    storage: \"" << dir_ << "\"\n"
       << "    file: \"%s.zone\"\n"
       << "    zonefile-sync: -1\n"
       << "    journal-content: none\n"
       << "zone:\n";
  for (const knot_zone &z : zones) {
    conf << "  - domain: " << z.origin << "\n";
    // Knot expands %s in the template's file setting to the zone name without its final dot, so
    // the names must agree: origin "example.com" is written to example.com.zone, and the dot is
    // added only in $ORIGIN.
    std::ofstream zone(dir_ + "/" + z.origin + ".zone");
    zone << "$ORIGIN " << z.origin << ".\n$TTL 300\n" << z.text << "\n";
    if (!zone) {
      error_ = "cannot write the zone file of " + z.origin;
      return false;
    }
  }
  if (!zones.empty()) first_origin_ = zones.front().origin;
  {
    // The block destroys the stream, which flushes the file before knotd is started on it.
    std::ofstream out(dir_ + "/knot.conf");
    out << conf.str();
    if (!out) {
      error_ = "cannot write the configuration";
      return false;
    }
  }

  std::string conf_path = dir_ + "/knot.conf";
  std::string log_path = dir_ + "/knotd.log";
  const char *knotd = knotd_path();
  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  // If exec fails, _exit ends the child without running the test process's exit handlers or
  // flushing its copied stdio buffers; the parent then sees an early exit.
  if (pid_ == 0) {
    // Appending keeps the output of earlier attempts, so the log text in error_ can cover more
    // than the last one.
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execl(knotd, knotd, "-c", conf_path.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }

  // Bounded wait for the first answer: up to about ten seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped here, and its number may be reused, so stop() must not signal
      // it.
      pid_ = -1;
      error_ = "knotd exited at start: " + log();
      return false;
    }
    if (answers(100)) return true;
  }
  error_ = "knotd did not answer within 10 s: " + log();
  return false;
}

// Sends one SOA query for the first zone and waits for any reply.
bool knot_fixture::answers(int wait_ms) const {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  wire::bytes q = wire::header({0x5151, 0, 1, 0, 0, 0}) + wire::question(wire::name(first_origin_), wire::SOA);
  bool ok = false, waited = false;
  // Connecting the UDP socket lets a refused port come back as an error on this socket.
  if (::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && ::send(s, q.data(), q.size(), 0) > 0) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) == 1) {
      std::uint8_t buffer[512];
      // Twelve bytes is a DNS header; any response code counts, since the probe only asks whether
      // the server is up.
      ok = ::recv(s, buffer, sizeof buffer, 0) >= 12;
    } else {
      waited = true;
    }
  }
  if (!ok && !waited) {
    // Nothing listening yet gives ECONNREFUSED at once: do not spin on it.
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, wait_ms);
  }
  ::close(s);
  return ok;
}

void knot_fixture::stop() {
  // kill() with 0 or -1 would signal a whole process group or every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // After five seconds of polling SIGKILL follows, and the blocking waitpid leaves no zombie.
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 10);
  }
  pid_ = -1;
}

std::string knot_fixture::log() const {
  std::ifstream in(dir_ + "/knotd.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
