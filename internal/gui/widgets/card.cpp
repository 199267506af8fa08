#include "internal/gui/widgets/card.h"
