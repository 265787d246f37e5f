// Local files that are not what they claim: devices, FIFOs, directories,
// huge and over-long files give VARO_ERR_FILE at once, through every reader.
// The hosts file's parsed copy: the same answers as a scan from the top, read
// again when the file changes, shared safely between threads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/alloc_fault.h"
#include "support/host_view.h"
#include "support/lookup_responder.h"
#include "support/temp_file.h"
#include "support/test_clock.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

// Drives the hosts-file and host-aliases readers against real files made under temporary paths,
// and checks both status and answer. The fixtures here create those files and point the library at
// them for one scope, through the hosts path setting and HOSTALIASES. Both settings are
// process-wide, so each must be in place before the lookup it is meant for. The later tests turn
// every answer into one "name|aliases|addresses" string, so that a lookup can be compared with a
// fresh scan or a literal.
struct temp_dir {
  std::string path;
  temp_dir() {
    char name[] = "/tmp/varo-files-XXXXXX";
    EXPECT_NE(::mkdtemp(name), nullptr);
    path = name;
  }
  ~temp_dir() {
    // Removes whatever the test left inside, FIFOs and subdirectories included. A failed removal
    // does not fail the test.
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
};

// A file of the given size holding only a hole (reads as NUL bytes), or the
// given text padded to the size with it.
std::string sparse_file(const std::string &dir, const char *name, off_t size, const std::string &text = "") {
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  // With the default empty text this writes nothing and expects 0 back, so the whole file comes
  // from the ftruncate below.
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Extending past the written text leaves a hole, so the 1 GB case takes next to no disk space or
  // time.
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

// Opening with "wb" truncates an existing file in place, keeping its inode. Tests that need a new
// file under the same path write elsewhere and rename.
std::string write_file(const std::string &path, const std::string &content) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return path;
}

// Sets HOSTALIASES for one scope, or removes it when the path is null. Leaving the scope unsets
// the variable rather than restoring an earlier value, so nested instances would not stack.
struct aliases_env {
  explicit aliases_env(const char *path) {
    if (path)
      setenv("HOSTALIASES", path, 1);
    else
      unsetenv("HOSTALIASES");
  }
  ~aliases_env() { unsetenv("HOSTALIASES"); }
};

const std::uint32_t LOOPBACK = htonl(0x7F000001);

// Sets up a channel whose only server is loopback, with the lookup order and search domains given
// by the caller, who must shut it down. The mask has to name each field filled in here for it to
// count as set.
varo_channel *plain_channel(const char *lookup_order, const std::vector<const char *> &domains) {
  varo_options options{};
  options.servers = &LOOPBACK;
  options.server_count = 1;
  options.lookup_order = lookup_order;
  options.domains = domains.data();
  options.domain_count = static_cast<int>(domains.size());
  varo_channel *channel = nullptr;
  EXPECT_EQ(varo_init_ex(&channel, &options, VARO_SET_SERVERS | VARO_SET_LOOKUPS | VARO_SET_DOMAINS), VARO_OK);
  return channel;
}


}  // namespace

// Each kind of file, as the hosts file and as the host-aliases file. None of
// them may block, spin or be read whole: every row returns at once.
TEST(LocalFiles, EveryKindOfFileIsReadOnlyWhenItIsAnOrdinaryFile) {
  temp_dir dir;
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string hosts_line = "192.0.2.7 target\n";
  const std::string alias_line = "target real.example\n";
  // A line of exactly the limit, newline not counted, and one byte more.
  std::string at_limit = "192.0.2.7 target " + std::string(TEXT_LINE_MAX - 17, 'x');
  std::string past_limit = at_limit + "x";
  std::string alias_at_limit = "target real.example " + std::string(TEXT_LINE_MAX - 20, 'x');
  // Two rows show where the limits act. One byte over the aliases size limit fails although the
  // matching line comes early, so the size counts before any match. In the last row the aliases
  // reader stops at its match on line one and never meets the over-long tail, while the hosts
  // reader takes in the whole file and fails.
  struct kind_case {
    const char *label;
    std::string path;
    int hosts_status;    // hosts_file_by_name("target")
    int aliases_status;  // as_is_name("target") with HOSTALIASES at the path
    const char *alias;   // on VARO_OK: the replacement, or null for none
  } cases[] = {
      {"endless device", "/dev/zero", VARO_ERR_FILE, VARO_ERR_FILE, nullptr},
      {"empty device", "/dev/null", VARO_ERR_FILE, VARO_ERR_FILE, nullptr},
      {"FIFO nobody writes", fifo, VARO_ERR_FILE, VARO_ERR_FILE, nullptr},
      {"directory", dir.path, VARO_ERR_FILE, VARO_ERR_FILE, nullptr},
      {"missing file", dir.path + "/missing", VARO_ERR_NOT_FOUND, VARO_OK, nullptr},
      {"1 GB sparse file", sparse_file(dir.path, "huge", off_t(1) << 30), VARO_ERR_FILE, VARO_ERR_FILE, nullptr},
      {"one byte over the hosts limit", sparse_file(dir.path, "over", HOSTS_FILE_MAX + 1, hosts_line),
       VARO_ERR_FILE, VARO_ERR_FILE, nullptr},
      {"at the host-aliases limit",
       write_file(dir.path + "/aliases-at", hosts_line + alias_line +
                                                std::string(ALIASES_FILE_MAX - hosts_line.size() - alias_line.size(), '\n')),
       VARO_OK, VARO_OK, "real.example"},
      {"one byte over the host-aliases limit",
       write_file(dir.path + "/aliases-over",
                  hosts_line + alias_line +
                      std::string(ALIASES_FILE_MAX + 1 - hosts_line.size() - alias_line.size(), '\n')),
       VARO_OK, VARO_ERR_FILE, nullptr},
      {"hole without a newline: one over-long line", sparse_file(dir.path, "hole", 200000), VARO_ERR_FILE,
       VARO_ERR_FILE, nullptr},
      {"line at the length limit", write_file(dir.path + "/line-at", at_limit + "\n" + alias_at_limit + "\n"),
       VARO_OK, VARO_OK, "real.example"},
      {"line one byte over the length limit", write_file(dir.path + "/line-over", past_limit + "\n" + alias_line),
       VARO_ERR_FILE, VARO_ERR_FILE, nullptr},
      {"last line over the limit, no newline", write_file(dir.path + "/tail-over", alias_line + past_limit),
       VARO_ERR_FILE, VARO_OK, "real.example"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    hosts_at use(c.path);
    hostent *host = nullptr;
    EXPECT_EQ(hosts_file_by_name("target", AF_INET, &host), c.hosts_status);
    if (host) {
      EXPECT_EQ(host_addresses(host), std::vector<std::string>{"192.0.2.7"});
      varo_free_host(host);
      // If the next lookup failed without writing to host, the old pointer would still be there
      // and the free after it would release the same block twice.
      host = nullptr;
    }
    std::uint32_t address = inet_addr("192.0.2.7");
    // The same status is expected as by name, because the address and "target" stand on the same
    // line in every file that has them.
    EXPECT_EQ(hosts_file_by_address(&address, AF_INET, &host), c.hosts_status);
    varo_free_host(host);

    aliases_env env(c.path.c_str());
    varo_channel *channel = plain_channel("f", {"one.example"});
    // Its address marks a result that was never written. That tells a failure, which must leave
    // the pointer alone, from success without an alias, which must store null.
    char sentinel = 0;
    char *result = &sentinel;
    EXPECT_EQ(as_is_name(channel, "target", &result), c.aliases_status);
    if (c.aliases_status != VARO_OK) {
      EXPECT_EQ(result, &sentinel);
    } else if (c.alias) {
      // This has to stop the test rather than just record a failure: mem_free below must not be
      // given the address of a local variable.
      ASSERT_NE(result, &sentinel);
      EXPECT_STREQ(result, c.alias);
      mem_free(result);
    } else {
      EXPECT_EQ(result, nullptr);
    }
    varo_shutdown(channel);
  }
}

// Through the public calls: the failure reaches the callback at once, and
// nothing is sent.
TEST(LocalFiles, BlockingFilesFailTheLookupsAtOnce) {
  temp_dir dir;
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &path : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(path);
    test_clock clock;
    lookup_responder server;
    varo_channel *channel = responder_channel(server, 0, 1, {"one.example"}, "fb");
    {
      hosts_at use(path);
      // With no aliases file set, an error in this block can only come from the hosts file.
      aliases_env env(nullptr);
      host_outcome by_name, by_address;
      varo_host_by_name(channel, "anything", AF_INET, host_outcome::callback, &by_name);
      std::uint32_t address = inet_addr("192.0.2.1");
      varo_host_by_address(channel, &address, 4, AF_INET, host_outcome::callback, &by_address);
      // Nothing processes the channel between the calls and these checks, so a count of 1 means
      // the callback ran inside the call itself.
      EXPECT_EQ(by_name.calls, 1);
      EXPECT_EQ(by_name.status, VARO_ERR_FILE);
      EXPECT_EQ(by_address.calls, 1);
      EXPECT_EQ(by_address.status, VARO_ERR_FILE);
    }
    {
      hosts_at use("");
      aliases_env env(path.c_str());
      host_outcome searched;
      varo_host_by_name(channel, "single", AF_INET, host_outcome::callback, &searched);
      EXPECT_EQ(searched.calls, 1);
      EXPECT_EQ(searched.status, VARO_ERR_FILE);
    }
    // Lets the server take in anything that was sent before its list of queries is checked for
    // being empty.
    server.serve();
    EXPECT_TRUE(server.queries().empty());
    varo_shutdown(channel);
  }
}

TEST(ReadWholeLine, BudgetBoundsTheBytesReadFromTheFile) {
  // The budget is shared by all lines of a file, newlines included. With "abc\ndef\n" and 7, the
  // first line uses 4 and leaves 3, one short for "def\n". With the NUL row and 6, the first line
  // uses 5 and leaves 1, too little for "b\n".
  struct budget_case {
    const char *label;
    std::string content;
    std::size_t budget;
    std::vector<std::string> lines;  // then the final status
    int final_status;
  } cases[] = {
      {"whole file within the budget", "abc\ndef\n", 8, {"abc", "def"}, VARO_ERR_EOF},
      {"last byte over the budget", "abc\ndef\n", 7, {"abc"}, VARO_ERR_FILE},
      {"first line over the budget", "abcdef\n", 3, {}, VARO_ERR_FILE},
      {"NUL bytes count", std::string("a\0\0\0\nb\n", 7), 6, {"a"}, VARO_ERR_FILE},
      {"empty file, no budget", "", 0, {}, VARO_ERR_EOF},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    temp_file file(c.content);
    std::FILE *f = std::fopen(file.path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Buffer and size carry over from call to call, so the text is copied out after each line and
    // the buffer is freed once, after the loop.
    char *buffer = nullptr;
    std::size_t size = 0, budget = c.budget;
    std::vector<std::string> got;
    int status;
    while ((status = read_whole_line(f, &buffer, &size, &budget)) == VARO_OK) got.push_back(buffer);
    EXPECT_EQ(status, c.final_status);
    EXPECT_EQ(got, c.lines);
    mem_free(buffer);
    std::fclose(f);
  }
}

// ---------------------------------------------------------------------------
// The parsed copy

namespace {

// "name|alias,alias|address" of an entry.
std::string describe_host(const hostent *host) {
  std::string aliases;
  for (const auto &a : host_aliases(host)) aliases += (aliases.empty() ? "" : ",") + a;
  std::string addresses;
  for (const auto &a : host_addresses(host)) addresses += (addresses.empty() ? "" : ",") + a;
  return std::string(host->h_name) + "|" + aliases + "|" + addresses;
}

// What a scan from the top of the file finds, as read_host_entry reads it:
// the reference the indexed lookups must agree with. By address the first
// line; by name every line, merged: the first line's name and aliases, then
// each later line's aliases and its name where that differs from the first.
std::string scan_for(const std::string &path, const std::string &name, const std::uint32_t *address) {
  std::FILE *f = std::fopen(path.c_str(), "r");
  // No lookup result has this text, so a file that cannot be opened shows up as a mismatch instead
  // of passing.
  if (!f) return "open failed";
  std::string canonical, aliases, addresses;
  bool found = false;
  hostent *host = nullptr;
  // Any status but VARO_OK ends the scan, end of file and read errors alike. Each entry read
  // belongs to this loop and is freed in the same pass.
  while (read_host_entry(f, &host) == VARO_OK) {
    bool match = false;
    if (address) {
      match = std::memcmp(host->h_addr_list[0], address, 4) == 0;
    } else {
      match = same_name(host->h_name, name.c_str());
      for (char **a = host->h_aliases; !match && *a; a++) match = same_name(*a, name.c_str());
    }
    if (match) {
      std::vector<std::string> more = host_aliases(host);
      if (found && !same_name(host->h_name, canonical.c_str())) more.push_back(host->h_name);
      if (!found) canonical = host->h_name;
      for (const auto &a : more) aliases += (aliases.empty() ? "" : ",") + a;
      addresses += (addresses.empty() ? "" : ",") + host_addresses(host)[0];
      found = true;
    }
    varo_free_host(host);
    if (match && address) break;
  }
  std::fclose(f);
  return found ? canonical + "|" + aliases + "|" + addresses : "not found";
}

// A non-null address selects the lookup by address, and the name is then ignored. Statuses other
// than success and not found become "status N", which no scan returns, so they cannot pass as an
// answer.
std::string lookup_for(const std::string &name, const std::uint32_t *address) {
  hostent *host = nullptr;
  int status = address ? hosts_file_by_address(address, AF_INET, &host) : hosts_file_by_name(name.c_str(), AF_INET, &host);
  if (status == VARO_ERR_NOT_FOUND) return "not found";
  if (status != VARO_OK) return "status " + std::to_string(status);
  std::string d = describe_host(host);
  varo_free_host(host);
  return d;
}

}  // namespace

// Every query is answered twice, from the parsed copy and by a new scan of the same file, and the
// two strings must be equal, order of aliases and addresses included.
TEST(HostsCache, AnswersAsAScanFromTheTopWould) {
  // Names repeat across lines and letter cases, as canonical names and as
  // aliases; addresses repeat; malformed lines and comments are mixed in.
  std::string content;
  std::vector<std::string> names;
  std::vector<std::uint32_t> addresses;
  unsigned seed = 12345;
  // A linear congruential generator with a fixed seed, so each run builds the same file. Unsigned
  // overflow wraps by definition, and the shift drops the low bits, which repeat soonest. Values
  // are 0 to 65535.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
  for (int i = 0; i < 3000; i++) {
    unsigned r = next();
    std::string address = "10." + std::to_string(r % 7) + "." + std::to_string((r >> 3) % 11) + "." +
                          std::to_string(i % 200 + 1);
    auto name = [&] {
      // Numbers run from 0 to 899 over thousands of draws, so names recur. Multiples of three are
      // written with a capital H, which makes the lookups depend on ignoring case.
      unsigned n = next() % 900;
      std::string word = "h" + std::to_string(n) + ".example";
      if (n % 3 == 0) word[0] = 'H';
      return word;
    };
    // The remainders of r pick the shape of the line. For r = 15 the default branch writes a tab,
    // a name, three aliases (15 % 4), a trailing comment because 15 is a multiple of 5, and a
    // plain newline.
    switch (r % 10) {
      case 0: content += "# " + address + " commented\n"; break;
      case 1: content += address + "\n"; break;
      case 2: content += " " + address + " " + name() + "\n"; break;
      default: {
        std::string line = address + (r % 2 ? "\t" : "  ") + name();
        for (unsigned a = 0; a < r % 4; a++) line += " " + name();
        if (r % 5 == 0) line += " # tail " + name();
        content += line + (r % 6 == 0 ? "\r\n" : "\n");
      }
    }
    // Addresses from commented and nameless lines are recorded too; for those the right answer may
    // be "not found" or another line with the same address.
    addresses.push_back(inet_addr(address.c_str()));
  }
  // Goes past 899 on purpose of coverage: 900 to 948 were never generated and must miss. The
  // second spelling differs from the file's in the case of the domain as well.
  for (int n = 0; n < 950; n += 2) {
    names.push_back("h" + std::to_string(n) + ".example");
    names.push_back("H" + std::to_string(n) + ".EXAMPLE");
  }
  names.push_back("");
  // This word and "tail" occur only after a # sign, so finding either would mean comment text had
  // been indexed.
  names.push_back("commented");
  names.push_back("tail");
  temp_file file(content);
  hosts_at use(file.path);
  for (const auto &name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lookup_for(name, nullptr), scan_for(file.path, name, nullptr));
  }
  addresses.insert(addresses.begin(), inet_addr("10.200.0.1"));  // in no line
  // Each scan reads the file from the top, so only every third address is tried. The absent one
  // was put at the front to fall on index 0.
  for (std::size_t i = 0; i < addresses.size(); i += 3) {
    std::uint32_t a = addresses[i];
    SCOPED_TRACE(a);
    EXPECT_EQ(lookup_for("", &a), scan_for(file.path, "", &a));
  }
}

TEST(HostsCache, LaterLookupsCostOnlyTheirEntry) {
  temp_file file("192.0.2.1 one\n192.0.2.2 two\n192.0.2.3 three\n");
  hosts_at use(file.path);
  alloc_fault_install(0);  // counts, never fails
  hostent *host = nullptr;
  ASSERT_EQ(hosts_file_by_name("two", AF_INET, &host), VARO_OK);
  varo_free_host(host);
  // Covers reading and indexing the whole file as well as the first answer; what is counted after
  // this point belongs to the later lookups alone.
  std::size_t reading = alloc_fault_calls();
  ASSERT_EQ(hosts_file_by_name("three", AF_INET, &host), VARO_OK);
  varo_free_host(host);
  std::uint32_t address = inet_addr("192.0.2.1");
  ASSERT_EQ(hosts_file_by_address(&address, AF_INET, &host), VARO_OK);
  varo_free_host(host);
  EXPECT_EQ(hosts_file_by_name("four", AF_INET, &host), VARO_ERR_NOT_FOUND);
  std::size_t later = alloc_fault_calls() - reading;
  alloc_fault_uninstall();
  // An entry without aliases is five blocks; a miss takes none.
  EXPECT_GT(reading, 5u);
  EXPECT_EQ(later, 10u);
}

TEST(HostsCache, AChangedFileIsReadAgain) {
  temp_dir dir;
  std::string path = dir.path + "/hosts";
  write_file(path, "192.0.2.1 first\n");
  hosts_at use(path);
  auto name_of = [](const char *name) { return lookup_for(name, nullptr); };
  ASSERT_EQ(name_of("first"), "first||192.0.2.1");
  // The rows run in order and each starts from the file the previous one left. A row whose change
  // does nothing asks a second question about the same version.
  struct change_case {
    const char *label;
    std::function<void()> change;
    const char *name;
    std::string seen;
  } cases[] = {
      {"rewritten in place, another size",
       [&] { write_file(path, "192.0.2.2 second\n192.0.2.1 first\n"); }, "first", "first||192.0.2.1"},
      {"the rewrite is seen", [] {}, "second", "second||192.0.2.2"},
      {"same size, another modification time",
       [&] {
         // Both versions are 33 bytes long, since "second" and "thirds" have six letters each, so
         // size alone cannot reveal this rewrite.
         write_file(path, "192.0.2.3 thirds\n192.0.2.1 first\n");
         // Leaves the access time alone and sets a fixed modification time, so the difference does
         // not depend on the clock having ticked between two quick writes.
         timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ::utimensat(AT_FDCWD, path.c_str(), times, 0);
       },
       "thirds", "thirds||192.0.2.3"},
      {"replaced by rename",
       [&] {
         // The rename puts a different file under the old path in one step, without a moment when
         // the path is missing.
         write_file(path + ".new", "192.0.2.4 renamed\n");
         ::rename((path + ".new").c_str(), path.c_str());
       },
       "renamed", "renamed||192.0.2.4"},
      {"the old lines are gone", [] {}, "first", "not found"},
      {"removed", [&] { ::unlink(path.c_str()); }, "renamed", "not found"},
      {"a directory in its place", [&] { ::mkdir(path.c_str(), 0700); }, "renamed",
       "status " + std::to_string(VARO_ERR_FILE)},
      {"a file again", [&] { ::rmdir(path.c_str()), write_file(path, "192.0.2.5 back\n"); }, "back",
       "back||192.0.2.5"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    c.change();
    EXPECT_EQ(name_of(c.name), c.seen);
  }
  // Another path setting is another file.
  temp_file other("192.0.2.6 elsewhere\n");
  hosts_at moved(other.path);
  EXPECT_EQ(name_of("elsewhere"), "elsewhere||192.0.2.6");
  // "back" was the last answer under the earlier path; finding it here would mean that the old
  // copy was still in use.
  EXPECT_EQ(name_of("back"), "not found");
}

// Lookups on several threads while the file is replaced: each sees one
// whole version of the file, never a mix or freed memory.
TEST(HostsCache, ThreadsShareTheCopyWhileTheFileChanges) {
  temp_dir dir;
  std::string path = dir.path + "/hosts";
  std::string version_a, version_b;
  for (int i = 0; i < 500; i++) {
    version_a += "192.0.2." + std::to_string(i % 250 + 1) + " n" + std::to_string(i) + " a" + std::to_string(i) + "\n";
    version_b += "198.51.100." + std::to_string(i % 250 + 1) + " n" + std::to_string(i) + " b" +
                 std::to_string(i) + "\n";
  }
  write_file(path, version_a);
  hosts_at use(path);
  std::atomic<bool> stop{false};
  // The worker threads only count; the expectations are checked on the main thread after the join.
  std::atomic<int> bad{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < 20000; i++) {
        // 7 and 500 share no factor, so each thread passes through all 500 names before repeating
        // one, and t starts each thread at a different name.
        int n = (i * 7 + t) % 500;
        std::string name = "n" + std::to_string(n);
        hostent *host = nullptr;
        int status = hosts_file_by_name(name.c_str(), AF_INET, &host);
        // The path exists throughout and both versions hold every name, so any failure here is an
        // error, not a matter of timing.
        if (status != VARO_OK) {
          bad++;
          continue;
        }
        std::string seen = describe_host(host);
        varo_free_host(host);
        std::string a = name + "|a" + std::to_string(n) + "|192.0.2." + std::to_string(n % 250 + 1);
        std::string b = name + "|b" + std::to_string(n) + "|198.51.100." + std::to_string(n % 250 + 1);
        if (seen != a && seen != b) bad++;
        done++;
      }
    });
  }
  for (int round = 0; round < 40; round++) {
    // The new version is completed under another name and then renamed into place, so readers
    // never open a half-written file. Round 0 installs version_b, because the file starts as
    // version_a.
    write_file(path + ".new", round % 2 ? version_a : version_b);
    ::rename((path + ".new").c_str(), path.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The threads use locals of this test by reference, so they must be stopped and joined before it
  // returns.
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Without this, a run in which no lookup finished would pass with zero bad answers.
  EXPECT_GT(done.load(), 0);
}
