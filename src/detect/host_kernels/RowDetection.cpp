// The host spot detector's row form, compiled once per host target (core/HostTargetUnit.h).

#include "core/HostTargetUnit.h"
#include "detect/RowDetectionBand.h"

PINPOINT_HOST_ITEMS(pinpoint::detection::DetectBands)
