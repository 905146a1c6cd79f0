// The batch fit of Gauss2DBatchMLE, compiled once per host target (core/HostTargetUnit.h).

#include "core/HostTargetUnit.h"
#include "psf/Gauss2DBatchSpot.h"

PINPOINT_HOST_ITEMS(pinpoint::Gauss2DMLESpotsOnHost)
