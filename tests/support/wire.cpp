/*
 * Builds DNS messages as byte vectors by joining small pieces: big-endian numbers, names,
 * questions and records. Length checks cover what a length field can hold and not the stricter DNS
 * limits, so malformed messages can be built as well. response_to turns a received query into its
 * reply, and hex and from_hex convert between bytes and text.
 */
#include "support/wire.h"

#include <cctype>
#include <stdexcept>

namespace wire {

// left is taken by value and moved out, so a chain of + as in header keeps appending to one
// buffer.
bytes operator+(bytes left, const bytes &right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

bytes &operator+=(bytes &left, const bytes &right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// High byte first, as DNS sends numbers: 0x1234 becomes 12 34.
bytes u16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)}; }

bytes u32(std::uint32_t v) {
  return u16(static_cast<std::uint16_t>(v >> 16)) + u16(static_cast<std::uint16_t>(v & 0xFFFF));
}

bytes header(const header_fields &f) {
  return u16(f.id) + u16(f.flags) + u16(f.questions) + u16(f.answers) + u16(f.authority) + u16(f.additional);
}

static void put_label(bytes &out, const std::string &label) {
  // DNS stops at 63, but lengths up to 255 are let through so that a test can write an invalid
  // label.
  if (label.size() > 0xFF) throw std::invalid_argument("label longer than a length byte");
  out.push_back(static_cast<std::uint8_t>(label.size()));
  out.insert(out.end(), label.begin(), label.end());
}

bytes name(const std::string &dotted) {
  bytes out;
  // The root name is a lone zero byte.
  if (dotted.empty() || dotted == ".") return {0};
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    // For a.bc the dots are taken at 1 and, for want of another, at the end, 4, giving 1 a 2 b c
    // 0. A final dot adds no empty label, since start is then past the end.
    if (dot == std::string::npos) dot = dotted.size();
    put_label(out, dotted.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// Each string is one label as it stands, so it may hold dots, which name would split on.
bytes labels(std::initializer_list<std::string> raw) {
  bytes out;
  for (const std::string &label : raw) put_label(out, label);
  out.push_back(0);
  return out;
}

// No zero byte is added, because a pointer ends the name.
bytes labels_then_pointer(std::initializer_list<std::string> raw, std::uint16_t offset) {
  bytes out;
  for (const std::string &label : raw) put_label(out, label);
  return out + pointer(offset);
}

// The two top bits mark a pointer and leave 14 for the offset: 12 becomes C0 0C.
bytes pointer(std::uint16_t offset) { return u16(static_cast<std::uint16_t>(0xC000 | (offset & 0x3FFF))); }

bytes question(const bytes &qname, std::uint16_t type, std::uint16_t qclass) {
  return qname + u16(type) + u16(qclass);
}

// data_length is written as given and need not match the data, which allows records that claim too
// much or too little.
bytes record_with_length(const bytes &owner, std::uint16_t type, std::uint16_t rclass, std::uint32_t ttl,
                         std::uint16_t data_length, const bytes &data) {
  return owner + u16(type) + u16(rclass) + u32(ttl) + u16(data_length) + data;
}

bytes record(const bytes &owner, std::uint16_t type, std::uint16_t rclass, std::uint32_t ttl,
             const bytes &data) {
  // Without this check the cast below would wrap, and 65536 bytes would be announced as 0.
  if (data.size() > 0xFFFF) throw std::invalid_argument("record data longer than 65535 bytes");
  return record_with_length(owner, type, rclass, ttl, static_cast<std::uint16_t>(data.size()), data);
}

bytes a(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) { return {b0, b1, b2, b3}; }

std::uint16_t id_of(const bytes &message) {
  if (message.size() < 2) return 0;
  return static_cast<std::uint16_t>((message[0] << 8) | message[1]);
}

bytes query(std::uint16_t id, const std::string &dotted, std::uint16_t type, std::uint16_t qclass, bool rd) {
  header_fields h;
  h.id = id;
  h.flags = rd ? RD : 0;
  h.questions = 1;
  return header(h) + question(name(dotted), type, qclass);
}

// The question of a query built by the library: a name without pointers,
// then type and class.
static bytes question_of(const bytes &query) {
  std::size_t p = 12;
  while (p < query.size() && query[p] != 0) p += 1 + query[p];
  // Steps over the zero byte, the type and the class. If the name ran off the end, p is now beyond
  // the size and the next line throws.
  p += 1 + 4;
  if (p > query.size()) throw std::invalid_argument("query without a whole question");
  // Copying the bytes keeps the letter case of the name exactly as it was asked.
  return bytes(query.begin() + 12, query.begin() + static_cast<long>(p));
}

bytes response_to(const bytes &query, std::uint16_t flags, std::uint16_t rcode,
                  const std::vector<bytes> &answer_records) {
  if (query.size() < 12) throw std::invalid_argument("query shorter than a header");
  header_fields h;
  h.id = id_of(query);
  // The low bit of the third header byte is RD, which a reply repeats from its query. The response
  // code has four bits here, so higher ones are cut off.
  h.flags = static_cast<std::uint16_t>(QR | (query[2] & 0x01 ? RD : 0) | flags | (rcode & 0x0F));
  h.questions = 1;
  h.answers = static_cast<std::uint16_t>(answer_records.size());
  bytes out = header(h) + question_of(query);
  for (const bytes &r : answer_records) out += r;
  return out;
}

std::string hex(const bytes &message) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : message) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

bytes from_hex(const std::string &text) {
  bytes out;
  // Holds the first digit of a pair, or -1 when none is pending. For 4a it becomes 4, then the a
  // completes the byte 0x4A. White space is skipped even between the two digits.
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      throw std::invalid_argument("not a hex digit");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

}  // namespace wire
