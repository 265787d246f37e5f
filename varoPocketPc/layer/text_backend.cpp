// The terminal backend. Interactive: the dialog is drawn in characters (one
// column per 4 dialog units, one row per 8), a button is pressed with the
// first letter of its text, each message box is printed and acknowledged
// with Enter. Scripted: the first button is pressed at once, every box is
// printed as "caption | text" and acknowledged by the backend itself, each
// wait handed to select is printed, and the process ends after a set number
// of boxes (the program's loop never ends by itself).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend.h"
#include "pocket.h"

namespace pocket {
namespace {

// Renders a dialog template as text and runs its modal loop on standard input and output.
// run_modal calls the dialog's init hook, presses a button through route_click, and learns of the
// close through ended_ and result_, which end_dialog sets, often from inside a handler that is
// still running. Message boxes raised by a handler read the same input as the dialog prompt, so
// the two take lines strictly in turn. The scripted flag, fixed at construction, picks between
// prompting and printing in each of these paths.
constexpr int DU_PER_COLUMN = 4;
constexpr int DU_PER_ROW = 8;

std::string draw_dialog(const dialog_template &layout) {
  // Size rounds up so that a partly covered cell still counts: 123 by 94 units gives 126 / 4 = 31
  // columns and 101 / 8 = 12 rows.
  int columns = (layout.width + DU_PER_COLUMN - 1) / DU_PER_COLUMN;
  int rows = (layout.height + DU_PER_ROW - 1) / DU_PER_ROW;
  std::vector<std::string> grid(static_cast<std::size_t>(rows), std::string(static_cast<std::size_t>(columns), ' '));

  // Clips whatever falls outside the grid, so a control that overhangs the dialog loses characters
  // instead of writing out of bounds.
  auto put = [&](int row, int column, const std::string &text) {
    if (row < 0 || row >= rows) return;
    for (std::size_t i = 0; i < text.size(); ++i) {
      int c = column + static_cast<int>(i);
      if (c >= 0 && c < columns) grid[static_cast<std::size_t>(row)][static_cast<std::size_t>(c)] = text[i];
    }
  };

  for (std::size_t i = 0; i < layout.control_count; ++i) {
    const control_template &control = layout.controls[i];
    // Positions round to the nearest column, and the row comes from the control's vertical middle.
    // A button at 38, 54 sized 37 by 16 lands in column 40 / 4 = 10, row 62 / 8 = 7, and is 39 / 4
    // = 9 columns wide.
    int column = (control.x + DU_PER_COLUMN / 2) / DU_PER_COLUMN;
    int width = (control.width + DU_PER_COLUMN / 2) / DU_PER_COLUMN;
    int row = (control.y + control.height / 2) / DU_PER_ROW;
    // Two columns go to the brackets; a smaller width would make the unsigned size of inner wrap
    // around.
    if (width < 2) width = 2;
    std::string inner(static_cast<std::size_t>(width - 2), control.kind == control_kind::edit ? '_' : ' ');
    if (control.kind == control_kind::push_button && control.text != nullptr) {
      std::string label = control.text;
      if (label.size() > inner.size()) label.resize(inner.size());
      // Centres the label after cutting it to fit: "Ahost" in 7 inner columns gets one space
      // before and one after.
      inner.replace((inner.size() - label.size()) / 2, label.size(), label);
    }
    put(row, column, (control.kind == control_kind::edit ? "[" : "<") + inner +
                         (control.kind == control_kind::edit ? "]" : ">"));
  }

  std::string rule = "+" + std::string(static_cast<std::size_t>(columns), '-') + "+\n";
  std::string out = rule;
  std::string caption = layout.caption != nullptr ? layout.caption : "";
  std::string bar = " " + caption;
  if (layout.style & STYLE_CAPTION_OK) {
    std::string ok = "(ok) ";
    // Padding is added only when there is room, since the unsigned subtraction would wrap
    // otherwise. The resize below cuts an overlong bar to the grid's width.
    if (bar.size() + ok.size() < static_cast<std::size_t>(columns))
      bar += std::string(static_cast<std::size_t>(columns) - bar.size() - ok.size(), ' ');
    bar += ok;
  }
  bar.resize(static_cast<std::size_t>(columns), ' ');
  out += "|" + bar + "|\n" + rule;
  for (const std::string &line : grid) out += "|" + line + "|\n";
  out += rule;
  return out;
}

// Keeps the state of one modal dialog at a time: ended_ and result_ are single fields that
// run_modal resets on entry, while boxes_ counts over the object's whole life.
class text_backend : public backend {
 public:
  text_backend(bool scripted, long box_limit) : scripted_(scripted), box_limit_(box_limit) {}

  int run_modal(dialog &owner) override {
    const dialog_template &layout = *owner.layout();
    // Reset before on_init_dialog, so that an end_dialog call made during initialisation is kept.
    ended_ = false;
    result_ = RESULT_CANCEL;
    owner.on_init_dialog();

    const control_template *first_button = nullptr;
    for (std::size_t i = 0; i < layout.control_count; ++i) {
      if (layout.controls[i].kind == control_kind::push_button) {
        first_button = &layout.controls[i];
        break;
      }
    }

    if (scripted_) {
      if (first_button != nullptr) owner.route_click(first_button->id);
      // The handler came back: nothing is left to press, so the dialog
      // is closed the way its caption's OK would close it.
      std::printf("handler returned; dialog still open\n");
      std::fflush(stdout);
      return ended_ ? result_ : RESULT_OK;
    }

    std::fputs(draw_dialog(layout).c_str(), stdout);
    std::string keys;
    for (std::size_t i = 0; i < layout.control_count; ++i) {
      const control_template &control = layout.controls[i];
      if (control.kind == control_kind::push_button && control.text != nullptr && control.text[0] != '\0') {
        keys += std::string(keys.empty() ? "" : ", ") + static_cast<char>(std::tolower(control.text[0])) +
                " = " + control.text;
      }
    }
    keys += std::string(keys.empty() ? "" : ", ") + "o = ok (close)";
    // ended_ is looked at only between key presses, so a handler that ends the dialog still runs
    // to its end first.
    while (!ended_) {
      std::printf("%s> ", keys.c_str());
      std::fflush(stdout);
      std::string line;
      // End of input counts as a cancel, which also keeps the loop from spinning on a closed
      // stream.
      if (!read_line(&line)) return RESULT_CANCEL;
      char key = line.empty() ? '\0' : static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
      if (key == 'o') {
        end_dialog(owner, RESULT_OK);
        break;
      }
      bool pressed = false;
      // Stops at the first match, so of two buttons sharing a first letter the earlier one in the
      // template is pressed.
      for (std::size_t i = 0; i < layout.control_count && !pressed; ++i) {
        const control_template &control = layout.controls[i];
        if (control.kind == control_kind::push_button && control.text != nullptr &&
            std::tolower(static_cast<unsigned char>(control.text[0])) == key) {
          pressed = true;
          owner.route_click(control.id);
        }
      }
      if (!pressed) std::printf("no button for '%s'\n", line.c_str());
    }
    return result_;
  }

  // Only records the outcome; run_modal returns it once control is back there.
  void end_dialog(dialog &, int result) override {
    ended_ = true;
    result_ = result;
  }

  void set_icon(dialog &, const icon_resource &, bool) override {}
  void center(dialog &) override {}

  int message_box(window *owner, const std::string &text, const std::string &caption) override {
    ++boxes_;
    if (scripted_) {
      std::printf("%s | %s\n", caption.c_str(), text.c_str());
      std::fflush(stdout);
      // Counted after printing, so a limit of 3 shows three boxes and exits inside the third call,
      // without returning to the handler. Zero or less means no limit.
      if (box_limit_ > 0 && boxes_ >= box_limit_) std::exit(0);
      return RESULT_OK;
    }
    std::size_t width = std::max(caption.size(), text.size()) + 2;
    // The minimum also keeps the prompt's indent, width - 7, positive.
    if (width < 12) width = 12;
    std::string rule(width, '-');
    std::printf("\n  +%s+  %s\n", rule.c_str(), owner != nullptr ? "(over the dialog)" : "");
    std::printf("  | %-*s |\n", static_cast<int>(width - 2), caption.c_str());
    std::printf("  +%s+\n", rule.c_str());
    std::printf("  | %-*s |\n", static_cast<int>(width - 2), text.c_str());
    std::printf("  +%s+\n", rule.c_str());
    std::printf("  %*s[ OK ] Enter> ", static_cast<int>(width - 7), "");
    std::fflush(stdout);
    std::string line;
    if (!read_line(&line)) {
      // Nobody is left to acknowledge the box.
      std::fprintf(stderr, "\ninput closed\n");
      std::exit(0);
    }
    return RESULT_OK;
  }

  void before_select(const timeval *wait) override {
    if (!scripted_) return;
    if (wait == nullptr) {
      std::printf("select wait | none\n");
    } else {
      // The microseconds need their leading zeros: 1 second and 500 microseconds must read
      // 1.000500.
      std::printf("select wait | %ld.%06ld\n", static_cast<long>(wait->tv_sec), static_cast<long>(wait->tv_usec));
    }
    std::fflush(stdout);
  }

 private:
  // Returns false only when input ends before any character, so a last line without a newline is
  // still delivered.
  static bool read_line(std::string *line) {
    line->clear();
    // An int, because a char could not tell EOF from a valid byte.
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') line->push_back(static_cast<char>(c));
    return c != EOF || !line->empty();
  }

  bool scripted_;
  long box_limit_;
  long boxes_ = 0;
  bool ended_ = false;
  int result_ = RESULT_CANCEL;
};

}  // namespace

std::unique_ptr<backend> make_text_backend(bool scripted, long box_limit) {
  return std::make_unique<text_backend>(scripted, box_limit);
}

}  // namespace pocket
