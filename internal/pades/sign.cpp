#include "internal/pades/sign.h"
