// The test dialog: one button that starts a host lookup and then drives the
// channel by hand, showing every step in a message box.
#ifndef VAROPOCKETPC_DIALOG_H
#define VAROPOCKETPC_DIALOG_H

#include "layer/pocket.h"

class varo_pocket_dialog : public pocket::dialog {
 public:
  explicit varo_pocket_dialog(pocket::window *parent);

  bool on_init_dialog() override;

 protected:
  const pocket::message_entry *message_table(std::size_t *count) const override;

 private:
  void on_ahost();

  const pocket::icon_resource *icon_;

  static const pocket::message_entry messages[];
};

#endif
