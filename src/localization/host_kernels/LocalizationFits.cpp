// The fits of the host localization pipeline (HostLocalizer.cpp), compiled once per host target
// (core/HostTargetUnit.h), for each calibration LocalizationFits.h lists.

#include "core/HostTargetUnit.h"
#include "localization/host_kernels/LocalizationFits.h"

PINPOINT_HOST_ITEMS(pinpoint::FitSpot<float>)
PINPOINT_HOST_ITEMS(pinpoint::FitSpot<pinpoint::FreeWidth>)
PINPOINT_HOST_ITEMS(pinpoint::FitSpot<Gauss3D_Calibration>)
PINPOINT_HOST_ITEMS(pinpoint::FitSpot<SplineCalibration>)
