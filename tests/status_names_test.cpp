// Status constants, names and texts: the values and texts callers already
// rely on, written out here rather than taken from the list they check.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "varo.h"

namespace {

// Holds the header's constant beside a literal value, so a renumbered status makes the two differ
// instead of changing both.
struct StatusCase {
  int constant;
  int value;
  const char *name;
  const char *text;
};

// The row count is compared with VARO_STATUS_COUNT below, so a new status needs a row here.
// Callers depend on these numbers and texts, so existing rows should stay as they are.
const StatusCase statuses[] = {
    {VARO_OK, 0, "VARO_OK", "success"},
    {VARO_ERR_NO_DATA, 1, "VARO_ERR_NO_DATA", "no address or record of the asked type"},
    {VARO_ERR_FORMAT, 2, "VARO_ERR_FORMAT", "server reported a format error"},
    {VARO_ERR_SERVER_FAIL, 3, "VARO_ERR_SERVER_FAIL", "server failure"},
    {VARO_ERR_NOT_FOUND, 4, "VARO_ERR_NOT_FOUND", "name not found"},
    {VARO_ERR_NOT_IMPL, 5, "VARO_ERR_NOT_IMPL", "not implemented"},
    {VARO_ERR_REFUSED, 6, "VARO_ERR_REFUSED", "server refused the query"},
    {VARO_ERR_BAD_QUERY, 7, "VARO_ERR_BAD_QUERY", "malformed query"},
    {VARO_ERR_BAD_NAME, 8, "VARO_ERR_BAD_NAME", "malformed domain name"},
    {VARO_ERR_BAD_FAMILY, 9, "VARO_ERR_BAD_FAMILY", "unsupported address family"},
    {VARO_ERR_BAD_RESPONSE, 10, "VARO_ERR_BAD_RESPONSE", "malformed answer"},
    {VARO_ERR_CONN_REFUSED, 11, "VARO_ERR_CONN_REFUSED", "could not contact any name server"},
    {VARO_ERR_TIMEOUT, 12, "VARO_ERR_TIMEOUT", "timed out"},
    {VARO_ERR_EOF, 13, "VARO_ERR_EOF", "end of file"},
    {VARO_ERR_FILE, 14, "VARO_ERR_FILE", "error reading file"},
    {VARO_ERR_NO_MEMORY, 15, "VARO_ERR_NO_MEMORY", "out of memory"},
    {VARO_ERR_DESTROYED, 16, "VARO_ERR_DESTROYED", "channel destroyed"},
    {VARO_ERR_CANCELLED, 17, "VARO_ERR_CANCELLED", "lookup cancelled"},
    {VARO_ERR_FD_LIMIT, 18, "VARO_ERR_FD_LIMIT", "socket number beyond what select can watch"},
    {VARO_ERR_BUSY, 19, "VARO_ERR_BUSY", "call not allowed from inside a socket callback"},
};

TEST(Status, ConstantsKeepTheirValuesNamesAndTexts) {
  for (const StatusCase &c : statuses) {
    SCOPED_TRACE(c.name);
    // The name and text are looked up by the literal value, so they are checked even where the
    // constant has moved.
    EXPECT_EQ(c.constant, c.value);
    EXPECT_STREQ(varo_status_name(c.value), c.name);
    EXPECT_STREQ(varo_strerror(c.value), c.text);
  }
}

// Every value below VARO_STATUS_COUNT has its own name and a text; a status
// added to the list without one here fails the count.
TEST(Status, EveryStatusHasANameAndAText) {
  EXPECT_EQ(VARO_STATUS_COUNT, static_cast<int>(sizeof statuses / sizeof statuses[0]));
  for (int status = 0; status < VARO_STATUS_COUNT; status++) {
    SCOPED_TRACE(status);
    const char *name = varo_status_name(status);
    // Stops the test on null, since strncmp and the comparisons after it need a real string.
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::strncmp(name, "VARO_", 5), 0) << name;
    EXPECT_STRNE(name, "VARO_ERR_UNKNOWN");
    // Comparing with the lower statuses only still covers each pair once: status 3 is checked
    // against 0, 1 and 2.
    for (int other = 0; other < status; other++) EXPECT_STRNE(name, varo_status_name(other));
    const char *text = varo_strerror(status);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
    EXPECT_STRNE(text, "unknown status");
  }
}

// The list yields the constant, its name and its text together.
TEST(Status, ListPairsEachConstantWithItsNameAndText) {
  int count = 0;
// #constant turns the entry's constant into the string its name must equal. Each expansion ends in
// its own semicolon, so list entries can follow one another without a separator. The counter shows
// whether the list has as many entries as there are statuses.
#define CHECK_ENTRY(constant, value, text)           \
  EXPECT_EQ(constant, value);                        \
  EXPECT_STREQ(varo_status_name(constant), #constant); \
  EXPECT_STREQ(varo_strerror(constant), text);       \
  count++;
  VARO_STATUS_MAP(CHECK_ENTRY)
#undef CHECK_ENTRY
  EXPECT_EQ(count, VARO_STATUS_COUNT);
}

TEST(Status, UnknownValuesGetTheFallback) {
  // Takes in the values just outside the valid range, -1 and VARO_STATUS_COUNT, and the extremes
  // of int, where a lookup that checked only one end would read outside its table.
  const int unknown[] = {-1, VARO_STATUS_COUNT, VARO_STATUS_COUNT + 1, 1000, INT_MIN, INT_MAX};
  for (int status : unknown) {
    SCOPED_TRACE(status);
    EXPECT_STREQ(varo_status_name(status), "VARO_ERR_UNKNOWN");
    EXPECT_STREQ(varo_strerror(status), "unknown status");
  }
}

// The constants are compile-time values: usable as case labels.
int classify(int status) {
  // This compiles only while the labels are constant expressions with distinct values, so the
  // build itself is part of the check.
  switch (status) {
    case VARO_OK:
      return 0;
    case VARO_ERR_NOT_FOUND:
    case VARO_ERR_NO_DATA:
      return 1;
    default:
      return 2;
  }
}

TEST(Status, ConstantsServeAsCaseLabels) {
  EXPECT_EQ(classify(VARO_OK), 0);
  // Passes the bare number 4, the value of VARO_ERR_NOT_FOUND in the table, to show that the label
  // matches callers holding a plain int.
  EXPECT_EQ(classify(4), 1);
  EXPECT_EQ(classify(VARO_ERR_NO_DATA), 1);
  EXPECT_EQ(classify(VARO_ERR_TIMEOUT), 2);
}

}  // namespace
