#include "internal/gui/dialogs/debug_dialog.h"
