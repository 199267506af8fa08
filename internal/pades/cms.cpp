#include "internal/pades/cms.h"
