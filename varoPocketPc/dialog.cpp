#include "dialog.h"

#include <cstring>

#include "resource.h"
#include "varo.h"

namespace {

// A public name that the test network resolves.
const char HOST_NAME[] = "www.example.com";

// Shows every address of an answered lookup, in the entry's order. The
// argument (the handler's name buffer) is not used; the entry stays the
// library's.
void host_answered(void *arg, int status, struct hostent *host) {
  (void)arg;
  if (status != VARO_OK || host == nullptr || host->h_length != 4) return;
  for (char **entry = host->h_addr_list; *entry != nullptr; ++entry) {
    pocket::ipv4_address address;
    std::memcpy(address.bytes, *entry, sizeof address.bytes);
    wchar_t text[32];
    if (pocket::multibyte_to_wide(pocket::address_text(address), text, sizeof text / sizeof text[0]) == 0) continue;
    pocket::message_box(nullptr, text, L"DNS response", pocket::BOX_OK);
  }
}

}  // namespace

const pocket::message_entry varo_pocket_dialog::messages[] = {
    {IDC_AHOST, static_cast<pocket::command_handler>(&varo_pocket_dialog::on_ahost)},
};

varo_pocket_dialog::varo_pocket_dialog(pocket::window *parent)
    : pocket::dialog(IDD_VAROPOCKETPC_DIALOG, parent), icon_(pocket::load_icon(IDR_MAINFRAME)) {}

bool varo_pocket_dialog::on_init_dialog() {
  pocket::dialog::on_init_dialog();
  set_icon(icon_, true);
  set_icon(icon_, false);
  center_window();
  return true;  // the layer sets the focus
}

const pocket::message_entry *varo_pocket_dialog::message_table(std::size_t *count) const {
  *count = sizeof messages / sizeof messages[0];
  return messages;
}

// Runs until the process ends: the channel is driven by hand in an endless
// loop, and the user acknowledges each step.
void varo_pocket_dialog::on_ahost() {
  varo_channel *channel = nullptr;
  char name[sizeof HOST_NAME];
  fd_set read_set;
  fd_set write_set;
  struct timeval wait_buffer;
  struct timeval *wait;
  int count;
  char count_text[16];

  pocket::socket_startup_data startup;
  if (pocket::socket_startup(pocket::make_version(2, 2), &startup) != 0) {
    message_box(L"error socket", L"error socket", pocket::BOX_OK);
  }

  if (varo_init(&channel) != VARO_OK) {
    message_box(L"varo_strerror", L"varo_strerror", pocket::BOX_OK);
    // Without a channel there is nothing to drive; the dialog stays up.
    return;
  }

  std::memcpy(name, HOST_NAME, sizeof HOST_NAME);
  message_box(L"entrer gesthostbyname", L"gesthostbyname", pocket::BOX_OK);
  varo_host_by_name(channel, name, pocket::FAMILY_INET, host_answered, name);

  for (;;) {
    pocket::clear_socket_set(&read_set);
    pocket::clear_socket_set(&write_set);
    int nfds = varo_select_sets(channel, &read_set, &write_set);
    wait = varo_wait_time(channel, nullptr, &wait_buffer);
    if (wait == nullptr) {
      // No deadline to wait for: the zero wait below becomes two seconds.
      wait_buffer.tv_sec = 0;
      wait_buffer.tv_usec = 0;
      wait = &wait_buffer;
    }
    if (wait->tv_sec == 0) wait->tv_sec = 2;
    count = pocket::select(nfds, &read_set, &write_set, nullptr, wait);

    pocket::format_decimal(count_text, sizeof count_text, count);
    message_box(pocket::wide_text(count_text).c_str(), L"response of select", pocket::BOX_OK);

    varo_process(channel, &read_set, &write_set);
    message_box(L"Apres varo_process", L"varo process", pocket::BOX_OK);
  }
}
