#include "internal/launcher/launcher.h"
