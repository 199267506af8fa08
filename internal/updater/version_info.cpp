#include "internal/updater/version_info.h"
