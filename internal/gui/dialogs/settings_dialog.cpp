#include "internal/gui/dialogs/settings_dialog.h"
