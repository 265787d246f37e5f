// The answer cache: whole answers kept by question for the time their TTLs
// allow, least recently used first out under a byte bound. It stores only
// what the layer above hands it after the engine matched the answer to its
// query; it knows nothing of lookups.
#ifndef VARO_CACHE_H
#define VARO_CACHE_H

#include "engine.h"

namespace varo_internal {

// A question as the cache knows it: the name in wire form folded to lower
// case, type, class, and one byte of the query bits that change the answer.
constexpr std::size_t CACHE_NAME_MAX = 255;
constexpr std::size_t CACHE_KEY_MAX = CACHE_NAME_MAX + 5;

struct cache_key {
  std::uint8_t bytes[CACHE_KEY_MAX];
  std::size_t length;
  std::size_t name_length;  // how much of bytes the name takes
  std::uint32_t hash;
};

bool cache_key_equal(const cache_key &a, const cache_key &b);

// The key of a query the library built (one question, uncompressed, an OPT
// record last when edns); false when it has no well-formed question.
bool cache_key_of(const std::uint8_t *query, std::size_t length, bool edns, cache_key *key);

struct cache_entry;

struct answer_cache {
  cache_entry **buckets;
  std::size_t bucket_count;  // a power of two
  std::size_t entries;
  queue_node lru;            // cache_entry::lru, least recently used first
  std::size_t bytes;         // entries' blocks and the bucket array
  std::size_t max_bytes;
  std::uint32_t min_ttl;
  std::uint32_t max_ttl;
  std::uint64_t hits, misses, evictions;
};

// What one entry costs beyond its key's name and the answer's bytes.
std::size_t cache_entry_overhead();

// VARO_OK or VARO_ERR_NO_MEMORY with nothing kept.
int cache_init(answer_cache *cache, std::size_t max_bytes, std::uint32_t min_ttl, std::uint32_t max_ttl);
void cache_release(answer_cache *cache);
// New bounds; entries past the new byte bound are evicted, oldest use first.
void cache_configure(answer_cache *cache, std::size_t max_bytes, std::uint32_t min_ttl, std::uint32_t max_ttl);

// On a hit, *copy is a new block (mem_alloc) with the answer, its TTLs
// lowered by the entry's age in whole seconds, its identifier id and its
// question's name spelt as the query's: VARO_OK. VARO_ERR_NOT_FOUND on a
// miss (an expired entry is dropped), VARO_ERR_NO_MEMORY for the copy.
int cache_fetch(answer_cache *cache, const cache_key &key, const std::uint8_t *query, std::size_t query_length,
                std::uint16_t id, clock_ms now, std::uint8_t **copy, std::size_t *copy_length);

// Keeps a copy of the answer to query under key when it may be kept: a
// whole answer (no TC) to the same question, NOERROR with records for the
// lowest of their TTLs, NOERROR without them or NXDOMAIN for the lower of
// the authority SOA's TTL and MINIMUM, each clamped to [min_ttl, max_ttl];
// 0 keeps nothing. Replaces an entry of the same key. Out of memory or past
// the bound it keeps nothing; the cache stays as it was.
void cache_store(answer_cache *cache, const cache_key &key, const std::uint8_t *query, std::size_t query_length,
                 const std::uint8_t *answer, std::size_t answer_length, clock_ms now);

// The lifetime in seconds cache_store would give the answer; 0 = not kept.
std::uint32_t cache_lifetime(const answer_cache *cache, const std::uint8_t *answer, std::size_t length);

// Drops every entry of the name (wire form, any case), or every entry with
// a null name.
void cache_flush(answer_cache *cache, const std::uint8_t *name, std::size_t name_length);

}  // namespace varo_internal

#endif  // VARO_CACHE_H
