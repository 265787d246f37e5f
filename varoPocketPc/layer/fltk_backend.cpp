// The desktop backend on FLTK. A dialog is laid out from its template's
// dialog units with the base units of its font, under a caption bar of our
// own drawing (caption, and the OK button the template asks for), so that it
// looks the same with or without a window manager. Message boxes are modal
// windows that run their own event loop until OK: the program's button
// handler never returns, so every box must keep the event loop turning.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "pocket.h"

namespace pocket {

namespace {

// 8 points at the 96 pixels per inch dialogs are designed for.
int font_pixels(int points) { return (points * 96 + 36) / 72; }

// FLTK reads a colour whose low byte is zero as packed RGB instead of a palette index: red 0x1F,
// green 0x4E, blue 0x9A.
constexpr Fl_Color BAR_COLOR = 0x1F4E9A00;  // caption bar, Pocket PC blue
constexpr Fl_Color BAR_TEXT = FL_WHITE;

bool tracing() {
  // Unset, empty or beginning with '0' means off, so "01" is off as well.
  const char *value = std::getenv("VARO_POCKETPC_TRACE");
  return value != nullptr && *value != '\0' && *value != '0';
}

// Rounded a * b / c, as dialog-unit conversions round.
int scale(int a, int b, int c) { return static_cast<int>((static_cast<long>(a) * b * 2 + c) / (2L * c)); }

struct base_units {
  int x; /* average character width */
  int y; /* character height */
};

// Leaves the font it measured selected in FLTK; run_modal relies on that when it takes the width
// of "ok".
base_units measure(Fl_Font font, int size) {
  fl_font(font, size);
  const char *letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  double width = fl_width(letters);
  base_units units;
  // The 52 letters divided by 26 give twice the average width; adding 1 before halving rounds to
  // nearest. A width of 390 gives 15, then 16 / 2 = 8, for an average of 7.5.
  units.x = static_cast<int>((width / 26.0 + 1.0) / 2.0);
  units.y = fl_height();
  return units;
}

// The RGBA pixels of one icon image, kept alive with the image made of them.
struct rgb_icon {
  // Fl_RGB_Image uses these bytes in place, without a copy. The vector must not be resized once
  // the image exists, and being declared first it is destroyed last.
  std::vector<unsigned char> pixels;
  std::unique_ptr<Fl_RGB_Image> image;
};

std::unique_ptr<rgb_icon> make_icon(const icon_image &source) {
  auto icon = std::make_unique<rgb_icon>();
  // Zero is fully transparent, so the rest of a row that ends early stays see-through, as does a
  // pixel whose key is not in the palette.
  icon->pixels.assign(static_cast<std::size_t>(source.size * source.size * 4), 0);
  for (int row = 0; row < source.size; ++row) {
    const char *keys = source.rows[row];
    for (int column = 0; column < source.size && keys[column] != '\0'; ++column) {
      std::uint32_t argb = 0;
      for (std::size_t k = 0; k < source.palette_count; ++k) {
        // The search runs to the end, so the last of several entries with the same key decides.
        if (source.palette[k].key == keys[column]) argb = source.palette[k].argb;
      }
      unsigned char *pixel = &icon->pixels[static_cast<std::size_t>((row * source.size + column) * 4)];
      // Reorders ARGB into the R, G, B, A bytes FLTK expects: 0xFF102030 is stored as 10 20 30 FF.
      pixel[0] = static_cast<unsigned char>(argb >> 16);
      pixel[1] = static_cast<unsigned char>(argb >> 8);
      pixel[2] = static_cast<unsigned char>(argb);
      pixel[3] = static_cast<unsigned char>(argb >> 24);
    }
  }
  icon->image = std::make_unique<Fl_RGB_Image>(icon->pixels.data(), source.size, source.size, 4);
  return icon;
}

// The caption bar: optional small icon, caption, optional OK button.
class caption_bar : public Fl_Group {
 public:
  // Constructing an Fl_Group makes it the current group, so widgets created next become its
  // children until end() is called. The caption is copied into a string, so the caller's buffer
  // need not last.
  caption_bar(int x, int y, int w, int h, const char *caption, int text_size)
      : Fl_Group(x, y, w, h), caption_(caption), text_size_(text_size) {
    box(FL_FLAT_BOX);
    color(BAR_COLOR);
  }

  void small_icon(Fl_RGB_Image *image) {
    icon_ = image;
    redraw();
  }

  void draw() override {
    fl_color(color());
    fl_rectf(x(), y(), w(), h());
    int left = x() + 4;
    if (icon_ != nullptr) {
      icon_->draw(left, y() + (h() - icon_->h()) / 2);
      left += icon_->w() + 4;
    }
    fl_color(BAR_TEXT);
    fl_font(FL_HELVETICA_BOLD, text_size_);
    // The width shrinks by as much as the text moved right, which keeps the clip at the bar's
    // right edge. A 16-pixel icon moves the text from 4 to 24.
    fl_draw(caption_.c_str(), left, y(), w() - (left - x()), h(), FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    // Children come last, or the bar's fill would cover the OK button.
    draw_children();
  }

 private:
  std::string caption_;
  int text_size_;
  Fl_RGB_Image *icon_ = nullptr;
};

}  // namespace

// Lives on the stack of run_modal, and dialog::native points to it only for that call. The bar is
// a plain pointer because the window deletes its child widgets. The result stays RESULT_CANCEL
// unless end_dialog sets another.
struct native_window {
  std::unique_ptr<Fl_Double_Window> win;
  caption_bar *bar = nullptr;
  std::unique_ptr<rgb_icon> large_icon;
  std::unique_ptr<rgb_icon> small_icon;
  bool ended = false;
  int result = RESULT_CANCEL;
};

namespace {

// An FLTK callback carries a single data pointer, so the dialog and the control id travel together
// in one of these.
struct click_target {
  dialog *owner;
  int control_id;
};

void on_button(Fl_Widget *, void *data) {
  auto *target = static_cast<click_target *>(data);
  target->owner->route_click(target->control_id);
}

void on_caption_ok(Fl_Widget *, void *data) { static_cast<dialog *>(data)->end_dialog(RESULT_OK); }

void on_window_close(Fl_Widget *, void *data) { static_cast<dialog *>(data)->end_dialog(RESULT_CANCEL); }

void on_box_ok(Fl_Widget *widget, void *) { widget->window()->hide(); }

class fltk_backend : public backend {
 public:
  int run_modal(dialog &owner) override {
    const dialog_template &layout = *owner.layout();
    int size = font_pixels(layout.font_points);
    base_units units = measure(FL_HELVETICA, size);
    // Horizontal dialog units are quarters of units.x, vertical ones eighths of units.y. With
    // units.x = 6, a width of 100 becomes 150 pixels.
    int client_w = scale(layout.width, units.x, 4);
    int client_h = scale(layout.height, units.y, 8);
    int bar_h = units.y + 10;

    native_window native;
    // Must precede on_init_dialog: set_icon, center and end_dialog do nothing while native is
    // null.
    owner.native = &native;
    native.win = std::make_unique<Fl_Double_Window>(client_w, bar_h + client_h, layout.caption);
    Fl_Double_Window &win = *native.win;
    win.box(FL_BORDER_BOX);
    win.callback(on_window_close, &owner);

    // The one-pixel inset leaves the window's border visible. As the window is the current group
    // here, it becomes the bar's parent and owner.
    native.bar = new caption_bar(1, 1, client_w - 2, bar_h - 1, layout.caption, size);
    if (layout.style & STYLE_CAPTION_OK) {
      int ok_w = std::max(28, static_cast<int>(fl_width("ok")) + 14);
      auto *ok = new Fl_Button(client_w - ok_w - 4, 4, ok_w, bar_h - 8, "ok");
      ok->box(FL_ROUND_UP_BOX);
      ok->color(BAR_COLOR);
      ok->labelcolor(BAR_TEXT);
      ok->labelsize(size);
      ok->labelfont(FL_HELVETICA_BOLD);
      ok->clear_visible_focus();
      ok->callback(on_caption_ok, &owner);
    }
    // Closes the bar's group so that the controls below are added to the window itself.
    native.bar->end();

    if (tracing()) {
      std::fprintf(stderr, "base units | %d %d\nwindow | %d %d\nclient | 0 %d %d %d\n", units.x, units.y, client_w,
                   bar_h + client_h, bar_h, client_w, client_h);
    }

    // Each target is allocated separately because the buttons keep its address, which must not
    // move when the vector grows. The vector outlives the event loop below.
    std::vector<std::unique_ptr<click_target>> targets;
    Fl_Widget *first_tab_stop = nullptr;
    for (std::size_t i = 0; i < layout.control_count; ++i) {
      const control_template &control = layout.controls[i];
      int x = scale(control.x, units.x, 4);
      // The template's origin is the client area, so each control is shifted down by the height of
      // the drawn bar.
      int y = bar_h + scale(control.y, units.y, 8);
      int w = scale(control.width, units.x, 4);
      int h = scale(control.height, units.y, 8);
      Fl_Widget *widget = nullptr;
      if (control.kind == control_kind::edit) {
        auto *input = new Fl_Input(x, y, w, h);
        input->box(control.style & STYLE_BORDER ? FL_DOWN_BOX : FL_FLAT_BOX);
        input->textsize(size);
        if (control.text != nullptr) input->value(control.text);
        widget = input;
      } else {
        auto *button = new Fl_Button(x, y, w, h, control.text);
        button->labelsize(size);
        targets.push_back(std::make_unique<click_target>(click_target{&owner, control.id}));
        button->callback(on_button, targets.back().get());
        widget = button;
      }
      if (control.style & STYLE_TAB_STOP) {
        // Template order decides which control is first.
        if (first_tab_stop == nullptr) first_tab_stop = widget;
      } else {
        widget->clear_visible_focus();
      }
      if (tracing()) std::fprintf(stderr, "control | %d | %d %d %d %d\n", control.id, x, y, w, h);
    }
    win.end();

    // Runs between building and showing, so that icons set by the dialog are collected just below
    // and centring takes effect before the window appears.
    bool set_focus = owner.on_init_dialog();
    std::vector<const Fl_RGB_Image *> icons;
    if (native.large_icon) icons.push_back(native.large_icon->image.get());
    if (native.small_icon) icons.push_back(native.small_icon->image.get());
    if (!icons.empty()) win.icons(icons.data(), static_cast<int>(icons.size()));

    win.show();
    if (set_focus && first_tab_stop != nullptr) first_tab_stop->take_focus();
    if (tracing()) std::fprintf(stderr, "shown | %s | %d %d\n", layout.caption, win.x(), win.y());

    while (!native.ended && win.shown()) Fl::wait();
    win.hide();
    // Pushes the hide out to the display now, since the caller may not run the event loop again.
    Fl::flush();
    // native is about to go out of scope; clearing the pointer turns later backend calls for this
    // dialog into no-ops.
    owner.native = nullptr;
    return native.result;
  }

  void end_dialog(dialog &owner, int result) override {
    if (owner.native == nullptr) return;
    // Only sets a flag, which the loop in run_modal tests after Fl::wait returns. A handler that
    // calls this therefore runs to its end before the window closes.
    owner.native->ended = true;
    owner.native->result = result;
  }

  void set_icon(dialog &owner, const icon_resource &icon, bool large) override {
    if (owner.native == nullptr) return;
    int wanted = large ? 32 : 16;
    const icon_image *best = nullptr;
    for (std::size_t i = 0; i < icon.image_count; ++i) {
      // Takes the image nearest in size; on a tie the earlier one stays. For a wanted size of 32,
      // images of 16 and 48 are equally far, so whichever is listed first is used.
      if (best == nullptr || std::abs(icon.images[i].size - wanted) < std::abs(best->size - wanted))
        best = &icon.images[i];
    }
    if (best == nullptr) return;
    if (large) {
      owner.native->large_icon = make_icon(*best);
    } else {
      owner.native->small_icon = make_icon(*best);
      // The assignment above has freed any previous image, so the bar must get the new pointer
      // before it is drawn again.
      owner.native->bar->small_icon(owner.native->small_icon->image.get());
    }
  }

  void center(dialog &owner) override {
    if (owner.native == nullptr) return;
    Fl_Window &win = *owner.native->win;
    int sx, sy, sw, sh;
    Fl::screen_work_area(sx, sy, sw, sh, 0);
    win.position(sx + (sw - win.w()) / 2, sy + (sh - win.h()) / 2);
  }

  int message_box(window *owner, const std::string &text, const std::string &caption) override {
    // 8 points come to (768 + 36) / 72 = 11 pixels.
    int size = font_pixels(8);
    base_units units = measure(FL_HELVETICA, size);
    int bar_h = units.y + 10;
    int text_w = 0, text_h = 0;
    fl_font(FL_HELVETICA, size);
    // A starting width of 0 tells fl_measure not to wrap, so the box grows with the longest line
    // and breaks only at newlines.
    fl_measure(text.c_str(), text_w, text_h, 0);
    fl_font(FL_HELVETICA_BOLD, size);
    int caption_w = static_cast<int>(fl_width(caption.c_str()));
    int w = std::max({160, text_w + 48, caption_w + 24});
    int button_w = 64, button_h = units.y + 10;
    // Bar, gap, text, gap, button, bottom margin. With units.y = 14 and one line of text 14 high:
    // 24 + 16 + 14 + 16 + 24 + 12 = 106.
    int h = bar_h + 16 + std::max(text_h, units.y) + 16 + button_h + 12;

    // The window does not copy its caption, which is fine because the string outlives this call.
    // The widgets made with new below are its children and go with it.
    Fl_Double_Window box(w, h, caption.c_str());
    box.box(FL_BORDER_BOX);
    auto *bar = new caption_bar(1, 1, w - 2, bar_h - 1, caption.c_str(), size);
    bar->end();
    auto *label = new Fl_Box(16, bar_h + 16, w - 24, std::max(text_h, units.y));
    label->copy_label(text.c_str());
    label->labelsize(size);
    label->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    int ok_x = (w - button_w) / 2, ok_y = h - button_h - 12;
    auto *ok = new Fl_Return_Button(ok_x, ok_y, button_w, button_h, "OK");
    ok->labelsize(size);
    ok->callback(on_box_ok);
    box.end();
    box.set_modal();
    box.callback(on_box_ok);

    int cx, cy, cw, ch;
    // An owner whose dialog is not running has no native window; the box is then centred on the
    // screen's work area.
    if (owner != nullptr && owner->native != nullptr && owner->native->win) {
      const Fl_Window &parent = *owner->native->win;
      cx = parent.x();
      cy = parent.y();
      cw = parent.w();
      ch = parent.h();
    } else {
      Fl::screen_work_area(cx, cy, cw, ch, 0);
    }
    box.position(cx + (cw - w) / 2, cy + (ch - h) / 2);
    box.show();
    if (tracing()) {
      std::fprintf(stderr, "box | %s | %d %d %d %d | ok %d %d %d %d\n", caption.c_str(), box.x(), box.y(), w, h,
                   ok_x, ok_y, button_w, button_h);
    }
    while (box.shown()) Fl::wait();
    // Makes the closed box disappear even if the calling handler carries on without returning to
    // an event loop.
    Fl::flush();
    return RESULT_OK;
  }

  int run_loop() override { return Fl::run(); }
};

}  // namespace

std::unique_ptr<backend> make_fltk_backend() {
  // FLTK ends the process when it cannot open the display; try it first so
  // that an unreachable display falls back to the terminal. The connection
  // is handed to FLTK rather than closed and opened again: closing the only
  // client makes a fresh X server reset, and a second connection made during
  // the reset is dropped ("Can't open display").
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open display %s; using the terminal\n", XDisplayName(nullptr));
    return nullptr;
  }
  // Has to happen before FLTK draws or measures anything, as it would otherwise open a connection
  // of its own.
  fl_open_display(display);
  return std::make_unique<fltk_backend>();
}

}  // namespace pocket
