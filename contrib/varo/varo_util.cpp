// The allocator every block of the library comes from, and the status texts.
#include "internal.h"

#include <cstdlib>

namespace varo_internal {

static void *system_alloc(std::size_t size) { return std::malloc(size); }
static void *system_resize(void *block, std::size_t size) { return std::realloc(block, size); }
static void system_release(void *block) { std::free(block); }

static const allocator system_allocator = {system_alloc, system_resize, system_release};
// Every mem_ function reaches the heap through this pointer, which is never null. A block does not
// record its hooks, so it must be resized and released under the set that allocated it.
static const allocator *current_allocator = &system_allocator;

// Keeps the pointer, not a copy, so the hooks must outlive their use; null brings back the malloc
// set.
void set_allocator(const allocator *hooks) { current_allocator = hooks ? hooks : &system_allocator; }

// A zero size becomes 1 because malloc(0) may return null, which would look like a failure.
void *mem_alloc(std::size_t size) { return current_allocator->alloc(size ? size : 1); }

void *mem_calloc(std::size_t count, std::size_t size) {
  // Dividing first catches a product that would wrap: with a 32-bit size_t, size 0x10001 allows a
  // count up to 0xFFFF, so 0x10000 returns null.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  std::size_t total = count * size;
  void *block = mem_alloc(total);
  if (block) std::memset(block, 0, total ? total : 1);
  return block;
}

// Zero becomes 1 because realloc to zero may free the block. When realloc fails the old block
// stays allocated, so keep its pointer until the result is checked.
void *mem_resize(void *block, std::size_t size) { return current_allocator->resize(block, size ? size : 1); }

void mem_free(void *block) {
  if (block) current_allocator->release(block);
}

// Unlike strndup, does not stop at a NUL: text must have length readable bytes. The caller
// releases the copy with mem_free.
char *mem_strndup(const char *text, std::size_t length) {
  char *copy = static_cast<char *>(mem_alloc(length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char *mem_strdup(const char *text) { return mem_strndup(text, std::strlen(text)); }

// Both tables come from the list in varo.h, indexed by value; the checks
// below keep the values 0, 1, 2, ... in list order.
static const char *const status_texts[] = {
#define VARO_STATUS_TEXT(constant, value, text) text,
    VARO_STATUS_MAP(VARO_STATUS_TEXT)
#undef VARO_STATUS_TEXT
};

static const char *const status_names[] = {
#define VARO_STATUS_NAME(constant, value, text) #constant,
    VARO_STATUS_MAP(VARO_STATUS_NAME)
#undef VARO_STATUS_NAME
};

static constexpr int status_values[] = {
#define VARO_STATUS_VALUE(constant, value, text) value,
    VARO_STATUS_MAP(VARO_STATUS_VALUE)
#undef VARO_STATUS_VALUE
};

static constexpr bool values_follow_list_order() {
  for (int i = 0; i < VARO_STATUS_COUNT; i++) {
    // Values 0, 1, 3 would fail at i = 2 and stop the build, since the lookups use a status
    // directly as an index.
    if (status_values[i] != i) return false;
  }
  return true;
}

static_assert(sizeof status_values / sizeof status_values[0] == VARO_STATUS_COUNT, "one entry per status");
static_assert(values_follow_list_order(), "status values are 0, 1, 2, ... in list order");

static bool known_status(int status) { return status >= 0 && status < VARO_STATUS_COUNT; }

}  // namespace varo_internal

// Accepts any int, negatives included; the result is not allocated, so it must not be freed.
const char *varo_strerror(int status) {
  return varo_internal::known_status(status) ? varo_internal::status_texts[status] : "unknown status";
}

const char *varo_status_name(int status) {
  return varo_internal::known_status(status) ? varo_internal::status_names[status] : "VARO_ERR_UNKNOWN";
}
