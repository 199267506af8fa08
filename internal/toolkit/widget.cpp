#include "internal/toolkit/widget.h"
