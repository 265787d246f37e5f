/* pocket: the small application layer the test program is written against.
 *
 * It gives the program what a Windows CE dialog program takes from its
 * framework and from Windows Sockets: one application object with a start-up
 * operation, a modal dialog built from a template resource, routing of button
 * clicks through a message table, message boxes with an OK button, text
 * conversions, and the few socket calls the program makes. Behind it sit two
 * backends: a desktop window (FLTK) and a text terminal. */
#ifndef POCKET_H
#define POCKET_H

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace pocket {

/* ---- Resources -------------------------------------------------------- */

enum class control_kind { edit, push_button };

/* Style bits of a dialog template and of its controls. Only what the
 * backends draw or act on is listed. */
constexpr unsigned STYLE_POPUP = 0x1;
constexpr unsigned STYLE_VISIBLE = 0x2;
constexpr unsigned STYLE_CAPTION_OK = 0x4; /* caption bar holding an OK button */
constexpr unsigned STYLE_APP_WINDOW = 0x8;
constexpr unsigned STYLE_BORDER = 0x10;
constexpr unsigned STYLE_TAB_STOP = 0x20;
constexpr unsigned STYLE_AUTO_HSCROLL = 0x40;

/* Positions and sizes are in dialog units: a quarter of the font's average
 * character width horizontally, an eighth of its height vertically. */
struct control_template {
  control_kind kind;
  int id;
  const char *text;
  int x, y, width, height;
  unsigned style;
};

struct dialog_template {
  int id;
  const char *caption;
  int x, y, width, height;
  unsigned style;
  int font_points;
  const char *font_name;
  const control_template *controls;
  std::size_t control_count;
};

/* One square image of an icon, drawn as rows of palette keys. */
struct palette_entry {
  char key;
  std::uint32_t argb;
};

struct icon_image {
  int size; /* width and height in pixels */
  const char *const *rows;
  const palette_entry *palette;
  std::size_t palette_count;
};

struct icon_resource {
  int id;
  const icon_image *images;
  std::size_t image_count;
};

/* The program's resources; defined by the program, read by the layer. */
struct resource_table {
  const dialog_template *dialogs;
  std::size_t dialog_count;
  const icon_resource *icons;
  std::size_t icon_count;
};
extern const resource_table program_resources;

const dialog_template *find_dialog(int id);
const icon_resource *load_icon(int id); /* null when the program has none */

/* ---- Windows, dialogs, message boxes ---------------------------------- */

constexpr unsigned BOX_OK = 0x0; /* only an OK button */
constexpr int RESULT_OK = 1;
constexpr int RESULT_CANCEL = 2;

struct native_window; /* the backend's side of a window */

class window {
 public:
  window() = default;
  window(const window &) = delete;
  window &operator=(const window &) = delete;
  virtual ~window() = default;

  /* A message box owned by this window: modal, centred on it. */
  int message_box(const wchar_t *text, const wchar_t *caption, unsigned type = BOX_OK);

  native_window *native = nullptr;
};

/* A message box with the given owner, or none (centred on the screen).
 * Returns RESULT_OK once the user has acknowledged it. */
int message_box(window *owner, const wchar_t *text, const wchar_t *caption, unsigned type = BOX_OK);

class dialog;
using command_handler = void (dialog::*)();

/* One row of a dialog's message table: a click on control_id runs handler. */
struct message_entry {
  int control_id;
  command_handler handler;
};

class dialog : public window {
 public:
  dialog(int template_id, window *parent);

  /* Builds the dialog from its template, initialises it and runs it until
   * end_dialog; returns the code given there, or -1 when the template is
   * missing. */
  int do_modal();
  void end_dialog(int result);

  /* Called once the controls exist, before the dialog is shown. Returns true
   * when the layer is to put the focus on the first tab stop. */
  virtual bool on_init_dialog();

  void set_icon(const icon_resource *icon, bool large);
  void center_window(); /* relative to the desktop */

  /* Looks control_id up in the message table and runs its handler; returns
   * whether an entry matched. */
  bool route_click(int control_id);

  const dialog_template *layout() const { return template_; }
  window *parent() const { return parent_; }

 protected:
  virtual const message_entry *message_table(std::size_t *count) const;

 private:
  int template_id_;
  window *parent_;
  const dialog_template *template_ = nullptr;
};

/* ---- The application object ------------------------------------------- */

class application {
 public:
  application();
  application(const application &) = delete;
  application &operator=(const application &) = delete;
  virtual ~application();

  /* Start-up: true enters the layer's message loop, false ends the
   * application at once. */
  virtual bool init_instance() = 0;
  virtual int exit_instance() { return 0; }

  window *main_window = nullptr;
};

application *current_application();

/* ---- Text conversion -------------------------------------------------- */

/* "%d" into out (always terminated when size > 0); returns the length. */
int format_decimal(char *out, std::size_t size, int value);

/* Byte text in the default code page (the process's locale) to wide text.
 * Writes at most size wide characters including the terminator; returns the
 * count written including it, or 0 when the text does not fit or is not
 * valid in the code page. */
int multibyte_to_wide(const char *text, wchar_t *out, std::size_t size);

/* A wide string built from a byte text, the way the framework's string class
 * takes one. Invalid bytes become U+FFFD. */
class wide_text {
 public:
  explicit wide_text(const char *text);
  const wchar_t *c_str() const { return text_.c_str(); }

 private:
  std::wstring text_;
};

/* ---- Sockets ---------------------------------------------------------- */

constexpr int FAMILY_INET = AF_INET;
static_assert(FAMILY_INET == 2, "the program asks for address family 2");

constexpr std::uint16_t make_version(unsigned major, unsigned minor) {
  return static_cast<std::uint16_t>((minor << 8) | major);
}

struct socket_startup_data {
  std::uint16_t version;
  std::uint16_t high_version;
  char description[64];
};

/* Starts the sockets interface: WSAStartup on Windows. On POSIX there is
 * nothing to start: the requested version is granted when it is at most 2.2.
 * Returns 0 on success. */
int socket_startup(std::uint16_t requested, socket_startup_data *data);

void clear_socket_set(fd_set *set);

/* select as POSIX defines it: the first argument is honoured (Windows
 * ignores it), and with every set empty it waits for the time given, where
 * Windows' select would fail at once. */
int select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *error_set, timeval *wait);

struct ipv4_address {
  unsigned char bytes[4]; /* network order */
};

/* Dotted-decimal text in a buffer of the layer's, valid until the next
 * call. */
const char *address_text(ipv4_address address);

}  // namespace pocket

#endif /* POCKET_H */
