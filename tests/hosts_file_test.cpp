// Hosts database reader: whole lines of any length, entries from lines,
// lookups by name and by address.
#include <gtest/gtest.h>

#include <cstdio>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <string>
#include <vector>

#include "support/host_view.h"
#include "support/temp_file.h"
#include "support/alloc_fault.h"
#include "support/portable.h"
#include "hosts.h"

using namespace varo_internal;

using namespace std::string_literals;

namespace {

// Holds copies as std::string, so the contents can be compared with == and don't depend on the
// hostent's memory.
struct entry_view {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> addresses;
};

// Needs a host from a successful lookup: h_name is turned into a std::string, which a null pointer
// can't be.
entry_view view(const hostent *host) {
  entry_view v;
  v.name = host->h_name;
  v.aliases = host_aliases(host);
  v.addresses = host_addresses(host);
  return v;
}

std::string joined(const std::vector<std::string> &items) {
  std::string out;
  // The comma goes in front of an item once out has text, so {"a", "b"} gives "a,b" and an empty
  // list gives "". An empty string at the front would leave no trace in the result.
  for (const auto &s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

struct line_case {
  const char *label;
  // A std::string, so that NUL bytes inside the file count. The cases with a NUL build it from
  // "..."s literals, which keep the full length where a plain char pointer would stop at the first
  // NUL.
  std::string content;
  std::vector<std::string> lines;  // then VARO_ERR_EOF
  // The size covers the text, its newline and the terminating NUL, and goes 128, 256, 512, 1024.
  // So 126 characters need 126 + 1 + 1 = 128 bytes and fit the first block, while 127 need 129 and
  // take 256. Text dropped after a NUL does not count: 5000 characters behind "g\0" leave the size
  // at 128.
  std::size_t final_size;          // buffer size after the last read
};

}  // namespace

TEST(ReadWholeLine, ReadsEveryLineWholeAndTreatsNulAsEndOfText) {
  const std::string long_line(300, 'x');
  const line_case cases[] = {
      {"empty file", "", {}, 128},
      {"empty lines", "\n\n", {"", ""}, 128},
      {"no final newline", "first\nlast", {"first", "last"}, 128},
      {"300 characters grow 128 to 512", long_line + "\nnext\n", {long_line, "next"}, 512},
      {"126 characters and the newline fill the first buffer", std::string(126, 'y') + "\n", {std::string(126, 'y')},
       128},
      {"127 characters need the second", std::string(127, 'z') + "\n", {std::string(127, 'z')}, 256},
      {"a grown buffer serves later lines", std::string(1000, 'a') + "\n" + std::string(300, 'b') + "\nc\n",
       {std::string(1000, 'a'), std::string(300, 'b'), "c"}, 1024},
      {"NUL late in a long line", std::string(900, 'd') + "\0"s + std::string(900, 'e') + "\nf",
       {std::string(900, 'd'), "f"}, 1024},
      {"NUL early in a long line", "g\0"s + std::string(5000, 'h') + "\ni\n", {"g", "i"}, 128},
      {"NUL and newline across reads", std::string(254, 'j') + "\0\n"s + "k\n", {std::string(254, 'j'), "k"}, 256},
      {"carriage return is kept", "a\r\n", {"a\r"}, 128},
      {"NUL ends the text, the line's rest is dropped", "ab\0cd\nef\n"s, {"ab", "ef"}, 128},
      {"NUL first reads as an empty line", "\0xyz\nnext\n"s, {"", "next"}, 128},
      {"NUL before the newline", "ab\0\ncd"s, {"ab", "cd"}, 128},
      {"NUL alone at the end of the file", "a\n\0"s, {"a", ""}, 128},
      {"NUL cannot hide a newline in a long line", std::string(200, 'q') + "\0"s + std::string(200, 'r') + "\nz\n",
       {std::string(200, 'q'), "z"}, 256},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    temp_file file(c.content);
    std::FILE *f = std::fopen(file.path.c_str(), "rb");  // the bytes as written, CR and all
    ASSERT_NE(f, nullptr);
    // Null and 0 tell the reader that there is no block yet. The same pair is passed to each later
    // call for this file, so a block grown for one line is used again for the next and the size
    // does not shrink back.
    char *buffer = nullptr;
    std::size_t size = 0;
    // push_back builds a std::string from the buffer up to its NUL. That copy has to be made
    // before the next call, which writes over the same block.
    std::vector<std::string> got;
    int status;
    while ((status = read_whole_line(f, &buffer, &size)) == VARO_OK) got.push_back(buffer);
    // The loop stops on any status other than VARO_OK, so this check is what tells a normal end
    // from a read or allocation failure.
    EXPECT_EQ(status, VARO_ERR_EOF);
    EXPECT_EQ(got, c.lines);
    // The empty file expects 128 too: the first block is taken before the reader learns that there
    // is nothing to read.
    EXPECT_EQ(size, c.final_size);
    // A further read stays at the end.
    EXPECT_EQ(read_whole_line(f, &buffer, &size), VARO_ERR_EOF);
    // The block belongs to the caller, also after VARO_ERR_EOF, and is released once, after the
    // last read.
    mem_free(buffer);
    std::fclose(f);
  }
}

// A failed read must not pass for the end of the file. Each case gets a stream that opens well,
// which ASSERT_NE checks, and then fails on its first read.
TEST(ReadWholeLine, ReadErrorIsFileStatus) {
  std::string dir = make_temp_dir();
  temp_file written("1.2.3.4 host\n");
  struct stream_case {
    const char *label;
    std::string path;
    // "ab" opens for appending, so the stream refuses reads and the text already in the file is
    // not cut off.
    const char *mode;
  } cases[] = {
#ifndef _WIN32
      {"a directory: opening succeeds, reading fails", dir, "r"},  // the Windows runtime refuses to open one
#endif
#ifdef _WIN32
      // The runtime reads nothing from a write-only stream and reports the
      // end; a read stream over a write-only descriptor fails its read.
      {"a read stream over a descriptor open for writing only", written.path, "r"},
#else
      {"a stream open for writing only", written.path, "ab"},
#endif
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
#ifdef _WIN32
    // The descriptor allows writing only while the stream's mode asks for reading, so the failure
    // comes from the read below the stream. fclose on the stream closes the descriptor as well.
    std::FILE *f = ::_fdopen(::_open(c.path.c_str(), _O_WRONLY | _O_BINARY), c.mode);
#else
    std::FILE *f = std::fopen(c.path.c_str(), c.mode);
#endif
    ASSERT_NE(f, nullptr);
    char *buffer = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(read_whole_line(f, &buffer, &size), VARO_ERR_FILE);
    mem_free(buffer);
    std::fclose(f);
  }
  remove_path(dir);
}

// The 300-character line needs 302 bytes, so the buffer goes through 128, 256 and 512. A failure
// can therefore strike the first block or a later growth step, and the two leave different states
// behind.
TEST(ReadWholeLine, FailedGrowthKeepsTheCallersBlock) {
  temp_file file(std::string(300, 'x') + "\n");
  alloc_sweep([&](std::size_t) {
    // Opened anew in each run, so that reading starts at the beginning of the line with no block
    // held.
    std::FILE *f = std::fopen(file.path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char *buffer = nullptr;
    std::size_t size = 0;
    int status = read_whole_line(f, &buffer, &size);
    if (alloc_fault_hit()) {
      EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
      // Either no block was taken, or the old one is still whole.
      if (buffer) {
        // The size must still describe the surviving block: 128 if the step to 256 failed, 256 if
        // the step to 512 did.
        EXPECT_GE(size, 128u);
      } else {
        EXPECT_EQ(size, 0u);
      }
    } else {
      EXPECT_EQ(status, VARO_OK);
      EXPECT_EQ(std::string(buffer), std::string(300, 'x'));
    }
    mem_free(buffer);
    std::fclose(f);
  });
}

namespace {

// Each case sets one of name and address. The test looks at name first and reads address only when
// name is null.
struct lookup_case {
  const char *label;
  std::string content;
  const char *name;  // looked up by name, or null
  const char *address;  // looked up by address, or null
  int status;
  // The three expected texts may be left out for failing statuses, because the test moves on
  // before comparing them.
  const char *canonical = "";
  const char *aliases = "";    // comma separated
  const char *addresses = "";  // comma separated
};

}  // namespace

TEST(HostsFile, FindsTheFirstMatchingValidLine) {
  const std::string long_name(290, 'n');
  const lookup_case cases[] = {
      {"tab, two spaces, trailing spaces", "1.2.3.4\tcanon  alias   \n", "canon", nullptr, VARO_OK, "canon", "alias",
       "1.2.3.4"},
      {"alias matches, ignoring case", "1.2.3.4 Canon ALIAS other\n", "alias", nullptr, VARO_OK, "Canon", "ALIAS,other",
       "1.2.3.4"},
      {"canonical name matches ignoring case", "1.2.3.4 Canon\n", "CANON", nullptr, VARO_OK, "Canon", "", "1.2.3.4"},
      {"comment after the name is no alias", "1.2.3.4 canon # not aliases\n", "canon", nullptr, VARO_OK, "canon", "",
       "1.2.3.4"},
      {"comment words are not names", "1.2.3.4 canon # commented\n", "commented", nullptr, VARO_ERR_NOT_FOUND},
      {"# glued to a name ends it", "1.2.3.4 canon#x alias\n", "canon", nullptr, VARO_OK, "canon", "", "1.2.3.4"},
      {"glued comment is not part of the name", "1.2.3.4 canon#x\n", "canon#x", nullptr, VARO_ERR_NOT_FOUND},
      {"comment line", "# 1.2.3.4 hidden\n", "hidden", nullptr, VARO_ERR_NOT_FOUND},
      {"malformed lines are passed over",
       "1.2.3.4\n1.2.3.4   \n255.255.255.255 bcast\nbogus good\n1.2.3.256 good\n 9.9.9.9 good\n\n5.6.7.8 good\n", "good",
       nullptr, VARO_OK, "good", "", "5.6.7.8"},
      {"all-ones address is an address", "255.255.255.255 bcast\n", "bcast", nullptr, VARO_OK, "bcast", "",
       "255.255.255.255"},
      {"line beginning with whitespace is skipped", "  1.2.3.4 indented\n", "indented", nullptr, VARO_ERR_NOT_FOUND},
      // By name every line counts, merged as glibc's files source merges
      // them: the first line's name, then each line's aliases and the later
      // lines' names that differ from the first; addresses in file order.
      {"every line by name", "1.1.1.1 dup\n2.2.2.2 dup\n", "dup", nullptr, VARO_OK, "dup", "", "1.1.1.1,2.2.2.2"},
      {"an alias on an earlier line names the entry", "1.1.1.1 first dup\n2.2.2.2 dup\n", "dup", nullptr, VARO_OK,
       "first", "dup,dup", "1.1.1.1,2.2.2.2"},
      {"later lines add their aliases, then their own names", "192.0.2.52 pair\n192.0.2.53 pair pair-alias\n"
       "9.9.9.9 other\n192.0.2.52 pair-dup pair\n", "PAIR", nullptr, VARO_OK, "pair", "pair-alias,pair,pair-dup",
       "192.0.2.52,192.0.2.53,192.0.2.52"},
      {"a name twice on one line is one line", "1.1.1.1 a a\n", "a", nullptr, VARO_OK, "a", "a", "1.1.1.1"},
      {"::1 is 127.0.0.1 to IPv4 lookups", "127.0.0.1 localhost\n::1 localhost ip6-localhost\n2001:db8::1 localhost\n",
       "localhost", nullptr, VARO_OK, "localhost", "ip6-localhost", "127.0.0.1,127.0.0.1"},
      {"an IPv6 line alone, by its alias", "::1 localhost ip6-localhost\n", "ip6-localhost", nullptr, VARO_OK,
       "localhost", "ip6-localhost", "127.0.0.1"},
      {"other IPv6 lines are not IPv4's", "2001:db8::1 six\n", "six", nullptr, VARO_ERR_NOT_FOUND},
      {"names compare whole", "1.2.3.4 hostname\n", "host", nullptr, VARO_ERR_NOT_FOUND},
      {"300-character line", "1.2.3.4 " + long_name + " a\n", long_name.c_str(), nullptr, VARO_OK, long_name.c_str(),
       "a", "1.2.3.4"},
      {"last line without newline", "1.1.1.1 one\n2.2.2.2 last", "last", nullptr, VARO_OK, "last", "", "2.2.2.2"},
      {"carriage return ends the field", "1.2.3.4 crlf\r\n", "crlf", nullptr, VARO_OK, "crlf", "", "1.2.3.4"},
      // The address field is read as inet_pton reads it, as glibc does.
      {"short address form is no line", "10.1 short\n", "short", nullptr, VARO_ERR_NOT_FOUND},
      {"hexadecimal form is no line", "0x7f.0.0.2 hex\n", "hex", nullptr, VARO_ERR_NOT_FOUND},
      {"leading zero is no line", "01.2.3.4 zero\n", "zero", nullptr, VARO_ERR_NOT_FOUND},
      {"a part past 255 is no line", "1.2.3.256 big\n", "big", nullptr, VARO_ERR_NOT_FOUND},
      {"0 alone is a part", "0.0.0.0 any\n", "any", nullptr, VARO_OK, "any", "", "0.0.0.0"},
      {"NUL ends the line's text", "1.2.3.4 vis\0ible hidden\n5.6.7.8 after\n"s, "vis", nullptr, VARO_OK, "vis", "",
       "1.2.3.4"},
      {"text after a NUL is not read", "1.2.3.4 vis\0ible hidden\n"s, "hidden", nullptr, VARO_ERR_NOT_FOUND},
      {"NUL does not glue lines", "1.2.3.4 vis\0ible\n5.6.7.8 after\n"s, "after", nullptr, VARO_OK, "after", "",
       "5.6.7.8"},
      {"NUL at the start hides the line", "\0001.2.3.4 ghost\n"s, "ghost", nullptr, VARO_ERR_NOT_FOUND},
      {"no valid line", "# only\n\nnot an entry\n", "only", nullptr, VARO_ERR_NOT_FOUND},
      {"empty file", "", "x", nullptr, VARO_ERR_NOT_FOUND},
      {"by address, first line wins", "1.1.1.1 a\n1.2.3.4 first x\n1.2.3.4 second\n", nullptr, "1.2.3.4", VARO_OK,
       "first", "x", "1.2.3.4"},
      {"by address, no match", "1.1.1.1 a\n", nullptr, "1.1.1.2", VARO_ERR_NOT_FOUND},
      {"by address, malformed line is no match", "1.2.3.4\n", nullptr, "1.2.3.4", VARO_ERR_NOT_FOUND},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    temp_file file(c.content);
    // The lookups below take no path, they read the file named here. The object needs a name of
    // its own to last until the end of the iteration.
    hosts_at use(file.path);
    hostent *host = nullptr;
    int status;
    if (c.name) {
      status = hosts_file_by_name(c.name, AF_INET, &host);
    } else {
      // inet_addr gives the four bytes in network order, the form in which a hostent holds IPv4
      // addresses.
      std::uint32_t address = inet_addr(c.address);
      status = hosts_file_by_address(&address, AF_INET, &host);
    }
    ASSERT_EQ(status, c.status);
    if (status != VARO_OK) {
      EXPECT_EQ(host, nullptr);
      continue;
    }
    ASSERT_NE(host, nullptr);
    entry_view v = view(host);
    EXPECT_EQ(v.name, c.canonical);
    EXPECT_EQ(joined(v.aliases), c.aliases);
    EXPECT_EQ(joined(v.addresses), c.addresses);
    EXPECT_EQ(host->h_addrtype, AF_INET);
    EXPECT_EQ(host->h_length, 4);
    varo_free_host(host);
  }
}

TEST(HostsFile, UnusablePathIsNotFoundAndUnreadableFileIsFileError) {
  std::string dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  struct path_case {
    const char *label;
    const char *path;
    int status;
  } cases[] = {
      {"empty path", "", VARO_ERR_NOT_FOUND},
      {"missing file", "/nonexistent/varo/hosts", VARO_ERR_NOT_FOUND},
      {"a directory cannot be read", dir.c_str(), VARO_ERR_FILE},
  };
  // Any valid address would do, since none of these paths yields a line to compare it with.
  std::uint32_t address = inet_addr("127.0.0.1");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    hosts_at use(c.path);
    // Shared by both lookups and checked once after them, so neither may store an entry.
    hostent *host = nullptr;
    EXPECT_EQ(hosts_file_by_name("localhost", AF_INET, &host), c.status);
    EXPECT_EQ(hosts_file_by_address(&address, AF_INET, &host), c.status);
    EXPECT_EQ(host, nullptr);
  }
  remove_path(dir);
}

// The target is on the last line, so an allocation can fail after earlier lines were taken in, and
// the 300-character alias makes the line buffer grow on the way.
TEST(HostsFile, AllocationFailuresReleaseEverythingAndHandBackNothing) {
  temp_file file("1.1.1.1 one uno eins\n# comment\n2.2.2.2 two dos zwei drei " + std::string(300, 'l') +
                 "\n3.3.3.3 target alias1 alias2\n");
  hosts_at use(file.path);
  std::size_t runs = alloc_sweep([](std::size_t) {
    // Only its address matters. Starting from a non-null pointer shows that a failed lookup leaves
    // the caller's pointer as it was, which a null start could not tell from a reset to null.
    hostent sentinel;
    hostent *host = &sentinel;
    int status = hosts_file_by_name("ALIAS2", AF_INET, &host);
    if (alloc_fault_hit()) {
      EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
      EXPECT_EQ(host, &sentinel);
      // Ends this run only; the sweep goes on with the next.
      return;
    }
    ASSERT_EQ(status, VARO_OK);
    // The aliases keep the file's spelling and order, and the one searched for as "ALIAS2" stays
    // among them.
    EXPECT_EQ(joined(view(host).aliases), "alias1,alias2");
    varo_free_host(host);
  });
  // The parsed copy (record, path, growing line buffer, names, records, two
  // indexes), then the entry handed back: seven blocks for two aliases.
  EXPECT_GT(runs, 15u);
}
