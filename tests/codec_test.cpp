// Query builder, name expansion, address and pointer reply parsers, host
// entry release: tables of good and hostile messages, allocation-failure
// sweeps, and the answers generated independently by tests/data/gen_answers.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/alloc_fault.h"
#include "support/wire.h"
#include "wire.h"

using namespace varo_internal;

using wire::bytes;

namespace {

using address = std::array<std::uint8_t, 4>;

// Lower-case hex of a C string, for splicing long labels into an expected message. The length
// comes from strlen, so text holding a zero byte would be cut there.
std::string hex_text(const char *text) {
  return wire::hex(bytes(text, text + std::strlen(text)));
}

// ---------------------------------------------------------------------------
// Query builder

struct build_case {
  // Serves as the gtest name of the row as well, so it has to be unique in its table and made of
  // letters, digits and underscores only.
  const char *row;
  std::string name;
  // Class and type are plain ints here, wider than the 16 bits the message holds, so that a row
  // can pass values such as 0x20003 and show which bits are kept.
  int query_class;
  int type;
  unsigned short id;
  int rd;
  int status;
  std::string message_hex;  // whole message when status is VARO_OK
};

// The 12-byte header of a query with identifier 0: RD set, one question.
const std::string HEAD = "000001000001000000000000";
// The four bytes that follow the name of a question: type first, then class, both big-endian. The
// builder takes them the other way round, class before type.
const std::string A_IN = "00010001";
const std::string LABEL63(63, 'x');
const std::string LABEL64(64, 'x');

// In the worked example "ab.c" becomes 02 61 62, 01 63, 00, which is 6 bytes between a 12-byte
// header and a 4-byte trailer, 22 in all. In the low-16-bits row, class 0x20003 and type 0x1000C
// leave 000c then 0003. The rows read HEAD, A_IN and the label strings while the program starts
// up, so those must stay defined above this table in the same file.
const build_case build_cases[] = {
    {"worked_example", "ab.c", 1, 1, 0x1234, 1, VARO_OK, "12340100000100000000000002616201630000010001"},
    {"empty_name_refused", "", 1, 1, 0, 1, VARO_ERR_BAD_NAME, ""},
    {"dot_is_root", ".", 1, 1, 0, 1, VARO_OK, HEAD + "00" + A_IN},
    {"relative_single_label", "a", 1, 1, 0, 1, VARO_OK, HEAD + "016100" + A_IN},
    {"trailing_dot_same_as_relative", "a.", 1, 1, 0, 1, VARO_OK, HEAD + "016100" + A_IN},
    {"rd_clear", "a", 1, 1, 0xABCD, 0, VARO_OK, "abcd00000001000000000000" "016100" + A_IN},
    {"type_and_class_low_16_bits", "a", 0x20003, 0x1000C, 0, 1, VARO_OK, HEAD + "016100" "000c0003"},
    {"case_kept", "Ab.C", 1, 1, 0, 1, VARO_OK, HEAD + "024162014300" + A_IN},
    {"escaped_dot_inside_label", "a\\.b", 1, 1, 0, 1, VARO_OK, HEAD + "03612e6200" + A_IN},
    {"escaped_backslash_inside_label", "a\\\\b", 1, 1, 0, 1, VARO_OK, HEAD + "03615c6200" + A_IN},
    {"escaped_dot_at_end_is_label_byte", "a\\.", 1, 1, 0, 1, VARO_OK, HEAD + "02612e00" + A_IN},
    {"trailing_backslash_stands_for_itself", "a\\", 1, 1, 0, 1, VARO_OK, HEAD + "02615c00" + A_IN},
    {"backslash_digit_is_the_digit", "\\065", 1, 1, 0, 1, VARO_OK, HEAD + "0330363500" + A_IN},
    {"escaped_dot_alone_is_one_label", "\\.", 1, 1, 0, 1, VARO_OK, HEAD + "012e00" + A_IN},
    {"label_after_escaped_dot_label", "a.\\.", 1, 1, 0, 1, VARO_OK, HEAD + "0161012e00" + A_IN},
    {"high_bytes_kept", "\xff\x01", 1, 1, 0, 1, VARO_OK, HEAD + "02ff0100" + A_IN},
    {"label_63_accepted", LABEL63 + ".c", 1, 1, 0, 1, VARO_OK, HEAD + "3f" + hex_text(LABEL63.c_str()) + "016300" + A_IN},
    {"label_64_refused", LABEL64 + ".c", 1, 1, 0, 1, VARO_ERR_BAD_NAME, ""},
    {"last_label_64_refused", "c." + LABEL64, 1, 1, 0, 1, VARO_ERR_BAD_NAME, ""},
    {"escape_counts_one_byte_63", std::string(62, 'x') + "\\.", 1, 1, 0, 1, VARO_OK,
     HEAD + "3f" + hex_text(std::string(62, 'x').c_str()) + "2e00" + A_IN},
    {"escape_counts_one_byte_64", std::string(63, 'x') + "\\.", 1, 1, 0, 1, VARO_ERR_BAD_NAME, ""},
    {"empty_label_in_middle", "a..b", 1, 1, 0, 1, VARO_ERR_BAD_NAME, ""},
    {"leading_dot", ".a", 1, 1, 0, 1, VARO_ERR_BAD_NAME, ""},
    {"two_dots", "..", 1, 1, 0, 1, VARO_ERR_BAD_NAME, ""},
    {"two_trailing_dots", "a..", 1, 1, 0, 1, VARO_ERR_BAD_NAME, ""},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of build_case.
// Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const build_case &c, std::ostream *os) { *os << c.row; }

// Carries only the parameter type; the table is bound to it by the INSTANTIATE line below the
// test.
class BuildQuery : public ::testing::TestWithParam<build_case> {};

// Runs one row. A good name must give the exact bytes of the row, and a refused name must leave
// both outputs as the caller set them.
TEST_P(BuildQuery, WritesMessageOrRefusesName) {
  const build_case &c = GetParam();
  // A marker no allocator returns. Starting from null would not tell an output left alone from one
  // that was set to null.
  unsigned char *message = reinterpret_cast<unsigned char *>(0x1);
  int length = -7;
  int status = varo_build_query(c.name.c_str(), c.query_class, c.type, c.id, c.rd, &message, &length);
  // Fatal on purpose: with an unexpected status the marker could otherwise reach the hex dump and
  // the release below as if it were a message.
  ASSERT_EQ(status, c.status);
  if (status != VARO_OK) {
    EXPECT_EQ(message, reinterpret_cast<unsigned char *>(0x1)) << "message out touched on failure";
    EXPECT_EQ(length, -7) << "length out touched on failure";
    return;
  }
  ASSERT_GT(length, 0);
  EXPECT_EQ(wire::hex(bytes(message, message + length)), c.message_hex);
  varo_free_query(message);
}

// The lambda turns the row name into the test name, so a single case can be picked with a filter
// such as Codec/BuildQuery.WritesMessageOrRefusesName/rd_clear.
INSTANTIATE_TEST_SUITE_P(Codec, BuildQuery, ::testing::ValuesIn(build_cases),
                         [](const auto &info) { return std::string(info.param.row); });

// Compares the library's bytes with those of the test support's own query builder. The other tests
// make their input with those helpers, so the two sides have to agree on the encoding.
TEST(BuildQueryWire, MatchesTheTestBuildersQuery) {
  unsigned char *message = nullptr;
  int length = 0;
  ASSERT_EQ(varo_build_query("www.example.com", wire::CLASS_IN, wire::AAAA, 0xBEEF, 1, &message, &length), VARO_OK);
  EXPECT_EQ(bytes(message, message + length), wire::query(0xBEEF, "www.example.com", wire::AAAA));
  varo_free_query(message);
  // The second query differs from the first in class, type and the RD bit, so a builder that
  // ignored one of those arguments would fail here. The first message is already released, which
  // makes it fine to reuse the two variables.
  ASSERT_EQ(varo_build_query("a.b", wire::CH, wire::TXT, 1, 0, &message, &length), VARO_OK);
  EXPECT_EQ(bytes(message, message + length), wire::query(1, "a.b", wire::TXT, wire::CH, false));
  varo_free_query(message);
}

// Expected length is 12 for the header, plus the encoded name, plus 4 for type and class. The root
// name takes 1 byte, giving 17; "a" takes 3, giving 19 with or without its final dot; "a\." is one
// label of two bytes, so 4 and a total of 20.
TEST(BuildQueryLength, MatchesFormulaForRootAndEscapes) {
  struct row {
    const char *name;
    int length;
  } rows[] = {{".", 17}, {"a", 19}, {"a.", 19}, {"a\\.", 20}, {"a\\", 20}, {"ab.c", 22}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    unsigned char *message = nullptr;
    int length = 0;
    ASSERT_EQ(varo_build_query(r.name, 1, 1, 0, 1, &message, &length), VARO_OK);
    EXPECT_EQ(length, r.length);
    varo_free_query(message);
  }
}

// Bad names are in the list to pin the order of work: the allocation comes before the verdict on
// the name, so when it fails the status is the memory error even for "a..b" and the empty name.
TEST(BuildQueryAllocation, ShortageReportedWhateverTheName) {
  for (const char *name : {"ab.c", "a..b", ""}) {
    SCOPED_TRACE(name);
    // The body runs again and again with a different allocation failing, until a run passes in
    // which none fails. The body must therefore set up its outputs afresh on each run and accept
    // both results.
    std::size_t runs = alloc_sweep([&](std::size_t) {
      unsigned char *message = nullptr;
      int length = -1;
      int status = varo_build_query(name, 1, 1, 7, 1, &message, &length);
      if (alloc_fault_hit()) {
        EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
        EXPECT_EQ(message, nullptr);
        EXPECT_EQ(length, -1);
      } else {
        // In the run without a failure the three names part ways: only "ab.c" is built, and only
        // then is there a message for the test to release.
        EXPECT_EQ(status, std::strcmp(name, "ab.c") == 0 ? VARO_OK : VARO_ERR_BAD_NAME);
        if (status == VARO_OK) varo_free_query(message);
      }
    });
    // Two runs mean one with the single allocation failing and one that goes through. An added
    // allocation in the builder would raise the count and show up here.
    EXPECT_EQ(runs, 2u) << "one allocation per query";
  }
}

// ---------------------------------------------------------------------------
// Name expansion

const bytes HEADER = wire::header({});

struct expand_case {
  const char *row;
  bytes message;
  // Where the name starts, counted from the first byte of the message. Pointers inside names are
  // counted from the same place, so 12 is the first byte after the header.
  std::size_t offset;
  int status;
  std::string text;
  // Bytes the name takes up where it stands, which is how far a parser must move on to reach the
  // next field. A pointer counts as 2 and ends the count, whatever it leads to.
  std::uint32_t encoded;
};

// With 200 pointers the first stands at 12 and the last at 410, and the last one points at 412,
// where the zero byte is. This guards against loop detection that is really a small limit on the
// number of jumps.
bytes repeat_pointers(std::size_t count) {
  // A chain of pointers each to the next, ending at a root name: no loop.
  bytes m = HEADER;
  // Pointer i stands at 12 + 2 * i, so the next one stands at 12 + 2 * (i + 1).
  for (std::size_t i = 0; i < count; i++) m += wire::pointer(static_cast<std::uint16_t>(12 + 2 * (i + 1)));
  m.push_back(0);
  return m;
}

// Worked row, only_first_pointer_counts: "c" stands at 12, "b" with a pointer to 12 at 15, and "a"
// with a pointer to 15 at 19. Reading from 19 gives "a.b.c", but the encoded length is 4: two
// bytes of label and the first pointer. In pointer_high_bits_in_offset the bytes FF FF give offset
// 0x3FFF, far past a 15-byte message. The row with a zero byte needs the explicit length 3, or the
// string would end at "a".
const expand_case expand_cases[] = {
    {"root", HEADER + bytes{0}, 12, VARO_OK, "", 1},
    {"two_labels", HEADER + wire::from_hex("026162016300"), 12, VARO_OK, "ab.c", 6},
    {"starts_with_pointer", HEADER + wire::name("ab.c") + wire::pointer(12), 18, VARO_OK, "ab.c", 2},
    {"label_then_pointer", HEADER + wire::name("ab.c") + wire::labels_then_pointer({"x"}, 12), 18, VARO_OK,
     "x.ab.c", 4},
    {"only_first_pointer_counts", HEADER + wire::name("c") + wire::labels_then_pointer({"b"}, 12) +
                                      wire::labels_then_pointer({"a"}, 15),
     19, VARO_OK, "a.b.c", 4},
    {"forward_pointer", HEADER + wire::pointer(14) + wire::name("b"), 12, VARO_OK, "b", 2},
    {"pointer_into_header", wire::header({0x0161, 0, 0, 0}) + wire::pointer(0), 12, VARO_OK, "a", 2},
    {"dot_in_label_escaped", HEADER + wire::labels({"a.b", "c"}), 12, VARO_OK, "a\\.b.c", 7},
    {"backslash_in_label_doubled", HEADER + wire::labels({"a\\b"}), 12, VARO_OK, "a\\\\b", 5},
    {"non_printing_kept", HEADER + wire::labels({"\x01\x7f\xff", " "}), 12, VARO_OK, "\x01\x7f\xff. ", 7},
    {"zero_byte_in_label_refused", HEADER + wire::labels({std::string("a\0b", 3)}), 12, VARO_ERR_BAD_NAME, "",
     0},
    {"label_64_read_as_label", HEADER + wire::labels({std::string(64, 'q')}), 12, VARO_OK, std::string(64, 'q'),
     66},
    {"label_191_read_as_label", HEADER + wire::labels({std::string(191, 'q')}), 12, VARO_OK,
     std::string(191, 'q'), 193},
    {"position_at_end", HEADER + wire::name("a"), 15, VARO_ERR_BAD_NAME, "", 0},
    {"label_ends_on_last_byte", HEADER + wire::from_hex("026162"), 12, VARO_ERR_BAD_NAME, "", 0},
    {"label_past_end", HEADER + wire::from_hex("0561"), 12, VARO_ERR_BAD_NAME, "", 0},
    {"pointer_second_byte_missing", HEADER + bytes{0xC0}, 12, VARO_ERR_BAD_NAME, "", 0},
    {"pointer_to_itself", HEADER + wire::pointer(12), 12, VARO_ERR_BAD_NAME, "", 0},
    {"two_pointer_loop", HEADER + wire::pointer(14) + wire::pointer(12), 12, VARO_ERR_BAD_NAME, "", 0},
    {"loop_through_label", HEADER + wire::labels_then_pointer({"a"}, 12), 12, VARO_ERR_BAD_NAME, "", 0},
    {"pointer_offset_equals_length", HEADER + wire::pointer(14), 12, VARO_ERR_BAD_NAME, "", 0},
    {"pointer_offset_is_last_byte", HEADER + wire::pointer(14) + bytes{0}, 12, VARO_OK, "", 2},
    {"pointer_high_bits_in_offset", HEADER + bytes{0xFF, 0xFF} + bytes{0}, 12, VARO_ERR_BAD_NAME, "", 0},
    {"long_pointer_chain_without_loop", repeat_pointers(200), 12, VARO_OK, "", 2},
    {"no_limit_on_total_length",
     HEADER + wire::labels({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(63, 'd'),
                            std::string(63, 'e')}),
     12, VARO_OK,
     std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') +
         "." + std::string(63, 'e'),
     321},
};

void PrintTo(const expand_case &c, std::ostream *os) { *os << c.row; }

class ExpandName : public ::testing::TestWithParam<expand_case> {};

// Checks two functions on the same input: the expansion, and expanded_name_length, which has to
// agree with it on which names are good and how long their text is.
TEST_P(ExpandName, GivesTextAndEncodedLengthOrRefuses) {
  const expand_case &c = GetParam();
  const unsigned char *m = c.message.data();
  int length = static_cast<int>(c.message.size());
  // Neither marker may change when the name is refused, so a caller can rely on its own starting
  // values after an error.
  char *text = reinterpret_cast<char *>(0x1);
  std::uint32_t encoded = 12345;
  int status = varo_expand_domain_name(m + c.offset, m, length, &text, &encoded);
  ASSERT_EQ(status, c.status);
  // The measured length leaves out the terminator and counts escapes as written, so "a\.b.c"
  // measures 6. A root name measures 0, which is why failure has to be -1 and not 0.
  long measured = expanded_name_length(m + c.offset, m, length);
  if (status != VARO_OK) {
    EXPECT_EQ(text, reinterpret_cast<char *>(0x1));
    EXPECT_EQ(encoded, 12345u);
    EXPECT_EQ(measured, -1);
    return;
  }
  EXPECT_EQ(std::string(text), c.text);
  EXPECT_EQ(encoded, c.encoded);
  EXPECT_EQ(measured, static_cast<long>(c.text.size()));
  varo_free_string(text);
}

INSTANTIATE_TEST_SUITE_P(Codec, ExpandName, ::testing::ValuesIn(expand_cases),
                         [](const auto &info) { return std::string(info.param.row); });

TEST(ExpandNameBounds, NeverReadsPastTheLengthGivenEvenInsideTheBuffer) {
  // The bytes after the received length would make a good name; they must
  // not be looked at.
  bytes buffer = HEADER + wire::pointer(14) + wire::name("evil");
  // Fourteen bytes end just after the pointer. Its target, 14, equals the length, so the name
  // "evil" that really follows in the buffer lies outside the message.
  int received = 14;
  char *text = nullptr;
  std::uint32_t encoded = 0;
  EXPECT_EQ(varo_expand_domain_name(buffer.data() + 12, buffer.data(), received, &text, &encoded),
            VARO_ERR_BAD_NAME);
  // The label "abc" fills bytes 12 to 15 with its length byte, but a length of 15 admits only 12
  // to 14. Its last letter is in the buffer and still must not count.
  bytes label_cut = HEADER + wire::name("abc");
  EXPECT_EQ(varo_expand_domain_name(label_cut.data() + 12, label_cut.data(), 15, &text, &encoded),
            VARO_ERR_BAD_NAME);
  EXPECT_EQ(varo_expand_domain_name(buffer.data() + 15, buffer.data(), received, &text, &encoded),
            VARO_ERR_BAD_NAME)
      << "a position past the end is refused, not read";
  // A negative length has to be refused as such. Taken as an unsigned number it would become a
  // huge one and let through offsets far outside the message.
  EXPECT_EQ(varo_expand_domain_name(buffer.data() + 12, buffer.data(), -1, &text, &encoded), VARO_ERR_BAD_NAME);
}

TEST(ExpandNameBounds, PointerLoopEndsQuicklyInLargestMessage) {
  // A 65535-byte message whose one name is a long run of labels ending in a
  // pointer back to its start: refused, and after a walk bounded by the
  // message, not by its square.
  bytes m = HEADER;
  while (m.size() + 64 + 2 <= 65535) m += bytes{63} + bytes(63, 'a');
  // The loop above leaves 1023 labels of 64 bytes, ending at 65484, so the pointer is the last
  // thing in the name and sends the walk back to 12.
  m += wire::pointer(12);
  // Pads with 49 zero bytes to the largest size a 16-bit length can give. The padding follows the
  // pointer, so it is not part of the name.
  m.resize(65535, 0);
  char *text = nullptr;
  std::uint32_t encoded = 0;
  EXPECT_EQ(varo_expand_domain_name(m.data() + 12, m.data(), static_cast<int>(m.size()), &text, &encoded),
            VARO_ERR_BAD_NAME);
}

TEST(ExpandNameAllocation, ShortageGivesNoText) {
  // "ab.c" takes bytes 12 to 17, so the name under test starts at 18 and reaches it through a
  // pointer. The failure is thus tried on a name that needs a jump.
  bytes m = HEADER + wire::name("ab.c") + wire::labels_then_pointer({"x"}, 12);
  std::size_t runs = alloc_sweep([&](std::size_t) {
    char *text = nullptr;
    std::uint32_t encoded = 99;
    int status = varo_expand_domain_name(m.data() + 18, m.data(), static_cast<int>(m.size()), &text, &encoded);
    // After a shortage the outputs must still hold null and 99, the same rule as for a refused
    // name, so the caller has nothing to release.
    if (alloc_fault_hit()) {
      EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(encoded, 99u);
    } else {
      ASSERT_EQ(status, VARO_OK);
      EXPECT_STREQ(text, "x.ab.c");
      varo_free_string(text);
    }
  });
  // The count also fixes how the text is made: one block for the whole name, not a buffer that
  // grows label by label.
  EXPECT_EQ(runs, 2u) << "one allocation per name";
}

// The text goes back through the allocator that made it; with the default
// one (malloc) free releases it too.
TEST(ExpandNameRelease, VaroFreeStringUsesTheLibraryAllocatorAndFreeWorksByDefault) {
  bytes m = HEADER + wire::name("www.example");
  char *text = nullptr;
  std::uint32_t encoded = 0;
  // With 0 no allocation is made to fail; the hook only counts blocks taken and given back, which
  // is what the checks on live blocks need.
  alloc_fault_install(0);
  ASSERT_EQ(varo_expand_domain_name(m.data() + 12, m.data(), static_cast<int>(m.size()), &text, &encoded), VARO_OK);
  EXPECT_EQ(alloc_fault_live_blocks(), 1u);
  varo_free_string(text);
  EXPECT_EQ(alloc_fault_live_blocks(), 0u) << "released through the counting allocator";
  // The counting allocator has to be gone before the second half, since that half is about the
  // default one and hands its block straight to std::free.
  alloc_fault_uninstall();

  text = nullptr;
  ASSERT_EQ(varo_expand_domain_name(m.data() + 12, m.data(), static_cast<int>(m.size()), &text, &encoded), VARO_OK);
  EXPECT_STREQ(text, "www.example");
  std::free(text);  // a malloc block: the sanitizer build checks the pairing
  // Releasing null must be accepted and do nothing.
  varo_free_string(nullptr);
}

// ---------------------------------------------------------------------------
// Header fields

TEST(HeaderFields, AccessorsReadAndWriteTheBitsOfEachField) {
  struct row {
    const char *row;
    // Initialised in the order identifier, flags, questions, answers, authority, additional, which
    // is the order of the fields in the message.
    wire::header_fields fields;
    bool qr, aa, tc, rd, ra;
    int opcode, rcode;
  } rows[] = {
      {"all_clear", {0, 0, 0, 0, 0, 0}, false, false, false, false, false, 0, 0},
      {"all_set", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, true, true, true, true, true, 15, 15},
      {"each_field_its_own",
       {0x1234, wire::QR | 2 << wire::OPCODE_SHIFT | wire::TC | wire::RA | 5, 1, 2, 3, 4},
       true, false, true, false, true, 2, 5},
      {"the_other_flags",
       {0xBEEF, 1 << wire::OPCODE_SHIFT | wire::AA | wire::RD | 0x0070, 0x0100, 0x0200, 0x0300, 0x0400},
       false, true, false, true, false, 1, 0},
  };
  // Each row is read through the accessors first and only then changed through the setters, since
  // both halves use the same buffer. The row the_other_flags sets bits 0x0070, between RA and the
  // response code, and expects RA false and code 0, so neither accessor may pick them up. Its
  // counts, such as 0x0100, would read as 1 with the bytes swapped.
  for (row &r : rows) {
    SCOPED_TRACE(r.row);
    bytes m = wire::header(r.fields);
    EXPECT_EQ(wire_id(m.data()), r.fields.id);
    EXPECT_EQ(wire_qr(m.data()), r.qr);
    EXPECT_EQ(wire_opcode(m.data()), r.opcode);
    EXPECT_EQ(wire_aa(m.data()), r.aa);
    EXPECT_EQ(wire_tc(m.data()), r.tc);
    EXPECT_EQ(wire_rd(m.data()), r.rd);
    EXPECT_EQ(wire_ra(m.data()), r.ra);
    EXPECT_EQ(wire_rcode(m.data()), r.rcode);
    EXPECT_EQ(wire_qdcount(m.data()), r.fields.questions);
    EXPECT_EQ(wire_ancount(m.data()), r.fields.answers);
    EXPECT_EQ(wire_nscount(m.data()), r.fields.authority);
    EXPECT_EQ(wire_arcount(m.data()), r.fields.additional);

    // Each setter changes its field and no other bit.
    wire::header_fields expected = r.fields;
    wire_set_id(m.data(), 0xA55A);
    wire_set_rcode(m.data(), 0x13);  // only the low four bits count
    wire_set_arcount(m.data(), 0x0102);
    expected.id = 0xA55A;
    // The expected flags are computed by hand: from 0xFFFF the result is 0xFFF3, since the upper
    // twelve bits stay and 0x13 gives only its low four.
    expected.flags = static_cast<std::uint16_t>((expected.flags & 0xFFF0) | 0x3);
    expected.additional = 0x0102;
    // Comparing the whole header catches a setter that spills into a neighbouring field, which
    // reading back the three changed fields would miss.
    EXPECT_EQ(m, wire::header(expected));
  }
}

// ---------------------------------------------------------------------------
// Questions of a query and its answer, compared in wire form

struct agree_case {
  const char *row;
  bytes query;
  bytes answer;
  // Lets a row hand over fewer bytes than the buffer holds, to place a cut inside a name or a
  // trailer. Since 0 means the full size, a row cannot ask for an empty answer this way.
  std::size_t answer_received;  // the answer's length as received; 0 for all of it
  bool agree;
};

// A message holding these questions (and the bytes after them), its
// question count set to match.
bytes asking(std::uint16_t flags, std::initializer_list<bytes> questions, const bytes &after = {}) {
  // The question count is taken from the list, so it is right for the questions given. Bytes
  // passed in after are not counted and serve as targets for pointers.
  bytes m = wire::header({0x1234, flags, static_cast<std::uint16_t>(questions.size())});
  for (const bytes &q : questions) m += q;
  return m + after;
}
// Query and answer get different flags, QR being set only in the answer. Rows expected to agree
// therefore also show that the comparison looks at the questions and not at the whole header.
bytes query_of(std::initializer_list<bytes> questions) { return asking(wire::RD, questions); }
bytes answer_of(std::initializer_list<bytes> questions, const bytes &after = {}) {
  return asking(wire::QR | wire::RD, questions, after);
}
// Shorthand for an uncompressed question. Type A and class IN are the defaults, so a row spells
// out only what it is about.
bytes q(const std::string &dotted, std::uint16_t type = wire::A, std::uint16_t qclass = wire::CLASS_IN) {
  return wire::question(wire::name(dotted), type, qclass);
}

// Each loop is the same in query and answer: a name that never ends is
// equal to none, not even to its own bytes.
const bytes SELF_POINTER = asking(0, {wire::question(wire::pointer(12))});
// The question takes 6 bytes from 12, so the extra bytes start at 18. There the pointer at 18
// leads to 20 and the one at 20 leads back to 18, a loop the question's own name enters but is not
// part of.
const bytes TWO_POINTER_LOOP = asking(0, {wire::question(wire::pointer(18))}, wire::pointer(20) + wire::pointer(18));
// The question's name is a pointer to a name two bytes after it, at 20.
const bytes POINTER_AHEAD =
    answer_of({wire::question(wire::pointer(20))}, bytes{0, 0} + wire::name("www.example.com"));
// These two sit on either side of the label limit. The comparison refuses a 64-byte label even
// against identical bytes, while name expansion above reads a length of 64 as an ordinary label.
const std::string LABEL63_NAME = std::string(63, 'x') + ".example";
const std::string LABEL64_NAME = std::string(64, 'x') + ".example";

// The bytes in only_ascii_letters_fold differ by exactly 0x20, such as 0x5B against 0x7B, so
// folding by setting that bit without a range check would wrongly call them equal. In
// label_cut_by_length, 20 falls inside "example", which starts at 16. In trailer_cut_by_length, 17
// leaves two of the four bytes after the name "a". The malformed second question must spoil the
// result even though the first one already matches both questions of the query.
const agree_case agree_cases[] = {
    {"same_question", query_of({q("www.example.com")}), answer_of({q("www.example.com")}), 0, true},
    {"letters_fold_case", query_of({q("WwW.Example.COM")}), answer_of({q("www.EXAMPLE.com")}), 0, true},
    {"only_ascii_letters_fold", query_of({wire::question(wire::labels({"[@\xc1^"}))}),
     answer_of({wire::question(wire::labels({"{`\xe1~"}))}), 0, false},
    {"other_name", query_of({q("www.example.com")}), answer_of({q("www.example.org")}), 0, false},
    {"labels_cut_differently", query_of({q("ab.c")}), answer_of({q("a.bc")}), 0, false},
    {"longer_name", query_of({q("example.com")}), answer_of({q("example.com.x")}), 0, false},
    {"compressed_matches_uncompressed", query_of({q("example.com"), q("www.example.com")}),
     answer_of({q("example.com"), wire::question(wire::labels_then_pointer({"WWW"}, 12))}), 0, true},
    {"pointer_to_itself", SELF_POINTER, SELF_POINTER, 0, false},
    {"loop_through_two_pointers", TWO_POINTER_LOOP, TWO_POINTER_LOOP, 0, false},
    {"pointer_inside_received_length", query_of({q("www.example.com")}), POINTER_AHEAD, 0, true},
    {"pointer_past_received_length", query_of({q("www.example.com")}), POINTER_AHEAD, 19, false},
    {"label_63", query_of({q(LABEL63_NAME)}), answer_of({q(LABEL63_NAME)}), 0, true},
    {"label_64", query_of({q(LABEL64_NAME)}), answer_of({q(LABEL64_NAME)}), 0, false},
    {"label_cut_by_length", query_of({q("www.example.com")}), answer_of({q("www.example.com")}), 20, false},
    {"trailer_cut_by_length", query_of({q("a")}), answer_of({q("a")}), 17, false},
    {"more_questions_in_answer", query_of({q("a")}), answer_of({q("a"), q("b")}), 0, false},
    {"fewer_questions_in_answer", query_of({q("a"), q("b")}), answer_of({q("a")}), 0, false},
    {"type_differs", query_of({q("a", wire::A)}), answer_of({q("a", wire::AAAA)}), 0, false},
    {"class_differs", query_of({q("a", wire::A, wire::CLASS_IN)}), answer_of({q("a", wire::A, wire::CH)}), 0, false},
    {"several_questions_in_another_order",
     query_of({q("a", wire::A), q("b", wire::AAAA), q("c", wire::MX)}),
     answer_of({q("c", wire::MX), q("A", wire::A), q("b", wire::AAAA)}), 0, true},
    {"several_questions_one_differs", query_of({q("a", wire::A), q("b", wire::AAAA)}),
     answer_of({q("b", wire::AAAA), q("a", wire::AAAA)}), 0, false},
    {"malformed_answer_question_after_the_match", query_of({q("a"), q("a")}),
     answer_of({q("a"), wire::question(wire::pointer(0x3000))}), 0, false},
    {"malformed_query_question", query_of({wire::question(wire::pointer(0x3000))}),
     answer_of({wire::question(wire::pointer(0x3000))}), 0, false},
    {"answer_shorter_than_header", query_of({}), bytes(11, 0), 0, false},
    {"query_shorter_than_header", bytes(11, 0), answer_of({}), 0, false},
};

void PrintTo(const agree_case &c, std::ostream *os) { *os << c.row; }

class QuestionsAgreeWire : public ::testing::TestWithParam<agree_case> {};

// Agreement needs the same number of questions and a partner for each one, in whatever order.
// Anything malformed on either side counts as disagreement; there is no separate error result.
TEST_P(QuestionsAgreeWire, AgreesOnlyWhenEveryQuestionIsAskedBack) {
  const agree_case &c = GetParam();
  // Exact heap copies, so a read past either message shows under ASan; the
  // answer's length may end before its buffer does.
  std::unique_ptr<std::uint8_t[]> query(new std::uint8_t[c.query.size()]);
  std::unique_ptr<std::uint8_t[]> answer(new std::uint8_t[c.answer.size()]);
  std::copy(c.query.begin(), c.query.end(), query.get());
  std::copy(c.answer.begin(), c.answer.end(), answer.get());
  std::size_t received = c.answer_received ? c.answer_received : c.answer.size();
  // Guards the table itself: a row with too large a length would make the code under test read
  // past the buffer through no fault of its own.
  ASSERT_LE(received, c.answer.size());
  alloc_fault_install(1);  // any allocation fails, and shows
  bool agree = wire_questions_agree(query.get(), c.query.size(), answer.get(), received);
  // Read while the hook is still installed, and checked only after it has been removed, so that
  // the expectations below run with the usual allocator back in place.
  bool allocated = alloc_fault_calls() != 0;
  alloc_fault_uninstall();
  EXPECT_EQ(agree, c.agree);
  EXPECT_FALSE(allocated) << "comparing questions allocates nothing";
}

INSTANTIATE_TEST_SUITE_P(Codec, QuestionsAgreeWire, ::testing::ValuesIn(agree_cases),
                         [](const auto &info) { return std::string(info.param.row); });

TEST(NameEqualWire, ComparesNamesAtAnyOffsetOfEitherMessage) {
  // "www.example.com" written out at 12 in one message, and as "www" and a
  // pointer back to "example.com" at 30 in the other.
  bytes left = HEADER + wire::name("www.example.com");
  // Layout on the right: "org" at 12 with its closing zero at 16, "example.com" at 17, then "Www"
  // at 30 with its pointer at 34. On the left the labels start at 12, 16 and 24 and the closing
  // zero is at 28. The checks below use these offsets.
  bytes right = HEADER + wire::name("org") + wire::name("example.com") + wire::labels_then_pointer({"Www"}, 17);
  ASSERT_EQ(right.size(), 36u);
  EXPECT_TRUE(wire_name_equal(left.data(), left.size(), 12, right.data(), right.size(), 30));
  // The same pair with the sides exchanged, since only one side holds a pointer and the result
  // must not depend on which one.
  EXPECT_TRUE(wire_name_equal(right.data(), right.size(), 30, left.data(), left.size(), 12));
  EXPECT_TRUE(wire_name_equal(left.data(), left.size(), 16, right.data(), right.size(), 17)) << "example.com";
  EXPECT_FALSE(wire_name_equal(left.data(), left.size(), 12, right.data(), right.size(), 17));
  EXPECT_FALSE(wire_name_equal(left.data(), left.size(), 12, right.data(), right.size(), 34))
      << "the pointer alone is example.com";
  EXPECT_FALSE(wire_name_equal(left.data(), left.size(), left.size(), left.data(), left.size(), left.size()))
      << "no name starts at the end";
  // Offset 28 on the left and 16 on the right are both the zero byte that ends a longer name. Read
  // from there, each is a complete root name.
  EXPECT_TRUE(wire_name_equal(left.data(), left.size(), left.size() - 1, right.data(), right.size(), 16))
      << "two roots";
}

TEST(NameEqualWire, PointerLoopEndsQuicklyInLargestMessage) {
  // A 65535-byte message whose one name is a run of labels ending in a
  // pointer back to its start, compared with itself: unequal, after a walk
  // bounded by the message, not by its square.
  bytes m = HEADER;
  while (m.size() + 64 + 2 <= 65535) m += bytes{63} + bytes(63, 'a');
  m += wire::pointer(12);
  m.resize(65535, 0);
  // Both arguments are the same bytes at the same offset, so a shortcut that compares addresses or
  // offsets first would answer true. A name without an end must be unequal even to itself.
  EXPECT_FALSE(wire_name_equal(m.data(), m.size(), 12, m.data(), m.size(), 12));
}

// ---------------------------------------------------------------------------
// Host entries

struct host_result {
  // The IPv4 form of an entry, with fixed 4-byte addresses that tables can write as {10, 0, 0, 1}.
  // It is filled from the general form below.
  std::string name;
  std::vector<std::string> aliases;
  std::vector<address> addresses;
};

// The form for either family. Addresses are byte strings, so one type holds both the 4-byte and
// the 16-byte kind.
struct entry_result {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<bytes> addresses;
};

// Checks the shape every heap entry has, for either family (4- or 16-byte
// addresses back to back in one block), and reads it out.
entry_result read_entry(const hostent *host, int family) {
  entry_result r;
  const int length = family == AF_INET6 ? 16 : 4;
  EXPECT_NE(host->h_name, nullptr);
  EXPECT_NE(host->h_aliases, nullptr);
  EXPECT_NE(host->h_addr_list, nullptr);
  EXPECT_EQ(host->h_addrtype, family);
  EXPECT_EQ(host->h_length, length);
  // The checks above record a failure but do not stop, and a fatal assertion cannot be used in a
  // function that returns a value. This return keeps a null member from being followed in the
  // loops below.
  if (!host->h_name || !host->h_aliases || !host->h_addr_list) return r;
  r.name = host->h_name;
  for (char **a = host->h_aliases; *a; a++) r.aliases.push_back(*a);
  for (std::size_t i = 0; host->h_addr_list[i]; i++) {
    // The third IPv4 address, for example, must lie at the first pointer plus 8. Code that sorts
    // addresses by moving bytes within the block depends on this layout.
    EXPECT_EQ(host->h_addr_list[i], host->h_addr_list[0] + length * i) << "addresses lie back to back in one block";
    r.addresses.push_back(bytes(host->h_addr_list[i], host->h_addr_list[i] + length));
  }
  return r;
}

// Runs the shared shape checks for IPv4 and repacks the addresses. Copying 4 bytes is right
// because read_entry cuts each address to that size for this family.
host_result read_host(const hostent *host) {
  entry_result e = read_entry(host, AF_INET);
  host_result r{e.name, e.aliases, {}};
  for (const bytes &b : e.addresses) {
    address a;
    std::memcpy(a.data(), b.data(), 4);
    r.addresses.push_back(a);
  }
  return r;
}

// Takes 10 bytes, 6 for the name and 4 for type and class, so in a message asking it the first
// record starts at 22. With a 2-byte owner and 10 fixed bytes, that record's data starts at 34,
// the target of many pointers below.
const bytes Q_AB_C = wire::question(wire::name("ab.c"), wire::A);

// Both counts go into the header exactly as passed and are not derived from the records or the
// question bytes. Rows use this to announce more records than are there, or two questions or none.
bytes answer(std::uint16_t answers, const bytes &question, const std::vector<bytes> &records,
             std::uint16_t questions = 1) {
  bytes m = wire::header({0x1234, wire::QR | wire::RD | wire::RA, questions, answers}) + question;
  for (const bytes &r : records) m += r;
  return m;
}

// Address 10.0.0.last, so a row can tell its records apart and check their order by the final byte
// alone.
bytes a_record(const bytes &owner, std::uint8_t last, std::uint16_t rclass = wire::CLASS_IN) {
  return wire::record(owner, wire::A, rclass, 300, wire::a(10, 0, 0, last));
}

// The target goes in as raw record data. It may be a full name, a compressed one or deliberately
// broken bytes.
bytes cname(const bytes &owner, const bytes &target, std::uint16_t rclass = wire::CLASS_IN) {
  return wire::record(owner, wire::CNAME, rclass, 300, target);
}

// ---------------------------------------------------------------------------
// Address reply parser

struct address_case {
  const char *row;
  bytes message;
  int status;
  std::string name;
  std::vector<std::string> aliases;
  std::vector<address> addresses;
};

// Valid as an owner only in messages whose question starts at 12, directly after the header, as
// those made by answer do when they carry a question.
const bytes QNAME = wire::pointer(12);  // the question name, compressed

const address_case address_cases[] = {
    {"one_a_record", answer(1, Q_AB_C, {a_record(QNAME, 1)}), VARO_OK, "ab.c", {}, {{10, 0, 0, 1}}},
    {"uncompressed_owner", answer(1, Q_AB_C, {a_record(wire::name("ab.c"), 1)}), VARO_OK, "ab.c", {},
     {{10, 0, 0, 1}}},
    {"owner_case_ignored", answer(1, Q_AB_C, {a_record(wire::name("AB.C"), 1)}), VARO_OK, "ab.c", {},
     {{10, 0, 0, 1}}},
    {"question_case_kept_in_name",
     answer(1, wire::question(wire::name("Ab.C")), {a_record(wire::name("aB.c"), 1)}), VARO_OK, "Ab.C", {},
     {{10, 0, 0, 1}}},
    {"several_addresses_in_order", answer(3, Q_AB_C, {a_record(QNAME, 3), a_record(QNAME, 1), a_record(QNAME, 2)}),
     VARO_OK, "ab.c", {}, {{10, 0, 0, 3}, {10, 0, 0, 1}, {10, 0, 0, 2}}},
    {"cname_then_target_addresses",
     answer(3, Q_AB_C, {cname(QNAME, wire::name("x.c")), a_record(wire::name("x.c"), 1), a_record(wire::pointer(34), 2)}),
     VARO_OK, "x.c", {"ab.c"}, {{10, 0, 0, 1}, {10, 0, 0, 2}}},
    {"cname_chain_two_aliases",
     answer(3, Q_AB_C, {cname(QNAME, wire::name("m.c")), cname(wire::name("M.C"), wire::name("z.c")),
                        a_record(wire::name("z.c"), 9)}),
     VARO_OK, "z.c", {"ab.c", "M.C"}, {{10, 0, 0, 9}}},
    {"cname_of_any_owner_followed",
     answer(2, Q_AB_C, {cname(wire::name("q.q"), wire::name("x.c")), a_record(wire::name("x.c"), 1)}), VARO_OK,
     "x.c", {"q.q"}, {{10, 0, 0, 1}}},
    {"question_address_after_cname_not_taken",
     answer(2, Q_AB_C, {cname(QNAME, wire::name("x.c")), a_record(QNAME, 1)}), VARO_ERR_NO_DATA, "", {}, {}},
    {"question_address_before_cname_taken",
     answer(3, Q_AB_C, {a_record(QNAME, 1), cname(QNAME, wire::name("x.c")), a_record(wire::name("x.c"), 2)}),
     VARO_OK, "x.c", {"ab.c"}, {{10, 0, 0, 1}, {10, 0, 0, 2}}},
    {"cname_of_other_class_ignored",
     answer(2, Q_AB_C, {cname(QNAME, wire::name("x.c"), wire::CH), a_record(QNAME, 1)}), VARO_OK, "ab.c", {},
     {{10, 0, 0, 1}}},
    {"other_class_skipped", answer(1, Q_AB_C, {a_record(QNAME, 1, wire::CH)}), VARO_ERR_NO_DATA, "", {}, {}},
    {"data_length_16_skipped",
     answer(1, Q_AB_C, {wire::record(QNAME, wire::A, wire::CLASS_IN, 1, bytes(16, 1))}), VARO_ERR_NO_DATA, "", {}, {}},
    {"data_length_3_skipped",
     answer(2, Q_AB_C, {wire::record(QNAME, wire::A, wire::CLASS_IN, 1, bytes(3, 1)), a_record(QNAME, 5)}), VARO_OK,
     "ab.c", {}, {{10, 0, 0, 5}}},
    {"other_owner_skipped", answer(2, Q_AB_C, {a_record(wire::name("ab.d"), 1), a_record(QNAME, 2)}), VARO_OK,
     "ab.c", {}, {{10, 0, 0, 2}}},
    {"other_types_interleaved",
     answer(4, Q_AB_C, {wire::record(QNAME, wire::AAAA, wire::CLASS_IN, 1, bytes(16, 0xFE)), a_record(QNAME, 1),
                        wire::record(QNAME, wire::MX, wire::CLASS_IN, 1, wire::u16(10) + wire::name("mx.c")),
                        a_record(QNAME, 2)}),
     VARO_OK, "ab.c", {}, {{10, 0, 0, 1}, {10, 0, 0, 2}}},
    {"escaped_dot_is_not_a_label_boundary",
     answer(1, wire::question(wire::labels({"ab.c"})), {a_record(wire::name("ab.c"), 1)}), VARO_ERR_NO_DATA, "", {},
     {}},
    {"label_with_dot_matches_itself",
     answer(1, wire::question(wire::labels({"ab.c"})), {a_record(QNAME, 1)}), VARO_OK, "ab\\.c", {},
     {{10, 0, 0, 1}}},
    {"authority_not_read",
     wire::header({1, wire::QR, 1, 0, 1}) + Q_AB_C + a_record(QNAME, 1), VARO_ERR_NO_DATA, "", {}, {}},
    {"trailing_bytes_ignored", answer(1, Q_AB_C, {a_record(QNAME, 1), bytes{0xC0}}), VARO_OK, "ab.c", {},
     {{10, 0, 0, 1}}},
    {"no_answers", answer(0, Q_AB_C, {}), VARO_ERR_NO_DATA, "", {}, {}},
    {"answer_count_past_records", answer(3, Q_AB_C, {a_record(QNAME, 1), a_record(QNAME, 2)}), VARO_ERR_BAD_NAME,
     "", {}, {}},
    {"answer_count_65535", answer(65535, Q_AB_C, {a_record(QNAME, 1)}), VARO_ERR_BAD_NAME, "", {}, {}},
    {"eleven_bytes", bytes(11, 0), VARO_ERR_BAD_RESPONSE, "", {}, {}},
    {"header_only_one_question", wire::header({1, wire::QR, 1, 0}), VARO_ERR_BAD_NAME, "", {}, {}},
    {"two_questions", answer(1, Q_AB_C + Q_AB_C, {a_record(QNAME, 1)}, 2), VARO_ERR_BAD_RESPONSE, "", {}, {}},
    {"no_question", answer(1, {}, {a_record(wire::name("ab.c"), 1)}, 0), VARO_ERR_BAD_RESPONSE, "", {}, {}},
    {"question_trailer_cut", wire::header({1, wire::QR, 1, 0}) + wire::name("ab.c") + wire::u16(1),
     VARO_ERR_BAD_RESPONSE, "", {}, {}},
    {"question_name_loops", answer(1, wire::pointer(12) + wire::u32(0x00010001), {}), VARO_ERR_BAD_NAME, "", {}, {}},
    {"fixed_part_cut", answer(1, Q_AB_C, {QNAME + wire::u16(wire::A) + wire::u16(wire::CLASS_IN) + bytes{0, 0}}),
     VARO_ERR_BAD_RESPONSE, "", {}, {}},
    {"last_address_cut_off", answer(1, Q_AB_C, {wire::record_with_length(QNAME, wire::A, wire::CLASS_IN, 1, 4, {10, 0})}),
     VARO_ERR_BAD_RESPONSE, "", {}, {}},
    {"address_found_then_data_past_end",
     answer(2, Q_AB_C, {a_record(QNAME, 1), wire::record_with_length(QNAME, wire::MX, wire::CLASS_IN, 1, 100, {0, 1})}),
     VARO_ERR_BAD_RESPONSE, "", {}, {}},
    {"cname_target_malformed", answer(1, Q_AB_C, {cname(QNAME, wire::pointer(500))}), VARO_ERR_BAD_NAME, "", {}, {}},
    {"owner_pointer_loop", answer(1, Q_AB_C, {a_record(wire::pointer(22), 1)}), VARO_ERR_BAD_NAME, "", {}, {}},
    {"owner_pointer_past_end", answer(1, Q_AB_C, {a_record(wire::pointer(0x3FFF), 1)}), VARO_ERR_BAD_NAME, "", {}, {}},
};

void PrintTo(const address_case &c, std::ostream *os) { *os << c.row; }

TEST(ParseAddressReplyChain, LongCnameChainAheadOfAddressesGivesEveryAlias) {
  // 200 CNAMEs, each target compressed against the previous one, then the
  // addresses of the last target: far more aliases than any fixed array.
  const int links = 200;
  std::vector<bytes> records;
  // Starts with the question name, which is the owner of the first CNAME and so the first alias.
  std::vector<std::string> aliases{"ab.c"};
  std::size_t previous = 12;  // where the name the next record owns starts
  // Offset of the record about to be added. The first is at 22, after the 12-byte header and the
  // 10-byte question.
  std::size_t at = 22;
  for (int i = 0; i < links; i++) {
    // Offset 15 is the label "c" inside the question name "ab.c", so the first target "n0" reads
    // as "n0.c".
    bytes target = wire::labels_then_pointer({"n" + std::to_string(i)}, 15);  // nI.c
    records.push_back(cname(wire::pointer(static_cast<std::uint16_t>(previous)), target));
    // The target just written lies after the 2-byte owner pointer and the 10 fixed bytes of its
    // record. For the first record that is 34, and the second record's owner points there.
    previous = at + 2 + 10;
    at += records.back().size();
    // The last target becomes the name of the host and not an alias. The expected list is thus
    // "ab.c" and n0.c to n198.c, 200 in all.
    if (i + 1 < links) aliases.push_back("n" + std::to_string(i) + ".c");
  }
  records.push_back(a_record(wire::pointer(static_cast<std::uint16_t>(previous)), 7));
  // The second address spells its owner out in full and with a capital "C", so the end of the
  // chain has to be matched by name and case must not matter.
  records.push_back(a_record(wire::name("n" + std::to_string(links - 1) + ".C"), 8));
  bytes m = answer(static_cast<std::uint16_t>(records.size()), Q_AB_C, records);
  hostent *host = nullptr;
  ASSERT_EQ(varo_parse_address_reply(m.data(), static_cast<int>(m.size()), &host), VARO_OK);
  host_result r = read_host(host);
  EXPECT_EQ(r.name, "n" + std::to_string(links - 1) + ".c");
  EXPECT_EQ(r.aliases, aliases);
  EXPECT_EQ(r.addresses, (std::vector<address>{{10, 0, 0, 7}, {10, 0, 0, 8}}));
  varo_free_host(host);
}

class ParseAddressReply : public ::testing::TestWithParam<address_case> {};

// Unlike the query builder, the reply parsers do write their output on failure: the marker must
// have been replaced by null.
TEST_P(ParseAddressReply, GivesEntryOrStatus) {
  const address_case &c = GetParam();
  hostent *host = reinterpret_cast<hostent *>(0x1);
  int status = varo_parse_address_reply(c.message.data(), static_cast<int>(c.message.size()), &host);
  ASSERT_EQ(status, c.status);
  if (status != VARO_OK) {
    EXPECT_EQ(host, nullptr);
    return;
  }
  ASSERT_NE(host, nullptr);
  host_result r = read_host(host);
  EXPECT_EQ(r.name, c.name);
  EXPECT_EQ(r.aliases, c.aliases);
  EXPECT_EQ(r.addresses, c.addresses);
  varo_free_host(host);
}

INSTANTIATE_TEST_SUITE_P(Codec, ParseAddressReply, ::testing::ValuesIn(address_cases),
                         [](const auto &info) { return std::string(info.param.row); });

// The AAAA parser walks as the A parser does; each takes only its own type
// at its own size.
bytes aaaa_record(const bytes &owner, std::uint8_t last, std::uint16_t length = 16) {
  // Writes 20 01 at the front and last into the final byte. With the default length this is the
  // address six gives for the same value; other lengths make records the parser has to skip.
  bytes data(length, 0);
  data[0] = 0x20;
  data[1] = 0x01;
  data[length - 1] = last;
  return wire::record(owner, wire::AAAA, wire::CLASS_IN, 300, data);
}

// Expected value matching aaaa_record at its default length, built separately so that the tables
// can list addresses by their last byte.
bytes six(std::uint8_t last) {
  bytes b(16, 0);
  b[0] = 0x20;
  b[1] = 0x01;
  b[15] = last;
  return b;
}

struct aaaa_case {
  const char *row;
  bytes message;
  int status;
  std::string name;
  std::vector<std::string> aliases;
  std::vector<bytes> addresses;
};

const bytes Q6_AB_C = wire::question(wire::name("ab.c"), wire::AAAA);

// The question has the same size as the one for type A, so pointer 34 again reaches the target of
// a first CNAME. The 4-byte AAAA record shows that the size is checked for the type itself: it
// must not slip in as an IPv4 address.
const aaaa_case aaaa_cases[] = {
    {"two_addresses_in_order", answer(2, Q6_AB_C, {aaaa_record(QNAME, 2), aaaa_record(QNAME, 1)}), VARO_OK, "ab.c",
     {}, {six(2), six(1)}},
    {"a_records_ignored", answer(2, Q6_AB_C, {a_record(QNAME, 9), aaaa_record(QNAME, 1)}), VARO_OK, "ab.c", {},
     {six(1)}},
    {"only_a_records_is_no_data", answer(1, Q6_AB_C, {a_record(QNAME, 9)}), VARO_ERR_NO_DATA, "", {}, {}},
    {"cname_chain_then_target", answer(2, Q6_AB_C, {cname(QNAME, wire::name("x.c")), aaaa_record(wire::pointer(34), 3)}),
     VARO_OK, "x.c", {"ab.c"}, {six(3)}},
    {"other_owner_ignored", answer(2, Q6_AB_C, {aaaa_record(wire::name("zz.c"), 4), aaaa_record(QNAME, 5)}), VARO_OK,
     "ab.c", {}, {six(5)}},
    {"four_byte_aaaa_skipped", answer(2, Q6_AB_C, {aaaa_record(QNAME, 6, 4), aaaa_record(QNAME, 7)}), VARO_OK, "ab.c",
     {}, {six(7)}},
    {"seventeen_byte_aaaa_skipped", answer(1, Q6_AB_C, {aaaa_record(QNAME, 6, 17)}), VARO_ERR_NO_DATA, "", {}, {}},
};

class ParseAaaaReply : public ::testing::TestWithParam<aaaa_case> {};

// Checks the entry from the AAAA parser, then gives the same message to the A parser to show that
// the two do not take each other's records.
TEST_P(ParseAaaaReply, GivesTheEntryOrStatusOfItsRow) {
  const aaaa_case &c = GetParam();
  hostent *host = reinterpret_cast<hostent *>(0x1);
  int status = varo_parse_aaaa_reply(c.message.data(), static_cast<int>(c.message.size()), &host);
  ASSERT_EQ(status, c.status);
  if (status != VARO_OK) {
    EXPECT_EQ(host, nullptr);
    return;
  }
  entry_result e = read_entry(host, AF_INET6);
  EXPECT_EQ(e.name, c.name);
  EXPECT_EQ(e.aliases, c.aliases);
  EXPECT_EQ(e.addresses, c.addresses);
  varo_free_host(host);

  // The A parser finds none of these addresses.
  host = reinterpret_cast<hostent *>(0x1);
  status = varo_parse_address_reply(c.message.data(), static_cast<int>(c.message.size()), &host);
  if (status == VARO_OK) {
    for (char **a = host->h_addr_list; *a; a++) EXPECT_EQ(bytes(*a, *a + 4), (bytes{10, 0, 0, 9}));
    varo_free_host(host);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseAaaaReply, ::testing::ValuesIn(aaaa_cases),
                         [](const ::testing::TestParamInfo<aaaa_case> &info) { return std::string(info.param.row); });

TEST(ParseAaaaReplyAllocation, EveryShortageGivesNoMemoryAndNoEntry) {
  // The CNAME target "m.c" is at 34, and both address records own it through a pointer there. The
  // message therefore needs blocks for a name, an alias and more than one address.
  const bytes m = answer(3, Q6_AB_C, {cname(QNAME, wire::name("m.c")), aaaa_record(wire::pointer(34), 1),
                                      aaaa_record(wire::pointer(34), 2)});
  std::size_t runs = alloc_sweep([&](std::size_t) {
    hostent *host = reinterpret_cast<hostent *>(0x1);
    int status = varo_parse_aaaa_reply(m.data(), static_cast<int>(m.size()), &host);
    if (alloc_fault_hit()) {
      EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
      EXPECT_EQ(host, nullptr);
      // Leaves only this run of the sweep. The next one starts again with a fresh marker.
      return;
    }
    ASSERT_EQ(status, VARO_OK);
    // The second address must follow at 16 bytes, not 4, so the spacing in the block has to come
    // from the address family.
    EXPECT_EQ(host->h_addr_list[1], host->h_addr_list[0] + 16);
    varo_free_host(host);
  });
  EXPECT_GT(runs, 3u) << "the sweep reached every block";
}

TEST(ParseAddressReplyBounds, AddressPastReceivedLengthIsNotRead) {
  // The buffer holds the whole record; only the bytes received count.
  bytes buffer = answer(1, Q_AB_C, {a_record(QNAME, 1)});
  hostent *host = nullptr;
  // One byte short of a complete record: the last byte of the address is in the buffer but outside
  // the length, so the record counts as cut off.
  EXPECT_EQ(varo_parse_address_reply(buffer.data(), static_cast<int>(buffer.size()) - 1, &host),
            VARO_ERR_BAD_RESPONSE);
  EXPECT_EQ(host, nullptr);
  bytes two = answer(2, Q_AB_C, {a_record(QNAME, 1), a_record(QNAME, 2)});
  // An A record with a compressed owner is 2 + 10 + 4 = 16 bytes, so this cut falls exactly
  // between the two records. The header still announces two, and the missing second one shows up
  // as a bad owner name, not a short record.
  int first_only = static_cast<int>(two.size()) - 16;
  EXPECT_EQ(varo_parse_address_reply(two.data(), first_only, &host), VARO_ERR_BAD_NAME);
  // Here a negative length is a reply too short for its header and gives BAD_RESPONSE, where name
  // expansion gives BAD_NAME.
  EXPECT_EQ(varo_parse_address_reply(two.data(), -5, &host), VARO_ERR_BAD_RESPONSE);
  EXPECT_EQ(host, nullptr);
}

// Runs a parser on exactly the first cut bytes of full, held in a heap block
// of that size so that ASan reports any read past them.
enum parser_kind { PARSE_A, PARSE_PTR, PARSE_AAAA };

int parse_cut(const bytes &full, std::size_t cut, parser_kind kind, hostent **host) {
  // At least one byte is allocated so that a cut of 0 still has a real block behind it. The length
  // passed on stays 0.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[cut ? cut : 1]);
  std::copy(full.begin(), full.begin() + static_cast<long>(cut), exact.get());
  // The pointer parser needs the address that was asked about, as the reply does not hand it over
  // in binary form. It plays no part for the other two kinds.
  const std::uint8_t looked_up[4] = {1, 2, 3, 4};
  if (kind == PARSE_PTR)
    return varo_parse_pointer_reply(exact.get(), static_cast<int>(cut), looked_up, 4, AF_INET, host);
  if (kind == PARSE_AAAA) return varo_parse_aaaa_reply(exact.get(), static_cast<int>(cut), host);
  return varo_parse_address_reply(exact.get(), static_cast<int>(cut), host);
}

TEST(ParseAddressReplyBounds, EveryCutOfAGoodAnswerFailsWithoutReadingPastIt) {
  // The message is 71 bytes long, with records at 22, 39 and 55. Cuts at those offsets leave whole
  // records but fewer than the header announces, so even they must fail.
  bytes full = answer(3, Q_AB_C, {cname(QNAME, wire::name("x.c")), a_record(wire::pointer(34), 1),
                                  a_record(wire::pointer(34), 2)});
  for (std::size_t cut = 0; cut < full.size(); cut++) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    hostent *host = reinterpret_cast<hostent *>(0x1);
    int status = parse_cut(full, cut, PARSE_A, &host);
    // Which of the two statuses applies depends on whether the cut falls in a name or in a fixed
    // part or data. Both are accepted, but NO_DATA is not: a cut message must not pass for one
    // that has no addresses.
    EXPECT_TRUE(status == VARO_ERR_BAD_RESPONSE || status == VARO_ERR_BAD_NAME) << status;
    EXPECT_EQ(host, nullptr);
  }
}

// The message the allocation sweeps run over: two CNAMEs and several
// addresses, so every kind of block is taken.
const bytes SWEEP_ANSWER = answer(5, Q_AB_C, {cname(QNAME, wire::name("m.c")), cname(wire::pointer(34), wire::name("z.c")),
                                              a_record(wire::pointer(51), 1), a_record(wire::pointer(51), 2),
                                              a_record(wire::pointer(51), 3)});

TEST(ParseAddressReplyAllocation, EveryShortageGivesNoMemoryAndNoEntry) {
  std::size_t runs = alloc_sweep([](std::size_t) {
    hostent *host = reinterpret_cast<hostent *>(0x1);
    int status = varo_parse_address_reply(SWEEP_ANSWER.data(), static_cast<int>(SWEEP_ANSWER.size()), &host);
    if (alloc_fault_hit()) {
      EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
      EXPECT_EQ(host, nullptr);
      return;
    }
    ASSERT_EQ(status, VARO_OK);
    host_result r = read_host(host);
    EXPECT_EQ(r.name, "z.c");
    EXPECT_EQ(r.aliases, (std::vector<std::string>{"ab.c", "m.c"}));
    EXPECT_EQ(r.addresses.size(), 3u);
    varo_free_host(host);
  });
  // A finished entry for this message holds seven blocks, as the next test counts. Those alone
  // would give eight runs, so going past eight shows that working blocks taken during the parse
  // are swept too.
  EXPECT_GT(runs, 8u) << "the sweep reached every block";
}

TEST(FreeHost, ReleasesExactlyWhatWasTakenAfterAddressesReordered) {
  // Counting only, with nothing made to fail, so the number of live blocks can be compared before
  // and after the release.
  alloc_fault_install(0);
  hostent *host = nullptr;
  ASSERT_EQ(varo_parse_address_reply(SWEEP_ANSWER.data(), static_cast<int>(SWEEP_ANSWER.size()), &host), VARO_OK);
  EXPECT_EQ(alloc_fault_live_blocks(), 7u) << "record, name, alias array, 2 aliases, pointer array, block";
  // Reorder as the sort list does: bytes move inside the block, pointers stay.
  std::uint8_t first[4];
  // Swaps the first and third address through a temporary. The pointer array is left as it was, so
  // its first entry still marks the start of the block.
  std::memcpy(first, host->h_addr_list[0], 4);
  std::memcpy(host->h_addr_list[0], host->h_addr_list[2], 4);
  std::memcpy(host->h_addr_list[2], first, 4);
  varo_free_host(host);
  // Zero means the release gave back the record, both arrays, the strings and the address block,
  // whatever bytes the block held by then.
  EXPECT_EQ(alloc_fault_live_blocks(), 0u);
  alloc_fault_uninstall();
}

// ---------------------------------------------------------------------------
// Pointer reply parser

const bytes Q_REVERSE = wire::question(wire::name("4.3.2.1.in-addr.arpa"), wire::PTR);
// The reverse question takes 26 bytes, so the first record starts at 38 and its data at 50. That
// explains pointer 50 in the tests below, and pointer 18 is the label "1" within the question
// name.
const bytes RNAME = wire::pointer(12);

// As with cname, the target is raw record data, so rows can pass a compressed or damaged name.
bytes ptr(const bytes &owner, const bytes &target, std::uint16_t rclass = wire::CLASS_IN) {
  return wire::record(owner, wire::PTR, rclass, 300, target);
}

struct pointer_case {
  const char *row;
  bytes message;
  int status;
  std::string name;
};

// The walk follows CNAMEs as the address parser does, but a PTR target replaces the host name
// found before it, so the last one stays. In compressed_target, "h" with a pointer to 18 reads
// "h.1.in-addr.arpa". Damage found after a good PTR still fails the reply, so a name already held
// has to be dropped.
const pointer_case pointer_cases[] = {
    {"one_ptr", answer(1, Q_REVERSE, {ptr(RNAME, wire::name("host.example"))}), VARO_OK, "host.example"},
    {"last_ptr_wins", answer(2, Q_REVERSE, {ptr(RNAME, wire::name("first.example")), ptr(RNAME, wire::name("second.example"))}),
     VARO_OK, "second.example"},
    {"cname_then_ptr_of_target",
     answer(2, Q_REVERSE, {cname(RNAME, wire::name("4.0/25.3.2.1.in-addr.arpa")),
                           ptr(wire::name("4.0/25.3.2.1.in-addr.arpa"), wire::name("h.example"))}),
     VARO_OK, "h.example"},
    {"ptr_of_question_after_cname_not_taken",
     answer(2, Q_REVERSE, {cname(RNAME, wire::name("other.arpa")), ptr(RNAME, wire::name("h.example"))}),
     VARO_ERR_NO_DATA, ""},
    {"owner_case_ignored", answer(1, Q_REVERSE, {ptr(wire::name("4.3.2.1.IN-ADDR.ARPA"), wire::name("h.example"))}),
     VARO_OK, "h.example"},
    {"other_owner_skipped", answer(1, Q_REVERSE, {ptr(wire::name("5.3.2.1.in-addr.arpa"), wire::name("h.example"))}),
     VARO_ERR_NO_DATA, ""},
    {"other_class_skipped", answer(1, Q_REVERSE, {ptr(RNAME, wire::name("h.example"), wire::CH)}), VARO_ERR_NO_DATA,
     ""},
    {"target_escapes_kept", answer(1, Q_REVERSE, {ptr(RNAME, wire::labels({"a.b", "c\\d"}))}), VARO_OK, "a\\.b.c\\\\d"},
    {"compressed_target", answer(1, Q_REVERSE, {ptr(RNAME, wire::labels_then_pointer({"h"}, 18))}), VARO_OK,
     "h.1.in-addr.arpa"},
    {"other_types_interleaved",
     answer(3, Q_REVERSE, {a_record(RNAME, 1), ptr(RNAME, wire::name("h.example")),
                           wire::record(RNAME, wire::TXT, wire::CLASS_IN, 1, bytes{3, 'a', 'b', 'c'})}),
     VARO_OK, "h.example"},
    {"no_answers", answer(0, Q_REVERSE, {}), VARO_ERR_NO_DATA, ""},
    {"eleven_bytes", bytes(11, 0), VARO_ERR_BAD_RESPONSE, ""},
    {"no_question", answer(1, {}, {ptr(wire::name("x"), wire::name("h"))}, 0), VARO_ERR_BAD_RESPONSE, ""},
    {"two_questions", answer(0, Q_REVERSE + Q_REVERSE, {}, 2), VARO_ERR_BAD_RESPONSE, ""},
    {"question_trailer_cut", wire::header({1, wire::QR, 1, 0}) + wire::name("a.arpa") + bytes{0, 12, 0},
     VARO_ERR_BAD_RESPONSE, ""},
    {"ptr_target_malformed", answer(1, Q_REVERSE, {ptr(RNAME, wire::pointer(0x3000))}), VARO_ERR_BAD_NAME, ""},
    {"cname_target_malformed", answer(1, Q_REVERSE, {cname(RNAME, bytes{0x05, 'a'})}), VARO_ERR_BAD_NAME, ""},
    {"answer_count_past_records", answer(2, Q_REVERSE, {ptr(RNAME, wire::name("h.example"))}), VARO_ERR_BAD_NAME, ""},
    {"fixed_part_cut", answer(1, Q_REVERSE, {RNAME + wire::u16(wire::PTR)}), VARO_ERR_BAD_RESPONSE, ""},
    {"data_past_end", answer(1, Q_REVERSE, {wire::record_with_length(RNAME, wire::PTR, wire::CLASS_IN, 1, 40, wire::name("h"))}),
     VARO_ERR_BAD_RESPONSE, ""},
    {"found_then_data_past_end",
     answer(2, Q_REVERSE, {ptr(RNAME, wire::name("h.example")),
                           wire::record_with_length(RNAME, wire::TXT, wire::CLASS_IN, 1, 40, bytes{1, 'x'})}),
     VARO_ERR_BAD_RESPONSE, ""},
};

void PrintTo(const pointer_case &c, std::ostream *os) { *os << c.row; }

class ParsePointerReply : public ::testing::TestWithParam<pointer_case> {};

// The entry joins two sources: its name comes from the reply, its one address from the caller's
// argument.
TEST_P(ParsePointerReply, GivesEntryOrStatus) {
  const pointer_case &c = GetParam();
  const std::uint8_t looked_up[4] = {1, 2, 3, 4};
  hostent *host = reinterpret_cast<hostent *>(0x1);
  int status = varo_parse_pointer_reply(c.message.data(), static_cast<int>(c.message.size()), looked_up, 4,
                                        AF_INET, &host);
  ASSERT_EQ(status, c.status);
  if (status != VARO_OK) {
    EXPECT_EQ(host, nullptr);
    return;
  }
  ASSERT_NE(host, nullptr);
  host_result r = read_host(host);
  EXPECT_EQ(r.name, c.name);
  // Holds for the CNAME row too: the pointer parser follows the chain but does not report the
  // names along it.
  EXPECT_TRUE(r.aliases.empty());
  EXPECT_EQ(r.addresses, (std::vector<address>{{1, 2, 3, 4}}));
  varo_free_host(host);
}

INSTANTIATE_TEST_SUITE_P(Codec, ParsePointerReply, ::testing::ValuesIn(pointer_cases),
                         [](const auto &info) { return std::string(info.param.row); });

TEST(ParsePointerReplyBounds, EveryCutOfAGoodAnswerFailsWithoutReadingPastIt) {
  // The PTR record owns the CNAME target through pointer 50, the data of the first record. Cuts
  // can therefore fall in the reverse name, its new target or the host name.
  bytes full = answer(2, Q_REVERSE, {cname(wire::pointer(12), wire::name("4.0/25.3.2.1.in-addr.arpa")),
                                     ptr(wire::pointer(50), wire::name("h.example"))});
  for (std::size_t cut = 0; cut < full.size(); cut++) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    hostent *host = reinterpret_cast<hostent *>(0x1);
    int status = parse_cut(full, cut, PARSE_PTR, &host);
    EXPECT_TRUE(status == VARO_ERR_BAD_RESPONSE || status == VARO_ERR_BAD_NAME) << status;
    EXPECT_EQ(host, nullptr);
  }
}

TEST(ParsePointerReplyEntry, AddressIsCopiedNotLent) {
  bytes m = answer(1, Q_REVERSE, {ptr(RNAME, wire::name("h.example"))});
  std::uint8_t looked_up[4] = {1, 2, 3, 4};
  hostent *host = nullptr;
  ASSERT_EQ(varo_parse_pointer_reply(m.data(), static_cast<int>(m.size()), looked_up, 4, AF_INET, &host), VARO_OK);
  // Overwrites the caller's bytes after the parse. If the entry kept a pointer to them, the
  // comparison below would see 0xEE instead of 1.2.3.4.
  std::memset(looked_up, 0xEE, sizeof looked_up);
  EXPECT_NE(host->h_addr_list[0], reinterpret_cast<char *>(looked_up));
  EXPECT_EQ(std::memcmp(host->h_addr_list[0], "\x01\x02\x03\x04", 4), 0);
  // The address list ends right after the single address, as read_entry and other code walking it
  // rely on.
  EXPECT_EQ(host->h_addr_list[1], nullptr);
  varo_free_host(host);
}

TEST(ParsePointerReplyEntry, RefusesAddressLengthTheEntryCannotCarry) {
  bytes m = answer(1, Q_REVERSE, {ptr(RNAME, wire::name("h.example"))});
  std::uint8_t looked_up[4] = {1, 2, 3, 4};
  // One value below zero and one above 32767, the most a signed 16-bit length can hold. The reply
  // itself is good, so the refusal can only come from the length.
  for (int length : {-1, 40000}) {
    SCOPED_TRACE(length);
    hostent *host = reinterpret_cast<hostent *>(0x1);
    EXPECT_EQ(varo_parse_pointer_reply(m.data(), static_cast<int>(m.size()), looked_up, length, AF_INET, &host),
              VARO_ERR_BAD_FAMILY);
    EXPECT_EQ(host, nullptr);
  }
  hostent *host = nullptr;
  // A null address with a length of 4 gets the same status, so there must be a check before the
  // bytes are copied.
  EXPECT_EQ(varo_parse_pointer_reply(m.data(), static_cast<int>(m.size()), nullptr, 4, AF_INET, &host),
            VARO_ERR_BAD_FAMILY);
}

TEST(ParsePointerReplyAllocation, EveryShortageGivesNoMemoryAndNoEntry) {
  // The second PTR makes the parser replace a host name it already holds, and the A record makes
  // it skip one. Failures thus also strike while an earlier name is waiting to be released or
  // kept.
  bytes m = answer(4, Q_REVERSE, {cname(RNAME, wire::name("4.0/25.3.2.1.in-addr.arpa")),
                                  ptr(wire::name("4.0/25.3.2.1.in-addr.arpa"), wire::name("first.example")),
                                  ptr(wire::pointer(50), wire::name("second.example")),
                                  a_record(RNAME, 1)});
  const std::uint8_t looked_up[4] = {1, 2, 3, 4};
  std::size_t runs = alloc_sweep([&](std::size_t) {
    hostent *host = reinterpret_cast<hostent *>(0x1);
    int status = varo_parse_pointer_reply(m.data(), static_cast<int>(m.size()), looked_up, 4, AF_INET, &host);
    if (alloc_fault_hit()) {
      EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
      EXPECT_EQ(host, nullptr);
      return;
    }
    ASSERT_EQ(status, VARO_OK);
    // The clean run confirms that the later PTR won. Without this check the replacement might not
    // have taken place at all during the sweep.
    EXPECT_STREQ(host->h_name, "second.example");
    varo_free_host(host);
  });
  EXPECT_GT(runs, 8u) << "the sweep reached every block";
}

}  // namespace

// ---------------------------------------------------------------------------
// Answers generated and judged by dnspython (tests/data/gen_answers.py)

namespace {

struct generated_case {
  // Line number in the data file, used only to point at the case when a check fails.
  int line;
  std::string parser;
  std::string status;
  std::string name;
  std::vector<std::string> aliases;
  std::vector<bytes> addresses;  // 4 bytes each for A, 16 for AAAA
  // The address asked about, given to the pointer parser and expected back in its entry. It stays
  // all zero where the file has "-".
  address lookup;
  bytes message;
};

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  // A lone "-" stands for an empty list. The fields are separated by blanks, so a field with
  // nothing in it could not be read back.
  if (text == "-") return parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Names are written in hex because they may hold blanks, commas or non-printing bytes, which would
// upset the splitting of a line into fields. A "-" stands for the empty name.
std::string text_of_hex(const std::string &hex) {
  if (hex == "-") return "";
  bytes b = wire::from_hex(hex);
  return std::string(b.begin(), b.end());
}

address dotted(const std::string &text) {
  address a{};
  unsigned v[4];
  EXPECT_EQ(std::sscanf(text.c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]), 4) << text;
  for (int i = 0; i < 4; i++) a[i] = static_cast<std::uint8_t>(v[i]);
  return a;
}

std::vector<generated_case> load_generated() {
  std::vector<generated_case> cases;
  // A file that cannot be opened is not reported here: the reading loop just does not run and the
  // result is empty. The minimum size asserted by the first test below is what catches it.
  std::ifstream in(std::string(VARO_TEST_DATA_DIR) + "/answers.txt");
  std::string text;
  // Counts blank lines and comments as well, so the number matches what an editor shows.
  for (int number = 1; std::getline(in, text); number++) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    std::string parser, status, name, aliases, addresses, lookup, message;
    // The order of these seven fields is the format of the data file, so a change here has to go
    // together with one in the script that writes it.
    fields >> parser >> status >> name >> aliases >> addresses >> lookup >> message;
    generated_case c;
    c.line = number;
    c.parser = parser;
    c.status = status;
    c.name = text_of_hex(name);
    for (const std::string &a : split(aliases, ',')) c.aliases.push_back(text_of_hex(a));
    for (const std::string &a : split(addresses, ',')) {
      // IPv6 addresses are given as plain hex, others in dotted form. Both end up as byte strings,
      // so a single field holds either.
      if (parser == "AAAA") {
        c.addresses.push_back(wire::from_hex(a));
      } else {
        address four = dotted(a);
        c.addresses.push_back(bytes(four.begin(), four.end()));
      }
    }
    c.lookup = lookup == "-" ? address{} : dotted(lookup);
    c.message = wire::from_hex(message);
    cases.push_back(c);
  }
  return cases;
}

int status_code(const std::string &name) {
  if (name == "OK") return VARO_OK;
  if (name == "NO_DATA") return VARO_ERR_NO_DATA;
  if (name == "BAD_NAME") return VARO_ERR_BAD_NAME;
  if (name == "BAD_RESPONSE") return VARO_ERR_BAD_RESPONSE;
  // A misspelt status in the file fails the test here. The -1 returned with it is only there to
  // give the function a value.
  ADD_FAILURE() << "unknown status " << name;
  return -1;
}

TEST(GeneratedAnswers, ParsersAgreeWithDnspythonOnEveryCase) {
  std::vector<generated_case> cases = load_generated();
  // Stops before the loop, because with a missing or cut-down file the checks inside would pass
  // without having looked at anything.
  ASSERT_GE(cases.size(), 300u) << "answers.txt missing or short";
  std::size_t ok = 0;
  for (const generated_case &c : cases) {
    SCOPED_TRACE("answers.txt line " + std::to_string(c.line));
    // An exact heap copy, so that any read past the message shows under ASan.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.message.size()]);
    std::copy(c.message.begin(), c.message.end(), exact.get());
    int length = static_cast<int>(c.message.size());
    hostent *host = reinterpret_cast<hostent *>(0x1);
    int status;
    if (c.parser == "A") {
      status = varo_parse_address_reply(exact.get(), length, &host);
    } else if (c.parser == "AAAA") {
      status = varo_parse_aaaa_reply(exact.get(), length, &host);
    } else {
      // Any parser name besides the three known ones is an error in the data and ends the test, so
      // such a line cannot be run through the wrong parser unnoticed.
      ASSERT_EQ(c.parser, "PTR");
      status = varo_parse_pointer_reply(exact.get(), length, c.lookup.data(), 4, AF_INET, &host);
    }
    // Not fatal, so one wrong case does not hide the ones after it. The two branches below
    // therefore have to cope with a status other than the expected one.
    EXPECT_EQ(status, status_code(c.status));
    if (status != VARO_OK) {
      EXPECT_EQ(host, nullptr);
      continue;
    }
    // Success where the file expects an error has been reported just above. The entry is only
    // released here, since the file has no meaningful fields to compare it with.
    if (c.status != "OK") {
      varo_free_host(host);
      continue;
    }
    ok++;
    if (c.parser == "AAAA") {
      // The one heap shape, with 16-byte addresses back to back.
      ASSERT_TRUE(host->h_name && host->h_aliases && host->h_addr_list);
      entry_result e = read_entry(host, AF_INET6);
      EXPECT_EQ(e.name, c.name);
      EXPECT_EQ(e.aliases, c.aliases);
      EXPECT_EQ(e.addresses, c.addresses);
      varo_free_host(host);
      continue;
    }
    host_result r = read_host(host);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.aliases, c.aliases);
    // read_host gives fixed arrays while the file's addresses are byte strings, so they are
    // converted before comparing.
    std::vector<bytes> addresses;
    for (const address &a : r.addresses) addresses.push_back(bytes(a.begin(), a.end()));
    // For PTR the address column is not used: the entry must hold exactly the one address that was
    // looked up.
    if (c.parser == "A")
      EXPECT_EQ(addresses, c.addresses);
    else
      EXPECT_EQ(addresses, std::vector<bytes>{bytes(c.lookup.begin(), c.lookup.end())});
    varo_free_host(host);
  }
  // Keeps the data honest: if the generator came to produce mainly error cases, the comparisons of
  // names, aliases and addresses would hardly run.
  EXPECT_GT(ok, cases.size() / 2) << "most generated answers carry a result";
}

TEST(GeneratedAnswers, EveryCutOfEveryAnswerStaysInsideIt) {
  // Hostile lengths over real-looking answers: every cut gives one of the
  // parsers' statuses, and (under ASan) no read past the bytes kept.
  for (const generated_case &c : load_generated()) {
    SCOPED_TRACE("answers.txt line " + std::to_string(c.line));
    // Starts at 0 and stops one short of the full size, as the complete message is covered by the
    // test above.
    for (std::size_t cut = 0; cut < c.message.size(); cut++) {
      hostent *host = reinterpret_cast<hostent *>(0x1);
      parser_kind kind = c.parser == "PTR" ? PARSE_PTR : c.parser == "AAAA" ? PARSE_AAAA : PARSE_A;
      int status = parse_cut(c.message, cut, kind, &host);
      // Success and NO_DATA are allowed here, unlike in the cut tests on hand-made answers: a
      // message with bytes after its last record can lose some of them and still parse. NO_MEMORY
      // is not in the list, since nothing makes an allocation fail.
      ASSERT_TRUE(status == VARO_OK || status == VARO_ERR_NO_DATA || status == VARO_ERR_BAD_NAME ||
                  status == VARO_ERR_BAD_RESPONSE)
          << "cut at " << cut << ": " << status;
      if (status == VARO_OK)
        varo_free_host(host);
      else
        ASSERT_EQ(host, nullptr) << "cut at " << cut;
    }
  }
}

}  // namespace
