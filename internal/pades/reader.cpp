#include "internal/pades/reader.h"
