// The default lookup order from nsswitch.conf's hosts line: which of files
// and dns comes first, the rest of the line ignored, the file read as
// resolv.conf is (whole lines, regular files only), an explicit order first.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <fstream>
#include <string>

#include "support/alloc_fault.h"
#include "support/machine_fake.h"
#include "support/portable.h"
#include "lookups.h"

using namespace varo_internal;

namespace {

// A directory holding nsswitch.conf, the nsswitch path pointed at it and the
// machine's options read from it alone, for the object's life.
struct nsswitch_at {
  // Members are built in the order they are declared: dir has to stand before file, which is made
  // from it, and machine exists before the constructor's body changes any setting.
  machine_fake machine;
  std::string dir = make_temp_dir();
  std::string file = dir + "/nsswitch.conf";
  // A null content creates no file, so a test can leave the path empty or put a FIFO or directory
  // there; an empty string creates an empty file.
  explicit nsswitch_at(const std::string *content) {
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before a channel can read it. Binary mode keeps each "\n" one byte on Windows too.
    if (content) std::ofstream(file, std::ios::binary) << *content;
    EXPECT_EQ(varo_set_nsswitch_path(file.c_str()), VARO_OK);
    set_options_source(nsswitch_lookup_order);
  }
  ~nsswitch_at() {
    // The path setting goes first, then the file, so that the directory is empty when its turn
    // comes.
    varo_set_nsswitch_path(nullptr);
    remove_path(file);
    remove_path(dir);
  }
};

// The order a channel made with the given explicit options gets.
std::string channel_order(const varo_options *options = nullptr, int mask = 0) {
  varo_channel *channel = nullptr;
  int status = varo_init_ex(&channel, options, mask);
  EXPECT_EQ(status, VARO_OK);
  if (status != VARO_OK) return "(failed)";
  // Copied before the shutdown below, as the string is reached through the channel. A null pointer
  // becomes text, since a std::string must not be built from null.
  std::string order = channel->lookup_order ? channel->lookup_order : "(null)";
  varo_shutdown(channel);
  return order;
}

// In order, "f" stands for files and "b" for dns, the first letter being asked first; "bf" is what
// the rows without a usable hosts line expect.
struct order_case {
  const char *name;
  std::string content;
  const char *order;
};

}  // namespace

TEST(Nsswitch, HostsLineGivesTheDefaultOrder) {
  // With 16 characters before the padding, the line is longer than RESOLV_LINE_MAX. Reading just
  // its start would give "bf", while skipping it whole lets the next line give "f".
  const std::string long_line = "hosts: dns files" + std::string(RESOLV_LINE_MAX, ' ') + "\n";
  const order_case cases[] = {
      {"files then dns", "hosts: files dns\n", "fb"},
      {"dns then files", "hosts: dns files\n", "bf"},
      {"other services and actions ignored", "hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname\n", "fb"},
      {"an action before the first source", "hosts:[!UNAVAIL=return] dns [NOTFOUND=return]files\n", "bf"},
      {"files alone", "hosts: files\n", "f"},
      {"dns alone", "hosts:\tdns myhostname\n", "b"},
      {"neither keeps the default", "hosts: mdns4 myhostname resolve\n", "bf"},
      {"a source named twice counts once", "hosts: files dns files\n", "fb"},
      {"a name that only starts like one is none", "hosts: filesystem dns\n", "b"},
      {"the first hosts line counts", "hosts: dns\nhosts: files dns\n", "b"},
      {"comment cuts the line", "hosts: files # dns\n", "f"},
      {"commented-out line is no line", "#hosts: dns files\nhosts: files dns\n", "fb"},
      {"white space before the colon and the name", "passwd: files\n  hosts  :  files dns\n", "fb"},
      {"another database's line is not read", "hostsx: files\nnetworks: files\n", "bf"},
      {"no hosts line", "passwd: files systemd\n", "bf"},
      {"last line without a newline", "hosts: files dns", "fb"},
      {"an over-long hosts line is ignored whole", long_line + "hosts: files\n", "f"},
      {"empty file", "", "bf"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    nsswitch_at at(&c.content);
    EXPECT_EQ(channel_order(), c.order);
  }
}

TEST(Nsswitch, ExplicitLookupsWinAndAFileThatCannotBeReadKeepsTheDefault) {
  {
    SCOPED_TRACE("explicit order");
    const std::string content = "hosts: files dns\n";
    nsswitch_at at(&content);
    varo_options options{};
    // "b" differs from both the file's "fb" and the default "bf", so the result can come from the
    // explicit option alone.
    options.lookup_order = "b";
    EXPECT_EQ(channel_order(&options, VARO_SET_LOOKUPS), "b");
  }
  {
    SCOPED_TRACE("missing file");
    nsswitch_at at(nullptr);
    EXPECT_EQ(channel_order(), "bf");
  }
#ifndef _WIN32
  {
    SCOPED_TRACE("a FIFO is never opened: no wait, the default");
    nsswitch_at at(nullptr);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here: a plain
    // open would hang the test.
    ASSERT_EQ(::mkfifo(at.file.c_str(), 0600), 0);
    EXPECT_EQ(channel_order(), "bf");
  }
  {
    SCOPED_TRACE("a directory");
    nsswitch_at at(nullptr);
    ASSERT_EQ(::mkdir(at.file.c_str(), 0700), 0);
    EXPECT_EQ(channel_order(), "bf");
    remove_path(at.file);
  }
#endif
}

TEST(Nsswitch, AllocationFailuresFailTheChannelAndLeakNothing) {
  const std::string content = "passwd: files\nhosts: files dns\n";
  nsswitch_at at(&content);
  std::size_t runs = alloc_sweep([](std::size_t) {
    // A marker that is compared but never dereferenced: a failed init has to leave the caller's
    // pointer as it was, not even set it to null.
    varo_channel *const untouched = reinterpret_cast<varo_channel *>(0x10);
    varo_channel *channel = untouched;
    int status = varo_init_ex(&channel, nullptr, 0);
    if (alloc_fault_hit()) {
      EXPECT_EQ(status, VARO_ERR_NO_MEMORY);
      EXPECT_EQ(channel, untouched);
      return;
    }
    ASSERT_EQ(status, VARO_OK);
    EXPECT_STREQ(channel->lookup_order, "fb");
    varo_shutdown(channel);
  });
  EXPECT_GT(runs, 2u);
}
