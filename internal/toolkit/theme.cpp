#include "internal/toolkit/theme.h"
