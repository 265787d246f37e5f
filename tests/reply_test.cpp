// varo_parse_reply: a table of good data of every typed record, a table of
// malformed messages, header bits, bounds (cuts, a pointer past the received
// length, name and pointer limits), the allocation sweep, and the replies
// generated and read back by dnspython (tests/data/gen_replies.py). Every
// parse reads an exact-size heap copy, so ASan reports a read past the
// length; where a view is checked, the copy is gone first, so a pointer into
// it instead of into the reply's own block shows as well.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/wire.h"
#include "varo.h"

using wire::bytes;

namespace {

// Types the support builders do not name.
constexpr std::uint16_t HINFO = 13, SRV = 33, NAPTR = 35, DNAME = 39, OPT = 41, DS = 43, SSHFP = 44, RRSIG = 46,
                        NSEC = 47, DNSKEY = 48, TLSA = 52, SVCB = 64, HTTPS = 65, URI = 256, CAA = 257;
// Records of these two classes are expected to carry no typed view. That is why an MX with no data
// at all is accepted under CLASS_ANY, while the same empty data in class IN would be too short for
// the type.
constexpr std::uint16_t CLASS_NONE = 254, CLASS_ANY = 255;
// Bits of the 16-bit flags word, to be OR-ed with the ones from the wire helpers. The bit just
// above them, 0x0040, is tested as one the parser ignores.
constexpr std::uint16_t AD = 0x0020, CD = 0x0010;

// A marker that is neither null nor a real reply. If a refused parse leaves it in place, the
// parser wrote nothing to *reply, not even a null. It may be compared but never dereferenced or
// freed, so tests assert VARO_OK before they use the pointer.
varo_reply *const UNTOUCHED = reinterpret_cast<varo_reply *>(0x1);

// Parses an exact-size heap copy of the first length bytes of message (all of
// them by default) and frees the copy before returning: whatever the reply
// shows must live in its own block.
int parse_exact(const bytes &message, varo_reply **reply, std::size_t length = static_cast<std::size_t>(-1)) {
  // The default length, -1 cast to size_t, is the largest value there is, so this line turns it
  // into the whole message. Callers that test cuts pass a smaller length.
  if (length > message.size()) length = message.size();
  // A length of zero still allocates one byte, so the parser gets a valid pointer and the cut at 0
  // tests the length rather than a null argument.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[length ? length : 1]);
  std::memcpy(copy.get(), message.data(), length);
  int status = varo_parse_reply(copy.get(), static_cast<int>(length), reply);
  std::memset(copy.get(), 0xA5, length);  // a view still reading the copy sees garbage
  return status;
}

// ---------------------------------------------------------------------------
// The view as text, in the tokens of tests/data/replies.txt: a name is '='
// and the hex of its text, bytes are 'x' and their hex.

std::string N(const std::string &text) { return "=" + wire::hex(bytes(text.begin(), text.end())); }
// An empty run gives a bare "x", so an empty string still takes up a token and cannot be confused
// with one that is missing. The overloads below all end up here.
std::string X(const bytes &data) { return "x" + wire::hex(data); }
std::string X(const std::string &data) { return X(bytes(data.begin(), data.end())); }
std::string X(const unsigned char *data, std::size_t length) { return X(bytes(data, data + length)); }
std::string X(const varo_bytes &b) { return X(b.data, b.length); }
// A null name gives a token without the leading '=', so it can equal no expected name and shows as
// a mismatch instead of a crash. The root name is an empty string, not null, and gives "=" alone.
std::string name_token(const char *text) {
  if (!text) return "(null)";
  return N(text);
}

// Which records have a typed view, as the header promises: the IN types in
// IN alone, the others in every class but the meta-classes.
bool has_view(const varo_record &r) {
  // view() relies on this list to choose between a typed view and a zeroed union. A type the
  // parser learns must be added both here and to the switch in view(): missing here, the zero
  // check fails; missing there, the view comes out as an empty list.
  switch (r.type) {
    case wire::A:
    case wire::AAAA:
    case SRV:
    case NAPTR:
    case SVCB:
    case HTTPS:
      // In another class the data may have a different layout. The table has an A record in class
      // CH that holds a name and a number, which must not be read as a four-byte address.
      return r.dns_class == wire::CLASS_IN;
    case wire::NS:
    case wire::CNAME:
    case wire::SOA:
    case wire::PTR:
    case HINFO:
    case wire::MX:
    case wire::TXT:
    case DNAME:
    case DS:
    case SSHFP:
    case RRSIG:
    case NSEC:
    case DNSKEY:
    case TLSA:
    case URI:
    case CAA:
      return r.dns_class != CLASS_ANY && r.dns_class != CLASS_NONE;
    case OPT:
      // An OPT record uses its class field for the payload size, so no class test applies. A
      // payload size of 254 or 255 must not be taken for a meta-class.
      return true;
    default:
      return false;
  }
}

// Flattens the typed data into text tokens, so one comparison of string lists covers every type.
// The hand-written tables and the generated file both expect exactly this order of fields, so a
// change here has to be made in both. Lists are preceded by their count, which makes a wrong count
// visible even when the items agree.
std::vector<std::string> view(const varo_record &r) {
  const auto &v = r.data;
  std::vector<std::string> t;
  // Takes unsigned values. The largest 32-bit ones, such as the SOA minimum 4294967295, print in
  // full, but a field that can be negative must not go through here.
  auto num = [&t](unsigned long n) { t.push_back(std::to_string(n)); };
  if (!has_view(r)) {
    // Nothing but the data as it came: the union is left zero.
    static const decltype(r.data) zero{};
    // Compares the union byte by byte, so a pointer or count left behind in any of its members is
    // caught. It is an EXPECT because ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(std::memcmp(&r.data, &zero, sizeof zero), 0) << "a view on a record without one";
    return {"-"};
  }
  switch (r.type) {
    case wire::A: {
      char text[16];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", v.a.address[0], v.a.address[1], v.a.address[2], v.a.address[3]);
      t.push_back(text);
      break;
    }
    case wire::AAAA:
      t.push_back(X(v.aaaa.address, 16));
      break;
    case wire::NS:
    case wire::CNAME:
    case DNAME:
    case wire::PTR:
      // These four types hold a single name and share one union member, so they share this branch
      // too.
      t.push_back(name_token(v.name.target));
      break;
    case wire::MX:
      num(v.mx.preference);
      t.push_back(name_token(v.mx.exchange));
      break;
    case wire::TXT:
      // A TXT record with no data at all is accepted and gives the single token "0". One empty
      // string inside it would give "1" and "x".
      num(v.txt.count);
      for (std::size_t i = 0; i < v.txt.count; i++) t.push_back(X(v.txt.strings[i]));
      break;
    case wire::SOA:
      t.push_back(name_token(v.soa.mname));
      t.push_back(name_token(v.soa.rname));
      for (std::uint32_t n : {v.soa.serial, v.soa.refresh, v.soa.retry, v.soa.expire, v.soa.minimum}) num(n);
      break;
    case SRV:
      // The comma operator runs its operands from left to right, so the tokens come out in the
      // order written.
      num(v.srv.priority), num(v.srv.weight), num(v.srv.port);
      t.push_back(name_token(v.srv.target));
      break;
    case NAPTR:
      num(v.naptr.order), num(v.naptr.preference);
      for (const varo_bytes &b : {v.naptr.flags, v.naptr.services, v.naptr.regexp}) t.push_back(X(b));
      t.push_back(name_token(v.naptr.replacement));
      break;
    case CAA:
      num(v.caa.flags);
      t.push_back(X(v.caa.tag));
      t.push_back(X(v.caa.value));
      break;
    case TLSA:
      num(v.tlsa.usage), num(v.tlsa.selector), num(v.tlsa.matching_type);
      t.push_back(X(v.tlsa.data, v.tlsa.length));
      break;
    case SSHFP:
      num(v.sshfp.algorithm), num(v.sshfp.fingerprint_type);
      t.push_back(X(v.sshfp.fingerprint, v.sshfp.length));
      break;
    case URI:
      num(v.uri.priority), num(v.uri.weight);
      t.push_back(X(v.uri.target));
      break;
    case SVCB:
    case HTTPS:
      num(v.svcb.priority);
      t.push_back(name_token(v.svcb.target));
      // The parameters follow the count as flat pairs of key and value. Four parameters therefore
      // add eight tokens after the "4", as in the row svcb_params.
      num(v.svcb.count);
      for (std::size_t i = 0; i < v.svcb.count; i++) {
        num(v.svcb.params[i].key);
        t.push_back(X(v.svcb.params[i].value, v.svcb.params[i].length));
      }
      break;
    case DS:
      num(v.ds.key_tag), num(v.ds.algorithm), num(v.ds.digest_type);
      t.push_back(X(v.ds.digest, v.ds.length));
      break;
    case DNSKEY:
      num(v.dnskey.flags), num(v.dnskey.protocol), num(v.dnskey.algorithm);
      t.push_back(X(v.dnskey.key, v.dnskey.length));
      break;
    case RRSIG:
      num(v.rrsig.type_covered), num(v.rrsig.algorithm), num(v.rrsig.labels), num(v.rrsig.original_ttl);
      num(v.rrsig.expiration), num(v.rrsig.inception), num(v.rrsig.key_tag);
      t.push_back(name_token(v.rrsig.signer));
      t.push_back(X(v.rrsig.signature, v.rrsig.length));
      break;
    case NSEC:
      t.push_back(name_token(v.nsec.next));
      num(v.nsec.count);
      // The types come out as plain numbers in the order the parser stored them, so a bitmap
      // decoded out of order fails the comparison too.
      for (std::size_t i = 0; i < v.nsec.count; i++) num(v.nsec.types[i]);
      break;
    case HINFO:
      t.push_back(X(v.hinfo.cpu));
      t.push_back(X(v.hinfo.os));
      break;
    case OPT:
      // These fields come from the record's fixed part, not its data: the payload is the class,
      // and the rest is packed in the TTL. A TTL of 0x01020000 gives extended code 1 and version
      // 2, and 0x00008000 gives dnssec_ok 1.
      num(v.opt.payload), num(v.opt.extended_rcode), num(v.opt.version);
      num(static_cast<unsigned long>(v.opt.dnssec_ok));
      num(v.opt.count);
      for (std::size_t i = 0; i < v.opt.count; i++) {
        num(v.opt.options[i].code);
        t.push_back(X(v.opt.options[i].data, v.opt.options[i].length));
      }
      // A fixed word between the options and the extended error, so the tokens of the one cannot
      // be read as those of the other.
      t.push_back("ede");
      // Converted directly instead of through num, because the code is -1 when the record has no
      // such option. Code 0 is a real value, as in the row opt_ede_without_text, so zero could not
      // mean "none".
      t.push_back(std::to_string(v.opt.ede_code));
      t.push_back(X(v.opt.ede_text));
      break;
  }
  return t;
}

std::string join(const std::vector<std::string> &tokens) {
  std::string out;
  for (const std::string &t : tokens) out += (out.empty() ? "" : " ") + t;
  return out;
}

// Gives both the raw data and the typed view. The raw part keeps compression pointers as they were
// received, while names in the view are written out in full.
std::string record_line(const char *section, const varo_record &r) {
  std::vector<std::string> t{section,
                             name_token(r.name),
                             std::to_string(r.type),
                             std::to_string(r.dns_class),
                             std::to_string(r.ttl),
                             X(r.rdata, r.rdata_length)};
  for (const std::string &s : view(r)) t.push_back(s);
  return join(t);
}

// The whole reply, line by line as replies.txt writes it.
std::vector<std::string> reply_lines(const varo_reply *r) {
  std::vector<std::string> lines;
  // Large enough for any 32-bit values: "header " is 7 characters, the first number at most 10,
  // and the nine others at most 11 with a space before each, which makes 125 and the ending null.
  char header[128];
  std::snprintf(header, sizeof header, "header %u %d %d %d %d %d %d %d %d %d", r->id, r->qr, r->opcode, r->aa, r->tc,
                r->rd, r->ra, r->ad, r->cd, r->rcode);
  lines.push_back(header);
  // A null name means the message had no question. A question for the root has an empty name
  // instead and prints as "question =" with its type and class.
  if (r->question_name)
    lines.push_back("question " + name_token(r->question_name) + " " + std::to_string(r->question_type) + " " +
                    std::to_string(r->question_class));
  else
    lines.push_back("question -");
  for (std::size_t i = 0; i < r->answer_count; i++) lines.push_back(record_line("an", r->answer[i]));
  for (std::size_t i = 0; i < r->authority_count; i++) lines.push_back(record_line("ns", r->authority[i]));
  for (std::size_t i = 0; i < r->additional_count; i++) lines.push_back(record_line("ar", r->additional[i]));
  if (r->opt) {
    EXPECT_EQ(r->opt->type, OPT);
    // The opt pointer refers to an element of the additional array, not to a copy, so subtracting
    // the array's start gives its index. "opt 1" means it is the second additional record.
    lines.push_back("opt " + std::to_string(r->opt - r->additional));
  } else {
    lines.push_back("opt -");
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Messages: a reply to "q.example.com A" (the question name at 12, so
// pointer(12) is q.example.com and pointer(14) example.com).

const bytes QUESTION = wire::question(wire::name("q.example.com"), wire::A);
// A pointer takes two bytes and reaches back to the question, so a record owned by it has a fixed
// size whatever the length of the question name.
const bytes Q = wire::pointer(12);
const bytes EXAMPLE = wire::pointer(14);

// The first record starts at offset 31, after 12 bytes of header and 19 of question. With the
// default owner its data starts at 43: 2 bytes of pointer, 8 of type, class and TTL, and 2 of
// length. The tables use 31, 43 and 45 as literal pointer targets, so a change to QUESTION or to
// the default owner would make those rows test something else.
bytes rr(std::uint16_t type, const bytes &data, const bytes &owner = Q, std::uint16_t rclass = wire::CLASS_IN,
         std::uint32_t ttl = 300) {
  return wire::record(owner, type, rclass, ttl, data);
}

// The counts in the header come from the sizes of the lists, so a message built here agrees with
// itself. Rows that need a wrong count put the header together by hand. The ID 0x1234 shows up as
// 4660 in the expected header lines.
bytes message(const std::vector<bytes> &answer, const std::vector<bytes> &authority = {},
              const std::vector<bytes> &additional = {}, std::uint16_t flags = wire::QR | wire::RD | wire::RA) {
  bytes m =
      wire::header({0x1234, flags, 1, static_cast<std::uint16_t>(answer.size()),
                    static_cast<std::uint16_t>(authority.size()), static_cast<std::uint16_t>(additional.size())}) +
      QUESTION;
  for (const auto *section : {&answer, &authority, &additional})
    for (const bytes &r : *section) m += r;
  return m;
}

bytes reply(const bytes &record) { return message({record}); }

// A length byte followed by the text. The length is cast to one byte, so 255 characters is the
// longest string that may be passed.
bytes str(const std::string &s) { return bytes{static_cast<std::uint8_t>(s.size())} + bytes(s.begin(), s.end()); }
// Text without a length byte, for fields that run to the end of their data, such as a CAA value, a
// URI target or the text of an extended error.
bytes raw(const std::string &s) { return bytes(s.begin(), s.end()); }
// The payload size is passed as the record's class and the extended code, version and flags as its
// TTL. The owner must be the root, since any other owner makes the record malformed.
bytes opt_record(const bytes &options, std::uint16_t payload = 1232, std::uint32_t ttl = 0) {
  return rr(OPT, options, wire::name(""), payload, ttl);
}
// A code, a 16-bit length and the data. SVCB and HTTPS parameters have the same layout, so the
// tables build those with this function as well.
bytes option(std::uint16_t code, const bytes &data) {
  return wire::u16(code) + wire::u16(static_cast<std::uint16_t>(data.size())) + data;
}

// Parts for names at the limits. Three labels of 63 take 192 bytes with their length bytes; one of
// 61 adds 62 and the root byte 1, which makes 255, the longest name allowed. A last label of 62
// gives 256, and L64 is one over the limit for a single label.
const std::string L63(63, 'a'), L61(61, 'b'), L62(62, 'b'), L64(64, 'a');

// K pointers in a row, each to the next, the last to a root byte: an
// unknown type's data holding them, then a CNAME whose target is the first.
// With owned_by_target, a third record is owned by a pointer to that
// target: a name of K + 1 pointers.
bytes pointer_chain(std::size_t k, bool owned_by_target = false) {
  // Comes to 43 with the current question. Every pointer below is worked out from it.
  std::size_t base = 12 + QUESTION.size() + 2 + 10;  // the unknown record's data
  bytes chain;
  // Writes k - 1 pointers, each to the one two bytes further on, and the last to the root byte.
  // The pointer in the CNAME is the k-th. For k = 128 that is 127 pointers from offset 43 and the
  // root byte at 297.
  for (std::size_t i = 1; i < k; i++) chain += wire::pointer(static_cast<std::uint16_t>(base + 2 * i));
  chain.push_back(0);
  // The carrier has a type the parser does not know, so its data is kept as raw bytes and the
  // pointers in it are followed only when the CNAME leads there.
  std::vector<bytes> records{rr(65280, chain), rr(wire::CNAME, wire::pointer(static_cast<std::uint16_t>(base)))};
  // Where the CNAME's data starts: past the carrier's data, then a two-byte owner and ten fixed
  // bytes. For k = 127 the chain is 253 bytes long and the target is at 308.
  std::size_t target = base + chain.size() + 2 + 10;
  if (owned_by_target) records.push_back(rr(65280, {}, wire::pointer(static_cast<std::uint16_t>(target))));
  return message(records);
}

// ---------------------------------------------------------------------------
// Typed views of good data, one row a record: the view of the first record.

struct view_case {
  // Also becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores only.
  const char *row;
  bytes message;
  std::vector<std::string> view;
  std::size_t trailing = 0;  // bytes after the last record
};

// GoogleTest calls this when it describes a parameter. Without it a failure would print the bytes
// of the struct.
void PrintTo(const view_case &c, std::ostream *os) { *os << c.row; }

// Three blocks of window number, length and bitmap. A set bit stands for window * 256 + byte * 8 +
// its place from the top bit. The last block has 0x01 in byte 31 of window 255: 65280 + 248 + 7 =
// 65535. Its 32 bytes are the longest bitmap allowed.
const bytes NSEC_BITMAP =
    bytes{0, 6, 0x62, 0x01, 0x80, 0x08, 0x00, 0x03} + bytes{1, 1, 0x40} + bytes{255, 32} + bytes(31, 0) + bytes{0x01};

// Built at start-up from the constants above. Such objects are initialised in the order they are
// defined in a file, so those constants must stay above the table. The rows with pointer chains
// and the one with the 255-byte owner test a later record; the view they list belongs to the plain
// first record, and the point is that the message is accepted at all.
const view_case view_cases[] = {
    {"a", reply(rr(wire::A, wire::a(192, 0, 2, 1))), {"192.0.2.1"}},
    {"aaaa",
     reply(rr(wire::AAAA, wire::from_hex("20010db8000000000000000000000001"))),
     {X(wire::from_hex("20010db8000000000000000000000001"))}},
    {"ns_compressed", reply(rr(wire::NS, wire::labels_then_pointer({"ns1"}, 14))), {N("ns1.example.com")}},
    {"cname_plain", reply(rr(wire::CNAME, wire::name("x.example.net"))), {N("x.example.net")}},
    {"cname_to_question", reply(rr(wire::CNAME, Q)), {N("q.example.com")}},
    {"cname_escapes_dot_and_backslash",
     reply(rr(wire::CNAME, wire::labels({"a.b", "c\\d", "e"}))),
     {N("a\\.b.c\\\\d.e")}},
    {"cname_to_root", reply(rr(wire::CNAME, wire::name(""))), {N("")}},
    {"dname_uncompressed", reply(rr(DNAME, wire::name("example.org"))), {N("example.org")}},
    {"ptr_compressed", reply(rr(wire::PTR, wire::labels_then_pointer({"host"}, 14))), {N("host.example.com")}},
    {"mx_compressed",
     reply(rr(wire::MX, wire::u16(10) + wire::labels_then_pointer({"mail"}, 14))),
     {"10", N("mail.example.com")}},
    {"txt_strings_with_any_byte",
     reply(rr(wire::TXT, str("abc") + str("") + bytes{3, 0, 0xFF, '"'} + str(std::string(255, 'z')))),
     {"4", X("abc"), X(""), X(bytes{0, 0xFF, '"'}), X(std::string(255, 'z'))}},
    {"txt_no_strings", reply(rr(wire::TXT, {})), {"0"}},
    {"soa_names_compressed",
     reply(rr(wire::SOA, wire::labels_then_pointer({"ns"}, 14) + wire::labels_then_pointer({"host", "master"}, 14) +
                             wire::u32(2024010101) + wire::u32(7200) + wire::u32(3600) + wire::u32(1209600) +
                             wire::u32(0xFFFFFFFF))),
     {N("ns.example.com"), N("host.master.example.com"), "2024010101", "7200", "3600", "1209600", "4294967295"}},
    {"srv",
     reply(rr(SRV, wire::u16(0) + wire::u16(5) + wire::u16(5060) + wire::name("sip.example.com"))),
     {"0", "5", "5060", N("sip.example.com")}},
    {"srv_root_target",
     reply(rr(SRV, wire::u16(1) + wire::u16(2) + wire::u16(3) + wire::name(""))),
     {"1", "2", "3", N("")}},
    {"naptr",
     reply(rr(NAPTR,
              wire::u16(100) + wire::u16(10) + str("U") + str("E2U+sip") + str("!^.*$!sip:a@b.c!") + wire::name(""))),
     {"100", "10", X("U"), X("E2U+sip"), X("!^.*$!sip:a@b.c!"), N("")}},
    {"naptr_replacement",
     reply(rr(NAPTR, wire::u16(1) + wire::u16(2) + str("S") + str("") + str("") + wire::name("_sip._udp.example.com"))),
     {"1", "2", X("S"), X(""), X(""), N("_sip._udp.example.com")}},
    {"caa",
     reply(rr(CAA, bytes{128} + str("issue") + raw("ca.example.net"))),
     {"128", X("issue"), X("ca.example.net")}},
    {"caa_empty_value", reply(rr(CAA, bytes{0} + str("iodef"))), {"0", X("iodef"), X("")}},
    {"tlsa", reply(rr(TLSA, bytes{3, 1, 1} + bytes(32, 0xAB))), {"3", "1", "1", X(bytes(32, 0xAB))}},
    {"tlsa_no_data", reply(rr(TLSA, bytes{0, 0, 0})), {"0", "0", "0", X("")}},
    {"sshfp", reply(rr(SSHFP, bytes{4, 2} + bytes(32, 0x11))), {"4", "2", X(bytes(32, 0x11))}},
    {"uri",
     reply(rr(URI, wire::u16(10) + wire::u16(1) + raw("ftp://ftp.example.com/"))),
     {"10", "1", X("ftp://ftp.example.com/")}},
    {"svcb_params",
     reply(rr(SVCB, wire::u16(1) + wire::name("svc.example.net") + option(1, str("h2") + str("h3")) +
                        option(3, wire::u16(8443)) + option(4, wire::a(192, 0, 2, 7)) + option(65000, {}))),
     {"1", N("svc.example.net"), "4", "1", X(str("h2") + str("h3")), "3", X(wire::u16(8443)), "4",
      X(wire::a(192, 0, 2, 7)), "65000", X("")}},
    {"https_alias_mode",
     reply(rr(HTTPS, wire::u16(0) + wire::name("pool.example.org"))),
     {"0", N("pool.example.org"), "0"}},
    {"https_root_target",
     reply(rr(HTTPS, wire::u16(1) + wire::name("") + option(2, {}))),
     {"1", N(""), "1", "2", X("")}},
    {"ds", reply(rr(DS, wire::u16(60485) + bytes{5, 1} + bytes(20, 0x2B))), {"60485", "5", "1", X(bytes(20, 0x2B))}},
    {"dnskey",
     reply(rr(DNSKEY, wire::u16(257) + bytes{3, 13} + bytes(64, 0x99))),
     {"257", "3", "13", X(bytes(64, 0x99))}},
    {"rrsig",
     reply(rr(RRSIG, wire::u16(wire::A) + bytes{13, 3} + wire::u32(3600) + wire::u32(1700000000) +
                         wire::u32(1690000000) + wire::u16(2371) + wire::name("example.com") + bytes(64, 0x55))),
     {"1", "13", "3", "3600", "1700000000", "1690000000", "2371", N("example.com"), X(bytes(64, 0x55))}},
    {"nsec_windows_decoded_in_order",
     reply(rr(NSEC, wire::name("z.example.com") + NSEC_BITMAP)),
     // 0x62: 1 2 6; 0x01: 15; 0x80: 16; 0x08: 28; 0x03: 46 47; window 1: 257; window 255: 65535.
     {N("z.example.com"), "10", "1", "2", "6", "15", "16", "28", "46", "47", "257", "65535"}},
    {"nsec_no_types", reply(rr(NSEC, wire::name("example.com"))), {N("example.com"), "0"}},
    {"hinfo", reply(rr(HINFO, str("PDP-11") + str("UNIX"))), {X("PDP-11"), X("UNIX")}},
    {"hinfo_empty_strings", reply(rr(HINFO, str("") + str(""))), {X(""), X("")}},
    {"opt_without_options",
     message({}, {}, {opt_record({}, 4096, 0x00008000)}),
     {"4096", "0", "0", "1", "0", "ede", "-1", "x"}},
    {"opt_options_and_first_ede",
     message({}, {},
             {opt_record(
                 option(10, bytes(8, 7)) + option(15, wire::u16(18) + raw("prohibited")) + option(15, wire::u16(3)),
                 1232, 0x01020000)}),
     {"1232", "1", "2", "0", "3", "10", X(bytes(8, 7)), "15", X(wire::u16(18) + raw("prohibited")), "15",
      X(wire::u16(3)), "ede", "18", X("prohibited")}},
    {"opt_ede_without_text",
     message({}, {}, {opt_record(option(15, wire::u16(0)))}),
     {"1232", "0", "0", "0", "1", "15", X(wire::u16(0)), "ede", "0", X("")}},
    {"unknown_type_rdata_only", reply(rr(65280, raw("anything at all"))), {"-"}},
    {"unknown_type_empty", reply(rr(1234, {})), {"-"}},
    {"a_in_chaos_class_rdata_only",
     reply(rr(wire::A, wire::name("ch.example") + wire::u16(0x1234), Q, wire::CH)),
     {"-"}},
    {"srv_in_hesiod_rdata_only", reply(rr(SRV, bytes{1}, Q, wire::HS)), {"-"}},
    {"txt_in_chaos_class_typed", reply(rr(wire::TXT, str("9.18.0"), Q, wire::CH)), {"1", X("9.18.0")}},
    {"class_any_rdata_only", reply(rr(wire::MX, {}, Q, CLASS_ANY)), {"-"}},
    {"class_none_rdata_only", reply(rr(wire::A, wire::a(1, 2, 3, 4), Q, CLASS_NONE)), {"-"}},
    {"name_of_255_bytes",
     reply(rr(wire::CNAME, wire::labels({L63, L63, L63, L61}))),
     {N(L63 + "." + L63 + "." + L63 + "." + L61)}},
    // 241 bytes at 31, then 14 more in front of a pointer to them.
    {"owner_of_255_bytes_through_a_pointer",
     message({rr(wire::A, wire::a(1, 1, 1, 1), wire::labels({L63, L63, L63, std::string(47, 'c')})),
              rr(wire::A, wire::a(2, 2, 2, 2), wire::labels_then_pointer({"x", "abcdefghijk"}, 31))}),
     {"1.1.1.1"}},
    {"pointer_chain_of_128", pointer_chain(128), {"-"}},
    {"pointer_to_a_name_of_127_pointers", pointer_chain(127, true), {"-"}},
    {"trailing_bytes_after_the_records_left",
     reply(rr(wire::A, wire::a(10, 0, 0, 1))) + bytes{0xC0, 0xFF, 0},
     {"10.0.0.1"},
     3},
};

class TypedView : public ::testing::TestWithParam<view_case> {};

TEST_P(TypedView, FirstRecordShowsItsFields) {
  const view_case &c = GetParam();
  // From here on this local hides the helper function of the same name, so messages have to be
  // built before such a declaration.
  varo_reply *reply = UNTOUCHED;
  ASSERT_EQ(parse_exact(c.message, &reply), VARO_OK);
  // The OPT rows have no answers, so their record is the first additional one.
  const varo_record *first = reply->answer_count ? reply->answer : reply->additional;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(view(*first), c.view);
  // The data is the record's own bytes: the message's last record ends
  // the message but for trailing bytes, after the length it gives.
  const varo_record &last =
      reply->answer_count ? reply->answer[reply->answer_count - 1] : reply->additional[reply->additional_count - 1];
  // Works back from the end of the message. For row "a" the message is 47 bytes and the length is
  // 4, so the data is at 43 to 47. The row with three trailing bytes has 50, and taking them off
  // gives the same range.
  std::size_t end = c.message.size() - c.trailing, start = end - last.rdata_length;
  // The two bytes in front of the data are its length on the wire, high byte first. Checking them
  // shows that the reported length was taken from the record and not from the size of a decoded
  // view.
  EXPECT_EQ(static_cast<std::size_t>(c.message[start - 2] << 8 | c.message[start - 1]), last.rdata_length);
  // The raw data is compared as received: a compressed name still ends in its two-byte pointer
  // here, although the view shows it written out.
  EXPECT_EQ(X(last.rdata, last.rdata_length),
            X(bytes(c.message.begin() + static_cast<long>(start), c.message.begin() + static_cast<long>(end))));
  varo_free_reply(reply);
}

// Makes one test of each row and names it after the row, so a single row can be run with a filter.
INSTANTIATE_TEST_SUITE_P(Reply, TypedView, ::testing::ValuesIn(view_cases),
                         [](const auto &info) { return std::string(info.param.row); });

// ---------------------------------------------------------------------------
// Malformed messages: each refused whole, *reply untouched.

struct bad_case {
  const char *row;
  bytes message;
};

void PrintTo(const bad_case &c, std::ostream *os) { *os << c.row; }

// Sixteen bytes with a pointer as owner, valid by itself, for rows whose fault lies elsewhere in
// the message.
const bytes GOOD_A = rr(wire::A, wire::a(192, 0, 2, 1));
// Written without compression, so it also fits the types that forbid pointers. A row using it is
// then refused for the fault it names and not for its target.
const bytes TARGET = wire::name("t.example.com");

// Many rows sit one step past a limit that view_cases reaches: a name of 256 bytes against 255,
// 129 pointers against 128. Offsets follow from the layout: 31 is the first record's owner, 43 its
// data, and 45 the end of a message whose data is a single pointer. So pointer(31) as owner points
// at itself, and pointer(45) points just past the message.
const bad_case bad_cases[] = {
    // The header, the question and the counts.
    {"eleven_bytes", bytes(11, 0)},
    {"two_questions", wire::header({1, wire::QR, 2, 0}) + QUESTION + QUESTION},
    {"question_missing", wire::header({1, wire::QR, 1, 0})},
    {"question_trailer_cut", wire::header({1, wire::QR, 1, 0}) + wire::name("q.example.com") + wire::u16(1)},
    {"answer_count_past_records", wire::header({1, wire::QR, 1, 2}) + QUESTION + GOOD_A},
    {"answer_count_65535", wire::header({1, wire::QR, 1, 65535}) + QUESTION + GOOD_A},
    {"additional_count_past_records", wire::header({1, wire::QR, 1, 1, 0, 1}) + QUESTION + GOOD_A},
    {"fixed_part_cut", wire::header({1, wire::QR, 1, 1}) + QUESTION + Q + wire::u16(wire::A) + bytes{0, 1, 0}},
    {"data_past_message", wire::header({1, wire::QR, 1, 1}) + QUESTION +
                              wire::record_with_length(Q, wire::A, wire::CLASS_IN, 1, 5, wire::a(1, 2, 3, 4))},
    // Names anywhere.
    {"question_name_loops", wire::header({1, wire::QR, 1, 0}) + wire::pointer(12) + wire::u32(0x00010001)},
    {"owner_points_at_itself", message({rr(wire::A, wire::a(1, 2, 3, 4), wire::pointer(31))})},
    {"target_loops_through_two_pointers",
     message({rr(wire::CNAME, wire::pointer(45))}) + wire::pointer(43)},  // 43 is the target, 45 after the message
    {"loop_through_a_label", reply(rr(wire::CNAME, wire::labels_then_pointer({"a"}, 43)))},
    {"pointer_to_message_length", reply(rr(wire::CNAME, wire::pointer(45)))},
    {"pointer_second_byte_cut", reply(rr(wire::CNAME, bytes{0xC0}))},
    {"label_64", reply(rr(wire::CNAME, wire::labels({L64})))},
    {"label_type_0x80", reply(rr(wire::CNAME, bytes{0x80, 0}))},
    {"name_of_256_bytes", reply(rr(wire::CNAME, wire::labels({L63, L63, L63, L62})))},
    {"owner_of_256_bytes_through_a_pointer",
     message({rr(wire::A, wire::a(1, 1, 1, 1), wire::labels({L63, L63, L63, std::string(47, 'c')})),
              rr(wire::A, wire::a(2, 2, 2, 2), wire::labels_then_pointer({"x", "abcdefghijkl"}, 31))})},
    {"zero_byte_in_owner", reply(rr(wire::A, wire::a(1, 2, 3, 4), wire::labels({std::string("a\0b", 3)})))},
    {"zero_byte_in_target", reply(rr(wire::MX, wire::u16(1) + wire::labels({std::string("\0", 1)})))},
    {"pointer_chain_of_129", pointer_chain(129)},
    {"pointer_to_a_name_of_128_pointers", pointer_chain(128, true)},
    // Data that does not fit its type.
    {"a_short", reply(rr(wire::A, {1, 2, 3}))},
    {"a_long", reply(rr(wire::A, {1, 2, 3, 4, 5}))},
    {"aaaa_short", reply(rr(wire::AAAA, bytes(15, 1)))},
    {"aaaa_long", reply(rr(wire::AAAA, bytes(17, 1)))},
    {"ns_empty", reply(rr(wire::NS, {}))},
    {"ns_trailing_byte", reply(rr(wire::NS, TARGET + bytes{0}))},
    {"ns_name_past_data", message({wire::record_with_length(Q, wire::NS, wire::CLASS_IN, 1, 5, TARGET)})},
    {"cname_pointer_past_data",
     message({wire::record_with_length(Q, wire::CNAME, wire::CLASS_IN, 1, 1, wire::pointer(12))})},
    {"mx_short", reply(rr(wire::MX, {0}))},
    {"mx_without_name", reply(rr(wire::MX, wire::u16(5)))},
    {"txt_string_past_data", reply(rr(wire::TXT, bytes{5, 'a', 'b'}))},
    {"soa_short", reply(rr(wire::SOA, TARGET + TARGET + bytes(19, 0)))},
    {"soa_long", reply(rr(wire::SOA, TARGET + TARGET + bytes(21, 0)))},
    {"srv_short", reply(rr(SRV, wire::u16(1) + wire::u16(2)))},
    {"srv_trailing", reply(rr(SRV, wire::u16(1) + wire::u16(2) + wire::u16(3) + TARGET + bytes{1}))},
    {"naptr_string_cut", reply(rr(NAPTR, wire::u16(1) + wire::u16(2) + str("S") + bytes{9, 'x'}))},
    {"naptr_without_replacement", reply(rr(NAPTR, wire::u16(1) + wire::u16(2) + str("S") + str("") + str("")))},
    {"caa_empty_tag", reply(rr(CAA, bytes{0, 0} + raw("value")))},
    {"caa_tag_past_data", reply(rr(CAA, bytes{0, 9} + raw("issue")))},
    {"tlsa_short", reply(rr(TLSA, {3, 1}))},
    {"sshfp_short", reply(rr(SSHFP, {1}))},
    {"uri_empty_target", reply(rr(URI, wire::u16(1) + wire::u16(2)))},
    {"svcb_keys_descending", reply(rr(SVCB, wire::u16(1) + TARGET + option(3, wire::u16(443)) + option(1, str("h2"))))},
    {"svcb_key_repeated",
     reply(rr(SVCB, wire::u16(1) + TARGET + option(3, wire::u16(443)) + option(3, wire::u16(80))))},
    {"svcb_value_past_data", reply(rr(HTTPS, wire::u16(1) + TARGET + wire::u16(3) + wire::u16(4) + wire::u16(443)))},
    {"svcb_key_cut", reply(rr(SVCB, wire::u16(1) + TARGET + bytes{0}))},
    {"svcb_without_target", reply(rr(SVCB, wire::u16(1)))},
    {"ds_short", reply(rr(DS, {0, 1, 8}))},
    {"dnskey_short", reply(rr(DNSKEY, {1, 1, 3}))},
    {"rrsig_short", reply(rr(RRSIG, bytes(17, 0)))},
    {"rrsig_without_signer", reply(rr(RRSIG, bytes(18, 0)))},
    {"nsec_windows_descending", reply(rr(NSEC, TARGET + bytes{1, 1, 0x40, 0, 1, 0x40}))},
    {"nsec_window_repeated", reply(rr(NSEC, TARGET + bytes{0, 1, 0x40, 0, 1, 0x20}))},
    {"nsec_window_empty", reply(rr(NSEC, TARGET + bytes{0, 0}))},
    {"nsec_window_33_bytes", reply(rr(NSEC, TARGET + bytes{0, 33} + bytes(33, 1)))},
    {"nsec_window_past_data", reply(rr(NSEC, TARGET + bytes{0, 4, 0x40}))},
    {"nsec_window_cut", reply(rr(NSEC, TARGET + bytes{0}))},
    {"hinfo_one_string", reply(rr(HINFO, str("x86")))},
    {"hinfo_trailing", reply(rr(HINFO, str("x86") + str("Linux") + bytes{0}))},
    {"misfit_after_good_records", message({GOOD_A, GOOD_A}, {rr(wire::MX, {0})})},
    // Compression pointers where the format forbids them.
    {"pointer_in_dname", reply(rr(DNAME, EXAMPLE))},
    {"pointer_in_dname_to_a_name_read_before", reply(rr(DNAME, Q))},
    {"pointer_in_srv_target",
     reply(rr(SRV, wire::u16(1) + wire::u16(2) + wire::u16(3) + wire::labels_then_pointer({"sip"}, 14)))},
    {"pointer_in_naptr_replacement",
     reply(rr(NAPTR, wire::u16(1) + wire::u16(2) + str("S") + str("") + str("") + EXAMPLE))},
    {"pointer_in_rrsig_signer", reply(rr(RRSIG, bytes(18, 0) + EXAMPLE + bytes(8, 1)))},
    {"pointer_in_nsec_next", reply(rr(NSEC, EXAMPLE + bytes{0, 1, 0x40}))},
    {"pointer_in_svcb_target", reply(rr(SVCB, wire::u16(1) + EXAMPLE))},
    {"pointer_in_https_target", reply(rr(HTTPS, wire::u16(0) + wire::labels_then_pointer({"cdn"}, 14)))},
    // OPT records.
    {"opt_in_answer", message({opt_record({})})},
    {"opt_in_authority", message({}, {opt_record({})})},
    {"two_opt_records", message({}, {}, {opt_record({}), opt_record({})})},
    {"opt_owner_not_root", message({}, {}, {rr(OPT, {}, Q, 1232)})},
    {"opt_option_past_data", message({}, {}, {opt_record(wire::u16(10) + wire::u16(8) + bytes{1, 2})})},
    {"opt_option_header_cut", message({}, {}, {opt_record(bytes{0, 10, 0})})},
    {"ede_option_without_code", message({}, {}, {opt_record(option(15, {0}))})},
};

class MalformedReply : public ::testing::TestWithParam<bad_case> {};

TEST_P(MalformedReply, IsRefusedWholeAndLeavesReplyUntouched) {
  const bad_case &c = GetParam();
  varo_reply *reply = UNTOUCHED;
  // Installed right before the parse and read before it is removed, so the count covers this one
  // call. parse_exact makes its own copy with new[], so a count of zero requires that the hook
  // does not see that allocation.
  alloc_fault_install(0);
  // The checks up to the uninstall are EXPECTs on purpose of order: an ASSERT that failed would
  // leave the test with the hook still installed for the tests that follow.
  EXPECT_EQ(parse_exact(c.message, &reply), VARO_ERR_BAD_RESPONSE);
  EXPECT_EQ(reply, UNTOUCHED);
  // This also holds for rows whose fault is in the last record, such as misfit_after_good_records.
  // The parser therefore has to check the whole message before it asks for memory.
  EXPECT_EQ(alloc_fault_calls(), 0u) << "a refused message is never allocated for";
  alloc_fault_uninstall();
}

INSTANTIATE_TEST_SUITE_P(Reply, MalformedReply, ::testing::ValuesIn(bad_cases),
                         [](const auto &info) { return std::string(info.param.row); });

TEST(ReplyArguments, NullOrNegativeIsABadResponse) {
  // Built before the next line, whose variable hides the helper function reply().
  bytes m = reply(GOOD_A);
  varo_reply *reply = UNTOUCHED;
  // The length is plausible by itself, so the null message is the one reason for refusal.
  EXPECT_EQ(varo_parse_reply(nullptr, 40, &reply), VARO_ERR_BAD_RESPONSE);
  EXPECT_EQ(varo_parse_reply(m.data(), -1, &reply), VARO_ERR_BAD_RESPONSE);
  EXPECT_EQ(reply, UNTOUCHED);
  // The message is good here, so the missing place for the result is what gets refused.
  EXPECT_EQ(varo_parse_reply(m.data(), static_cast<int>(m.size()), nullptr), VARO_ERR_BAD_RESPONSE);
  // Freeing null has to do nothing. There is no value to check; a crash would fail the test.
  varo_free_reply(nullptr);
}

// ---------------------------------------------------------------------------
// Header and question

TEST(ReplyHeader, EveryBitAndTheTwelveBitRcode) {
  // Each row sets the whole flags word and compares the complete header line, so a bit that leaks
  // into a neighbouring field shows up as well.
  struct row {
    const char *name;
    std::uint16_t flags;
    bytes opt;  // an OPT record in the additional section, or none
    // The fields after the ID are qr, opcode, aa, tc, rd, ra, ad, cd and rcode. The rcode joins
    // the top byte of the OPT's TTL, shifted up four bits, to the four bits of the header: 1 and 0
    // give 16, and 0xFF and 3 give 4080 + 3 = 4083.
    std::string header;
  } rows[] = {
      {"nothing_set", 0, {}, "header 4660 0 0 0 0 0 0 0 0 0"},
      {"every_bit",
       wire::QR | wire::AA | wire::TC | wire::RD | wire::RA | AD | CD | 5,
       {},
       "header 4660 1 0 1 1 1 1 1 1 5"},
      {"opcode_15_alone", 15 << wire::OPCODE_SHIFT, {}, "header 4660 0 15 0 0 0 0 0 0 0"},
      {"opcode_2_and_ad",
       static_cast<std::uint16_t>(2 << wire::OPCODE_SHIFT | AD),
       {},
       "header 4660 0 2 0 0 0 0 1 0 0"},
      {"cd_alone", CD, {}, "header 4660 0 0 0 0 0 0 0 1 0"},
      {"z_bit_ignored", 0x0040, {}, "header 4660 0 0 0 0 0 0 0 0 0"},
      {"badvers_from_opt", wire::QR, opt_record({}, 1232, 0x01000000), "header 4660 1 0 0 0 0 0 0 0 16"},
      {"both_parts_of_rcode", wire::QR | 3, opt_record({}, 1232, 0xFF000000), "header 4660 1 0 0 0 0 0 0 0 4083"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A row without an OPT needs an empty list. A list holding one empty record would put a count
    // of 1 in the header with nothing behind it, and the message would be refused.
    bytes m = message({GOOD_A}, {}, r.opt.empty() ? std::vector<bytes>{} : std::vector<bytes>{r.opt}, r.flags);
    varo_reply *reply = nullptr;
    ASSERT_EQ(parse_exact(m, &reply), VARO_OK);
    EXPECT_EQ(reply_lines(reply)[0], r.header);
    EXPECT_EQ(reply->opt != nullptr, !r.opt.empty());
    varo_free_reply(reply);
  }
}

TEST(ReplyQuestion, AbsentQuestionIsNullAndRecordsStillRead) {
  // Without a question the record starts at offset 12, so it needs an owner name of its own: the
  // usual pointer to 12 would point at itself.
  bytes m = wire::header({7, wire::QR, 0, 1}) + rr(wire::A, wire::a(1, 2, 3, 4), wire::name("a.example"));
  varo_reply *reply = nullptr;
  ASSERT_EQ(parse_exact(m, &reply), VARO_OK);
  EXPECT_EQ(reply->question_name, nullptr);
  EXPECT_EQ(reply->question_type, 0);
  ASSERT_EQ(reply->answer_count, 1u);
  EXPECT_STREQ(reply->answer[0].name, "a.example");
  varo_free_reply(reply);

  // The opposite case, a question and no records. Empty sections have null arrays, so callers must
  // go by the counts before they read a record.
  bytes q = message({}, {}, {}, wire::QR);
  ASSERT_EQ(parse_exact(q, &reply), VARO_OK);
  EXPECT_STREQ(reply->question_name, "q.example.com");
  EXPECT_EQ(reply->question_type, wire::A);
  EXPECT_EQ(reply->question_class, wire::CLASS_IN);
  EXPECT_EQ(reply->answer, nullptr);
  EXPECT_EQ(reply->answer_count + reply->authority_count + reply->additional_count, 0u);
  EXPECT_EQ(reply->opt, nullptr);
  varo_free_reply(reply);
}

TEST(ReplySections, RecordsLandInTheirSectionsInOrderWithOptAmongTheAdditional) {
  bytes m = message({GOOD_A, rr(wire::CNAME, TARGET)}, {rr(wire::NS, wire::labels_then_pointer({"ns"}, 14), EXAMPLE)},
                    {rr(wire::A, wire::a(9, 9, 9, 9), wire::name("ns.example.com")), opt_record({}),
                     rr(wire::AAAA, bytes(16, 0), wire::name("ns.example.com"))});
  varo_reply *reply = nullptr;
  ASSERT_EQ(parse_exact(m, &reply), VARO_OK);
  std::vector<std::string> lines = reply_lines(reply);
  // Header, question, two answers, one authority record, three additional records and the opt line
  // make nine.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[2], "an " + N("q.example.com") + " 1 1 300 " + X(wire::a(192, 0, 2, 1)) + " 192.0.2.1");
  EXPECT_EQ(lines[3], "an " + N("q.example.com") + " 5 1 300 " + X(TARGET) + " " + N("t.example.com"));
  // The raw data still holds the pointer to offset 14, while the view after it has the full name.
  EXPECT_EQ(lines[4], "ns " + N("example.com") + " 2 1 300 " + X(wire::labels_then_pointer({"ns"}, 14)) + " " +
                          N("ns.example.com"));
  // The root owner is the bare "=", and the record's class and TTL are 1232 and 0. After the empty
  // data comes the view: payload 1232, then code, version, dnssec_ok and option count all zero,
  // and no extended error.
  EXPECT_EQ(lines[6], "ar = 41 1232 0 x 1232 0 0 0 0 ede -1 x");
  EXPECT_EQ(lines[8], "opt 1");
  varo_free_reply(reply);
}

// ---------------------------------------------------------------------------
// Bounds

TEST(ReplyBounds, PointerPastTheReceivedLengthIsNotFollowedThoughTheBufferGoesOn) {
  // The CNAME target points just past the bytes received, where the buffer
  // holds a good name.
  bytes head = message({rr(wire::CNAME, wire::pointer(45))});
  // Keeps the literal in the line above honest: the pointer tests the boundary only if the message
  // ends at exactly 45, its 43 bytes before the data and the 2 of the pointer.
  ASSERT_EQ(head.size(), 45u);
  bytes buffer = head + wire::name("evil.example");
  varo_reply *reply = UNTOUCHED;
  // Calls the parser directly, since parse_exact would cut the buffer to the length. Here the
  // readable bytes after the length are the point: a parser that followed the pointer would find a
  // valid name and succeed.
  EXPECT_EQ(varo_parse_reply(buffer.data(), static_cast<int>(head.size()), &reply), VARO_ERR_BAD_RESPONSE);
  EXPECT_EQ(reply, UNTOUCHED);
  // With the name received it is followed.
  ASSERT_EQ(parse_exact(buffer, &reply), VARO_OK);
  // The 14 bytes of the name now lie inside the length. They come after the last record, so they
  // count as trailing bytes, which are allowed and can be pointed to.
  EXPECT_STREQ(reply->answer[0].data.name.target, "evil.example");
  varo_free_reply(reply);
  // Data running past the received length, inside the buffer.
  bytes a = message({GOOD_A});
  // The record needs 47 bytes and 46 are given. The missing one is still in the buffer, so only
  // the check against the length can refuse it.
  EXPECT_EQ(varo_parse_reply(a.data(), static_cast<int>(a.size()) - 1, &reply), VARO_ERR_BAD_RESPONSE);
}

TEST(ReplyBounds, EveryCutOfAGoodReplyIsRefusedWithoutReadingPastIt) {
  bytes full = message(
      {rr(wire::MX, wire::u16(1) + wire::labels_then_pointer({"mx"}, 14)), rr(wire::TXT, str("a") + str("bc"))},
      {rr(wire::SOA, TARGET + TARGET + bytes(20, 1), EXAMPLE)}, {opt_record(option(15, wire::u16(1) + raw("x")))});
  // Stops one byte short of the full message. The message has no trailing bytes and its header
  // keeps the full counts, so a cut between two records is refused as well, for the records that
  // are missing.
  for (std::size_t cut = 0; cut < full.size(); cut++) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    varo_reply *reply = UNTOUCHED;
    EXPECT_EQ(parse_exact(full, &reply, cut), VARO_ERR_BAD_RESPONSE);
    EXPECT_EQ(reply, UNTOUCHED);
  }
}

TEST(ReplyBounds, LargestMessageReadsWhole) {
  // 65535 bytes: A records owned by the question name, the rest filled by
  // one record of an unknown type.
  bytes m = wire::header({1, wire::QR, 1, 0}) + QUESTION;
  // The header starts with an answer count of 0, because the number of records is known only when
  // the loop ends.
  std::uint16_t count = 0;
  // Leaves room for one more A record of 16 bytes after this one and for the 12 bytes in front of
  // the filler's data, so the subtraction below cannot wrap. From 31 bytes the loop adds 4092
  // records and stops at 65503.
  while (m.size() + 2 * 16 + 12 <= 65535) {
    // The address carries the record's index in its last two bytes, so a record that is lost or
    // moved can be noticed.
    m += rr(wire::A, wire::a(10, 0, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)));
    count++;
  }
  // 65535 - 65503 - 12 = 20 bytes of data.
  const std::size_t filler = 65535 - m.size() - 12;
  m += rr(65280, bytes(filler, 0x5A));
  ASSERT_EQ(m.size(), 65535u);
  // Bytes 6 and 7 hold the answer count, high byte first. The filler counts too: 4093 is written
  // as 15 and 253.
  m[6] = static_cast<std::uint8_t>((count + 1) >> 8);
  m[7] = static_cast<std::uint8_t>(count + 1);
  varo_reply *reply = nullptr;
  ASSERT_EQ(parse_exact(m, &reply), VARO_OK);
  ASSERT_EQ(reply->answer_count, count + 1u);
  EXPECT_STREQ(reply->answer[count - 1].name, "q.example.com");
  // The last A record has index 4091, which is 15 * 256 + 251, so its address is 10.0.15.251.
  EXPECT_EQ(view(reply->answer[count - 1]), std::vector<std::string>{"10.0." + std::to_string((count - 1) >> 8) + "." +
                                                                     std::to_string((count - 1) & 0xFF)});
  EXPECT_EQ(reply->answer[count].rdata_length, filler);
  varo_free_reply(reply);
}

// ---------------------------------------------------------------------------
// Allocation

TEST(ReplyAllocation, OneBlockPerReplyAndAShortageLeavesNothing) {
  // Every kind of piece: names, strings, parameters, types, options.
  const bytes m = message(
      {rr(wire::TXT, str("a") + str("b")), rr(wire::CNAME, TARGET),
       rr(SVCB, wire::u16(1) + TARGET + option(1, str("h2"))), rr(NSEC, TARGET + bytes{0, 1, 0x40})},
      {rr(wire::SOA, TARGET + TARGET + bytes(20, 0), EXAMPLE)}, {opt_record(option(15, wire::u16(4) + raw("t")))});
  // The sweep repeats the body with a later allocation failing each time, until a run meets no
  // failure. The message is built outside it, so the parser's own allocation is what the sweep
  // exercises.
  std::size_t runs = alloc_sweep([&](std::size_t) {
    varo_reply *reply = UNTOUCHED;
    int status = parse_exact(m, &reply);
    if (alloc_fault_hit()) {
      EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
      EXPECT_EQ(reply, UNTOUCHED);
      // Nothing was handed over, so there is nothing to free; freeing the marker would be an
      // error.
      return;
    }
    ASSERT_EQ(status, VARO_OK);
    // Records, names, strings, parameters, types and options all have to share one block. That is
    // what lets varo_free_reply release a reply through its one pointer.
    EXPECT_EQ(alloc_fault_live_blocks(), 1u);
    EXPECT_EQ(reply->answer_count, 4u);
    EXPECT_EQ(reply->opt->data.opt.ede_code, 4);
    varo_free_reply(reply);
  });
  // One run in which the only allocation fails and one in which it succeeds. A second allocation
  // in the parser would make it three.
  EXPECT_EQ(runs, 2u) << "one allocation per reply";
}

// ---------------------------------------------------------------------------
// Replies generated and read back by dnspython (tests/data/gen_replies.py)

struct generated_case {
  // The line number of the case in replies.txt, kept so a failure can name the place.
  int line;
  std::string row;
  // "OK" or "BAD_RESPONSE", as text. For a refused message the expected lines below are not looked
  // at.
  std::string status;
  bytes message;
  std::vector<std::string> lines;
};

// A case opens with "case", its row name, a status and the message in hex, goes on with the
// expected lines, and closes with "end". Blank lines and those starting with '#' are skipped. If
// the file cannot be opened the result is empty, so a caller has to check the size or its loop
// passes without testing anything.
std::vector<generated_case> load_generated() {
  std::vector<generated_case> cases;
  std::ifstream in(std::string(VARO_TEST_DATA_DIR) + "/replies.txt");
  std::string text;
  generated_case *open = nullptr;
  for (int number = 1; std::getline(in, text); number++) {
    if (text.empty() || text[0] == '#') continue;
    if (text.compare(0, 5, "case ") == 0) {
      std::istringstream fields(text.substr(5));
      generated_case c;
      std::string hex;
      fields >> c.row >> c.status >> hex;
      c.line = number;
      c.message = wire::from_hex(hex);
      cases.push_back(c);
      // Taken again after each push_back, because the vector may move its elements when it grows
      // and an older pointer would then dangle.
      open = &cases.back();
    } else if (text == "end") {
      open = nullptr;
    } else if (open) {
      open->lines.push_back(text);
    } else {
      // Reached by text before the first case or between an "end" and the next "case". It is
      // reported instead of dropped, so a damaged file cannot quietly lose expectations.
      ADD_FAILURE() << "replies.txt line " << number << " outside a case";
    }
  }
  return cases;
}

TEST(GeneratedReplies, ViewsAgreeWithDnspythonOnEveryCase) {
  std::vector<generated_case> cases = load_generated();
  // Stops here if the file was missing or cut short, since the loop below would pass with nothing
  // to check.
  ASSERT_GE(cases.size(), 200u) << "replies.txt missing or short";
  std::size_t ok = 0;
  for (const generated_case &c : cases) {
    SCOPED_TRACE("replies.txt line " + std::to_string(c.line) + " (" + c.row + ")");
    varo_reply *reply = UNTOUCHED;
    int status = parse_exact(c.message, &reply);
    if (c.status != "OK") {
      // Catches a misspelt status, which would otherwise be treated as an expected refusal.
      EXPECT_EQ(c.status, "BAD_RESPONSE");
      EXPECT_EQ(status, VARO_ERR_BAD_RESPONSE);
      EXPECT_EQ(reply, UNTOUCHED);
      continue;
    }
    ASSERT_EQ(status, VARO_OK);
    EXPECT_EQ(reply_lines(reply), c.lines);
    varo_free_reply(reply);
    ok++;
  }
  // More than half of the cases must have been read in full, so a file made up mostly of refusals
  // cannot satisfy the test.
  EXPECT_GT(ok, cases.size() / 2);
}

TEST(GeneratedReplies, EveryCutOfEveryReplyIsRefusedWithoutReadingPastIt) {
  for (const generated_case &c : load_generated()) {
    // This test relies on an accepted message ending with its last record. A generated case with
    // trailing bytes would still be valid with some of them cut off and would fail here.
    if (c.status != "OK") continue;
    SCOPED_TRACE("replies.txt line " + std::to_string(c.line) + " (" + c.row + ")");
    for (std::size_t cut = 0; cut < c.message.size(); cut++) {
      varo_reply *reply = UNTOUCHED;
      // An ASSERT, so the first wrong cut ends the test instead of repeating the failure for
      // thousands of others.
      ASSERT_EQ(parse_exact(c.message, &reply, cut), VARO_ERR_BAD_RESPONSE) << "cut at " << cut;
      ASSERT_EQ(reply, UNTOUCHED);
    }
  }
}

// Only where dnspython is installed: the checked-in file is what the
// generator writes.
TEST(GeneratedReplies, GeneratorReproducesTheCheckedInFile) {
#ifdef _WIN32
  GTEST_SKIP() << "the generator runs on the build machine";
#else
  const char *python = "/usr/bin/python3";
  // Tries the import in a separate process. A missing interpreter and a missing module both give a
  // non-zero result, and the test is skipped rather than failed.
  if (std::system((std::string(python) + " -c 'import dns.message' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "dnspython not installed (Debian package python3-dnspython)";
  std::string data = VARO_TEST_DATA_DIR;
  FILE *pipe = popen((std::string(python) + " " + data + "/gen_replies.py").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string generated;
  char chunk[65536];
  // Reads to the end of the output before pclose, which waits for the generator to exit. Left
  // unread, a full pipe would block the generator. Reads may be short, so the number of bytes
  // returned is what gets appended.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) generated.append(chunk, n);
  // Checked before the comparison, so a generator that broke off halfway is reported as such and
  // not as a stale file.
  ASSERT_EQ(pclose(pipe), 0) << "the generator failed";
  std::ifstream in(data + "/replies.txt", std::ios::binary);
  std::stringstream checked_in;
  checked_in << in.rdbuf();
  // Compares inside EXPECT_TRUE, because EXPECT_EQ would print both texts in full when they
  // differ.
  EXPECT_TRUE(generated == checked_in.str()) << "tests/data/replies.txt is stale: run "
                                                "/usr/bin/python3 tests/data/gen_replies.py > tests/data/replies.txt";
#endif
}

}  // namespace
