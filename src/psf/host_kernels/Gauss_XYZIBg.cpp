// The host PSF operations of Gauss2D_Model_XYZIBg, once per host target (PSFOps.h).

#include "psf/host_kernels/PSFOps.h"

PINPOINT_PSF_OPS(pinpoint::Gauss2D_Model_XYZIBg<float>)
