#include "internal/updater/migrator.h"
