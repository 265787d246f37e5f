// The pocket layer's pieces that the program leans on: the resources it
// describes, click routing, text conversions and the socket start-up.
#include <climits>
#include <clocale>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "layer/backend.h"
#include "layer/pocket.h"
#include "resource.h"

namespace {

// Checks the resource tables against literal values, click routing through a small test dialog,
// and the text and socket helpers through tables of cases. The table-driven tests walk their rows
// under SCOPED_TRACE, so a failure names its case. Assertions that guard later indexing or pointer
// use are ASSERT, which leaves the test; the others are EXPECT and let it go on.
TEST(Resources, DialogTemplateHoldsTheControlsInOrder) {
  const pocket::dialog_template *dialog = pocket::find_dialog(IDD_VAROPOCKETPC_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(dialog->caption, "varoPocketPc");
  EXPECT_EQ(dialog->x, 0);
  EXPECT_EQ(dialog->y, 0);
  EXPECT_EQ(dialog->width, 123);
  EXPECT_EQ(dialog->height, 94);
  EXPECT_EQ(dialog->font_points, 8);
  EXPECT_STREQ(dialog->font_name, "System");
  EXPECT_TRUE(dialog->style & pocket::STYLE_CAPTION_OK);

  struct row {
    pocket::control_kind kind;
    int id;
    const char *text;
    int x, y, width, height;
  };
  // Ids are spelled as numbers rather than IDC names, so renumbering a constant in resource.h
  // fails here.
  const row rows[] = {
      {pocket::control_kind::edit, 1000, "", 18, 7, 85, 14},
      {pocket::control_kind::edit, 1001, "", 18, 31, 83, 15},
      {pocket::control_kind::push_button, 1002, "Ahost", 38, 54, 37, 16},
  };
  // Must stop the test on a mismatch, because the loop below indexes rows by the dialog's own
  // count.
  ASSERT_EQ(dialog->control_count, sizeof rows / sizeof rows[0]);
  for (std::size_t i = 0; i < dialog->control_count; ++i) {
    SCOPED_TRACE("control " + std::to_string(rows[i].id));
    const pocket::control_template &control = dialog->controls[i];
    EXPECT_EQ(control.kind, rows[i].kind);
    EXPECT_EQ(control.id, rows[i].id);
    EXPECT_STREQ(control.text, rows[i].text);
    EXPECT_EQ(control.x, rows[i].x);
    EXPECT_EQ(control.y, rows[i].y);
    EXPECT_EQ(control.width, rows[i].width);
    EXPECT_EQ(control.height, rows[i].height);
    EXPECT_TRUE(control.style & pocket::STYLE_TAB_STOP);
    if (control.kind == pocket::control_kind::edit) {
      EXPECT_TRUE(control.style & pocket::STYLE_BORDER);
      EXPECT_TRUE(control.style & pocket::STYLE_AUTO_HSCROLL);
    }
  }
  // An unknown id, here 103, must give null rather than some other dialog.
  EXPECT_EQ(pocket::find_dialog(IDD_VAROPOCKETPC_DIALOG + 1), nullptr);
}

TEST(Resources, IconHasBothSizesWithEveryPixelInThePalette) {
  const pocket::icon_resource *icon = pocket::load_icon(IDR_MAINFRAME);
  ASSERT_NE(icon, nullptr);
  // Also bounds the index into sizes, which has two entries.
  ASSERT_EQ(icon->image_count, 2u);
  const int sizes[] = {32, 16};
  for (std::size_t i = 0; i < icon->image_count; ++i) {
    const pocket::icon_image &image = icon->images[i];
    SCOPED_TRACE("image " + std::to_string(image.size));
    EXPECT_EQ(image.size, sizes[i]);
    for (int row = 0; row < image.size; ++row) {
      // Checked before the columns are read, so a short row cannot be indexed past its terminator.
      ASSERT_EQ(std::strlen(image.rows[row]), static_cast<std::size_t>(image.size)) << "row " << row;
      for (int column = 0; column < image.size; ++column) {
        bool known = false;
        for (std::size_t k = 0; k < image.palette_count; ++k) known |= image.palette[k].key == image.rows[row][column];
        EXPECT_TRUE(known) << "row " << row << " column " << column;
      }
    }
  }
  EXPECT_EQ(pocket::load_icon(IDR_MAINFRAME + 1), nullptr);
}

// A dialog with a single table entry, for IDC_AHOST, whose handler counts its calls so that the
// routing test can see whether it ran.
class routed_dialog : public pocket::dialog {
 public:
  routed_dialog() : pocket::dialog(IDD_VAROPOCKETPC_DIALOG, nullptr) {}
  int clicks = 0;

 protected:
  const pocket::message_entry *message_table(std::size_t *count) const override {
    // Static because the caller receives a pointer to it after this method has returned.
    static const pocket::message_entry table[] = {
        {IDC_AHOST, static_cast<pocket::command_handler>(&routed_dialog::on_click)},
    };
    *count = 1;
    return table;
  }

 private:
  void on_click() { ++clicks; }
};

// route_click reports whether a handler was found. The edit controls exist in the template but
// have no table entry, so they must return false and leave the count at 0.
TEST(Routing, OnlyTheTabledControlReachesItsHandler) {
  routed_dialog dialog;
  EXPECT_FALSE(dialog.route_click(IDC_EDIT1));
  EXPECT_FALSE(dialog.route_click(IDC_EDIT2));
  EXPECT_EQ(dialog.clicks, 0);
  EXPECT_TRUE(dialog.route_click(IDC_AHOST));
  EXPECT_EQ(dialog.clicks, 1);
}

TEST(Text, DecimalFormatting) {
  struct row {
    const char *name;
    int value;
    std::size_t size;
    const char *text;
  };
  // The size includes the terminator: 12345 with size 4 keeps three digits, "123".
  const row rows[] = {
      {"zero", 0, 16, "0"},          {"one ready socket", 1, 16, "1"},
      {"select error", -1, 16, "-1"}, {"largest", INT_MAX, 16, "2147483647"},
      {"smallest", INT_MIN, 16, "-2147483648"}, {"cut to the buffer", 12345, 4, "123"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    char out[16];
    // Filling the buffer first makes a missing terminator show up as trailing x characters.
    std::memset(out, 'x', sizeof out);
    pocket::format_decimal(out, r.size, r.value);
    EXPECT_STREQ(out, r.text);
  }
}

TEST(Text, MultibyteToWideFitsOrFails) {
  struct row {
    const char *name;
    const char *text;
    std::size_t size;
    int count;
    const wchar_t *wide;
  };
  const row rows[] = {
      {"address", "192.0.2.1", 32, 10, L"192.0.2.1"},
      {"exact fit", "255.255.255.255", 16, 16, L"255.255.255.255"},
      {"one short", "255.255.255.255", 15, 0, nullptr},
      {"empty", "", 1, 1, L""},
      {"no room at all", "1", 0, 0, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    wchar_t out[32];
    EXPECT_EQ(pocket::multibyte_to_wide(r.text, out, r.size), r.count);
    if (r.wide != nullptr) {
      EXPECT_STREQ(out, r.wide);
    }
  }
}

TEST(Text, ConversionsFollowTheLocaleAndMarkBadBytes) {
  // Copied into a string because later setlocale calls may overwrite the returned storage.
  std::string previous = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  wchar_t out[8];
  // Five bytes make three characters, and the terminator brings the count to 4.
  EXPECT_EQ(pocket::multibyte_to_wide("\xc3\xa9t\xc3\xa9", out, 8), 4);
  EXPECT_STREQ(out, L"\u00e9t\u00e9");
  EXPECT_EQ(pocket::multibyte_to_wide("a\xff", out, 8), 0) << "invalid bytes fail the conversion";
  // Unlike multibyte_to_wide, wide_text replaces the bad byte with U+FFFD and carries on. The
  // literal is split because the b would otherwise be read as part of the hex escape.
  EXPECT_STREQ(pocket::wide_text("a\xff" "b").c_str(), L"a\ufffdb");
  EXPECT_STREQ(pocket::wide_text("-1").c_str(), L"-1");
  // Restored before the to_utf8 checks, which therefore run under the earlier locale.
  std::setlocale(LC_CTYPE, previous.c_str());

  EXPECT_EQ(pocket::to_utf8(L"\u00e9 \u20ac \U0001F600"), "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  // Built from a cast because a surrogate cannot be written as a universal character name. It must
  // come out as the three bytes of U+FFFD.
  const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'\0'};
  EXPECT_EQ(pocket::to_utf8(lone_surrogate), "a\xef\xbf\xbd");
}

TEST(Sockets, AddressTextIsDottedDecimal) {
  struct row {
    pocket::ipv4_address address;
    const char *text;
  };
  const row rows[] = {
      {{{192, 0, 2, 1}}, "192.0.2.1"},
      {{{0, 0, 0, 0}}, "0.0.0.0"},
      {{{255, 255, 255, 255}}, "255.255.255.255"},
      {{{10, 200, 3, 47}}, "10.200.3.47"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_STREQ(pocket::address_text(r.address), r.text);
  }
}

TEST(Sockets, StartupGrantsVersionsUpToTwoTwo) {
  struct row {
    unsigned major, minor;
    int status;
  };
  // Versions 1.1, 2.0 and 2.2 are granted as requested, while the highest version reported stays
  // 2.2. Anything above that is refused, even by minor number alone as with 2.3, and so is 0.0.
  const row rows[] = {{2, 2, 0}, {1, 1, 0}, {2, 0, 0}, {2, 3, -1}, {3, 0, -1}, {0, 0, -1}};
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.major) + "." + std::to_string(r.minor));
    pocket::socket_startup_data data{};
    std::uint16_t version = pocket::make_version(r.major, r.minor);
    EXPECT_EQ(pocket::socket_startup(version, &data), r.status);
    if (r.status == 0) {
      EXPECT_EQ(data.version, version);
      EXPECT_EQ(data.high_version, pocket::make_version(2, 2));
    }
  }
  EXPECT_EQ(pocket::make_version(2, 2), 0x0202);
  // The major number sits in the low byte and the minor in the high byte. The 2.2 case reads the
  // same either way round, so 1.2 giving 0x0201 is what pins the order.
  EXPECT_EQ(pocket::make_version(1, 2), 0x0201);
}

}  // namespace
