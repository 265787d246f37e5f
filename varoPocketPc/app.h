// The application object: its start-up runs the dialog and then ends the
// program.
#ifndef VAROPOCKETPC_APP_H
#define VAROPOCKETPC_APP_H

#include "layer/pocket.h"

class varo_pocket_app : public pocket::application {
 public:
  bool init_instance() override;
};

#endif
