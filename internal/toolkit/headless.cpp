#include "internal/toolkit/headless.h"
