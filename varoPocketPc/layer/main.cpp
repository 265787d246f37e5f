// Program entry: picks the backend, then runs the application's start-up the
// way the framework does (a failed start-up ends the program at once).
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "pocket.h"

namespace {

int usage(const char *program) {
  std::fprintf(stderr,
               "usage: %s [--text] [--script BOXES]\n"
               "  --text          draw the dialog on the terminal, even with a display\n"
               "  --script BOXES  text mode that presses the button at once, acknowledges\n"
               "                  every message box itself and exits after BOXES boxes\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  bool text = false;
  long box_limit = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--text") == 0) {
      text = true;
    } else if (std::strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
      char *end = nullptr;
      box_limit = std::strtol(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || box_limit < 1) return usage(argv[0]);
    } else {
      return usage(argv[0]);
    }
  }

  // The default code page of the layer's text conversions is the user's locale.
  std::setlocale(LC_CTYPE, "");

  std::unique_ptr<pocket::backend> chosen;
  const char *display = std::getenv("DISPLAY");
  if (box_limit < 0 && !text && display != nullptr && *display != '\0') chosen = pocket::make_fltk_backend();
  if (!chosen) chosen = pocket::make_text_backend(box_limit > 0, box_limit);
  pocket::set_backend(std::move(chosen));

  pocket::application *app = pocket::current_application();
  if (app == nullptr) {
    std::fprintf(stderr, "%s: no application object\n", argv[0]);
    return 1;
  }
  int status = 0;
  if (app->init_instance()) status = pocket::current_backend().run_loop();
  int exit_status = app->exit_instance();
  std::fflush(stdout);
  return status != 0 ? status : exit_status;
}
