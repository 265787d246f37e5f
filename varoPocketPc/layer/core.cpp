// Resources, windows, dialogs and the application object: the parts of the
// layer that do not depend on a backend.
#include <memory>

#include "backend.h"
#include "pocket.h"

namespace pocket {

namespace {

// Neither pointer is tested by the code that installs it. The application registers itself in its
// constructor and is not owned here; the backend is owned, so installing another destroys the one
// before it.
application *the_application = nullptr;
std::unique_ptr<backend> the_backend;

}  // namespace

const dialog_template *find_dialog(int id) {
  for (std::size_t i = 0; i < program_resources.dialog_count; ++i) {
    if (program_resources.dialogs[i].id == id) return &program_resources.dialogs[i];
  }
  return nullptr;
}

const icon_resource *load_icon(int id) {
  for (std::size_t i = 0; i < program_resources.icon_count; ++i) {
    if (program_resources.icons[i].id == id) return &program_resources.icons[i];
  }
  return nullptr;
}

// Dereferences without a test, so set_backend must have installed a non-null backend before the
// first dialog, message box or select.
backend &current_backend() { return *the_backend; }

void set_backend(std::unique_ptr<backend> chosen) { the_backend = std::move(chosen); }

int window::message_box(const wchar_t *text, const wchar_t *caption, unsigned type) {
  return pocket::message_box(this, text, caption, type);
}

int message_box(window *owner, const wchar_t *text, const wchar_t *caption, unsigned type) {
  (void)type;  // BOX_OK is the only kind there is
  return current_backend().message_box(owner, to_utf8(text != nullptr ? text : L""),
                                       to_utf8(caption != nullptr ? caption : L""));
}

dialog::dialog(int template_id, window *parent) : template_id_(template_id), parent_(parent) {}

int dialog::do_modal() {
  // Stored before run_modal because the backend reads the template back through layout(). The -1
  // below cannot be mistaken for RESULT_OK (1) or RESULT_CANCEL (2).
  template_ = find_dialog(template_id_);
  if (template_ == nullptr) return -1;
  return current_backend().run_modal(*this);
}

void dialog::end_dialog(int result) { current_backend().end_dialog(*this, result); }

bool dialog::on_init_dialog() { return true; }

void dialog::set_icon(const icon_resource *icon, bool large) {
  // A null icon is ignored, so the result of load_icon can be passed on untested.
  if (icon != nullptr) current_backend().set_icon(*this, *icon, large);
}

void dialog::center_window() { current_backend().center(*this); }

bool dialog::route_click(int control_id) {
  std::size_t count = 0;
  const message_entry *table = message_table(&count);
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i].control_id == control_id) {
      (this->*table[i].handler)();
      // The first matching row wins, and the click counts as routed only once its handler has
      // returned.
      return true;
    }
  }
  return false;
}

const message_entry *dialog::message_table(std::size_t *count) const {
  *count = 0;
  // With the count at zero, route_click never touches the null table.
  return nullptr;
}

application::application() { the_application = this; }

application::~application() {
  // An older object must not clear the registration of one constructed after it.
  if (the_application == this) the_application = nullptr;
}

application *current_application() { return the_application; }

}  // namespace pocket
