// Name-routed answers over the scripted fake server, for the lookup tests:
// every query is answered by the name it asks (records, a response code, or
// silence), and the questions asked are kept in order, so a search test reads
// as the list of names tried. drive_lookup runs a channel against it on the
// test clock until a lookup has reported, never sleeping: when nothing is
// waiting it moves the clock on so deadlines pass.
#ifndef VARO_TEST_LOOKUP_RESPONDER_H
#define VARO_TEST_LOOKUP_RESPONDER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/test_clock.h"
#include "support/wire.h"
#include "varo.h"

struct scripted_answer {
  bool silent = false;
  std::uint16_t rcode = 0;
  std::vector<wire::bytes> records;  // the answer section
};

scripted_answer answer_with(std::vector<wire::bytes> records);
scripted_answer answer_rcode(std::uint16_t rcode);  // 0 with no records: no data
scripted_answer stay_silent();

// Answer records with a TTL of 60, addresses given as text (a test fails on
// text that is no address of the family).
wire::bytes a_record(const std::string &owner, const char *address);
wire::bytes aaaa_record(const std::string &owner, const char *address);
wire::bytes cname_record(const std::string &owner, const std::string &target);
wire::bytes ptr_record(const std::string &owner, const std::string &target);

struct asked {
  std::string name;  // as sent, without a final dot
  std::uint16_t type;
  std::uint16_t qclass;
};

class lookup_responder {
 public:
  lookup_responder();
  lookup_responder(const lookup_responder &) = delete;
  lookup_responder &operator=(const lookup_responder &) = delete;

  std::uint16_t port() const { return server_.port_network(); }

  // Answers queries for name (compared ignoring case, any type) this way;
  // names without a script get the default, not-found unless changed.
  void on(const std::string &name, scripted_answer answer);
  void otherwise(scripted_answer answer) { default_ = std::move(answer); }

  // Reads and answers every query waiting; returns how many were read.
  std::size_t serve();

  std::vector<asked> queries() const;  // every question received, in order
  std::vector<std::string> names() const;

 private:
  wire::bytes reply_to(const wire::bytes &query) const;

  fake_server server_;
  std::map<std::string, scripted_answer> script_;
  scripted_answer default_;
};

// A channel whose one server is the responder: explicit loopback server and
// ports, the given flags, ndots, search domains and lookup order, a timeout
// of 1 second and 1 try.
varo_channel *responder_channel(const lookup_responder &server, int flags = 0, int ndots = 1,
                                const std::vector<const char *> &domains = {}, const char *lookup_order = "bf");

// Serves and processes until calls is above 0, moving the clock by a second
// whenever nothing is waiting; gives up after a bounded number of steps.
bool drive_lookup(varo_channel *channel, lookup_responder &server, test_clock &clock, const int &calls);

#endif
