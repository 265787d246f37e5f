// Typed lookups: a record lookup whose answer reaches the caller parsed, and
// the addresses of a name with the TTL of every address and CNAME step.
#include "lookups.h"

// The public varo_ functions below stay outside the internal namespace.
using namespace varo_internal;

namespace varo_internal {

namespace {

constexpr int QUERY_FLAGS_KNOWN = VARO_QUERY_SEARCH | VARO_QUERY_DNSSEC_OK | VARO_QUERY_AD | VARO_QUERY_CD;
constexpr int QUERY_FIELD_MAX = 0xFFFF;  // class and type are 16-bit fields

// The internal form of the callback: the reply (null when none) is handed
// over, so that the address list can keep two until both have come.
using reply_taker = void (*)(void *arg, int status, varo_reply *reply);

// One typed query, passed as its record lookup's arg: either the caller's
// callback, which borrows the reply, or an internal one, which takes it.
struct typed_query {
  reply_callback lend;
  reply_taker take;
  void *arg;
};

}  // namespace

static void deliver_lent_failure(void *callback, void *arg, int status, const void *) {
  reinterpret_cast<reply_callback>(callback)(arg, status, nullptr);
}

static void deliver_taken_failure(void *callback, void *arg, int status, const void *) {
  reinterpret_cast<reply_taker>(callback)(arg, status, nullptr);
}

static void report_typed_failure(varo_channel *channel, const typed_query &how, int status) {
  if (how.take)
    report_result(channel, deliver_taken_failure, reinterpret_cast<void *>(how.take), how.arg, status, nullptr, 0);
  else
    report_result(channel, deliver_lent_failure, reinterpret_cast<void *>(how.lend), how.arg, status, nullptr, 0);
}

// The record lookup's outcome, parsed; the query's record is freed before
// the callback runs, which may start other lookups.
static void typed_answer(void *arg, int status, const unsigned char *answer, int answer_len) {
  typed_query how = *static_cast<typed_query *>(arg);
  mem_free(arg);
  varo_reply *reply = nullptr;  // set by the parser only on success
  if (answer && answer_len > 0) {
    int parsed = varo_parse_reply(answer, answer_len, &reply);
    if (parsed != VARO_OK) status = parsed == VARO_ERR_NO_MEMORY ? VARO_ERR_NO_MEMORY : VARO_ERR_BAD_RESPONSE;
  }
  if (how.take) {
    how.take(how.arg, status, reply);
    return;
  }
  how.lend(how.arg, status, reply);
  varo_free_reply(reply);
}

// Starts the record lookup, or with VARO_QUERY_SEARCH the search, in the
// current lookup; every outcome reaches how's callback exactly once.
static void start_typed(varo_channel *channel, const char *name, int dns_class, int type, int flags,
                        const typed_query &how) {
  if ((flags & ~QUERY_FLAGS_KNOWN) != 0 || dns_class < 0 || dns_class > QUERY_FIELD_MAX || type < 0 ||
      type > QUERY_FIELD_MAX) {
    report_typed_failure(channel, how, VARO_ERR_BAD_QUERY);
    return;
  }
  auto *query = static_cast<typed_query *>(mem_alloc(sizeof(typed_query)));
  if (!query) {
    report_typed_failure(channel, how, VARO_ERR_NO_MEMORY);
    return;
  }
  *query = how;
  if (flags & VARO_QUERY_SEARCH)
    search_record(channel, name, dns_class, type, typed_answer, query, flags);
  else
    lookup_record(channel, name, dns_class, type, typed_answer, query, flags);
}

// ---------------------------------------------------------------------------
// The address list

namespace {

struct family_reply {
  int status;          // -1 until its query has reported
  varo_reply *reply;   // owned, when one came
};

struct address_list_lookup {
  varo_channel *channel;  // not owned
  char *name;             // owned copy: the families' candidates are told apart by it
  address_list_callback callback;
  void *arg;
  int pending;  // family queries that have not reported
  family_reply six, four;
};

// A literal's answer as the completion list keeps it: this record, then the
// name as given with its NUL.
struct literal_answer {
  int family;
  unsigned char address[16];
};

}  // namespace

// Follows the CNAME chain from the reply's question name through the answer
// records of its class, writing each step to steps when given; returns the
// number of steps and sets *end to the name the chain ends at. At most one
// step per answer record, so a loop of CNAMEs ends too.
static std::size_t walk_chain(const varo_reply *reply, varo_cname_step *steps, const char **end) {
  const char *current = reply->question_name;
  std::size_t count = 0, at = 0, n = reply->answer_count;
  while (count < n) {
    // Chains come in order: the search starts after the last step.
    std::size_t k = 0;
    for (; k < n; k++) {
      const varo_record &r = reply->answer[(at + k) % n];
      if (r.type == WIRE_TYPE_CNAME && r.dns_class == reply->question_class && same_name(r.name, current)) break;
    }
    if (k == n) break;
    const varo_record &r = reply->answer[(at + k) % n];
    if (steps) steps[count] = varo_cname_step{r.name, r.data.name.target, r.ttl};
    current = r.data.name.target;
    at = (at + k + 1) % n;
    count++;
  }
  *end = current;
  return count;
}

static bool is_address(const varo_reply *reply, const varo_record &r, int family, const char *owner) {
  int type = family == AF_INET6 ? WIRE_TYPE_AAAA : WIRE_TYPE_A;
  return r.type == type && r.dns_class == reply->question_class && same_name(r.name, owner);
}

// The addresses of the family that the reply gives the end of its chain,
// written to out when given; returns how many.
static std::size_t collect_addresses(const varo_reply *reply, int family, varo_address *out) {
  const char *owner = nullptr;
  walk_chain(reply, nullptr, &owner);
  std::size_t count = 0;
  for (std::size_t i = 0; i < reply->answer_count; i++) {
    const varo_record &r = reply->answer[i];
    if (!is_address(reply, r, family, owner)) continue;
    if (out) {
      varo_address &a = out[count];
      std::memset(&a, 0, sizeof a);
      a.family = family;
      std::memcpy(a.address, family == AF_INET6 ? r.data.aaaa.address : r.data.a.address,
                  family == AF_INET6 ? WIRE_ADDRESS6_SIZE : WIRE_ADDRESS4_SIZE);
      a.ttl = r.ttl;
    }
    count++;
  }
  return count;
}

// Whether text is prefix followed by more, ASCII letters taken without case
// as same_name takes them; *rest is what follows.
static bool starts_with_name(const char *text, const char *prefix, const char **rest) {
  for (; *prefix; text++, prefix++) {
    char a = *text, b = *prefix;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  *rest = text;
  return true;
}

// The place of asked among the search candidates of name, as the search
// tries them: the name itself first when it has ndots dots, else last, and
// each search domain in order. Past the last for a name that is none.
static int candidate_rank(const varo_channel *channel, const char *name, const char *asked) {
  int dots = 0;
  for (const char *p = name; *p; p++)
    if (*p == '.') dots++;
  bool as_is_first = dots >= channel->ndots;
  if (same_name(asked, name)) return as_is_first ? 0 : channel->domain_count;
  const char *rest = nullptr;
  if (starts_with_name(asked, name, &rest) && *rest == '.') {
    for (int i = 0; i < channel->domain_count; i++)
      if (same_name(rest + 1, channel->domains[i])) return as_is_first ? i + 1 : i;
  }
  return channel->domain_count + 1;
}

// One status for the families without an address (-1: not asked):
// NOT_FOUND only when every family said so, NO_DATA when the name exists
// without addresses of a family, else the failure, which says the servers
// could not answer.
static int combined_status(int six, int four) {
  if (six == -1) return four;
  if (four == -1) return six;
  if (!definite_negative(six)) return six;
  if (!definite_negative(four)) return four;
  return six == VARO_ERR_NOT_FOUND && four == VARO_ERR_NOT_FOUND ? VARO_ERR_NOT_FOUND : VARO_ERR_NO_DATA;
}

// Runs the callback (the list, when given, points into the replies) and
// frees everything the lookup holds.
static void end_address_list(address_list_lookup *lookup, int status, const varo_address_list *list) {
  lookup->callback(lookup->arg, status, list);
  varo_free_reply(lookup->six.reply);
  varo_free_reply(lookup->four.reply);
  mem_free(lookup->name);
  mem_free(lookup);
}

// Builds the list from the replies kept (either may be null), the chain and
// canonical name from the IPv4 one when it is there, as varo_get_addresses
// names it, and ends the lookup.
static void end_with_addresses(address_list_lookup *lookup, const varo_reply *six, const varo_reply *four) {
  const varo_reply *named = four ? four : six;
  const char *canonical = nullptr;
  std::size_t steps = walk_chain(named, nullptr, &canonical);
  std::size_t six_count = six ? collect_addresses(six, AF_INET6, nullptr) : 0;
  std::size_t count = six_count + (four ? collect_addresses(four, AF_INET, nullptr) : 0);
  // The steps first: their pointers need the stricter alignment.
  static_assert(alignof(varo_cname_step) >= alignof(varo_address), "addresses follow the steps aligned");
  std::size_t chain_size = steps * sizeof(varo_cname_step);
  mem_owner<unsigned char> block(static_cast<unsigned char *>(mem_alloc(chain_size + count * sizeof(varo_address))));
  if (!block.get()) {
    end_address_list(lookup, VARO_ERR_NO_MEMORY, nullptr);
    return;
  }
  auto *chain = reinterpret_cast<varo_cname_step *>(block.get());
  auto *addresses = reinterpret_cast<varo_address *>(block.get() + chain_size);
  walk_chain(named, chain, &canonical);
  if (six) collect_addresses(six, AF_INET6, addresses);
  if (four) collect_addresses(four, AF_INET, addresses + six_count);
  varo_address_list list = {canonical, addresses, count, chain, steps};
  end_address_list(lookup, VARO_OK, &list);
}

// Both families have reported.
static void address_list_done(address_list_lookup *lookup) {
  family_reply &six = lookup->six, &four = lookup->four;
  // These end the lookup even beside the other family's addresses: a list
  // without one family for lack of memory would pass for a whole one, and a
  // lookup cancelled or out of time ends with what it got.
  if (six.status == VARO_ERR_DESTROYED || four.status == VARO_ERR_DESTROYED) {
    end_address_list(lookup, VARO_ERR_DESTROYED, nullptr);
    return;
  }
  const int statuses[2] = {six.status, four.status};
  for (int status : statuses) {
    if (status != -1 && status != VARO_OK && ends_lookup(lookup->channel, status)) {
      end_address_list(lookup, status, nullptr);
      return;
    }
  }
  // A family whose answer holds no address of it has no data, whatever the
  // answer said (a CNAME alone says the name exists).
  family_reply *const both[2] = {&six, &four};
  for (family_reply *f : both) {
    if (f->status != VARO_OK) continue;
    if (!f->reply || !f->reply->question_name)
      f->status = VARO_ERR_BAD_RESPONSE;
    else if (collect_addresses(f->reply, f == &six ? AF_INET6 : AF_INET, nullptr) == 0)
      f->status = VARO_ERR_NO_DATA;
  }
  bool with_six = six.status == VARO_OK, with_four = four.status == VARO_OK;
  if (with_six && with_four && !same_name(six.reply->question_name, four.reply->question_name)) {
    // Searched apart, the families ended at different candidates: the one
    // tried first had no address of the other family.
    int six_rank = candidate_rank(lookup->channel, lookup->name, six.reply->question_name);
    int four_rank = candidate_rank(lookup->channel, lookup->name, four.reply->question_name);
    if (six_rank < four_rank) with_four = false;
    if (four_rank < six_rank) with_six = false;
  }
  if (with_six || with_four) {
    end_with_addresses(lookup, with_six ? six.reply : nullptr, with_four ? four.reply : nullptr);
    return;
  }
  end_address_list(lookup, combined_status(six.status, four.status), nullptr);
}

static void family_answer(address_list_lookup *lookup, family_reply *family, int status, varo_reply *reply) {
  family->status = status;
  family->reply = reply;
  if (--lookup->pending == 0) address_list_done(lookup);
}

static void six_answer(void *arg, int status, varo_reply *reply) {
  auto *lookup = static_cast<address_list_lookup *>(arg);
  family_answer(lookup, &lookup->six, status, reply);
}

static void four_answer(void *arg, int status, varo_reply *reply) {
  auto *lookup = static_cast<address_list_lookup *>(arg);
  family_answer(lookup, &lookup->four, status, reply);
}

// Every result the address list has at once: a literal's list (data is a
// literal_answer and the name), or a status without one.
static void deliver_address_list(void *callback, void *arg, int status, const void *data) {
  auto *call = reinterpret_cast<address_list_callback>(callback);
  if (status != VARO_OK || !data) {
    call(arg, status, nullptr);
    return;
  }
  literal_answer literal;
  std::memcpy(&literal, data, sizeof literal);
  varo_address address;
  std::memset(&address, 0, sizeof address);
  address.family = literal.family;
  std::memcpy(address.address, literal.address, sizeof address.address);
  varo_address_list list = {static_cast<const char *>(data) + sizeof literal, &address, 1, nullptr, 0};
  call(arg, VARO_OK, &list);
}

static void report_address_list(varo_channel *channel, address_list_callback callback, void *arg, int status,
                                const void *data = nullptr, std::size_t size = 0) {
  report_result(channel, deliver_address_list, reinterpret_cast<void *>(callback), arg, status, data, size);
}

// A numeric literal of either family answers at once, with the name as
// given; returns whether the name was one (the callback is then reported).
static bool answer_literal(varo_channel *channel, const char *name, int family, address_list_callback callback,
                           void *arg) {
  literal_answer literal;
  std::memset(&literal, 0, sizeof literal);
  if (std::strchr(name, ':')) {
    if (!address6_from_text(name, literal.address)) return false;
    literal.family = AF_INET6;
  } else {
    // Every form inet_aton reads is an address, as for varo_get_addresses;
    // digits and dots that are none cannot be a name either.
    std::uint32_t four;
    if (!ipv4_from_text(name, &four)) {
      if (!dotted_literal(name)) return false;
      report_address_list(channel, callback, arg, VARO_ERR_BAD_NAME);
      return true;
    }
    std::memcpy(literal.address, &four, WIRE_ADDRESS4_SIZE);
    literal.family = AF_INET;
  }
  if (family != AF_UNSPEC && family != literal.family) {
    report_address_list(channel, callback, arg, VARO_ERR_NO_DATA);
    return true;
  }
  std::size_t name_size = std::strlen(name) + 1;
  mem_owner<unsigned char> data(static_cast<unsigned char *>(mem_alloc(sizeof literal + name_size)));
  if (!data.get()) {
    report_address_list(channel, callback, arg, VARO_ERR_NO_MEMORY);
    return true;
  }
  std::memcpy(data.get(), &literal, sizeof literal);
  std::memcpy(data.get() + sizeof literal, name, name_size);
  report_address_list(channel, callback, arg, VARO_OK, data.get(), sizeof literal + name_size);
  return true;
}

}  // namespace varo_internal

void varo_query(varo_channel *channel, const char *name, int dns_class, int type, int flags, reply_callback callback,
                void *arg) {
  if (!callback) return;
  lookup_scope scope(channel);
  start_typed(channel, name, dns_class, type, flags, typed_query{callback, nullptr, arg});
}

void varo_get_address_list(varo_channel *channel, const char *name, int family, address_list_callback callback,
                           void *arg) {
  if (!callback) return;
  lookup_scope scope(channel);
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) {
    report_address_list(channel, callback, arg, VARO_ERR_NOT_IMPL);
    return;
  }
  if (!name) {
    report_address_list(channel, callback, arg, VARO_ERR_BAD_NAME);
    return;
  }
  if (answer_literal(channel, name, family, callback, arg)) return;
  if (!channel || channel->closing) {
    report_address_list(channel, callback, arg, VARO_ERR_DESTROYED);
    return;
  }
  auto *lookup = static_cast<address_list_lookup *>(mem_calloc(1, sizeof(address_list_lookup)));
  if (!lookup) {
    report_address_list(channel, callback, arg, VARO_ERR_NO_MEMORY);
    return;
  }
  lookup->name = mem_strdup(name);
  if (!lookup->name) {
    mem_free(lookup);
    report_address_list(channel, callback, arg, VARO_ERR_NO_MEMORY);
    return;
  }
  lookup->channel = channel;
  lookup->callback = callback;
  lookup->arg = arg;
  lookup->six = family_reply{-1, nullptr};
  lookup->four = family_reply{-1, nullptr};
  bool four = family != AF_INET6, six = family != AF_INET;
  // Both are counted before either starts: an answer may come at once, and
  // the lookup may be gone once the second has started.
  lookup->pending = (four ? 1 : 0) + (six ? 1 : 0);
  const char *asked = lookup->name;
  if (four) start_typed(channel, asked, WIRE_CLASS_IN, WIRE_TYPE_A, VARO_QUERY_SEARCH, {nullptr, four_answer, lookup});
  if (six) start_typed(channel, asked, WIRE_CLASS_IN, WIRE_TYPE_AAAA, VARO_QUERY_SEARCH, {nullptr, six_answer, lookup});
}
