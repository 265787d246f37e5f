// Query builder, name expansion and comparison, the address and pointer
// reply parsers, and the release of host entries. Every read of message
// bytes goes through a wire_reader, so no count, length or pointer in an
// answer can make the codec read outside the bytes received.
#include "wire.h"

#include <algorithm>
#include <climits>

// The public varo_ functions below stay outside the internal namespace.
using namespace varo_internal;

namespace varo_internal {

// ---------------------------------------------------------------------------
// Query builder

// Steps over one label of a dotted name: up to the next unescaped dot or the
// end. A backslash stands for the character after it; a trailing backslash
// stands for itself. Returns the end of the label's text and its byte count.
static const char *scan_label(const char *p, std::size_t *bytes) {
  std::size_t n = 0;
  while (*p != '\0' && *p != '.') {
    if (*p == '\\' && p[1] != '\0') p++;
    p++;
    n++;
  }
  *bytes = n;
  return p;
}

// Encodes the dotted name label by label. With a null writer it only counts
// the bytes; the count it gives for a good name is exactly what the writing
// run writes, and a bad name fails at the same place in both runs.
static int encode_name(const char *name, wire_writer *out, std::size_t *encoded) {
  std::size_t total = 0;
  // "" names nothing: sent, it would ask the root. The root is ".".
  if (name[0] == '\0') return VARO_ERR_BAD_NAME;
  if (name[0] == '.' && name[1] == '\0') {
    if (out) out->u8(0);
    *encoded = 1;
    return VARO_OK;
  }
  const char *p = name;
  for (;;) {
    if (*p == '.') return VARO_ERR_BAD_NAME;  // leading dot or empty label
    std::size_t bytes;
    const char *end = scan_label(p, &bytes);
    if (bytes > WIRE_LABEL_MAX) return VARO_ERR_BAD_NAME;
    if (out) {
      out->u8(static_cast<std::uint8_t>(bytes));
      for (; p < end; p++) {
        if (*p == '\\' && p[1] != '\0') p++;
        out->u8(static_cast<std::uint8_t>(*p));
      }
    }
    p = end;
    total += 1 + bytes;
    if (*p == '\0') break;
    p++;  // the dot
    if (*p == '\0') break;  // trailing dot: an absolute name
  }
  if (out) out->u8(0);
  *encoded = total + 1;
  return VARO_OK;
}

}  // namespace varo_internal

namespace varo_internal {

int answer_status(int status, const std::uint8_t *answer, int answer_len) {
  if (status != VARO_OK || !answer || answer_len < static_cast<int>(WIRE_HEADER_SIZE)) return status;
  switch (wire_rcode(answer)) {
    case WIRE_RCODE_NOERROR: return wire_ancount(answer) == 0 ? VARO_ERR_NO_DATA : VARO_OK;
    case WIRE_RCODE_FORMERR: return VARO_ERR_FORMAT;
    case WIRE_RCODE_SERVFAIL: return VARO_ERR_SERVER_FAIL;
    case WIRE_RCODE_NXDOMAIN: return VARO_ERR_NOT_FOUND;
    case WIRE_RCODE_NOTIMP: return VARO_ERR_NOT_IMPL;
    case WIRE_RCODE_REFUSED: return VARO_ERR_REFUSED;
    default: return status;
  }
}

// No server takes a longer name, and no answer could repeat it.
constexpr std::size_t NAME_ENCODED_MAX = 255;

int build_query_into(const char *name, int query_class, int type, unsigned short id, int recursion_desired,
                     std::uint8_t *out, std::size_t room, std::size_t *length) {
  if (!name) return VARO_ERR_BAD_NAME;
  wire_writer w(out, room);
  w.u16(id);
  w.u8(recursion_desired ? WIRE_FLAG_RD : 0);
  w.u8(0);
  w.u16(1);  // one question
  w.u16(0);
  w.u16(0);
  w.u16(0);
  std::size_t written = 0;
  int status = encode_name(name, &w, &written);
  if (status != VARO_OK) return status;
  if (written > NAME_ENCODED_MAX) return VARO_ERR_BAD_NAME;
  w.u16(static_cast<std::uint16_t>(type & 0xFFFF));
  w.u16(static_cast<std::uint16_t>(query_class & 0xFFFF));
  if (w.failed) return VARO_ERR_BAD_NAME;  // past room: a name longer than any question holds
  *length = w.position;
  return VARO_OK;
}

}  // namespace varo_internal

int varo_build_query(const char *name, int query_class, int type, unsigned short id,
                     int recursion_desired, unsigned char **message, int *length) {
  if (!name || !message || !length) return VARO_ERR_BAD_NAME;
  // A name the first run finds bad gives some count; the writing run below
  // fails at the same place, so the count only needs to be safe to allocate.
  std::size_t encoded = 0;
  encode_name(name, nullptr, &encoded);
  std::size_t total = WIRE_HEADER_SIZE + encoded + WIRE_QUESTION_TRAILER;
  if (total > static_cast<std::size_t>(INT_MAX)) return VARO_ERR_BAD_NAME;

  // Taken before the name is judged: a shortage is reported whatever the name.
  mem_owner<std::uint8_t> buffer(static_cast<std::uint8_t *>(mem_alloc(total)));
  if (!buffer.get()) return VARO_ERR_NO_MEMORY;
  std::size_t written = 0;
  int status = build_query_into(name, query_class, type, id, recursion_desired, buffer.get(), total, &written);
  if (status != VARO_OK) return status;
  if (written != total) return VARO_ERR_BAD_NAME;  // cannot happen: both runs agree

  // Nothing can fail from here on.
  *message = buffer.release();
  *length = static_cast<int>(total);
  return VARO_OK;
}

void varo_free_query(unsigned char *message) { mem_free(message); }

namespace varo_internal {

// ---------------------------------------------------------------------------
// Name expansion

namespace {

struct name_walk {
  std::size_t text_length;     // without the terminator
  std::size_t encoded_length;  // bytes the name takes at its position
};

}  // namespace

// Walks the name that starts at offset start, checking every byte against the
// message length. Writes the escaped text into out (text_length + 1 bytes)
// when out is non-null; the measuring run and the writing run take the same
// path. A label holding a zero byte is refused: its text could not be told
// apart from a shorter name once it is read as a C string.
//
// The walk is bounded by items: a name that ends visits each item (label or
// pointer) at a different offset, so it has no more items than the message
// has bytes, and a walk past that count can only be a pointer loop. This
// accepts exactly the names a bound on pointers alone accepts, but ends a
// loop after at most length items however long its labels.
static bool walk_name(const std::uint8_t *message, std::size_t length, std::size_t start, char *out,
                      name_walk *result) {
  if (start >= length) return false;
  wire_reader r(message, length, start);
  std::size_t n = 0;  // text so far, counting a dot after every label
  std::size_t items = 0;
  std::size_t encoded = 0;
  bool jumped = false;
  for (;;) {
    std::uint8_t byte = r.u8();
    if (r.failed) return false;
    if (byte == 0) break;
    if (++items > length) return false;
    if ((byte & WIRE_POINTER) == WIRE_POINTER) {
      std::uint8_t low = r.u8();
      if (r.failed) return false;
      std::size_t offset = (static_cast<std::size_t>(byte & 0x3F) << 8) | low;
      if (offset >= length) return false;
      if (!jumped) {
        encoded = r.position - start;
        jumped = true;
      }
      r = wire_reader(message, length, offset);
      continue;
    }
    // 0x40-0xBF are taken as long labels, not refused.
    std::size_t label = byte;
    if (r.left() < label + 1) return false;  // the label and the byte after it
    for (std::size_t i = 0; i < label; i++) {
      std::uint8_t c = r.u8();
      if (c == 0) return false;
      if (c == '.' || c == '\\') {
        if (out) out[n] = '\\';
        n++;
      }
      if (out) out[n] = static_cast<char>(c);
      n++;
    }
    if (out) out[n] = '.';
    n++;
    if (n > static_cast<std::size_t>(LONG_MAX) / 2) return false;  // beyond what a length can report
  }
  if (!jumped) encoded = r.position - start;
  std::size_t text = n ? n - 1 : 0;
  if (out) out[text] = '\0';  // over the last dot, or the whole root name
  result->text_length = text;
  result->encoded_length = encoded;
  return true;
}

// Offset of position inside the message, or false when it lies outside it
// (the end itself included: no name can start there).
static bool offset_in(const std::uint8_t *position, const std::uint8_t *message, int length,
                      std::size_t *offset) {
  if (!position || !message || length <= 0) return false;
  std::uintptr_t p = reinterpret_cast<std::uintptr_t>(position);
  std::uintptr_t m = reinterpret_cast<std::uintptr_t>(message);
  if (p < m || p - m >= static_cast<std::uintptr_t>(length)) return false;
  *offset = static_cast<std::size_t>(p - m);
  return true;
}

long expanded_name_length(const std::uint8_t *position, const std::uint8_t *message, int length) {
  std::size_t offset;
  name_walk walk;
  if (!offset_in(position, message, length, &offset)) return -1;
  if (!walk_name(message, static_cast<std::size_t>(length), offset, nullptr, &walk)) return -1;
  return static_cast<long>(walk.text_length);
}

long encoded_name_length(const std::uint8_t *message, std::size_t length, std::size_t offset) {
  name_walk walk;
  if (!walk_name(message, length, offset, nullptr, &walk)) return -1;
  return static_cast<long>(walk.encoded_length);
}

// Expands the name at offset into a fresh text; on failure nothing is stored.
static int expand_at(const std::uint8_t *message, std::size_t length, std::size_t offset, char **text,
                     std::size_t *encoded) {
  name_walk walk;
  if (!walk_name(message, length, offset, nullptr, &walk)) return VARO_ERR_BAD_NAME;
  char *buffer = static_cast<char *>(mem_alloc(walk.text_length + 1));
  if (!buffer) return VARO_ERR_NO_MEMORY;
  name_walk again;
  if (!walk_name(message, length, offset, buffer, &again) || again.text_length != walk.text_length) {
    mem_free(buffer);  // cannot happen: the message did not change between runs
    return VARO_ERR_BAD_NAME;
  }
  *text = buffer;
  *encoded = walk.encoded_length;
  return VARO_OK;
}

}  // namespace varo_internal

int varo_expand_domain_name(const unsigned char *position, const unsigned char *message, int length,
                            char **name, uint32_t *encoded_length) {
  std::size_t offset;
  if (!name || !encoded_length || !offset_in(position, message, length, &offset)) return VARO_ERR_BAD_NAME;
  char *text;
  std::size_t encoded;
  int status = expand_at(message, static_cast<std::size_t>(length), offset, &text, &encoded);
  if (status != VARO_OK) return status;
  *name = text;
  *encoded_length = static_cast<uint32_t>(encoded);
  return VARO_OK;
}

void varo_free_string(char *text) { mem_free(text); }

namespace varo_internal {

// ---------------------------------------------------------------------------
// Name comparison

bool same_name(const char *a, const char *b) {
  for (;; a++, b++) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

namespace {

// One name walked label by label inside its message. As in walk_name, a
// name that ends visits each item (label or pointer) at a different offset,
// so a walk past length items can only be a loop.
struct name_cursor {
  wire_reader reader;
  std::size_t items_left;
  std::size_t end;  // just after the name where it starts: its root, or its first pointer
  bool jumped;

  name_cursor(const std::uint8_t *message, std::size_t length, std::size_t offset)
      : reader(message, length, offset), items_left(length), end(0), jumped(false) {}

  // Steps to the next label, following pointers, and leaves the reader on
  // its first byte: its length (0 for the root), or -1 when the name is
  // malformed here.
  int next_label() {
    for (;;) {
      if (items_left == 0) return -1;
      items_left--;
      std::uint8_t byte = reader.u8();
      if (reader.failed) return -1;
      if ((byte & WIRE_POINTER) == WIRE_POINTER) {
        std::uint8_t low = reader.u8();
        if (reader.failed) return -1;
        std::size_t target = (static_cast<std::size_t>(byte & 0x3F) << 8) | low;
        if (target >= reader.length) return -1;
        if (!jumped) end = reader.position;
        jumped = true;
        reader.position = target;
        continue;
      }
      if (byte > WIRE_LABEL_MAX) return -1;
      if (reader.left() < byte) return -1;
      if (byte == 0 && !jumped) end = reader.position;
      return byte;
    }
  }
};

std::uint8_t fold(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c; }

// Steps over the name and the type and class of the question at the
// reader's position; false when it is malformed or cut off.
bool read_question(wire_reader *r, std::size_t *name, std::uint16_t *type, std::uint16_t *qclass) {
  *name = r->position;
  name_cursor cursor(r->message, r->length, r->position);
  for (int label; (label = cursor.next_label()) != 0;) {
    if (label < 0) return false;
    cursor.reader.skip(static_cast<std::size_t>(label));
  }
  r->position = cursor.end;
  *type = r->u16();
  *qclass = r->u16();
  return !r->failed;
}

}  // namespace

bool wire_name_equal(const std::uint8_t *a, std::size_t a_length, std::size_t a_offset, const std::uint8_t *b,
                     std::size_t b_length, std::size_t b_offset) {
  if (!a || !b) return false;
  name_cursor x(a, a_length, a_offset), y(b, b_length, b_offset);
  for (;;) {
    int label = x.next_label();
    if (label < 0 || y.next_label() != label) return false;
    if (label == 0) return true;
    for (int i = 0; i < label; i++) {
      if (fold(x.reader.u8()) != fold(y.reader.u8())) return false;
    }
  }
}

// The usual answer in one pass: one question, asked without compression,
// given back as the same bytes but for the letters' case. False says only
// that the full comparison must decide.
static bool same_single_question(const std::uint8_t *query, std::size_t query_length, const std::uint8_t *answer,
                                 std::size_t answer_length) {
  std::size_t end = WIRE_HEADER_SIZE;
  for (;;) {
    if (end >= query_length) return false;
    std::uint8_t label = query[end];
    if (label > WIRE_LABEL_MAX) return false;  // a pointer, or not a name
    end += 1 + label;
    if (label == 0) break;
  }
  end += WIRE_QUESTION_TRAILER;
  if (end > query_length || end > answer_length) return false;
  // A length byte (at most 63) is no letter, so folding every byte compares
  // the labels' bytes and lengths alike.
  std::size_t name_end = end - WIRE_QUESTION_TRAILER;
  for (std::size_t i = WIRE_HEADER_SIZE; i < name_end; i++)
    if (fold(query[i]) != fold(answer[i])) return false;
  return std::memcmp(query + name_end, answer + name_end, WIRE_QUESTION_TRAILER) == 0;
}

bool wire_questions_agree(const std::uint8_t *query, std::size_t query_length, const std::uint8_t *answer,
                          std::size_t answer_length) {
  if (!query || !answer || query_length < WIRE_HEADER_SIZE || answer_length < WIRE_HEADER_SIZE) return false;
  std::size_t count = wire_qdcount(query);
  if (wire_qdcount(answer) != count) return false;
  if (count == 1 && same_single_question(query, query_length, answer, answer_length)) return true;
  // Every question of the answer must read, even one after those that match.
  wire_reader given(answer, answer_length, WIRE_HEADER_SIZE);
  for (std::size_t i = 0; i < count; i++) {
    std::size_t name;
    std::uint16_t type, qclass;
    if (!read_question(&given, &name, &type, &qclass)) return false;
  }
  wire_reader asked(query, query_length, WIRE_HEADER_SIZE);
  for (std::size_t i = 0; i < count; i++) {
    std::size_t name;
    std::uint16_t type, qclass;
    if (!read_question(&asked, &name, &type, &qclass)) return false;
    bool found = false;
    given = wire_reader(answer, answer_length, WIRE_HEADER_SIZE);
    for (std::size_t j = 0; j < count && !found; j++) {
      std::size_t answer_name;
      std::uint16_t answer_type, answer_class;
      read_question(&given, &answer_name, &answer_type, &answer_class);  // read once already: cannot fail
      found = answer_type == type && answer_class == qclass &&
              wire_name_equal(query, query_length, name, answer, answer_length, answer_name);
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace varo_internal

namespace varo_internal {

// ---------------------------------------------------------------------------
// Reply parsers

namespace {

struct record_head {
  std::uint16_t type;
  std::uint16_t rclass;
  std::uint16_t data_length;
};

// What the parsers share: the reader over the answer, the answer count and
// the expected owner name, which starts as the question name.
struct reply_walk {
  const std::uint8_t *message;
  std::size_t length;
  wire_reader reader;
  std::size_t answers;
  char *expected;  // owned

  reply_walk(const std::uint8_t *m, std::size_t len)
      : message(m), length(len), reader(m, len), answers(0), expected(nullptr) {}
  ~reply_walk() { mem_free(expected); }
  reply_walk(const reply_walk &) = delete;
  reply_walk &operator=(const reply_walk &) = delete;

  // Checks the header, expands the question name and steps over the question.
  int start() {
    if (!message || length < WIRE_HEADER_SIZE) return VARO_ERR_BAD_RESPONSE;
    answers = wire_ancount(message);
    reader.skip(WIRE_HEADER_SIZE);
    if (wire_qdcount(message) != 1) return VARO_ERR_BAD_RESPONSE;
    std::size_t encoded;
    int status = name_here(&expected, &encoded);
    if (status != VARO_OK) return status;
    if (!reader.skip(encoded) || !reader.skip(WIRE_QUESTION_TRAILER)) return VARO_ERR_BAD_RESPONSE;
    return VARO_OK;
  }

  // Expands the name at the reader's position without moving it.
  int name_here(char **text, std::size_t *encoded) {
    if (reader.failed) return VARO_ERR_BAD_NAME;
    return expand_at(message, length, reader.position, text, encoded);
  }

  // Reads an owner name and the fixed part after it. On failure *owner is
  // null and nothing is held.
  int record_start(char **owner, record_head *head) {
    std::size_t encoded;
    *owner = nullptr;
    char *name;
    int status = name_here(&name, &encoded);
    if (status != VARO_OK) return status;
    reader.skip(encoded);  // inside the message: the walk checked it
    head->type = reader.u16();
    head->rclass = reader.u16();
    reader.u32();  // time to live: not used
    head->data_length = reader.u16();
    if (reader.failed) {
      mem_free(name);
      return VARO_ERR_BAD_RESPONSE;
    }
    *owner = name;
    return VARO_OK;
  }

  // Makes the CNAME target at the reader's position the expected owner.
  int follow_alias() {
    char *target;
    std::size_t encoded;
    int status = name_here(&target, &encoded);
    if (status != VARO_OK) return status;
    mem_free(expected);
    expected = target;
    return VARO_OK;
  }

  int skip_data(const record_head &head) {
    return reader.skip(head.data_length) ? VARO_OK : VARO_ERR_BAD_RESPONSE;
  }
};


}  // namespace

}  // namespace varo_internal

namespace varo_internal {

// The address walk both families share: records of the given type and
// address size owned by the expected name give the addresses, CNAMEs the
// aliases (and their targets the next expected name). Names are compared
// and measured in wire form, so nothing is allocated while walking. The
// walk that sizes the entry keeps where the first few addresses and aliases
// are, which fills an entry of the usual size; a larger one is filled by
// walking again.
constexpr std::size_t WALK_KEPT = 8;

struct address_walk {
  const std::uint8_t *message;
  std::size_t length;
  int type;
  std::size_t size;
  std::size_t expected;       // offset of the expected owner name
  std::size_t addresses = 0;  // records giving an address
  std::size_t aliases = 0;    // CNAME records
  std::size_t text = 0;       // the aliases' texts with their terminators
  std::size_t address_at[WALK_KEPT];  // offsets of the first addresses
  std::size_t alias_at[WALK_KEPT];    // offsets of the first aliases' names
};

// The name at the reader's position, checked; *walk gets its lengths.
static int name_at(const wire_reader &reader, const std::uint8_t *message, std::size_t length, name_walk *walk) {
  if (reader.failed || !walk_name(message, length, reader.position, nullptr, walk)) return VARO_ERR_BAD_NAME;
  return VARO_OK;
}

// Whether the record owner at offset owner (checked by walk_name) is the
// expected name. An owner that is the expected name's own bytes, or one
// pointer to them, is that name whenever the name compares equal to itself
// (it is well formed): *sound keeps that answer, -1 until it is known, so a
// run of records compressed against one name compares it once.
static bool owns(const address_walk *w, std::size_t owner, int *sound) {
  const std::uint8_t *m = w->message;
  bool same_bytes = owner == w->expected ||
                    ((m[owner] & WIRE_POINTER) == WIRE_POINTER &&
                     ((static_cast<std::size_t>(m[owner] & 0x3F) << 8) | m[owner + 1]) == w->expected);
  if (!same_bytes) return wire_name_equal(m, w->length, owner, m, w->length, w->expected);
  if (*sound == -1) *sound = wire_name_equal(m, w->length, w->expected, m, w->length, w->expected) ? 1 : 0;
  return *sound == 1;
}

// One pass over the answer records. Without out it counts and checks; with
// it (the same message, sized by a counting pass) it fills out's lists and
// cannot fail. Returns the status the walk ends with.
static int walk_addresses(address_walk *w, hostent *out, std::uint8_t *bytes, char *text) {
  wire_reader reader(w->message, w->length);
  std::size_t answers = wire_ancount(w->message);
  reader.skip(WIRE_HEADER_SIZE);
  name_walk name;
  int status = name_at(reader, w->message, w->length, &name);
  if (status != VARO_OK) return status;
  w->expected = reader.position;
  if (!reader.skip(name.encoded_length) || !reader.skip(WIRE_QUESTION_TRAILER)) return VARO_ERR_BAD_RESPONSE;
  std::size_t address_count = 0, alias_count = 0;
  int expected_sound = -1;  // see owns
  for (std::size_t i = 0; i < answers; i++) {
    std::size_t owner = reader.position;
    status = name_at(reader, w->message, w->length, &name);
    if (status != VARO_OK) return status;
    reader.skip(name.encoded_length);  // inside the message: the walk checked it
    std::uint16_t type = reader.u16();
    std::uint16_t rclass = reader.u16();
    reader.u32();  // time to live: not used
    std::uint16_t data_length = reader.u16();
    if (reader.failed) return VARO_ERR_BAD_RESPONSE;
    if (rclass == WIRE_CLASS_IN && type == w->type && data_length == w->size &&
        owns(w, owner, &expected_sound)) {
      if (reader.left() >= w->size) {
        if (out) std::memcpy(bytes + w->size * address_count, reader.here(), w->size);
        if (address_count < WALK_KEPT) w->address_at[address_count] = reader.position;
        address_count++;
      }
    } else if (rclass == WIRE_CLASS_IN && type == WIRE_TYPE_CNAME) {
      if (out) {
        name_walk written;
        walk_name(w->message, w->length, owner, text, &written);
        out->h_aliases[alias_count] = text;
        text += written.text_length + 1;
      } else {
        w->text += name.text_length + 1;
      }
      if (alias_count < WALK_KEPT) w->alias_at[alias_count] = owner;
      alias_count++;
      name_walk target;
      status = name_at(reader, w->message, w->length, &target);
      if (status != VARO_OK) return status;
      w->expected = reader.position;
      expected_sound = -1;
    }
    if (!reader.skip(data_length)) return VARO_ERR_BAD_RESPONSE;
  }
  w->addresses = address_count;
  w->aliases = alias_count;
  return address_count ? VARO_OK : VARO_ERR_NO_DATA;
}

int parse_host_block(const unsigned char *answer, int length, int family, hostent **host, void *scratch,
                     std::size_t scratch_size) {
  *host = nullptr;
  if (length < 0 || !answer || static_cast<std::size_t>(length) < WIRE_HEADER_SIZE) return VARO_ERR_BAD_RESPONSE;
  if (wire_qdcount(answer) != 1) return VARO_ERR_BAD_RESPONSE;
  address_walk w;
  w.message = answer;
  w.length = static_cast<std::size_t>(length);
  w.type = family == AF_INET6 ? WIRE_TYPE_AAAA : WIRE_TYPE_A;
  w.size = family == AF_INET6 ? WIRE_ADDRESS6_SIZE : WIRE_ADDRESS4_SIZE;
  int status = walk_addresses(&w, nullptr, nullptr, nullptr);
  if (status != VARO_OK) return status;
  name_walk canonical;
  walk_name(w.message, w.length, w.expected, nullptr, &canonical);  // checked by the walk
  std::size_t lists = (w.addresses + 1 + w.aliases + 1) * sizeof(char *);
  std::size_t total = sizeof(hostent) + lists + w.addresses * w.size + w.text + canonical.text_length + 1;
  auto *block = static_cast<std::uint8_t *>(scratch && total <= scratch_size ? scratch : mem_alloc(total));
  if (!block) return VARO_ERR_NO_MEMORY;

  // Nothing can fail from here on.
  auto *entry = reinterpret_cast<hostent *>(block);
  auto **addr_list = reinterpret_cast<char **>(block + sizeof(hostent));
  std::uint8_t *bytes = block + sizeof(hostent) + lists;
  char *text = reinterpret_cast<char *>(bytes + w.addresses * w.size);
  entry->h_addr_list = addr_list;
  entry->h_aliases = addr_list + w.addresses + 1;
  std::size_t canonical_at = w.expected;
  if (w.addresses <= WALK_KEPT && w.aliases <= WALK_KEPT) {
    for (std::size_t i = 0; i < w.addresses; i++) std::memcpy(bytes + w.size * i, w.message + w.address_at[i], w.size);
    for (std::size_t i = 0; i < w.aliases; i++) {
      name_walk written;
      walk_name(w.message, w.length, w.alias_at[i], text, &written);  // checked by the walk
      entry->h_aliases[i] = text;
      text += written.text_length + 1;
    }
  } else {
    address_walk fill = w;
    walk_addresses(&fill, entry, bytes, text);
  }
  for (std::size_t i = 0; i < w.addresses; i++) addr_list[i] = reinterpret_cast<char *>(bytes + w.size * i);
  addr_list[w.addresses] = nullptr;
  entry->h_aliases[w.aliases] = nullptr;
  entry->h_name = reinterpret_cast<char *>(bytes + w.addresses * w.size) + w.text;
  walk_name(w.message, w.length, canonical_at, entry->h_name, &canonical);
  entry->h_addrtype = static_cast<short>(family);
  entry->h_length = static_cast<short>(w.size);
  *host = entry;
  return VARO_OK;
}

// The public entry has a heap piece per part, as varo_free_host releases it.
static int parse_addresses(const unsigned char *answer, int length, int family, struct hostent **host) {
  if (!host) return VARO_ERR_BAD_RESPONSE;
  *host = nullptr;
  hostent *flat;
  int status = parse_host_block(answer, length, family, &flat);
  if (status != VARO_OK) return status;
  mem_owner<std::uint8_t> block(reinterpret_cast<std::uint8_t *>(flat));
  std::size_t addresses = 0, aliases = 0;
  while (flat->h_addr_list[addresses]) addresses++;
  while (flat->h_aliases[aliases]) aliases++;
  std::size_t size = static_cast<std::size_t>(flat->h_length);
  mem_owner<hostent> entry(static_cast<hostent *>(mem_calloc(1, sizeof(hostent))));
  if (!entry.get()) return VARO_ERR_NO_MEMORY;
  mem_owner<char *> list(static_cast<char **>(mem_calloc(addresses + 1, sizeof(char *))));
  if (!list.get()) return VARO_ERR_NO_MEMORY;
  mem_owner<char> bytes(static_cast<char *>(mem_alloc(addresses * size)));
  if (!bytes.get()) return VARO_ERR_NO_MEMORY;
  mem_owner<char> name(mem_strdup(flat->h_name));
  if (!name.get()) return VARO_ERR_NO_MEMORY;
  mem_owner<char *> alias_list(static_cast<char **>(mem_calloc(aliases + 1, sizeof(char *))));
  if (!alias_list.get()) return VARO_ERR_NO_MEMORY;
  for (std::size_t i = 0; i < aliases; i++) {
    alias_list.get()[i] = mem_strdup(flat->h_aliases[i]);
    if (!alias_list.get()[i]) {
      for (std::size_t k = 0; k < i; k++) mem_free(alias_list.get()[k]);
      return VARO_ERR_NO_MEMORY;
    }
  }

  // Nothing can fail from here on.
  std::memcpy(bytes.get(), flat->h_addr_list[0], addresses * size);
  for (std::size_t i = 0; i < addresses; i++) list.get()[i] = bytes.get() + size * i;
  bytes.release();
  hostent *e = entry.release();
  e->h_name = name.release();
  e->h_aliases = alias_list.release();
  e->h_addrtype = flat->h_addrtype;
  e->h_length = flat->h_length;
  e->h_addr_list = list.release();
  *host = e;
  return VARO_OK;
}

}  // namespace varo_internal

int varo_parse_address_reply(const unsigned char *answer, int length, struct hostent **host) {
  return parse_addresses(answer, length, AF_INET, host);
}

int varo_parse_aaaa_reply(const unsigned char *answer, int length, struct hostent **host) {
  return parse_addresses(answer, length, AF_INET6, host);
}

int varo_parse_pointer_reply(const unsigned char *answer, int length, const void *address,
                             int address_len, int family, struct hostent **host) {
  if (!host) return VARO_ERR_BAD_RESPONSE;
  *host = nullptr;
  // The entry carries the length as a 16-bit field and copies the bytes.
  if (address_len < 0 || address_len > SHRT_MAX || (address_len > 0 && !address)) return VARO_ERR_BAD_FAMILY;
  if (length < 0) return VARO_ERR_BAD_RESPONSE;
  reply_walk walk(answer, static_cast<std::size_t>(length));
  int status = walk.start();
  if (status != VARO_OK) return status;

  mem_owner<char> chosen;
  for (std::size_t i = 0; i < walk.answers; i++) {
    char *name;
    record_head head;
    status = walk.record_start(&name, &head);
    if (status != VARO_OK) break;
    mem_owner<char> owner(name);
    if (head.rclass == WIRE_CLASS_IN && head.type == WIRE_TYPE_PTR && same_name(owner.get(), walk.expected)) {
      char *target;
      std::size_t encoded;
      status = walk.name_here(&target, &encoded);
      if (status != VARO_OK) break;
      mem_free(chosen.release());
      chosen.p = target;  // the last matching record wins
    } else if (head.rclass == WIRE_CLASS_IN && head.type == WIRE_TYPE_CNAME) {
      status = walk.follow_alias();
      if (status != VARO_OK) break;
    }
    status = walk.skip_data(head);
    if (status != VARO_OK) break;
  }
  if (status == VARO_OK && !chosen.get()) status = VARO_ERR_NO_DATA;
  if (status != VARO_OK) return status;

  mem_owner<hostent> entry(static_cast<hostent *>(mem_calloc(1, sizeof(hostent))));
  if (!entry.get()) return VARO_ERR_NO_MEMORY;
  mem_owner<char *> list(static_cast<char **>(mem_calloc(2, sizeof(char *))));
  if (!list.get()) return VARO_ERR_NO_MEMORY;
  mem_owner<char> block(static_cast<char *>(mem_alloc(static_cast<std::size_t>(address_len))));
  if (!block.get()) return VARO_ERR_NO_MEMORY;
  mem_owner<char *> aliases(static_cast<char **>(mem_calloc(1, sizeof(char *))));
  if (!aliases.get()) return VARO_ERR_NO_MEMORY;

  // Nothing can fail from here on.
  if (address_len > 0) std::memcpy(block.get(), address, static_cast<std::size_t>(address_len));
  hostent *e = entry.release();
  e->h_name = chosen.release();
  e->h_aliases = aliases.release();
  e->h_addrtype = static_cast<short>(family);
  e->h_length = static_cast<short>(address_len);
  e->h_addr_list = list.release();
  e->h_addr_list[0] = block.release();
  *host = e;
  return VARO_OK;
}

// Element 0 of h_addr_list is the start of the one address block: sorting
// moves address bytes, never the pointers.
void varo_free_host(struct hostent *host) {
  if (!host) return;
  mem_free(host->h_name);
  for (char **alias = host->h_aliases; *alias; alias++) mem_free(*alias);
  mem_free(host->h_aliases);
  mem_free(host->h_addr_list[0]);
  mem_free(host->h_addr_list);
  mem_free(host);
}
