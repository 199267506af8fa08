#include "internal/toolkit/canvas.h"
