#include "internal/toolkit/layout.h"
