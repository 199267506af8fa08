#include "internal/toolkit/window.h"
