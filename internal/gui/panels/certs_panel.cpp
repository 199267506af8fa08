#include "internal/gui/panels/certs_panel.h"
