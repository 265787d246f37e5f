// The bottom of the library: the internal namespace, the allocator and the
// clock every layer goes through, library-wide settings and the test seams.
#ifndef VARO_INTERNAL_H
#define VARO_INTERNAL_H

#include "varo.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace varo_internal {

// Times on the library's clock, in milliseconds (see clock_now). Not seconds:
// a try sent late in a second must still wait its whole time-out.
using clock_ms = std::int64_t;

// ---------------------------------------------------------------------------
// Allocator seam: every allocation of the library goes through here.

struct allocator {
  void *(*alloc)(std::size_t size);
  void *(*resize)(void *block, std::size_t size);
  void (*release)(void *block);
};

void set_allocator(const allocator *hooks);  // null restores malloc, realloc, free
void *mem_alloc(std::size_t size);
void *mem_calloc(std::size_t count, std::size_t size);  // zero-filled; checks the product
void *mem_resize(void *block, std::size_t size);
void mem_free(void *block);
char *mem_strdup(const char *text);
char *mem_strndup(const char *text, std::size_t length);

// Frees with mem_free on scope exit unless released; for temporaries.
template <typename T>
struct mem_owner {
  T *p;
  explicit mem_owner(T *ptr = nullptr) : p(ptr) {}
  ~mem_owner() { mem_free(p); }
  mem_owner(const mem_owner &) = delete;
  mem_owner &operator=(const mem_owner &) = delete;
  T *get() const { return p; }
  T *release() {
    T *r = p;
    p = nullptr;
    return r;
  }
};

// ---------------------------------------------------------------------------
// Clock seam: every read of the current time goes through here.

// Milliseconds on a clock that only moves forward, so a step of the wall
// clock moves no deadline. Never 0, which a deadline reads as "none".
using clock_source = clock_ms (*)();
void set_clock(clock_source source);  // null restores platform_monotonic_ms
clock_ms clock_now();

// ---------------------------------------------------------------------------
// Process-wide identifier counter and library-wide settings

std::uint32_t query_id_counter();
void set_query_id_counter(std::uint32_t value);  // test seam
std::uint32_t take_query_id();  // returns the counter and advances it; seeds it on first use

const char *hosts_path();        // the hosts database; "" = disabled
const char *resolv_conf_path();  // the resolver configuration file (POSIX source)
const char *nsswitch_path();     // the name-service switch file (POSIX source of the lookup order)

// ---------------------------------------------------------------------------
// The one intrusive queue: a circular doubly linked list through a node
// embedded in each record, with a head node of its own. A node that is on no
// queue points at itself, so removing it twice is harmless. Unlink before
// you act: a record is taken off a queue before anything that may move it.

struct queue_node {
  queue_node *next;
  queue_node *prev;
};

inline void queue_init(queue_node *node) { node->next = node->prev = node; }
inline bool queue_empty(const queue_node *head) { return head->next == head; }
inline bool queue_linked(const queue_node *node) { return node->next != node; }
inline queue_node *queue_head(const queue_node *head) { return head->next; }
inline queue_node *queue_tail(const queue_node *head) { return head->prev; }

// Puts node just before at; with at the head node, at the queue's tail.
inline void queue_insert_before(queue_node *at, queue_node *node) {
  node->next = at;
  node->prev = at->prev;
  at->prev->next = node;
  at->prev = node;
}
inline void queue_insert_tail(queue_node *head, queue_node *node) { queue_insert_before(head, node); }
inline void queue_insert_head(queue_node *head, queue_node *node) { queue_insert_before(head->next, node); }

inline void queue_remove(queue_node *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  queue_init(node);
}

// Moves every node of from to the tail of to; from is left empty.
inline void queue_move(queue_node *from, queue_node *to) {
  if (queue_empty(from)) return;
  queue_node *first = from->next, *last = from->prev;
  first->prev = to->prev;
  to->prev->next = first;
  last->next = to;
  to->prev = last;
  queue_init(from);
}

// The record a node is embedded in.
#define VARO_QUEUE_DATA(node, type, field) \
  (reinterpret_cast<type *>(reinterpret_cast<char *>(node) - offsetof(type, field)))

// A hint that p will be read soon: with tens of thousands of queries in
// flight their records are seldom in cache, and a batch can wait for all of
// its misses at once instead of one after another.
inline void prefetch(const void *p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

}  // namespace varo_internal

#endif  // VARO_INTERNAL_H
