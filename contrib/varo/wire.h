// DNS messages: wire constants, the bounded reader and writer, header
// fields, the bounded name walk and wire-form name comparison.
#ifndef VARO_WIRE_H
#define VARO_WIRE_H

#include "internal.h"

namespace varo_internal {

// ---------------------------------------------------------------------------
// DNS wire constants

constexpr std::size_t WIRE_HEADER_SIZE = 12;
constexpr std::size_t WIRE_QUESTION_TRAILER = 4;  // type, class
constexpr std::size_t WIRE_RECORD_FIXED = 10;     // type, class, ttl, data length
constexpr std::size_t WIRE_LABEL_MAX = 63;
constexpr std::size_t WIRE_UDP_MAX = 512;
constexpr std::size_t WIRE_UDP_RECEIVE = WIRE_UDP_MAX + 1;  // one byte more shows an over-long datagram
// EDNS0: the payload size advertised (the size that avoids IP fragmentation
// on any path) and the OPT record the library appends: root name, type,
// payload as class, extended rcode and flags, no data.
constexpr std::size_t WIRE_EDNS_PAYLOAD = 1232;
constexpr std::size_t WIRE_UDP_RECEIVE_EDNS = WIRE_EDNS_PAYLOAD + 1;
constexpr std::size_t WIRE_OPT_SIZE = 11;
constexpr int WIRE_TYPE_OPT = 41;
constexpr std::size_t WIRE_TCP_PREFIX = 2;
constexpr std::size_t WIRE_MESSAGE_MAX = 65535;
constexpr std::uint16_t WIRE_PORT = 53;

constexpr std::size_t WIRE_OFFSET_ID = 0;
constexpr std::size_t WIRE_OFFSET_FLAGS1 = 2;
constexpr std::size_t WIRE_OFFSET_FLAGS2 = 3;
constexpr std::size_t WIRE_OFFSET_QDCOUNT = 4;
constexpr std::size_t WIRE_OFFSET_ANCOUNT = 6;
constexpr std::size_t WIRE_OFFSET_NSCOUNT = 8;
constexpr std::size_t WIRE_OFFSET_ARCOUNT = 10;

constexpr std::uint8_t WIRE_FLAG_QR = 0x80;
constexpr std::uint8_t WIRE_MASK_OPCODE = 0x78;
constexpr int WIRE_OPCODE_SHIFT = 3;
constexpr std::uint8_t WIRE_FLAG_AA = 0x04;
constexpr std::uint8_t WIRE_FLAG_TC = 0x02;
constexpr std::uint8_t WIRE_FLAG_RD = 0x01;
constexpr std::uint8_t WIRE_FLAG_RA = 0x80;
constexpr std::uint8_t WIRE_MASK_RCODE = 0x0F;

constexpr std::uint8_t WIRE_POINTER = 0xC0;
constexpr int WIRE_TYPE_A = 1;
constexpr int WIRE_TYPE_CNAME = 5;
constexpr int WIRE_TYPE_PTR = 12;
constexpr int WIRE_TYPE_AAAA = 28;
constexpr std::size_t WIRE_ADDRESS4_SIZE = 4;
constexpr std::size_t WIRE_ADDRESS6_SIZE = 16;
constexpr int WIRE_CLASS_IN = 1;

constexpr int WIRE_RCODE_NOERROR = 0;
constexpr int WIRE_RCODE_FORMERR = 1;
constexpr int WIRE_RCODE_SERVFAIL = 2;
constexpr int WIRE_RCODE_NXDOMAIN = 3;
constexpr int WIRE_RCODE_NOTIMP = 4;
constexpr int WIRE_RCODE_REFUSED = 5;

static_assert(WIRE_HEADER_SIZE == WIRE_OFFSET_ARCOUNT + 2, "header ends after the additional count");
static_assert((WIRE_MASK_OPCODE >> WIRE_OPCODE_SHIFT) == 0x0F, "the opcode is the four bits under the mask");
static_assert(WIRE_UDP_RECEIVE > WIRE_UDP_MAX, "the receive buffer must show an over-long datagram");
static_assert(WIRE_MESSAGE_MAX + WIRE_TCP_PREFIX <= 0x10001, "the TCP prefix holds any message length");

// ---------------------------------------------------------------------------
// Bounded reader and writer over message bytes. Every read checks the
// remaining length; after the first failure the reader stays failed and
// yields zeros, so a parser checks once per record.

struct wire_reader {
  const std::uint8_t *message;
  std::size_t length;
  std::size_t position;
  bool failed;

  wire_reader(const std::uint8_t *m, std::size_t len, std::size_t pos = 0)
      : message(m), length(len), position(pos), failed(pos > len) {}

  std::size_t left() const { return failed ? 0 : length - position; }
  const std::uint8_t *here() const { return message + position; }
  bool skip(std::size_t n) {
    if (failed || n > length - position) {
      failed = true;
      return false;
    }
    position += n;
    return true;
  }
  std::uint8_t u8() {
    if (failed || length - position < 1) {
      failed = true;
      return 0;
    }
    return message[position++];
  }
  std::uint16_t u16() {
    if (failed || length - position < 2) {
      failed = true;
      return 0;
    }
    std::uint16_t v = static_cast<std::uint16_t>((message[position] << 8) | message[position + 1]);
    position += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  bool copy(void *out, std::size_t n) {
    if (failed || n > length - position) {
      failed = true;
      return false;
    }
    std::memcpy(out, message + position, n);
    position += n;
    return true;
  }
};

struct wire_writer {
  std::uint8_t *buffer;
  std::size_t capacity;
  std::size_t position;
  bool failed;

  wire_writer(std::uint8_t *b, std::size_t cap) : buffer(b), capacity(cap), position(0), failed(false) {}

  void u8(std::uint8_t v) {
    if (failed || capacity - position < 1) {
      failed = true;
      return;
    }
    buffer[position++] = v;
  }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v & 0xFF));
  }
  void bytes(const void *data, std::size_t n) {
    if (failed || capacity - position < n) {
      failed = true;
      return;
    }
    std::memcpy(buffer + position, data, n);
    position += n;
  }
};

// A 16-bit big-endian field at a fixed offset of a message known to be at
// least that long (header fields after the 12-byte check).
inline std::uint16_t wire_get16(const std::uint8_t *message, std::size_t offset) {
  return static_cast<std::uint16_t>((message[offset] << 8) | message[offset + 1]);
}
inline void wire_set16(std::uint8_t *message, std::size_t offset, std::uint16_t value) {
  message[offset] = static_cast<std::uint8_t>(value >> 8);
  message[offset + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// ---------------------------------------------------------------------------
// Header fields by name. Each takes a message known to be at least
// WIRE_HEADER_SIZE bytes long and checks nothing: the caller checks the
// length once, before the first of them.

inline std::uint16_t wire_id(const std::uint8_t *message) { return wire_get16(message, WIRE_OFFSET_ID); }
inline void wire_set_id(std::uint8_t *message, std::uint16_t id) { wire_set16(message, WIRE_OFFSET_ID, id); }
inline bool wire_qr(const std::uint8_t *message) { return (message[WIRE_OFFSET_FLAGS1] & WIRE_FLAG_QR) != 0; }
inline int wire_opcode(const std::uint8_t *message) {
  return (message[WIRE_OFFSET_FLAGS1] & WIRE_MASK_OPCODE) >> WIRE_OPCODE_SHIFT;
}
inline bool wire_aa(const std::uint8_t *message) { return (message[WIRE_OFFSET_FLAGS1] & WIRE_FLAG_AA) != 0; }
inline bool wire_tc(const std::uint8_t *message) { return (message[WIRE_OFFSET_FLAGS1] & WIRE_FLAG_TC) != 0; }
inline bool wire_rd(const std::uint8_t *message) { return (message[WIRE_OFFSET_FLAGS1] & WIRE_FLAG_RD) != 0; }
inline bool wire_ra(const std::uint8_t *message) { return (message[WIRE_OFFSET_FLAGS2] & WIRE_FLAG_RA) != 0; }
inline int wire_rcode(const std::uint8_t *message) { return message[WIRE_OFFSET_FLAGS2] & WIRE_MASK_RCODE; }
// The low four bits of rcode; the other bits of the byte stay.
inline void wire_set_rcode(std::uint8_t *message, int rcode) {
  message[WIRE_OFFSET_FLAGS2] = static_cast<std::uint8_t>((message[WIRE_OFFSET_FLAGS2] & ~WIRE_MASK_RCODE) |
                                                          (rcode & WIRE_MASK_RCODE));
}
inline std::uint16_t wire_qdcount(const std::uint8_t *message) { return wire_get16(message, WIRE_OFFSET_QDCOUNT); }
inline std::uint16_t wire_ancount(const std::uint8_t *message) { return wire_get16(message, WIRE_OFFSET_ANCOUNT); }
inline std::uint16_t wire_nscount(const std::uint8_t *message) { return wire_get16(message, WIRE_OFFSET_NSCOUNT); }
inline std::uint16_t wire_arcount(const std::uint8_t *message) { return wire_get16(message, WIRE_OFFSET_ARCOUNT); }
inline void wire_set_arcount(std::uint8_t *message, std::uint16_t count) {
  wire_set16(message, WIRE_OFFSET_ARCOUNT, count);
}

// ---------------------------------------------------------------------------
// Codec

// Length of the text the name at position expands to, or -1 when malformed.
long expanded_name_length(const std::uint8_t *position, const std::uint8_t *message, int length);
// Bytes the name at offset takes there (up to its root or first pointer),
// or -1 when malformed; the same bounded walk as the expansion.
long encoded_name_length(const std::uint8_t *message, std::size_t length, std::size_t offset);

// Names in text form are equal when the ASCII letters A-Z are taken without
// case; every other byte, escapes included, must be equal. Never locale-bound.
bool same_name(const char *a, const char *b);

// Whether the names at a_offset in a and at b_offset in b are the same name:
// label by label, ASCII letters without case, every other byte exact,
// following compression pointers in each message. Each walk reads only
// inside its message's length (a pointer at or past it is malformed, even
// where the buffer goes on) and visits at most length labels and pointers, so
// a loop ends. A malformed name is equal to none, itself included: a pointer
// out of the message, a label cut off, a length byte of 64 to 191 (no label
// type we read). Allocates and copies nothing.
bool wire_name_equal(const std::uint8_t *a, std::size_t a_length, std::size_t a_offset, const std::uint8_t *b,
                     std::size_t b_length, std::size_t b_offset);
// Whether the answer asks what the query asked: both at least a header, the
// same question count, every question of the query (name, type, class) among
// the answer's, and every question of both well formed. Allocates nothing.
bool wire_questions_agree(const std::uint8_t *query, std::size_t query_length, const std::uint8_t *answer,
                          std::size_t answer_length);
// The status a one-record lookup reports: for an answer (status VARO_OK),
// its response code's, or VARO_ERR_NO_DATA for a NOERROR answer without
// records; any other status as it is.
int answer_status(int status, const std::uint8_t *answer, int answer_len);
// Writes the query varo_build_query makes into out (room bytes) and stores
// its length; VARO_ERR_BAD_NAME for a bad name or one past room.
int build_query_into(const char *name, int query_class, int type, unsigned short id, int recursion_desired,
                     std::uint8_t *out, std::size_t room, std::size_t *length);
// The host entry of an A (AF_INET) or AAAA (AF_INET6) answer, as
// varo_parse_address_reply reads it, in one allocation released with
// mem_free (not varo_free_host): for lookups that lend the entry to their
// callback or copy it out. *host is null on failure.
// With scratch, an entry that fits its scratch_size bytes (aligned for a
// hostent) is built there instead of on the heap: *host == scratch says so.
int parse_host_block(const unsigned char *answer, int length, int family, struct hostent **host,
                     void *scratch = nullptr, std::size_t scratch_size = 0);


}  // namespace varo_internal

#endif  // VARO_WIRE_H
