#include "app.h"

#include "dialog.h"

// The one application object, alive for the whole run.
varo_pocket_app the_app;

bool varo_pocket_app::init_instance() {
  varo_pocket_dialog dialog(nullptr);
  main_window = &dialog;
  dialog.do_modal();
  main_window = nullptr;
  // The dialog has closed: report failure so that the program ends instead
  // of entering a message loop.
  return false;
}
