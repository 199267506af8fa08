#include "internal/pades/archive.h"
