// Exported Gauss2D batch functions.

#include "api/Guard.h"

#include <pinpoint/pinpoint.h>
