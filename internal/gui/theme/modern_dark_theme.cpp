#include "internal/gui/theme/modern_dark_theme.h"
