// varo_record_text and varo_reply_text against kdig (Knot DNS 3.2). The
// tables hold the texts kdig printed for the same bytes; where kdig is
// installed, each table message is also served to it by the fake server and
// its own output compared, so a row cannot drift from what kdig prints. The
// rows kdig cannot or does not print the same way say why. The end-to-end
// part asks knotd for every type and compares with kdig asking the same
// server.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/wire.h"
#ifndef _WIN32
#include "support/fake_server.h"
#include "support/knot_fixture.h"
#endif
#include "varo.h"

using wire::bytes;

namespace {

// Types and classes the support builders do not name.
constexpr std::uint16_t NULL_TYPE = 10, HINFO = 13, SRV = 33, NAPTR = 35, DNAME = 39, OPT = 41, DS = 43,
                        SSHFP = 44, RRSIG = 46, NSEC = 47, DNSKEY = 48, TLSA = 52, SMIMEA = 53, CDS = 59,
                        CDNSKEY = 60, OPENPGPKEY = 61, SVCB = 64, HTTPS = 65, SPF = 99, URI = 256, CAA = 257,
                        UNKNOWN = 65000;
// These stand in the class field of table rows. A record in such a class has no typed view in the
// parsed reply, so the rows check what is printed from the raw data alone.
constexpr std::uint16_t CLASS_NONE = 254, CLASS_ANY = 255;
// Masks over the header's 16-bit flags word, placed just above the four rcode bits, so they can be
// ORed with the wire:: flags and a plain rcode.
constexpr std::uint16_t AD = 0x0020, CD = 0x0010;

// Adds no length, so it suits data that runs to the end of its record or option, such as a CAA
// value, a URI target or an EDE text. Use cs where the format wants a counted string.
bytes str(const std::string &s) { return bytes(s.begin(), s.end()); }
bytes cs(const std::string &s) {  // a character string: length byte and bytes
  // The cast keeps the low eight bits of the size, so s must hold at most 255 bytes. An empty s
  // gives the single byte 0, which is a valid empty string.
  return bytes{static_cast<std::uint8_t>(s.size())} + str(s);
}
bytes u8(std::uint8_t v) { return bytes{v}; }
// One service parameter: key, length of the value, value. svc(3, wire::u16(443)) is key 3, length
// 2 and the two port bytes; an empty value leaves length 0 and nothing after it. Nothing is sorted
// here, so callers must list parameters in ascending key order themselves.
bytes svc(std::uint16_t key, const bytes &value) {
  return wire::u16(key) + wire::u16(static_cast<std::uint16_t>(value.size())) + value;
}
// One EDNS option, with the same code, length, data layout as a service parameter. Results are
// concatenated and handed to opt_record as its options.
bytes option(std::uint16_t code, const bytes &data) {
  return wire::u16(code) + wire::u16(static_cast<std::uint16_t>(data.size())) + data;
}
// An NSEC type bitmap of types in ascending order.
bytes bitmap(const std::vector<std::uint16_t> &types) {
  bytes out;
  // There is no increment here: the inner loop advances i. It takes at least one type per round,
  // because window comes from types[i] itself, so the outer loop always ends.
  for (std::size_t i = 0; i < types.size();) {
    std::uint8_t window = static_cast<std::uint8_t>(types[i] >> 8);
    // A window covers 256 types, one bit each, so 32 bytes are enough for any low byte.
    std::uint8_t bits[32] = {};
    std::size_t used = 0;
    for (; i < types.size() && (types[i] >> 8) == window; i++) {
      std::uint8_t low = static_cast<std::uint8_t>(types[i] & 0xFF);
      // Bits count from the most significant one. Type 1234 is 0x04D2: window 4, low byte 210, so
      // byte 26 gets 0x80 >> 2 = 0x20.
      bits[low / 8] |= static_cast<std::uint8_t>(0x80 >> (low % 8));
      // Holds the length up to the last byte with a bit set, which is right only because the types
      // ascend; for 1234 it becomes 27. Trailing zero bytes are left out, and a window without
      // types is not written at all.
      used = low / 8 + 1u;
    }
    out += bytes{window, static_cast<std::uint8_t>(used)} + bytes(bits, bits + used);
  }
  return out;
}
// A record owned by the question name (the pointer to offset 12).
bytes rr(std::uint16_t type, const bytes &data, std::uint16_t rclass = wire::CLASS_IN, std::uint32_t ttl = 300) {
  // Offset 12 is the first byte after the fixed header, so the record only makes sense in a
  // message whose question comes first, as with_answer builds it.
  return wire::record(wire::pointer(12), type, rclass, ttl, data);
}
// An OPT record reuses the ordinary fields: the owner is the root, the class holds the UDP payload
// size, and the TTL holds the upper rcode bits, the version and the flags. A TTL of 0x01018000
// means upper rcode 1, version 1 and DO set.
bytes opt_record(std::uint16_t payload, std::uint32_t ttl, const bytes &options) {
  return wire::record(wire::name(""), OPT, payload, ttl, options);
}

// Frees the parsed reply at the end of the scope, also when a failing ASSERT returns from the test
// early. Records reached through the reply must not be used after that, and the holder must not be
// copied, since both copies would free the same reply.
struct reply_holder {
  varo_reply *reply = nullptr;
  ~reply_holder() { varo_free_reply(reply); }
};

// The text through both calls: measured with no buffer, then written into
// one of exactly that size plus the NUL.
std::string record_text(const varo_record *record) {
  int n = varo_record_text(record, nullptr, 0);
  // A marker no table row expects, so a failing call shows up as a text mismatch instead of a huge
  // allocation from a negative size.
  if (n < 0) return "(failed)";
  // Filled with '#' so that the NUL checked below must have been written by the call and cannot be
  // left over from the string's own initialisation.
  std::string text(static_cast<std::size_t>(n) + 1, '#');
  EXPECT_EQ(varo_record_text(record, &text[0], text.size()), n);
  EXPECT_EQ(text[static_cast<std::size_t>(n)], '\0');
  // Drops the terminating NUL, which would otherwise count as a character in comparisons.
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Uses the same two steps as record_text: measure, then write into exactly the measured size plus
// one, with the second return value required to equal the first.
std::string reply_text(const varo_reply *reply) {
  int n = varo_reply_text(reply, nullptr, 0);
  if (n < 0) return "(failed)";
  std::string text(static_cast<std::size_t>(n) + 1, '#');
  EXPECT_EQ(varo_reply_text(reply, &text[0], text.size()), n);
  EXPECT_EQ(text[static_cast<std::size_t>(n)], '\0');
  text.resize(static_cast<std::size_t>(n));
  return text;
}

#ifndef _WIN32
// ---------------------------------------------------------------------------
// kdig as a child process (POSIX only, as Knot DNS is)

const char *kdig_path() {
  // The first executable candidate wins. A null result means not installed, and callers have to
  // test for it before run_kdig, which builds a std::string from this pointer.
  static const char *const candidates[] = {"/usr/bin/kdig", "/usr/local/bin/kdig"};
  for (const char *p : candidates)
    if (::access(p, X_OK) == 0) return p;
  return nullptr;
}

// Runs kdig under LC_ALL=C (so it writes names as they are, with no IDN
// decoding), bounded to 15 s; pump() runs while it does, to serve its
// queries. Its standard output, or "(kdig failed)" with *ok false.
std::string run_kdig(const std::vector<std::string> &args, const std::function<void()> &pump, bool *ok) {
  *ok = false;
  // out[0] is the parent's read end, out[1] becomes the child's standard output.
  int out[2];
  if (::pipe(out) != 0) return "(kdig failed)";
  // argv_text owns the characters and argv only points into them, so argv_text must not change
  // once argv is filled. Both are built before the fork, which leaves the child with nothing but
  // plain system calls to make before execve.
  std::vector<std::string> argv_text{kdig_path()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_text) argv.push_back(&a[0]);
  // execve finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  char lc_all[] = "LC_ALL=C";
  // This is the whole environment of the child: nothing from the test's own environment reaches
  // kdig, so local settings cannot alter its output.
  char *envp[] = {lc_all, nullptr};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    // Both pipe ends are closed first, so a failed fork leaks no descriptors into the rest of the
    // test run.
    return "(kdig failed)";
  }
  // The child sends its standard output into the pipe and points standard input and standard error
  // at /dev/null, which keeps warnings out of the compared text. If execve returns, _exit ends the
  // child with 127 without running the test program's exit handlers or flushing its buffers a
  // second time.
  if (pid == 0) {
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 2);
    }
    ::close(out[0]);
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  // End of file arrives only when every copy of the write end is closed. The parent has just
  // closed its own, and the child's copies go away when it exits; with the parent's left open, the
  // loop below would run to its deadline each time.
  bool eof = false;
  // A steady clock, so that a change of the system time cannot stretch or shorten the limit.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!eof && std::chrono::steady_clock::now() < until) {
    // Runs on this thread between waits. When kdig is talking to the fake server, this is what
    // answers it, so the wait below has to stay short.
    if (pump) pump();
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 5 ms before the next pump. A hangup also makes poll return 1; read then gives
    // 0 and the loop ends, so revents need not be looked at.
    if (::poll(&p, 1, 5) == 1) {
      char buffer[4096];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      // Output comes in pieces of up to 4096 bytes and is appended until read returns zero or
      // less.
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      else eof = true;
    }
  }
  ::close(out[0]);
  // Without end of file the deadline has passed, and the child must be killed or the waitpid below
  // could block for good. waitpid runs in both cases, so no zombie is left behind.
  if (!eof) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  *ok = eof && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Text counts only when the output ended, the process exited normally and its status was 0.
  // Partial output from a killed or failing kdig is dropped.
  return *ok ? text : "(kdig failed)";
}

// The answer records' texts, each ending with a newline, as kdig +short
// prints them.
std::string short_text(const varo_reply *reply) {
  // Only the answer section is used. A reply without answers gives an empty string, which is what
  // the NXDOMAIN and no-data cases compare with kdig's output.
  std::string out;
  for (std::size_t i = 0; i < reply->answer_count; i++) out += record_text(&reply->answer[i]) + "\n";
  return out;
}

// kdig's plain output up to its closing lines (bytes received, time,
// server), which varo_reply_text leaves out.
std::string without_closing_lines(const std::string &text) {
  // The cut falls right before the marker, so the blank line that ends the last section stays, as
  // it does in varo_reply_text. Text without the marker comes back whole.
  std::size_t at = text.find(";; Received ");
  return at == std::string::npos ? text : text.substr(0, at);
}

// Serves message to kdig (its id set to kdig's query's) and returns what kdig
// prints with these options; *id is the id kdig used. kdig asks for x.test A
// whatever the message's question: a mismatch only makes it warn, on
// standard error.
std::string kdig_on(const bytes &message, const std::vector<std::string> &options, std::uint16_t *id, bool *ok) {
  // Lives for this one call, so each table row gets its own server and port, and no late query
  // from an earlier row can reach it.
  fake_server server;
  std::uint16_t seen = 0;
  server.set_default(fake_reply::from([&](const bytes &query) {
    // A fresh copy for each query, so the caller's message stays as it is and only the two id
    // bytes differ. The reply must carry the query's id or kdig would not accept it as the answer.
    bytes reply = message;
    reply[0] = query[0];
    reply[1] = query[1];
    seen = wire::id_of(query);
    return reply;
  }));
  // One query without retries, with a 2 s timeout that lies well inside run_kdig's 15 s. +ignore
  // keeps kdig from switching to TCP over a truncated reply.
  std::vector<std::string> args{"@127.0.0.1", "-p", std::to_string(server.port()), "+timeout=2", "+retry=0",
                                "+ignore"};
  // Options go before the name and type, so a row's check can add +short without touching the
  // fixed arguments.
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("x.test");
  args.push_back("A");
  // The server is pumped from inside run_kdig's read loop, so no second thread is needed and the
  // captured locals are not shared across threads.
  std::string text = run_kdig(args, [&] { server.pump(); }, ok);
  *id = seen;
  return text;
}

#endif  // _WIN32

// ---------------------------------------------------------------------------
// Records: one answer record in a message asking x.test A.

bytes with_answer(const bytes &record) {
  // Declares one question and one answer. The question name lands at offset 12, which is what the
  // owner pointer made by rr refers to, and compressed names inside the record data can point
  // there too.
  return wire::header({0x1234, wire::QR | wire::AA | wire::RD, 1, 1}) + wire::question(wire::name("x.test"), wire::A) +
         record;
}

// Every row is checked against varo_record_text; only those with a null kdig_differs are also
// served to kdig. A new row whose output kdig does not share must therefore give its reason there.
struct record_case {
  const char *name;
  bytes record;
  // The exact text, including a trailing space where the form ends with one, and without the
  // newline that kdig adds.
  std::string text;
  const char *kdig_differs;  // why kdig prints these bytes otherwise; null when it prints the text
};

// A name whose labels hold every kind of byte a label may: a dot, a
// backslash, a space, a control byte, '#', and the punctuation kept as is.
const bytes ODD_NAME = wire::labels({"a.b", "c\\d", "sp ace", "\x01", "#", "*-_/", "Up", "test"});
// A dot or backslash inside a label gets a backslash, while space, control byte and '#' become
// three decimal digits: 0x20 is \032, 0x01 is \001, '#' is \035. Letter case is kept, as in Up.
const char *const ODD_NAME_TEXT = R"(a\.b.c\\d.sp\032ace.\001.\035.*-_/.Up.test.)";

// Priority 1 with the root as target, then parameters in ascending key order. Keys 2, 8 and 65001
// are empty and print as a bare name without '='. Keys 7 and 8 appear in the keyN form, like
// 65000.
bytes svcb_all_keys() {
  bytes alpn;
  // Each id meets a different escape. A comma inside an id has to be told from the comma between
  // ids, so a,b prints as a\\,b, and the one backslash in b\s becomes four. The id with a space is
  // quoted, and the empty id leaves two commas side by side.
  for (const char *id : {"h2", "a,b", "q\"x", "b\\s", "sp ace", "\x01\xff", "", "semi;"}) alpn += cs(id);
  return wire::u16(1) + wire::name("") + svc(0, wire::u16(1) + wire::u16(3) + wire::u16(65000)) + svc(1, alpn) +
         svc(2, {}) + svc(3, wire::u16(443)) + svc(4, wire::from_hex("c0000201 c0000202")) +
         svc(5, wire::from_hex("0102fffe")) + svc(6, wire::from_hex("20010db8000000000000000000000001")) +
         svc(7, str("/dns-query{?dns}")) + svc(8, {}) + svc(65000, str(std::string("ab\" \\,;\x01\xff", 9))) +
         svc(65001, {});
}

// Built on the first call and kept for the rest of the program, so both tests that walk the rows
// share one table and may hold references into it.
const std::vector<record_case> &record_cases() {
  // Several rows pin a choice between two forms. 1:0:0:1:0:0:0:1 shortens its run of three zeros,
  // not the run of two, giving 1:0:0:1::1; with two runs of two the first is shortened. RRSIG
  // holds expiration before inception, read as unsigned seconds: 0x80000000 is 20380119031408, one
  // second after 0x7FFFFFFF. Key tag 0x3039 is 12345.
  static const std::vector<record_case> cases = {
      {"A", rr(wire::A, wire::a(192, 0, 2, 1)), "192.0.2.1", nullptr},
      {"A in class CH, which has no typed view", rr(wire::A, wire::a(10, 0, 0, 1), wire::CH), "10.0.0.1", nullptr},
      {"A of five bytes in CH: the generic form", rr(wire::A, wire::from_hex("0a00000102"), wire::CH),
       R"(\# 5 0A00000102)", "kdig refuses the message"},
      {"AAAA all zeros", rr(wire::AAAA, bytes(16, 0)), "::", nullptr},
      {"AAAA loopback", rr(wire::AAAA, wire::from_hex("00000000000000000000000000000001")), "::1", nullptr},
      {"AAAA mapped IPv4 dotted", rr(wire::AAAA, wire::from_hex("00000000000000000000ffff01020304")), "::ffff:1.2.3.4",
       nullptr},
      {"AAAA ffff not in the mapped place", rr(wire::AAAA, wire::from_hex("000000000000000000000000ffff0001")),
       "::ffff:1", nullptr},
      {"AAAA IPv4-compatible stays hex", rr(wire::AAAA, wire::from_hex("00000000000000000000000001020304")),
       "::102:304", nullptr},
      {"AAAA trailing zeros", rr(wire::AAAA, wire::from_hex("00010000000000000000000000000000")), "1::", nullptr},
      {"AAAA longest zero run", rr(wire::AAAA, wire::from_hex("00010000000000010000000000000001")), "1:0:0:1::1",
       nullptr},
      {"AAAA first of equal runs", rr(wire::AAAA, wire::from_hex("00010000000000010000000000010001")),
       "1::1:0:0:1:1", nullptr},
      {"AAAA a single zero group stays", rr(wire::AAAA, wire::from_hex("00010002000300040005000600070000")),
       "1:2:3:4:5:6:7:0", nullptr},
      {"AAAA lower-case hex", rr(wire::AAAA, wire::from_hex("abcdef000000000000000000000000ff")), "abcd:ef00::ff",
       nullptr},
      {"NS with every kind of label byte", rr(wire::NS, ODD_NAME), ODD_NAME_TEXT, nullptr},
      {"CNAME compressed to the question", rr(wire::CNAME, wire::pointer(12)), "x.test.", nullptr},
      {"CNAME in class ANY (no typed view), uncompressed", rr(wire::CNAME, wire::name("y.test"), CLASS_ANY),
       "y.test.", nullptr},
      {"CNAME in class ANY, compressed: the generic form", rr(wire::CNAME, wire::pointer(12), CLASS_ANY),
       R"(\# 2 C00C)", "kdig follows the pointer; the reply has no view of a name in class ANY"},
      {"DNAME", rr(DNAME, wire::name("other.example")), "other.example.", nullptr},
      {"PTR to the root", rr(wire::PTR, wire::name("")), ".", nullptr},
      {"MX", rr(wire::MX, wire::u16(10) + wire::name("mail.test")), "10 mail.test.", nullptr},
      {"MX null", rr(wire::MX, wire::u16(0) + wire::name("")), "0 .", nullptr},
      {"TXT strings with escapes, empty and non-ASCII",
       rr(wire::TXT, cs("plain") + cs("") + cs("q\"b\\s") + cs(std::string("\0\x01\xff\x7f~", 5)) + cs("tab\tx") +
                         cs("utf8 \xc3\xa9 ;()$@")),
       R"~("plain" "" "q\"b\\s" "\000\001\255\127~" "tab\009x" "utf8 \195\169 ;()$@")~", nullptr},
      {"TXT one empty string", rr(wire::TXT, cs("")), R"("")", nullptr},
      {"TXT without a string: the generic form", rr(wire::TXT, {}), R"(\# 0)", "kdig refuses the message"},
      {"SPF", rr(SPF, cs("v=spf1 -all")), R"("v=spf1 -all")", nullptr},
      {"SOA", rr(wire::SOA, wire::name("ns.test") + wire::labels({"host.master", "test"}) + wire::u32(1) +
                                wire::u32(2) + wire::u32(3) + wire::u32(4) + wire::u32(4294967295u)),
       R"(ns.test. host\.master.test. 1 2 3 4 4294967295)", nullptr},
      {"SRV", rr(SRV, wire::u16(10) + wire::u16(20) + wire::u16(443) + wire::name("target.test")),
       "10 20 443 target.test.", nullptr},
      {"SRV to the root", rr(SRV, wire::u16(0) + wire::u16(0) + wire::u16(0) + wire::name("")), "0 0 0 .", nullptr},
      {"NAPTR", rr(NAPTR, wire::u16(100) + wire::u16(10) + cs("S") + cs("SIP+D2U") + cs("!^.*$!sip:x@example.!") +
                              wire::name("_sip._udp.test")),
       R"(100 10 "S" "SIP+D2U" "!^.*$!sip:x@example.!" _sip._udp.test.)", nullptr},
      {"NAPTR empty strings", rr(NAPTR, wire::u16(0) + wire::u16(0) + cs("") + cs("") + cs("") + wire::name("")),
       R"(0 0 "" "" "" .)", nullptr},
      {"CAA ends with a space", rr(CAA, u8(0) + cs("issue") + str("letsencrypt.org")),
       R"(0 issue "letsencrypt.org" )", nullptr},
      {"CAA value escapes", rr(CAA, u8(128) + cs("tbs") + str(std::string("\"x\\y;\0", 6))), R"(128 tbs "\"x\\y;\000" )",
       nullptr},
      {"CAA tag with a space is quoted", rr(CAA, u8(0) + cs("A B")), R"(0 "A B" "" )", nullptr},
      {"CAA tag escapes unquoted", rr(CAA, u8(0) + cs("\tA\"") + str(" B")), R"(0 \009A\" " B" )", nullptr},
      {"TLSA upper-case hex", rr(TLSA, wire::from_hex("030101 abcdef0123456789")), "3 1 1 ABCDEF0123456789",
       nullptr},
      {"SMIMEA", rr(SMIMEA, wire::from_hex("010203aa")), "1 2 3 AA", nullptr},
      {"SSHFP", rr(SSHFP, wire::from_hex("0101 0123456789abcdef")), "1 1 0123456789ABCDEF", nullptr},
      {"DS", rr(DS, wire::from_hex("3039 08 02 49fd46e6c4b45c55")), "12345 8 2 49FD46E6C4B45C55", nullptr},
      {"CDS", rr(CDS, wire::from_hex("3039 0d 02 0a")), "12345 13 2 0A", nullptr},
      {"DNSKEY base64, two pads", rr(DNSKEY, wire::from_hex("0101 03 08 01")), "257 3 8 AQ==", nullptr},
      {"DNSKEY base64, one pad", rr(DNSKEY, wire::from_hex("0100 03 0d 0102")), "256 3 13 AQI=", nullptr},
      {"CDNSKEY base64, no pad", rr(CDNSKEY, wire::from_hex("0101 03 08 fbff00")), "257 3 8 +/8A", nullptr},
      {"OPENPGPKEY", rr(OPENPGPKEY, wire::from_hex("aabb")), "qrs=", nullptr},
      {"RRSIG times either side of 2^31",
       rr(RRSIG, wire::u16(wire::A) + u8(8) + u8(3) + wire::u32(3600) + wire::u32(0x80000000u) +
                     wire::u32(0x7FFFFFFFu) + wire::u16(12345) + wire::name("test") + wire::from_hex("0000")),
       "A 8 3 3600 20380119031408 20380119031407 12345 test. AAA=", nullptr},
      {"RRSIG of an unknown type, leap day, epoch",
       rr(RRSIG, wire::u16(UNKNOWN) + u8(13) + u8(2) + wire::u32(0) + wire::u32(1709210096) + wire::u32(0) +
                     wire::u16(1) + wire::name("") + wire::from_hex("00")),
       "TYPE65000 13 2 0 20240229123456 19700101000000 1 . AA==", nullptr},
      {"RRSIG time past 2^31 from now, read as it stands",
       rr(RRSIG, wire::u16(wire::A) + u8(8) + u8(1) + wire::u32(0) + wire::u32(0xFFFFFFFFu) + wire::u32(0) +
                     wire::u16(1) + wire::name("") + wire::from_hex("00")),
       "A 8 1 0 21060207062815 19700101000000 1 . AA==",
       "kdig reads times against today's date: 2^32-1 is 19691231235959 for it"},
      {"NSEC with an unnamed type",
       rr(NSEC, wire::name("next.test") + bitmap({wire::A, wire::NS, wire::SOA, wire::MX, wire::TXT, wire::AAAA,
                                                  RRSIG, NSEC, 1234})),
       "next.test. A NS SOA MX TXT AAAA RRSIG NSEC TYPE1234", nullptr},
      {"NSEC without types ends with a space", rr(NSEC, wire::name("")), ". ", nullptr},
      {"HINFO", rr(HINFO, cs("cpu x") + cs("os")), R"("cpu x" "os")", nullptr},
      {"URI ends with a space", rr(URI, wire::u16(10) + wire::u16(1) + str("https://example.com/a b")),
       R"(10 1 "https://example.com/a b" )", nullptr},
      {"SVCB every key, ALPN escapes, unknown keys", rr(SVCB, svcb_all_keys()),
       R"~(1 . mandatory=alpn,port,key65000 alpn=h2,a\\,b,q\"x,b\\\\s,"sp ace",\001\255,,semi; no-default-alpn port=443 ipv4hint=192.0.2.1,192.0.2.2 ech=AQL//g== ipv6hint=2001:db8::1 key7="/dns-query{?dns}" key8 key65000="ab\" \\,;\001\255" key65001)~",
       nullptr},
      {"SVCB alias form", rr(SVCB, wire::u16(0) + wire::name("target.test")), "0 target.test.", nullptr},
      {"SVCB known keys with empty values", rr(SVCB, wire::u16(1) + wire::name("") + svc(1, {}) + svc(3, {}) +
                                                     svc(4, {}) + svc(6, {})),
       "1 . alpn port ipv4hint ipv6hint", nullptr},
      {"SVCB values that do not fit their keys: the generic key form",
       rr(SVCB, wire::u16(1) + wire::name("") + svc(2, u8(10)) + svc(3, wire::from_hex("010203")) +
                    svc(4, wire::from_hex("c00002"))),
       R"(1 . key2="\010" key3="\001\002\003" key4="\192\000\002")",
       "kdig stops at the first value that does not fit"},
      {"HTTPS", rr(HTTPS, wire::u16(2) + wire::name("svc.example") + svc(1, cs("h2")) + svc(2, {})),
       "2 svc.example. alpn=h2 no-default-alpn", nullptr},
      {"unknown type", rr(UNKNOWN, wire::from_hex("abcdef")), R"(\# 3 ABCDEF)", nullptr},
      {"unknown type, no data", rr(UNKNOWN, {}), R"(\# 0)", nullptr},
      {"NULL has no form of its own", rr(NULL_TYPE, wire::from_hex("00ff")), R"(\# 2 00FF)", nullptr},
  };
  return cases;
}

// Takes each row through varo_parse_reply and then varo_record_text, so a mismatch can come from
// either step. This needs no kdig and also runs on Windows.
TEST(ReplyText, RecordDataInKdigShortForms) {
  for (const record_case &c : record_cases()) {
    SCOPED_TRACE(c.name);
    reply_holder parsed;
    bytes message = with_answer(c.record);
    // A failing ASSERT leaves the whole test, not just this row, because the checks after it would
    // use a reply that was not parsed. A failing EXPECT lets the remaining rows run.
    ASSERT_EQ(varo_parse_reply(message.data(), static_cast<int>(message.size()), &parsed.reply), VARO_OK);
    // Guards the access to answer[0] below.
    ASSERT_EQ(parsed.reply->answer_count, 1u);
    EXPECT_EQ(record_text(&parsed.reply->answer[0]), c.text);
  }
}

// ---------------------------------------------------------------------------
// Whole replies

struct reply_case {
  const char *name;
  // The flags word also carries opcode and rcode: (4 << wire::OPCODE_SHIFT) | 5 is NOTIFY with
  // REFUSED, and since QR is not in it the Flags line is empty. Opcode 3 and rcode 11 have no
  // names, so they print as OPCODE 3 and RCODE 11.
  bytes message;
  std::string text;  // with the message's id, 4660
  // Works as in record_case: a reason here keeps the row out of the comparison with kdig.
  const char *kdig_differs;
};

// The owner is padded with spaces to 20 characters and followed by a tab; an owner of 32
// characters or more is followed by a single space instead. The printed length counts: the owner
// with byte 0x01 in its first label prints as \001, reaches 34 characters and gets the space.
const std::vector<reply_case> &reply_cases() {
  // In the last row the OPT record's upper rcode 1 and the header's 3 combine to 1 * 16 + 3 = 19,
  // BADMODE. Client subnet addresses are cut to their prefix: 1.255.255 with /23 prints
  // 1.255.254.0. An expiry of 0x1a5e00 is 1728000 s, or 20 days, shown as 2 weeks 6 days. EDE text
  // stops at its first zero byte, so a, NUL, b prints 'a'.
  static const std::vector<reply_case> cases = {
      {"question and answer",
       wire::header({0x1234, wire::QR | wire::AA | wire::RD, 1, 2}) + wire::question(wire::name("a.test"), wire::A) +
           wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 300, wire::a(192, 0, 2, 1)) +
           wire::record(wire::pointer(12), wire::A, wire::CLASS_IN, 300, wire::a(192, 0, 2, 2)),
       ";; ->>HEADER<<- opcode: QUERY; status: NOERROR; id: 4660\n"
       ";; Flags: qr aa rd; QUERY: 1; ANSWER: 2; AUTHORITY: 0; ADDITIONAL: 0\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";; a.test.             \t\tIN\tA\n"
       "\n"
       ";; ANSWER SECTION:\n"
       "a.test.             \t300\tIN\tA\t192.0.2.1\n"
       "a.test.             \t300\tIN\tA\t192.0.2.2\n"
       "\n",
       nullptr},
      {"owners of 19, 31 and 32 characters, classes, an unknown type, the largest TTL",
       wire::header({0x1234, wire::QR | wire::RD | wire::RA, 1, 4}) +
           wire::question(wire::name("a2345678901234567.x"), UNKNOWN, wire::CH) +
           wire::record(wire::pointer(12), UNKNOWN, wire::CH, 4294967295u, wire::from_hex("01")) +
           wire::record(wire::name("a234567890123456789012345678.x"), wire::A, wire::HS, 0, wire::a(1, 2, 3, 4)) +
           wire::record(wire::name("a2345678901234567890123456789.x"), wire::A, CLASS_NONE, 1, wire::a(1, 2, 3, 4)) +
           wire::record(wire::labels({"a23456789012345678901234567\x01", "x"}), wire::A, CLASS_ANY, 1,
                        wire::a(1, 2, 3, 4)),
       ";; ->>HEADER<<- opcode: QUERY; status: NOERROR; id: 4660\n"
       ";; Flags: qr rd ra; QUERY: 1; ANSWER: 4; AUTHORITY: 0; ADDITIONAL: 0\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";; a2345678901234567.x.\t\tCH\tTYPE65000\n"
       "\n"
       ";; ANSWER SECTION:\n"
       "a2345678901234567.x.\t4294967295\tCH\tTYPE65000\t\\# 1 01\n"
       "a234567890123456789012345678.x.\t0\tCLASS4\tA\t1.2.3.4\n"
       "a2345678901234567890123456789.x. 1\tNONE\tA\t1.2.3.4\n"
       "a23456789012345678901234567\\001.x. 1\tANY\tA\t1.2.3.4\n"
       "\n",
       nullptr},
      {"no question, no flags, NOTIFY, REFUSED, an authority section",
       wire::header({0x1234, (4 << wire::OPCODE_SHIFT) | 5, 0, 0, 1}) +
           wire::record(wire::name(""), wire::NS, wire::CLASS_IN, 60, wire::name("")),
       ";; ->>HEADER<<- opcode: NOTIFY; status: REFUSED; id: 4660\n"
       ";; Flags: ; QUERY: 0; ANSWER: 0; AUTHORITY: 1; ADDITIONAL: 0\n"
       "\n"
       ";; AUTHORITY SECTION:\n"
       ".                   \t60\tIN\tNS\t.\n"
       "\n",
       nullptr},
      {"unnamed opcode and rcode, six flags",
       wire::header({0x1234, wire::QR | wire::AA | wire::RD | wire::RA | AD | CD | (3 << wire::OPCODE_SHIFT) | 11,
                     1}) +
           wire::question(wire::name("x.test")),
       ";; ->>HEADER<<- opcode: OPCODE 3; status: RCODE 11; id: 4660\n"
       ";; Flags: qr aa rd ra ad cd; QUERY: 1; ANSWER: 0; AUTHORITY: 0; ADDITIONAL: 0\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";; x.test.             \t\tIN\tA\n"
       "\n",
       nullptr},
      {"all seven flags",
       wire::header({0x1234, wire::QR | wire::AA | wire::TC | wire::RD | wire::RA | AD | CD, 0}),
       ";; ->>HEADER<<- opcode: QUERY; status: NOERROR; id: 4660\n"
       ";; Flags: qr aa tc rd ra ad cd; QUERY: 0; ANSWER: 0; AUTHORITY: 0; ADDITIONAL: 0\n"
       "\n",
       "kdig shows six flags at most"},
      {"EDNS: NXDOMAIN, the OPT record not listed as additional",
       wire::header({0x1234, wire::QR | wire::AA | wire::RD | 3, 1, 0, 1, 2}) +
           wire::question(wire::name("nx.test")) +
           wire::record(wire::name("test"), wire::SOA, wire::CLASS_IN, 60,
                        wire::name("ns.test") + wire::name("hostmaster.test") + wire::u32(1) + wire::u32(2) +
                            wire::u32(3) + wire::u32(4) + wire::u32(5)) +
           opt_record(1232, 0, {}) + wire::record(wire::name("ns.test"), wire::A, wire::CLASS_IN, 60,
                                                  wire::a(127, 0, 0, 1)),
       ";; ->>HEADER<<- opcode: QUERY; status: NXDOMAIN; id: 4660\n"
       ";; Flags: qr aa rd; QUERY: 1; ANSWER: 0; AUTHORITY: 1; ADDITIONAL: 2\n"
       "\n"
       ";; EDNS PSEUDOSECTION:\n"
       ";; Version: 0; flags: ; UDP size: 1232 B; ext-rcode: NOERROR\n"
       "\n"
       ";; QUESTION SECTION:\n"
       ";; nx.test.            \t\tIN\tA\n"
       "\n"
       ";; AUTHORITY SECTION:\n"
       "test.               \t60\tIN\tSOA\tns.test. hostmaster.test. 1 2 3 4 5\n"
       "\n"
       ";; ADDITIONAL SECTION:\n"
       "ns.test.            \t60\tIN\tA\t127.0.0.1\n"
       "\n",
       nullptr},
      {"EDNS: extended rcode, version, DO, every option kdig names",
       wire::header({0x1234, wire::QR | 3, 0, 0, 0, 1}) +
           opt_record(4096, 0x01018000u,
                      option(3, str("vm")) + option(3, wire::from_hex("76d6")) + option(3, {}) +
                      option(8, wire::from_hex("0001180001020304")) + option(8, wire::from_hex("0001170001ffff")) +
                      option(8, wire::from_hex("00021100ffffff")) + option(8, wire::from_hex("00010800")) +
                      option(8, wire::from_hex("0003080a0102")) + option(9, wire::from_hex("00000000")) +
                      option(9, wire::from_hex("0000003d")) + option(9, wire::from_hex("001a5e00")) + option(9, {}) +
                      option(9, wire::from_hex("00")) + option(10, wire::from_hex("0102030405060708")) +
                      option(12, bytes(3, 0)) + option(15, wire::from_hex("0012") + str("hell")) +
                      option(15, wire::from_hex("0000")) + option(15, wire::from_hex("ffff")) +
                      option(15, wire::from_hex("0012 6100 62")) +
                      option(11, wire::from_hex("0064")) + option(65001, {})),
       ";; ->>HEADER<<- opcode: QUERY; status: BADMODE; id: 4660\n"
       ";; Flags: qr; QUERY: 0; ANSWER: 0; AUTHORITY: 0; ADDITIONAL: 1\n"
       "\n"
       ";; EDNS PSEUDOSECTION:\n"
       ";; Version: 1; flags: do; UDP size: 4096 B; ext-rcode: BADMODE\n"
       ";; NSID: 766D \"vm\"\n"
       ";; NSID: 76D6\n"
       ";; NSID: \n"
       ";; CLIENT-SUBNET: 1.2.3.0/24/0\n"
       ";; CLIENT-SUBNET: 1.255.254.0/23/0\n"
       ";; CLIENT-SUBNET: ffff:8000::/17/0\n"
       ";; CLIENT-SUBNET: \n"
       ";; CLIENT-SUBNET: \n"
       ";; EXPIRE: 0\n"
       ";; EXPIRE: 61 (1 minute 1 second)\n"
       ";; EXPIRE: 1728000 (2 weeks 6 days)\n"
       ";; EXPIRE: (empty)\n"
       ";; EXPIRE: (malformed)\n"
       ";; COOKIE: 0102030405060708\n"
       ";; PADDING: 3 B\n"
       ";; EDE: 18 (Prohibited): 'hell'\n"
       ";; EDE: 0 (Other)\n"
       ";; EDE: 65535 (Unknown code)\n"
       ";; EDE: 18 (Prohibited): 'a'\n"
       ";; Option (11): 0064\n"
       ";; Option (65001): \n"
       "\n",
       nullptr},
  };
  return cases;
}

// Compares the complete text as one string, so blank lines, tabs, section order and padding all
// count. As with the record rows, no kdig is needed.
TEST(ReplyText, ReplyInKdigLayout) {
  for (const reply_case &c : reply_cases()) {
    SCOPED_TRACE(c.name);
    reply_holder parsed;
    ASSERT_EQ(varo_parse_reply(c.message.data(), static_cast<int>(c.message.size()), &parsed.reply), VARO_OK);
    EXPECT_EQ(reply_text(parsed.reply), c.text);
  }
}

#ifndef _WIN32
// Each table row whose bytes kdig prints the same, served to kdig: its
// +short output must be the row's text, its plain output the reply text.
TEST(ReplyText, TablesAgreeWithKdigOnTheSameBytes) {
  // The expected texts are still checked by the two tests above when kdig is absent; only the
  // comparison with the real tool is skipped.
  if (!kdig_path()) GTEST_SKIP() << "kdig is not installed (Debian package knot-dnsutils)";
  for (const record_case &c : record_cases()) {
    // Tested before anything is served, so a message that kdig refuses never causes a failed run
    // here.
    if (c.kdig_differs) continue;
    SCOPED_TRACE(c.name);
    std::uint16_t id;
    // Left unset because kdig_on writes both id and ok before it returns.
    bool ok;
    std::string printed = kdig_on(with_answer(c.record), {"+short"}, &id, &ok);
    ASSERT_TRUE(ok);
    // kdig ends the record with a newline, which the table texts do not hold.
    EXPECT_EQ(printed, c.text + "\n");
  }
  for (const reply_case &c : reply_cases()) {
    if (c.kdig_differs) continue;
    SCOPED_TRACE(c.name);
    std::uint16_t id;
    bool ok;
    std::string printed = kdig_on(c.message, {}, &id, &ok);
    ASSERT_TRUE(ok);
    // kdig prints the id of its own random query. The same id is written into a copy of the
    // message, high byte first, so that both texts show one number and can be compared whole; for
    // id 0x1234 the bytes are 0x12 and 0x34.
    bytes message = c.message;
    message[0] = static_cast<std::uint8_t>(id >> 8);
    message[1] = static_cast<std::uint8_t>(id & 0xFF);
    reply_holder parsed;
    ASSERT_EQ(varo_parse_reply(message.data(), static_cast<int>(message.size()), &parsed.reply), VARO_OK);
    EXPECT_EQ(reply_text(parsed.reply), without_closing_lines(printed));
  }
}

#endif  // _WIN32

// ---------------------------------------------------------------------------
// The buffer

TEST(ReplyText, CutsTextToTheBufferAndReturnsTheWholeLength) {
  reply_holder parsed;
  bytes message = with_answer(rr(wire::TXT, cs("plain") + cs("")));
  ASSERT_EQ(varo_parse_reply(message.data(), static_cast<int>(message.size()), &parsed.reply), VARO_OK);
  const varo_record *record = &parsed.reply->answer[0];
  // Ten characters, which the calls below must return whatever size they are given. The return
  // value leaves out the NUL.
  const std::string whole = R"("plain" "")";
  const int length = static_cast<int>(whole.size());

  EXPECT_EQ(varo_record_text(record, nullptr, 0), length);
  // A size without a buffer must not lead to a write through the null pointer.
  EXPECT_EQ(varo_record_text(record, nullptr, 100), length);  // no buffer: measured only
  struct cut_case {
    std::size_t size;
    std::string written;  // what the buffer holds before its NUL
  };
  // Size 1 has room for the NUL only. Size 5 holds four characters and the NUL. Size 10 equals the
  // text's length and still loses the last character, because the NUL needs a place; size 11 is
  // the first that holds everything.
  for (const cut_case &c : std::vector<cut_case>{{1, ""},
                                                 {5, whole.substr(0, 4)},
                                                 {whole.size(), whole.substr(0, whole.size() - 1)},
                                                 {whole.size() + 1, whole}}) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    // Four guard bytes beyond the size passed to the call show any write past the end.
    std::string buffer(c.size + 4, '#');
    EXPECT_EQ(varo_record_text(record, &buffer[0], c.size), length);
    // c_str() makes the comparison stop at the first NUL, so this checks the cut text and that it
    // was terminated in the right place.
    EXPECT_EQ(std::string(buffer.c_str()), c.written);
    EXPECT_EQ(buffer.substr(c.size), "####");  // nothing past size
  }
  // With size 0 there is no room even for a NUL, so the buffer must stay as it was while the full
  // length is still returned.
  std::string untouched(8, '#');
  EXPECT_EQ(varo_record_text(record, &untouched[0], 0), length);
  EXPECT_EQ(untouched, "########");

  // The same for a whole reply, cut inside a record line.
  std::string full = reply_text(parsed.reply);
  // Half the text's size plus four guard bytes.
  std::string buffer(full.size() / 2 + 4, '#');
  EXPECT_EQ(varo_reply_text(parsed.reply, &buffer[0], full.size() / 2), static_cast<int>(full.size()));
  // One character fewer than the size passed, since the NUL takes the last place.
  EXPECT_EQ(std::string(buffer.c_str()), full.substr(0, full.size() / 2 - 1));
  EXPECT_EQ(buffer.substr(full.size() / 2), "####");
}

TEST(ReplyText, NullRecordOrReplyIsMinusOneAndWritesNothing) {
  // A real buffer is passed, so that even a lone NUL written before the failure return would show
  // among the '#' characters.
  std::string buffer(8, '#');
  EXPECT_EQ(varo_record_text(nullptr, &buffer[0], buffer.size()), -1);
  EXPECT_EQ(varo_reply_text(nullptr, &buffer[0], buffer.size()), -1);
  EXPECT_EQ(buffer, "########");
}

#ifndef _WIN32
// ---------------------------------------------------------------------------
// End to end: knotd serves a zone of every type; the test asks it over UDP
// and kdig asks it too.

std::string oracle_zone() {
  // Names without a final dot are relative to rt.test, those with one are complete. Backslashes
  // are doubled for C++, so the zone reads weird\032owner. The two this-owner-name owners print as
  // 31 and 32 characters with .rt.test. added, one on each side of the change from tab to space
  // after the owner.
  return "@ SOA ns hostmaster 2024010101 3600 600 86400 60\n"
         "@ NS ns\n"
         "ns A 127.0.0.1\n"
         "a A 192.0.2.1\n"
         "a A 192.0.2.2\n"
         "aaaa AAAA 2001:db8::1\n"
         "aaaa AAAA ::ffff:192.0.2.1\n"
         "aaaa AAAA 1:0:0:1::1\n"
         "weird\\032owner A 192.0.2.9\n"
         "a\\.dot A 192.0.2.10\n"
         "this-owner-name-is-lon A 192.0.2.31\n"
         "this-owner-name-is-long A 192.0.2.32\n"
         "cname CNAME a\n"
         "odd CNAME sp\\032ace.a\\.b.back\\\\slash.\\001ctl.\\035.rt.test.\n"
         "dname DNAME other.example.\n"
         "ptr PTR host.example.\n"
         "rootptr PTR .\n"
         "mx MX 10 mail\n"
         "mx MX 0 .\n"
         "txt TXT \"plain\" \"\" \"with \\\"quote\\\" and \\\\ backslash\" \"\\000\\001\\255\\127~\" \"tab\\009x\" "
         "\"utf8 \\195\\169\" \"semi;colon\"\n"
         "empty TXT \"\"\n"
         "spf SPF \"v=spf1 -all\"\n"
         "srv SRV 10 20 443 target\n"
         "srv SRV 0 0 0 .\n"
         "naptr NAPTR 100 10 \"S\" \"SIP+D2U\" \"!^.*$!sip:x@example.!\" _sip._udp\n"
         "caa CAA 0 issue \"letsencrypt.org\"\n"
         "caa CAA 128 tbs \"\\\"x\\\\y;\"\n"
         "caa CAA 0 iodef \"\"\n"
         "tlsa TLSA 3 1 1 abcdef0123456789ABCDEF\n"
         "smimea SMIMEA 3 0 1 aabb\n"
         "sshfp SSHFP 1 1 0123456789abcdef0123456789abcdef01234567\n"
         "ds DS 12345 8 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE0A3F2A3F4F2F3A5BD3C7B5A1\n"
         "cds CDS 12345 13 2 49FD46E6C4B45C55D4AC69CBD3CD34AC1AFE51DE0A3F2A3F4F2F3A5BD3C7B5A1\n"
         "dnskey DNSKEY 257 3 8 AwEAAagAIKlVZrpC6Ia7gEzahOR+9W29euxhJhVVLOyQbSEW0O8gcCjFFVQUTf6v58fLjwBd0YI0EzrAcQqBGCzh"
         "/RStIoO8g0NfnfL2MTJRkxoXbfDaUeVPQuYEhg37NZWAJQ9VnMVDxP/VHL496M/QZxkjf5/Efucp2gaDX6RS6CXpoY68LsvPVjR0ZSwzz1apAzv"
         "N9dlzEheX7ICJBBtuA6G3LQpzW5hOA2hzCTMjJPJ8LbqF6dsV6DoBQzgul0sGIcGOYl7OyQdXfZ57relSQageu+ipAdTTJ25AsRTAoub8ONGcL"
         "mqrAmRLKBP1dfwhYB4N7knNnulqQxA+Uk1ihz0=\n"
         "cdnskey CDNSKEY 257 3 13 mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+KkxLbxILfDLUT0rAK9iUzy1L53eKGQ==\n"
         "openpgpkey OPENPGPKEY qrs=\n"
         "rrsig RRSIG A 8 3 300 20240101000000 20231201000000 12345 rt.test. "
         "AwEAAagAIKlVZrpC6Ia7gEzahOR+9W29euxhJhVVLOyQbSEW0O8gcCjFFVQUTf6v58fLjwBd0YI0EzrAcQqB\n"
         "nsec NSEC next.rt.test. A NS SOA MX TXT AAAA RRSIG NSEC TYPE1234\n"
         "hinfo HINFO \"cpu x\" \"os\"\n"
         "uri URI 10 1 \"https://example.com/a b\"\n"
         "svcb SVCB 1 . alpn=h2,h3 port=8443 ipv4hint=192.0.2.1,192.0.2.2 ech=AEX+DQBBpQAgACB/ "
         "ipv6hint=2001:db8::1,::ffff:192.0.2.1 mandatory=alpn,port key65000=abc key65001\n"
         "svcb SVCB 0 target.\n"
         "https HTTPS 1 . alpn=\"h2,with\\\\,comma,sp ace\" no-default-alpn\n"
         "unknown TYPE65000 \\# 4 01020304\n"
         "unknown TYPE65000 \\# 0\n";
}

// A name as kdig's command line takes it (\. \\ and \DDD escapes), in wire form.
bytes wire_name(const std::string &text) {
  // label collects the bytes of the current label until its length is known, because the length
  // byte has to come before them in out.
  bytes out, label;
  auto end_label = [&] {
    out += bytes{static_cast<std::uint8_t>(label.size())} + label;
    // Emptied for the next label; the check after the loop also relies on this to tell whether a
    // label is still open.
    label.clear();
  };
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // Only a dot reached here separates labels. An escaped one is consumed by the backslash
    // branches below.
    if (c == '.') {
      end_label();
    } else if (c == '\\' && i + 3 < text.size() && isdigit(static_cast<unsigned char>(text[i + 1]))) {
      // The three digits are a decimal byte value: weird\032owner becomes one label of 11 bytes
      // with a space in the middle. This branch must come before the plain escape, which would
      // take the 0 as a literal character.
      label.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i + 1, 3))));
      // Skips the three digits; the loop's own step then moves past the last of them.
      i += 3;
    } else if (c == '\\' && i + 1 < text.size()) {
      // Takes the next character literally, so a\.dot is a single label of five bytes, not two
      // labels.
      label.push_back(static_cast<std::uint8_t>(text[++i]));
    } else {
      label.push_back(static_cast<std::uint8_t>(c));
    }
  }
  // Closes the last label of a name written without a final dot. With a final dot the label is
  // already empty, and writing it would add a second root byte.
  if (!label.empty()) end_label();
  // The zero byte is the root label that ends every name.
  return out + bytes{0};
}

// One UDP query to knotd with RD set (as kdig sends it), EDNS as asked;
// bounded tries.
bytes ask(std::uint16_t port, const std::string &name, std::uint16_t type, bool edns) {
  // The additional count must agree with whether the OPT record is appended below. The cast is
  // there because a conditional of two ints would be a narrowing conversion inside the braces.
  bytes query = wire::header({0x4242, wire::RD, 1, 0, 0, static_cast<std::uint16_t>(edns ? 1 : 0)}) +
                wire::question(wire_name(name), type);
  if (edns) query += opt_record(1232, 0, {});
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bytes answer;
  // Connecting a UDP socket sends nothing; it fixes the peer, so send needs no address and
  // datagrams from other senders are not delivered.
  if (::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
    // Up to three sends with a wait of 2 s each, so a silent server costs about 6 s.
    for (int attempt = 0; attempt < 3 && answer.empty(); attempt++) {
      if (::send(s, query.data(), query.size(), 0) < 0) break;
      pollfd p{s, POLLIN, 0};
      // On a timeout the same query goes out again.
      if (::poll(&p, 1, 2000) != 1) continue;
      std::uint8_t buffer[65535];
      ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
      // Accepts only a datagram that has at least the 12 header bytes and carries the id sent.
      // Anything else is dropped and uses up one attempt.
      if (n >= 12 && wire::id_of(bytes(buffer, buffer + 2)) == 0x4242) answer.assign(buffer, buffer + n);
    }
  }
  ::close(s);
  // Empty after a socket error or when no attempt got an answer. Callers check for this before
  // they parse or change the first bytes.
  return answer;
}

struct oracle_case {
  const char *name;  // as kdig takes it
  const char *type;  // kdig's mnemonic
  // Has to be the number for type: kdig gets the mnemonic and ask gets this code, and the
  // comparison means something only if both ask the same question.
  std::uint16_t code;
  int rcode;      // knotd's, and whether it answers with records: a zone that
  bool answered;  // failed to load shows
};

// Besides one question per stored type, some rows ask for a type the owner does not have: A at
// cname.rt.test is answered through the alias, and A at x.dname.rt.test through the DNAME above
// it. The last two rows have no answer records, so their text lies outside the answer section.
const oracle_case ORACLE_CASES[] = {
    {"a.rt.test", "A", wire::A, 0, true},
    {"aaaa.rt.test", "AAAA", wire::AAAA, 0, true},
    {"rt.test", "NS", wire::NS, 0, true},
    {"rt.test", "SOA", wire::SOA, 0, true},
    {"weird\\032owner.rt.test", "A", wire::A, 0, true},
    {"a\\.dot.rt.test", "A", wire::A, 0, true},
    {"this-owner-name-is-lon.rt.test", "A", wire::A, 0, true},
    {"this-owner-name-is-long.rt.test", "A", wire::A, 0, true},
    {"cname.rt.test", "CNAME", wire::CNAME, 0, true},
    {"cname.rt.test", "A", wire::A, 0, true},
    {"odd.rt.test", "CNAME", wire::CNAME, 0, true},
    {"dname.rt.test", "DNAME", DNAME, 0, true},
    {"x.dname.rt.test", "A", wire::A, 0, true},
    {"ptr.rt.test", "PTR", wire::PTR, 0, true},
    {"rootptr.rt.test", "PTR", wire::PTR, 0, true},
    {"mx.rt.test", "MX", wire::MX, 0, true},
    {"txt.rt.test", "TXT", wire::TXT, 0, true},
    {"empty.rt.test", "TXT", wire::TXT, 0, true},
    {"spf.rt.test", "SPF", SPF, 0, true},
    {"srv.rt.test", "SRV", SRV, 0, true},
    {"naptr.rt.test", "NAPTR", NAPTR, 0, true},
    {"caa.rt.test", "CAA", CAA, 0, true},
    {"tlsa.rt.test", "TLSA", TLSA, 0, true},
    {"smimea.rt.test", "SMIMEA", SMIMEA, 0, true},
    {"sshfp.rt.test", "SSHFP", SSHFP, 0, true},
    {"ds.rt.test", "DS", DS, 0, true},
    {"cds.rt.test", "CDS", CDS, 0, true},
    {"dnskey.rt.test", "DNSKEY", DNSKEY, 0, true},
    {"cdnskey.rt.test", "CDNSKEY", CDNSKEY, 0, true},
    {"openpgpkey.rt.test", "OPENPGPKEY", OPENPGPKEY, 0, true},
    {"rrsig.rt.test", "RRSIG", RRSIG, 0, true},
    {"nsec.rt.test", "NSEC", NSEC, 0, true},
    {"hinfo.rt.test", "HINFO", HINFO, 0, true},
    {"uri.rt.test", "URI", URI, 0, true},
    {"svcb.rt.test", "SVCB", SVCB, 0, true},
    {"https.rt.test", "HTTPS", HTTPS, 0, true},
    {"unknown.rt.test", "TYPE65000", UNKNOWN, 0, true},
    {"nx.rt.test", "A", wire::A, 3, false},  // NXDOMAIN, the SOA in the authority section
    {"a.rt.test", "MX", wire::MX, 0, false}, // no data
};

// One knotd serves all tests of this suite. They only send queries and change nothing in the zone,
// so their order does not matter.
class ReplyTextKnot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With either tool absent, knot stays null. The skip itself is left to SetUp, which runs for
    // each test.
    if (!knot_fixture::available() || !kdig_path()) return;
    knot = std::make_unique<knot_fixture>(std::vector<knot_zone>{{"rt.test", oracle_zone()}});
  }
  // Destroys the fixture when the suite ends, not during the destruction of static objects at
  // program exit.
  static void TearDownTestSuite() { knot.reset(); }
  void SetUp() override {
    if (!knot_fixture::available()) GTEST_SKIP() << "knotd is not installed (Debian package knot)";
    if (!kdig_path()) GTEST_SKIP() << "kdig is not installed (Debian package knot-dnsutils)";
    // Must follow the two skips, since knot is null when they apply. A fatal failure in SetUp
    // keeps the test body from running against a server that did not start.
    ASSERT_TRUE(knot->running()) << knot->error();
  }

  // kdig against the fixture's server with these options before the name.
  std::string kdig(const oracle_case &c, const std::vector<std::string> &options) {
    // Retries are allowed here, unlike with the fake server, because a real server may miss a
    // datagram. Three tries of 2 s still fit in run_kdig's limit.
    std::vector<std::string> args{"@127.0.0.1", "-p", std::to_string(knot->port()), "+timeout=2", "+retry=2"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(c.name);
    args.push_back(c.type);
    bool ok;
    // No pump is needed, as knotd runs by itself.
    std::string text = run_kdig(args, nullptr, &ok);
    // Records the failure but still returns the marker text, so the caller's comparison fails too
    // and the trace names the case.
    EXPECT_TRUE(ok);
    return text;
  }

  static std::unique_ptr<knot_fixture> knot;
};

// A static member that is not declared inline needs this one definition outside the class.
std::unique_ptr<knot_fixture> ReplyTextKnot::knot;

TEST_F(ReplyTextKnot, AnswerRecordsAsKdigShortPrintsThem) {
  for (const oracle_case &c : ORACLE_CASES) {
    SCOPED_TRACE(std::string(c.name) + " " + c.type);
    // Asked without EDNS, in line with the kdig call below, which does not request it either.
    bytes answer = ask(knot->port(), c.name, c.code, false);
    ASSERT_FALSE(answer.empty()) << "no answer from knotd";
    reply_holder parsed;
    ASSERT_EQ(varo_parse_reply(answer.data(), static_cast<int>(answer.size()), &parsed.reply), VARO_OK);
    // A truncated answer would hold fewer records than kdig prints after repeating the question
    // over TCP, so it is ruled out before the texts are compared.
    ASSERT_FALSE(parsed.reply->tc);
    EXPECT_EQ(parsed.reply->rcode, c.rcode);
    EXPECT_EQ(parsed.reply->answer_count > 0, c.answered);
    // One string comparison, so the order of the records counts as well as their text. For the
    // rows without answers both sides must be empty.
    EXPECT_EQ(short_text(parsed.reply), kdig(c, {"+short"}));
  }
}

// kdig's plain output for the same question, its id in place of ours and its
// closing lines cut; with EDNS for a few, so that the pseudosection is kdig's
// too.
TEST_F(ReplyTextKnot, ReplyAsKdigPrintsIt) {
  for (bool edns : {false, true}) {
    for (const oracle_case &c : ORACLE_CASES) {
      // The EDNS round keeps the NXDOMAIN row, the NS row and the two TXT rows, which covers
      // replies with and without answers; the other rows run only without EDNS.
      if (edns && std::string(c.name) != "nx.rt.test" && std::string(c.type) != "NS" && std::string(c.type) != "TXT")
        continue;
      SCOPED_TRACE(std::string(c.name) + " " + c.type + (edns ? " +edns" : ""));
      // kdig goes first because its id is known only from its output and is needed before our own
      // answer is parsed.
      std::string printed = kdig(c, edns ? std::vector<std::string>{"+edns"} : std::vector<std::string>{});
      std::size_t at = printed.find("; id: ");
      ASSERT_NE(at, std::string::npos) << printed;
      // The marker is six characters long, so at + 6 is the first digit, and stoul stops at the
      // line end after the number. The assertion above it matters: a failed find would make this
      // offset meaningless.
      unsigned long id = std::stoul(printed.substr(at + 6));
      bytes answer = ask(knot->port(), c.name, c.code, edns);
      ASSERT_FALSE(answer.empty()) << "no answer from knotd";
      // Put into the raw bytes before parsing, so the header line is printed from the patched id
      // like any other. ask has already matched the original id, so nothing depends on it any
      // more.
      answer[0] = static_cast<std::uint8_t>(id >> 8);
      answer[1] = static_cast<std::uint8_t>(id & 0xFF);
      reply_holder parsed;
      ASSERT_EQ(varo_parse_reply(answer.data(), static_cast<int>(answer.size()), &parsed.reply), VARO_OK);
      // The OPT record must be there exactly when it was asked for; otherwise the pseudosection
      // would be compared in the wrong round.
      EXPECT_EQ(parsed.reply->opt != nullptr, edns);
      EXPECT_EQ(parsed.reply->rcode, c.rcode);
      EXPECT_EQ(reply_text(parsed.reply), without_closing_lines(printed));
    }
  }
}

#endif  // _WIN32

}  // namespace
