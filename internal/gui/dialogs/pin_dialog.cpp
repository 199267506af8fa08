#include "internal/gui/dialogs/pin_dialog.h"
