/* What a backend of the pocket layer provides. One backend is chosen at
 * start (see main.cpp) and serves every window of the process. */
#ifndef POCKET_BACKEND_H
#define POCKET_BACKEND_H

#include <memory>
#include <string>

#include "pocket.h"

namespace pocket {

class backend {
 public:
  virtual ~backend() = default;

  /* Builds the dialog's controls from its template, calls on_init_dialog,
   * shows it and runs until end_dialog; returns the end code. */
  virtual int run_modal(dialog &owner) = 0;
  virtual void end_dialog(dialog &owner, int result) = 0;
  virtual void set_icon(dialog &owner, const icon_resource &icon, bool large) = 0;
  virtual void center(dialog &owner) = 0;

  /* Shows the box modally until acknowledged; owner may be null. */
  virtual int message_box(window *owner, const std::string &text, const std::string &caption) = 0;

  /* Told what select is about to wait for (null: no limit). */
  virtual void before_select(const timeval *) {}

  /* Runs when start-up asks for a message loop of the layer's. */
  virtual int run_loop() { return 0; }
};

backend &current_backend();
void set_backend(std::unique_ptr<backend> chosen);

std::unique_ptr<backend> make_text_backend(bool scripted, long box_limit);
std::unique_ptr<backend> make_fltk_backend(); /* null when not built */

/* Wide text as UTF-8, for the backends' output. */
std::string to_utf8(const wchar_t *text);

}  // namespace pocket

#endif /* POCKET_BACKEND_H */
