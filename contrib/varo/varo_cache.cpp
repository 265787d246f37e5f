// The answer cache: one block per entry (record, key, answer), a chained
// hash table that doubles as it fills, and the least recently used list
// that eviction takes from.
#include "cache.h"

namespace varo_internal {

struct cache_entry {
  cache_entry *next;  // in its bucket
  queue_node lru;
  std::uint32_t hash;
  clock_ms stored_at;
  clock_ms expires;
  std::size_t size;  // of the whole block, as counted in bytes
  std::size_t key_length;
  std::size_t name_length;
  std::size_t answer_length;
  // Then the key's bytes and the answer's.
  std::uint8_t *key() { return reinterpret_cast<std::uint8_t *>(this + 1); }
  std::uint8_t *answer() { return key() + key_length; }
};

constexpr std::size_t CACHE_FIRST_BUCKETS = 64;
constexpr std::uint32_t CACHE_TTL_MAX = 0x7FFFFFFF;  // a TTL with the top bit set reads as 0
constexpr int WIRE_TYPE_SOA = 6;
constexpr std::uint8_t KEY_CD = 0x01, KEY_AD = 0x02, KEY_DO = 0x04, KEY_EDNS = 0x08;
constexpr std::uint8_t QUERY_BIT_AD = 0x20, QUERY_BIT_CD = 0x10;  // in the second flag byte
constexpr std::size_t OPT_DO_OFFSET = 7;                          // the OPT record's first flag byte
constexpr std::uint8_t OPT_BIT_DO = 0x80;

std::size_t cache_entry_overhead() { return sizeof(cache_entry) + 5; }

static std::uint32_t hash_bytes(const std::uint8_t *p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

static std::uint8_t fold(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

bool cache_key_equal(const cache_key &a, const cache_key &b) {
  return a.hash == b.hash && a.length == b.length && std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

// Folds the uncompressed name at offset into out; its length, 0 when it is
// malformed or compressed.
static std::size_t fold_name(const std::uint8_t *message, std::size_t length, std::size_t offset, std::uint8_t *out) {
  std::size_t n = 0;
  for (;;) {
    if (offset >= length) return 0;
    std::uint8_t label = message[offset];
    if (label > WIRE_LABEL_MAX || n + 1 + label > CACHE_NAME_MAX || offset + 1 + label > length) return 0;
    out[n++] = label;
    for (std::size_t i = 0; i < label; i++) out[n++] = fold(message[offset + 1 + i]);
    offset += 1u + label;
    if (label == 0) return n;
  }
}

bool cache_key_of(const std::uint8_t *query, std::size_t length, bool edns, cache_key *key) {
  if (length < WIRE_HEADER_SIZE || wire_qdcount(query) != 1) return false;
  std::size_t name = fold_name(query, length, WIRE_HEADER_SIZE, key->bytes);
  if (name == 0 || WIRE_HEADER_SIZE + name + WIRE_QUESTION_TRAILER > length) return false;
  std::memcpy(key->bytes + name, query + WIRE_HEADER_SIZE + name, WIRE_QUESTION_TRAILER);
  std::uint8_t bits = 0;
  if (query[WIRE_OFFSET_FLAGS2] & QUERY_BIT_CD) bits |= KEY_CD;
  if (query[WIRE_OFFSET_FLAGS2] & QUERY_BIT_AD) bits |= KEY_AD;
  if (edns) {
    if (length < WIRE_HEADER_SIZE + name + WIRE_QUESTION_TRAILER + WIRE_OPT_SIZE) return false;
    bits |= KEY_EDNS;
    if (query[length - WIRE_OPT_SIZE + OPT_DO_OFFSET] & OPT_BIT_DO) bits |= KEY_DO;
  }
  key->bytes[name + WIRE_QUESTION_TRAILER] = bits;
  key->name_length = name;
  key->length = name + WIRE_QUESTION_TRAILER + 1;
  key->hash = hash_bytes(key->bytes, key->length);
  return true;
}

// Calls visit(section, type, ttl offset, data offset, data length) for each
// record after the questions, in order; false when the message is malformed.
template <typename Visit>
static bool walk_records(const std::uint8_t *answer, std::size_t length, Visit visit) {
  if (length < WIRE_HEADER_SIZE) return false;
  int questions = wire_qdcount(answer);
  int counts[3] = {wire_ancount(answer), wire_nscount(answer), wire_arcount(answer)};
  wire_reader r(answer, length, WIRE_HEADER_SIZE);
  for (int i = 0; i < questions; i++) {
    long name = encoded_name_length(answer, length, r.position);
    if (name < 0 || !r.skip(static_cast<std::size_t>(name) + WIRE_QUESTION_TRAILER)) return false;
  }
  for (int section = 0; section < 3; section++) {
    for (int i = 0; i < counts[section]; i++) {
      long name = encoded_name_length(answer, length, r.position);
      if (name < 0 || !r.skip(static_cast<std::size_t>(name))) return false;
      int type = r.u16();
      r.skip(2);  // class
      std::size_t ttl_at = r.position;
      r.skip(4);
      std::uint16_t data = r.u16();
      std::size_t data_at = r.position;
      if (r.failed || !r.skip(data)) return false;
      visit(section, type, ttl_at, data_at, static_cast<std::size_t>(data));
    }
  }
  return true;
}

static std::uint32_t read32(const std::uint8_t *p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

static void write32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

static std::uint32_t ttl_value(std::uint32_t ttl) { return ttl > CACHE_TTL_MAX ? 0 : ttl; }

std::uint32_t cache_lifetime(const answer_cache *cache, const std::uint8_t *answer, std::size_t length) {
  if (length < WIRE_HEADER_SIZE || !wire_qr(answer) || wire_tc(answer) || wire_opcode(answer) != 0) return 0;
  int rcode = wire_rcode(answer);
  if (rcode != WIRE_RCODE_NOERROR && rcode != WIRE_RCODE_NXDOMAIN) return 0;
  bool negative = rcode == WIRE_RCODE_NXDOMAIN || wire_ancount(answer) == 0;
  bool any = false, soa = false;
  std::uint32_t lowest = CACHE_TTL_MAX;
  bool whole = walk_records(answer, length, [&](int section, int type, std::size_t ttl_at, std::size_t data_at,
                                                std::size_t data) {
    if (type == WIRE_TYPE_OPT) return;
    std::uint32_t ttl = ttl_value(read32(answer + ttl_at));
    if (negative) {
      // The negative answer lives as long as the zone says absence does:
      // the SOA's own TTL or its MINIMUM (the data's last field), the lower.
      if (section != 1 || type != WIRE_TYPE_SOA || data < 4 || soa) return;
      std::uint32_t minimum = ttl_value(read32(answer + data_at + data - 4));
      lowest = ttl < minimum ? ttl : minimum;
      soa = true;
      return;
    }
    any = true;
    if (ttl < lowest) lowest = ttl;
  });
  if (!whole || (negative ? !soa : !any)) return 0;
  if (lowest < cache->min_ttl) lowest = cache->min_ttl;
  if (lowest > cache->max_ttl) lowest = cache->max_ttl;
  return lowest;
}

static void unlink_entry(answer_cache *cache, cache_entry *entry) {
  cache_entry **at = &cache->buckets[entry->hash & (cache->bucket_count - 1)];
  while (*at != entry) at = &(*at)->next;
  *at = entry->next;
  queue_remove(&entry->lru);
  cache->entries--;
  cache->bytes -= entry->size;
  mem_free(entry);
}

static void evict_to(answer_cache *cache, std::size_t bound) {
  while (cache->bytes > bound && !queue_empty(&cache->lru)) {
    unlink_entry(cache, VARO_QUEUE_DATA(queue_head(&cache->lru), cache_entry, lru));
    cache->evictions++;
  }
}

// The first bucket array: CACHE_FIRST_BUCKETS, or fewer under a bound too
// small for that many pointers, so that the array alone stays under it.
static std::size_t first_bucket_count(std::size_t max_bytes) {
  std::size_t count = CACHE_FIRST_BUCKETS;
  while (count > 1 && count * sizeof(cache_entry *) > max_bytes) count /= 2;
  return count;
}

int cache_init(answer_cache *cache, std::size_t max_bytes, std::uint32_t min_ttl, std::uint32_t max_ttl) {
  std::memset(cache, 0, sizeof *cache);
  std::size_t count = first_bucket_count(max_bytes);
  cache->buckets = static_cast<cache_entry **>(mem_calloc(count, sizeof(cache_entry *)));
  if (!cache->buckets) return VARO_ERR_NO_MEMORY;
  cache->bucket_count = count;
  cache->bytes = count * sizeof(cache_entry *);
  queue_init(&cache->lru);
  cache->max_bytes = max_bytes;
  cache->min_ttl = min_ttl;
  cache->max_ttl = max_ttl;
  return VARO_OK;
}

void cache_release(answer_cache *cache) {
  while (!queue_empty(&cache->lru)) {
    queue_node *node = queue_head(&cache->lru);
    queue_remove(node);
    mem_free(VARO_QUEUE_DATA(node, cache_entry, lru));
  }
  mem_free(cache->buckets);
  cache->buckets = nullptr;
}

// A bound below the bucket array empties the cache and takes a smaller
// array; out of memory for it, the old one stays (and the cache, empty,
// keeps nothing until a larger bound).
void cache_configure(answer_cache *cache, std::size_t max_bytes, std::uint32_t min_ttl, std::uint32_t max_ttl) {
  cache->max_bytes = max_bytes;
  cache->min_ttl = min_ttl;
  cache->max_ttl = max_ttl;
  evict_to(cache, max_bytes);
  if (cache->bytes <= max_bytes) return;
  std::size_t count = first_bucket_count(max_bytes);
  auto *buckets = static_cast<cache_entry **>(mem_calloc(count, sizeof(cache_entry *)));
  if (!buckets) return;
  mem_free(cache->buckets);
  cache->buckets = buckets;
  cache->bucket_count = count;
  cache->bytes = count * sizeof(cache_entry *);
}

static cache_entry *find(answer_cache *cache, const cache_key &key) {
  for (cache_entry *e = cache->buckets[key.hash & (cache->bucket_count - 1)]; e; e = e->next)
    if (e->hash == key.hash && e->key_length == key.length && std::memcmp(e->key(), key.bytes, key.length) == 0)
      return e;
  return nullptr;
}

int cache_fetch(answer_cache *cache, const cache_key &key, const std::uint8_t *query, std::size_t query_length,
                std::uint16_t id, clock_ms now, std::uint8_t **copy, std::size_t *copy_length) {
  cache_entry *entry = find(cache, key);
  if (entry && now >= entry->expires) {
    unlink_entry(cache, entry);
    entry = nullptr;
  }
  if (!entry) {
    cache->misses++;
    return VARO_ERR_NOT_FOUND;
  }
  auto *out = static_cast<std::uint8_t *>(mem_alloc(entry->answer_length));
  if (!out) return VARO_ERR_NO_MEMORY;
  // Nothing fails from here.
  cache->hits++;
  queue_remove(&entry->lru);
  queue_insert_tail(&cache->lru, &entry->lru);
  std::size_t length = entry->answer_length;
  std::memcpy(out, entry->answer(), length);
  std::uint32_t age = static_cast<std::uint32_t>((now - entry->stored_at) / 1000);
  walk_records(out, length, [&](int, int type, std::size_t ttl_at, std::size_t, std::size_t) {
    if (type == WIRE_TYPE_OPT) return;  // its TTL field holds flags
    std::uint32_t ttl = ttl_value(read32(out + ttl_at));
    write32(out + ttl_at, ttl > age ? ttl - age : 0);
  });
  wire_set_id(out, id);
  // The question as this query spelt it (a server may echo case): the same
  // name, so the same length, when the stored one is uncompressed.
  if (wire_qdcount(out) == 1 && length >= WIRE_HEADER_SIZE + key.name_length &&
      query_length >= WIRE_HEADER_SIZE + key.name_length &&
      encoded_name_length(out, length, WIRE_HEADER_SIZE) == static_cast<long>(key.name_length))
    std::memcpy(out + WIRE_HEADER_SIZE, query + WIRE_HEADER_SIZE, key.name_length);
  *copy = out;
  *copy_length = length;
  return VARO_OK;
}

// Doubles the bucket array when entries outnumber buckets; out of memory it
// keeps the old one (longer chains, same answers).
static void maybe_grow(answer_cache *cache) {
  if (cache->entries < cache->bucket_count) return;
  std::size_t count = cache->bucket_count * 2;
  std::size_t added = cache->bucket_count * sizeof(cache_entry *);
  if (cache->bytes + added > cache->max_bytes) return;
  auto *buckets = static_cast<cache_entry **>(mem_calloc(count, sizeof(cache_entry *)));
  if (!buckets) return;
  for (std::size_t i = 0; i < cache->bucket_count; i++) {
    for (cache_entry *e = cache->buckets[i]; e;) {
      cache_entry *next = e->next;
      e->next = buckets[e->hash & (count - 1)];
      buckets[e->hash & (count - 1)] = e;
      e = next;
    }
  }
  mem_free(cache->buckets);
  cache->buckets = buckets;
  cache->bucket_count = count;
  cache->bytes += added;
}

void cache_store(answer_cache *cache, const cache_key &key, const std::uint8_t *query, std::size_t query_length,
                 const std::uint8_t *answer, std::size_t answer_length, clock_ms now) {
  if (!wire_questions_agree(query, query_length, answer, answer_length)) return;
  std::uint32_t lifetime = cache_lifetime(cache, answer, answer_length);
  if (lifetime == 0) return;
  std::size_t size = sizeof(cache_entry) + key.length + answer_length;
  std::size_t bucket_bytes = cache->bucket_count * sizeof(cache_entry *);
  if (size + bucket_bytes > cache->max_bytes) return;
  auto *entry = static_cast<cache_entry *>(mem_alloc(size));
  if (!entry) return;
  // Nothing fails from here.
  if (cache_entry *old = find(cache, key)) unlink_entry(cache, old);
  evict_to(cache, cache->max_bytes - size);
  entry->hash = key.hash;
  entry->stored_at = now;
  entry->expires = now + static_cast<clock_ms>(lifetime) * 1000;
  entry->size = size;
  entry->key_length = key.length;
  entry->name_length = key.name_length;
  entry->answer_length = answer_length;
  std::memcpy(entry->key(), key.bytes, key.length);
  std::memcpy(entry->answer(), answer, answer_length);
  cache_entry **bucket = &cache->buckets[key.hash & (cache->bucket_count - 1)];
  entry->next = *bucket;
  *bucket = entry;
  queue_insert_tail(&cache->lru, &entry->lru);
  cache->entries++;
  cache->bytes += size;
  maybe_grow(cache);
}

void cache_flush(answer_cache *cache, const std::uint8_t *name, std::size_t name_length) {
  std::uint8_t folded[CACHE_NAME_MAX];
  std::size_t folded_length = name ? fold_name(name, name_length, 0, folded) : 0;
  if (name && folded_length == 0) return;
  for (queue_node *node = queue_head(&cache->lru); node != &cache->lru;) {
    queue_node *next = node->next;
    cache_entry *entry = VARO_QUEUE_DATA(node, cache_entry, lru);
    if (!name || (entry->name_length == folded_length && std::memcmp(entry->key(), folded, folded_length) == 0))
      unlink_entry(cache, entry);
    node = next;
  }
}

}  // namespace varo_internal
