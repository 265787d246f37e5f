// Small builders for DNS messages, so that a test case reads like the
// message it sends:
//
//   wire::bytes m = wire::header({0x1234, wire::QR | wire::RD, 1, 2}) +
//                   wire::question(wire::name("ab.c"), wire::A) +
//                   wire::record(wire::pointer(12), wire::CNAME, wire::CLASS_IN, 60, wire::name("x.c")) +
//                   wire::record(wire::name("x.c"), wire::A, wire::CLASS_IN, 60, wire::a(10, 0, 0, 1));
//
// Nothing here checks that a message is well formed: a test may build any
// bytes it needs (a wrong data length, a pointer to anywhere, a cut-off
// record) and cut or patch the result as a plain vector.
#ifndef VARO_TEST_WIRE_H
#define VARO_TEST_WIRE_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace wire {

// A vector of its own type, so that + and += are found wherever a test
// uses them.
struct bytes : std::vector<std::uint8_t> {
  using std::vector<std::uint8_t>::vector;
  bytes() = default;
  bytes(const std::vector<std::uint8_t> &v) : std::vector<std::uint8_t>(v) {}
};

bytes operator+(bytes left, const bytes &right);
bytes &operator+=(bytes &left, const bytes &right);

// Header flags as the 16-bit field (first flag byte high).
constexpr std::uint16_t QR = 0x8000;
constexpr std::uint16_t AA = 0x0400;
constexpr std::uint16_t TC = 0x0200;
constexpr std::uint16_t RD = 0x0100;
constexpr std::uint16_t RA = 0x0080;
constexpr std::uint16_t OPCODE_SHIFT = 11;

constexpr std::uint16_t A = 1;
constexpr std::uint16_t NS = 2;
constexpr std::uint16_t CNAME = 5;
constexpr std::uint16_t SOA = 6;
constexpr std::uint16_t PTR = 12;
constexpr std::uint16_t MX = 15;
constexpr std::uint16_t TXT = 16;
constexpr std::uint16_t AAAA = 28;
constexpr std::uint16_t CLASS_IN = 1;  // not IN: <windows.h> defines it
constexpr std::uint16_t CH = 3;
constexpr std::uint16_t HS = 4;

struct header_fields {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // QR, opcode, AA, TC, RD, RA and the rcode in the low 4 bits
  std::uint16_t questions = 0;
  std::uint16_t answers = 0;
  std::uint16_t authority = 0;
  std::uint16_t additional = 0;
};

bytes header(const header_fields &fields);

// A name from dotted text: each dot separates labels, nothing is escaped;
// "" and "." are the root. Ends with the zero byte.
bytes name(const std::string &dotted);
// A name from raw labels, which may hold dots, backslashes or any byte.
bytes labels(std::initializer_list<std::string> raw);
// Raw labels followed by a compression pointer instead of the zero byte.
bytes labels_then_pointer(std::initializer_list<std::string> raw, std::uint16_t offset);
// A compression pointer to offset (the two top bits set).
bytes pointer(std::uint16_t offset);

bytes question(const bytes &qname, std::uint16_t type = A, std::uint16_t qclass = CLASS_IN);

// A resource record; the data length is the size of data unless given.
bytes record(const bytes &owner, std::uint16_t type, std::uint16_t rclass, std::uint32_t ttl,
             const bytes &data);
bytes record_with_length(const bytes &owner, std::uint16_t type, std::uint16_t rclass, std::uint32_t ttl,
                         std::uint16_t data_length, const bytes &data);

bytes a(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3);  // A record data

bytes u16(std::uint16_t v);
bytes u32(std::uint32_t v);

// A query as the library builds it: one question, RD as asked.
bytes query(std::uint16_t id, const std::string &dotted, std::uint16_t type = A, std::uint16_t qclass = CLASS_IN,
            bool rd = true);

// An answer to a query: its id and question copied, QR set, RD copied from
// the query, the given rcode and flags, and the answer records appended.
bytes response_to(const bytes &query, std::uint16_t flags, std::uint16_t rcode,
                  const std::vector<bytes> &answer_records);
std::uint16_t id_of(const bytes &message);  // 0 when shorter than 2 bytes

std::string hex(const bytes &message);     // lower case, no separators
bytes from_hex(const std::string &text);  // ignores spaces; pairs of hex digits

}  // namespace wire

#endif
