// Lookups: record lookups, search, host lookups and varo_get_addresses, on
// top of the engine. A lookup's id, time limit and cancelled state live here.
#ifndef VARO_LOOKUPS_H
#define VARO_LOOKUPS_H

#include "config.h"
#include "engine.h"

namespace varo_internal {

// The lookup that the code now running works for. A public start call gives
// it a fresh id; while a query's callback runs it is that query's, so the
// follow-up queries of the layered lookups stay part of the same lookup.
struct lookup_context {
  unsigned long long id;  // 0 outside any lookup
  clock_ms deadline;      // end of the lookup's time limit; 0 = none
  bool over;              // cancelled or out of time: end it, start nothing more
};

}  // namespace varo_internal

struct varo_channel : varo_internal::channel_config {
  std::uint16_t next_query_id;
  varo_internal::engine_state *engine;  // queries and sockets
  varo_internal::lookup_context lookup;
  unsigned long long lookup_serial;  // the last lookup id given
  unsigned long long last_lookup;    // what varo_last_lookup reports
  // The lookup of the innermost start call, and how many of its queries
  // are alive (in flight or not yet delivered).
  unsigned long long tracked_lookup;
  int tracked_live;
  int default_limit_ms;  // for lookups started from now on; 0 = none
};

namespace varo_internal {
// Held by each public call that starts a lookup: gives the lookup its id
// and default limit for the call's duration, and on leaving records
// whether it is still outstanding (varo_last_lookup). Restores the caller's
// context, so a lookup started from a callback leaves the outer one as it was.
struct lookup_scope {
  varo_channel *channel;
  lookup_context saved;
  unsigned long long saved_tracked;
  int saved_live;
  explicit lookup_scope(varo_channel *c);
  ~lookup_scope();
  lookup_scope(const lookup_scope &) = delete;
  lookup_scope &operator=(const lookup_scope &) = delete;
};

// Whether the lookup whose callback is running was cancelled or ran out of
// time: a layered lookup then ends with the status it got.
inline bool lookup_over(const varo_channel *channel) { return channel && channel->lookup.over; }

// Internal start calls: the layered lookups' follow-ups, which stay in the
// current lookup (the public varo_ calls open a new one).
void submit_query(varo_channel *channel, const unsigned char *message, int length, query_callback callback,
                  void *arg, bool edns = false);
void lookup_record(varo_channel *channel, const char *name, int query_class, int type, query_callback callback,
                   void *arg);
void search_record(varo_channel *channel, const char *name, int query_class, int type, query_callback callback,
                   void *arg);


// ---------------------------------------------------------------------------
// Name search

int as_is_name(varo_channel *channel, const char *name, char **result);
int join_domain(const char *name, const char *domain, char **result);


// ---------------------------------------------------------------------------
// Host lookups

int numeric_host(const char *name, host_callback callback, void *arg);
// A DNS outcome that says the name (or its record) does not exist, so that a
// later candidate or source may still hold it.
bool definite_negative(int status);
// Whether a DNS failure ends a layered lookup at once instead of leading on
// to its next source: the name may well exist (a destroyed channel, no
// memory, no socket select could watch), or the lookup whose callback is
// running was cancelled or ran out of time.
bool ends_lookup(const varo_channel *channel, int status);
// Whether the name has the form of an IPv4 literal: digits and dots, not
// empty, not ending in a dot.
bool dotted_literal(const char *name);
int sort_index(std::uint32_t address, const sort_entry *sort_list, int sort_count);
void order_by_sort_list(struct hostent *host, const sort_entry *sort_list, int sort_count);


}  // namespace varo_internal

#endif  // VARO_LOOKUPS_H
