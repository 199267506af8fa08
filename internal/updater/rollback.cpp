#include "internal/updater/rollback.h"
