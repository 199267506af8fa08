#include "internal/pades/syntax.h"
