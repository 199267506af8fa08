#include "internal/updater/updater.h"
