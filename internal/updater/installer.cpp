#include "internal/updater/installer.h"
