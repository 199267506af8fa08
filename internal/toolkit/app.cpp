#include "internal/toolkit/app.h"
