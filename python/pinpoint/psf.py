"""PSF objects: a point-spread-function model bound to one ROI size and calibration.

Create one with gauss_xyi, gauss_xyibg, gauss_xyzibg or gauss_xyibgsigma (the width fitted too). With cuda=True the operations run on the
device (emulated on the CPU in a host build of the library) through host buffers; results agree
with the host path to single-precision rounding.

Arrays, for n spots with K = theta_size parameters and ROIs of roisize x roisize pixels:
    theta, initial   (n, K)   parameters in theta_format order, e.g. x, y, I, bg
    constants        (n, num_constants)   per-spot constants (the background for XYI)
    roipos           (n, sample_index_dims) int32, not read by the Gaussian PSFs (defaults to 0)
    samples, ev      (n, roisize, roisize)   pixel (column c, row r) at [s, r, c]
    derivatives      (n, K, roisize, roisize)
    fisher           (n, K, K)

A PSF is released by close(), a with-block, or garbage collection; a closed PSF raises ValueError.
"""
import ctypes
import math

import numpy as np

from . import _fits, _validate as check
from ._handles import Handle, HandleOwner
from ._native import call
from .results import crlb_from_fisher, fit_result_dtype

__all__ = ["PSF", "Gauss3DAxisCalibration", "Gauss3DCalibration", "gauss_xyi", "gauss_xyibg",
           "gauss_xyzibg", "gauss_xyibgsigma", "MIN_FITTED_SIGMA"]

# The free-width PSF fits sigma within [MIN_FITTED_SIGMA, roisize / 2] pixels (the library's range).
MIN_FITTED_SIGMA = 0.3


class Gauss3DAxisCalibration(ctypes.Structure):
    """Width curve of one axis: sigma(z) = sigma0 * sqrt(1 + dz^2/d^2 + A*dz^3/d^2), dz = z - gamma."""
    _fields_ = [("sigma0", ctypes.c_float), ("gamma", ctypes.c_float), ("d", ctypes.c_float),
                ("A", ctypes.c_float)]

    def __repr__(self):
        return (f"Gauss3DAxisCalibration(sigma0={self.sigma0}, gamma={self.gamma}, d={self.d}, "
                f"A={self.A})")


class Gauss3DCalibration(ctypes.Structure):
    """The astigmatic 3D Gaussian's calibration: the width curves of x and y (8 floats)."""
    _fields_ = [("x", Gauss3DAxisCalibration), ("y", Gauss3DAxisCalibration)]

    @classmethod
    def from_values(cls, values):
        """From 8 numbers: x.sigma0, x.gamma, x.d, x.A, y.sigma0, y.gamma, y.d, y.A."""
        values = check.input_array("calibration", values, (8,))
        if not np.all(np.isfinite(values)):
            raise ValueError("calibration: all 8 values must be finite")
        return cls(Gauss3DAxisCalibration(*values[:4]), Gauss3DAxisCalibration(*values[4:]))

    @classmethod
    def checked(cls, calibration):
        """`calibration` (a Gauss3DCalibration or 8 numbers) as a Gauss3DCalibration, checked:
        every value finite, each sigma0 positive and each d non-zero. The fields are float32, so
        the checks see the values the library receives."""
        if not isinstance(calibration, cls):
            calibration = cls.from_values(calibration)
        for axis in ("x", "y"):
            a = getattr(calibration, axis)
            if not all(map(math.isfinite, (a.sigma0, a.gamma, a.d, a.A))):
                raise ValueError(f"calibration: {axis} values must be finite in single precision")
            if not (a.sigma0 > 0 and a.d != 0):
                raise ValueError(f"calibration: {axis}.sigma0 must be positive and {axis}.d "
                                 f"non-zero")
        return calibration

    def __repr__(self):
        return f"Gauss3DCalibration(x={self.x!r}, y={self.y!r})"


class PSF(HandleOwner):
    """A PSF object of the library. Made by the gauss_* factories, not directly."""

    def __init__(self, pointer, roisize, cuda, description):
        if not pointer:
            raise RuntimeError(f"the library returned no PSF for {description}")
        self._handle = Handle(self, pointer, "PSF_Delete", "PSF")
        self.roisize = roisize
        self.cuda = cuda
        self._description = description
        with self._handle.use() as p:
            self.theta_format = call("PSF_ThetaFormat", p).decode()
            self.theta_size = call("PSF_ThetaSize", p)
            self.sample_count = call("PSF_SampleCount", p)
            self.sample_index_dims = call("PSF_SampleIndexDims", p)
            self.num_constants = call("PSF_NumConstants", p)
        self.theta_names = self.theta_format.split(",")
        self.sample_shape = (roisize, roisize)
        if self.sample_count != roisize * roisize or len(self.theta_names) != self.theta_size:
            raise RuntimeError(f"{description}: the library reports {self.sample_count} samples "
                               f"and format '{self.theta_format}' for K = {self.theta_size}")

    def __repr__(self):
        state = "closed" if self.closed else f"theta_format='{self.theta_format}'"
        return f"<pinpoint.PSF {self._description}, {state}>"

    def index(self, name):
        """Position of parameter `name` (e.g. "bg") in theta."""
        try:
            return self.theta_names.index(name)
        except ValueError:
            raise ValueError(f"name: '{name}' is not one of {self.theta_format}") from None

    # -- argument preparation ------------------------------------------------------------------

    def _theta(self, name, theta):
        return check.input_array(name, theta, (None, self.theta_size))

    def _per_spot(self, n, constants, roipos):
        """The constants and roipos arrays for n spots, checked or defaulted."""
        if self.num_constants > 0:
            if constants is None:
                raise TypeError(f"constants: this PSF needs {self.num_constants} constant(s) per "
                                f"spot ({self.theta_format} fits no background)")
            constants = np.asarray(constants)
            if constants.ndim == 1 and self.num_constants == 1:
                constants = constants[:, None]
            constants = check.input_array("constants", constants, (None, self.num_constants))
            check.same_count("constants", constants, n)
        elif constants is not None and np.size(constants) != 0:
            raise ValueError("constants: this PSF takes no per-spot constants")
        else:
            constants = np.zeros((n, 0), np.float32)
        if roipos is None:
            roipos = np.zeros((n, self.sample_index_dims), np.int32)
        else:
            roipos = check.input_array("roipos", roipos, (None, self.sample_index_dims), np.int32)
            check.same_count("roipos", roipos, n)
        check.check_count("theta", n * self.theta_size * max(self.sample_count, self.theta_size))
        return constants, roipos

    # -- operations ----------------------------------------------------------------------------

    def _evaluate(self, function, theta, constants, roipos, *output_shapes):
        """Calls `function`(psf, n, theta, constants, roipos, outputs...) at theta (n, K) and
        returns the float32 outputs, of shapes (n,) + each of output_shapes."""
        theta = self._theta("theta", theta)
        n = theta.shape[0]
        constants, roipos = self._per_spot(n, constants, roipos)
        outputs = tuple(np.zeros((n,) + shape, np.float32) for shape in output_shapes)
        if n:
            with self._handle.use() as p:
                call(function, p, n, theta.ctypes.data, constants.ctypes.data,
                     roipos.ctypes.data, *(out.ctypes.data for out in outputs))
        return outputs

    def expected_value(self, theta, constants=None, roipos=None):
        """Expected images (n, roisize, roisize) at the parameter vectors theta (n, K)."""
        ev, = self._evaluate("PSF_ComputeExpectedValue", theta, constants, roipos,
                             self.sample_shape)
        return ev

    def derivatives(self, theta, constants=None, roipos=None):
        """(derivatives (n, K, roisize, roisize), expected images (n, roisize, roisize))."""
        return self._evaluate("PSF_ComputeDerivatives", theta, constants, roipos,
                              (self.theta_size,) + self.sample_shape, self.sample_shape)

    def fisher_matrix(self, theta, constants=None, roipos=None):
        """Fisher information matrices (n, K, K) at theta (n, K)."""
        fisher, = self._evaluate("PSF_ComputeFisherMatrix", theta, constants, roipos,
                                 (self.theta_size, self.theta_size))
        return fisher

    def crlb(self, theta, constants=None, roipos=None):
        """Cramer-Rao lower bounds (n, K) at theta: sqrt of the diagonal of the inverse Fisher
        matrix, +inf for every parameter of a spot whose Fisher matrix is singular."""
        return crlb_from_fisher(self.fisher_matrix(theta, constants, roipos))

    def mle(self, samples, initial=None, constants=None, roipos=None, max_iterations=30,
            lev_mar_lambda=0.1, trace_length=0):
        """Maximum-likelihood fit of every sample ROI (n, roisize, roisize).

        `initial` (n, K) gives the starting vectors; without it the model's own initial estimate is
        used (for XYZIBg the better of two fits started above and below focus). Returns a
        structured array of fit_result_dtype(K), computed in the library in parallel: `estimate`,
        `initial` (the start of the reported fit), `crlb` (at the estimate; +inf where the Fisher
        matrix cannot be inverted), `iterations`, `roi_position` (from roipos), `log_likelihood`
        and `status` (a FitStatus: converged, singular, iteration limit, held at a coordinate
        limit, non-finite). With trace_length > 0, returns (results, trace) where trace
        (n, trace_length, K) holds the parameter vector at the start of each iteration; rows past
        the last iteration the reported fit started are NaN. (For XYZIBg without `initial` both
        starts write the trace; rows both reached hold the second start's path.)
        """
        samples = check.input_array("samples", samples, (None,) + self.sample_shape)
        n = samples.shape[0]
        max_iterations, lev_mar_lambda, trace_length = _fits.options(
            max_iterations, lev_mar_lambda, trace_length)
        initial = _fits.initial_vectors(initial, n, self.theta_size)
        constants, roipos = self._per_spot(n, constants, roipos)
        trace = _fits.trace_buffer("trace", n, trace_length, self.theta_size)

        results = np.zeros(n, fit_result_dtype(self.theta_size))
        if n:
            with self._handle.use() as p:
                call("PSF_ComputeMLEResults", p, n, samples.ctypes.data, constants.ctypes.data,
                     roipos.ctypes.data, check.pointer(initial), max_iterations, lev_mar_lambda,
                     results.ctypes.data, _fits.trace_pointer(trace), trace_length)
        return _fits.results_and_trace(results, trace, max_iterations)


def _create(factory, roisize, calibration_arg, cuda, description):
    roisize = check.integer("roisize", roisize, minimum=1)
    pointer = call(factory, roisize, calibration_arg, cuda)
    return PSF(pointer, roisize, cuda, description)


def gauss_xyi(roisize, sigma, cuda=False):
    """Symmetric 2D Gaussian fitting x, y, I; the background is a per-spot constant."""
    cuda = check.flag("cuda", cuda)
    sigma = check.real("sigma", sigma, positive=True)
    return _create("Gauss_CreatePSF_XYI", roisize, sigma, cuda,
                   f"XYI roisize={roisize} sigma={sigma:g}{' cuda' if cuda else ''}")


def gauss_xyibg(roisize, sigma, cuda=False):
    """Symmetric 2D Gaussian fitting x, y, I, bg."""
    cuda = check.flag("cuda", cuda)
    sigma = check.real("sigma", sigma, positive=True)
    return _create("Gauss_CreatePSF_XYIBg", roisize, sigma, cuda,
                   f"XYIBg roisize={roisize} sigma={sigma:g}{' cuda' if cuda else ''}")


def gauss_xyzibg(roisize, calibration, cuda=False):
    """Astigmatic 3D Gaussian fitting x, y, z, I, bg; calibration is a Gauss3DCalibration or
    8 numbers (x.sigma0, x.gamma, x.d, x.A, y.sigma0, y.gamma, y.d, y.A)."""
    cuda = check.flag("cuda", cuda)
    calibration = Gauss3DCalibration.checked(calibration)
    return _create("Gauss_CreatePSF_XYZIBg", roisize, ctypes.addressof(calibration), cuda,
                   f"XYZIBg roisize={roisize}{' cuda' if cuda else ''}")


def gauss_xyibgsigma(roisize, initial_sigma, cuda=False):
    """Symmetric 2D Gaussian fitting x, y, I, bg and its width sigma (pixels), to measure the PSF
    width from spots. Fits without `initial` start at the centroid, the mean of the ROI's edge
    pixels as background and sigma = initial_sigma. The fitted width stays within
    [MIN_FITTED_SIGMA, roisize / 2]; initial_sigma must lie in that range."""
    cuda = check.flag("cuda", cuda)
    roisize = check.integer("roisize", roisize, minimum=1)
    initial_sigma = check.real("initial_sigma", initial_sigma, positive=True)
    narrowed = float(np.float32(initial_sigma))  # the value the library receives
    if not MIN_FITTED_SIGMA <= narrowed <= roisize / 2:
        raise ValueError(f"initial_sigma: must lie in [{MIN_FITTED_SIGMA}, roisize / 2 = "
                         f"{roisize / 2:g}], got {initial_sigma}")
    return _create("Gauss_CreatePSF_XYIBgSigmaFit", roisize, narrowed, cuda,
                   f"XYIBgSigma roisize={roisize} initial_sigma={narrowed:g}"
                   f"{' cuda' if cuda else ''}")
