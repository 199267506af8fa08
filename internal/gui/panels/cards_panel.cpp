#include "internal/gui/panels/cards_panel.h"
