#include "internal/updater/update.h"
