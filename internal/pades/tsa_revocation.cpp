#include "internal/pades/tsa_revocation.h"
