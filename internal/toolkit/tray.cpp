#include "internal/toolkit/tray.h"
