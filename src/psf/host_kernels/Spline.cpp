// The host PSF operations of the cubic-spline model, once per host target (PSFOps.h).

#include "psf/SplinePSF.h"
#include "psf/host_kernels/PSFOps.h"

PINPOINT_PSF_OPS(pinpoint::Spline_Model_XYZIBg<float>)
