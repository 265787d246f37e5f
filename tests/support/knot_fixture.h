// Knot DNS (knotd) as a real authoritative server for end-to-end tests.
//
// Starts knotd as the current user on 127.0.0.1 with a port picked at run
// time, from a generated configuration and the given zones in a temporary
// directory; waits (bounded) until it answers, and at teardown stops it and
// removes the directory:
//
//   knot_fixture knot({{"example.test", "@ SOA ns hostmaster 1 3600 600 86400 60\n"
//                                       "@ NS ns\nns A 127.0.0.1\nwww A 192.0.2.1\n"},
//                      {"2.0.192.in-addr.arpa", "..."}});
//   ASSERT_TRUE(knot.running()) << knot.error();
//   ... servers 127.0.0.1, udp and tcp port knot.port() ...
//
// Each zone's text is the body of its zone file; $ORIGIN and a default $TTL
// are written ahead of it.
#ifndef VARO_TEST_KNOT_FIXTURE_H
#define VARO_TEST_KNOT_FIXTURE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct knot_zone {
  std::string origin;  // without the trailing dot
  std::string text;
};

class knot_fixture {
 public:
  // udp_workers: knotd's UDP threads, each with its own socket (and receive
  // buffer) on the port; more of them take bursts of queries without loss.
  explicit knot_fixture(const std::vector<knot_zone> &zones, int udp_workers = 1);
  ~knot_fixture();
  knot_fixture(const knot_fixture &) = delete;
  knot_fixture &operator=(const knot_fixture &) = delete;

  bool running() const { return pid_ > 0 && error_.empty(); }
  std::uint16_t port() const { return port_; }  // host order; UDP and TCP
  const std::string &error() const { return error_; }
  std::string log() const;  // knotd's own output so far
  const std::string &directory() const { return dir_; }

  // Whether knotd is installed here at all (tests skip without it).
  static bool available();

 private:
  bool start(const std::vector<knot_zone> &zones);
  bool answers(int wait_ms) const;
  void stop();

  std::string dir_;
  std::string first_origin_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int udp_workers_ = 1;
  std::string error_;
};

#endif
