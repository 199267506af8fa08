#include "internal/updater/checker.h"
