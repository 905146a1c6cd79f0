"""Loading libpinpoint.so and calling into it.

Every C function the package uses is declared once, in SIGNATURES, with its ctypes argument and
result types; nothing is called without them. Functions are bound on first use, so a library that
lacks a family of exports still serves the others, and a missing export names itself.

Calls go through call(): it clears the calling thread's last library error, makes the call and
raises pinpoint.Error when the library recorded a failure. The library never throws across its C
interface; a failing export records a message and returns a neutral value instead.
"""
import ctypes
import os
import threading

from ._errors import Error

_p = ctypes.c_void_p  # any array or handle: arguments are validated before they get here
_int = ctypes.c_int
_float = ctypes.c_float
_bool = ctypes.c_bool

DebugPrintCallback = ctypes.CFUNCTYPE(None, ctypes.c_char_p)
DebugImageCallback = ctypes.CFUNCTYPE(None, _int, _int, _int, ctypes.POINTER(ctypes.c_float),
                                      ctypes.c_char_p)

# name: (result type, argument types), in the order of the C declarations.
SIGNATURES = {
    # errors
    "GetLastErrorMessage": (ctypes.c_char_p, []),
    "ClearLastError": (None, []),
    # diagnostics
    "DebugPrintf": (None, None),  # variadic: called with explicit ctypes arguments
    "SetDebugPrintCallback": (None, [DebugPrintCallback]),
    "ShowDebugImage": (None, [_int, _int, _int, _p, ctypes.c_char_p]),
    "SetDebugImageCallback": (None, [DebugImageCallback]),
    "FindIndexInSplitString": (_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char]),
    "GetHostTarget": (ctypes.c_char_p, []),
    "ctypes_test": (None, []),
    # PSF objects
    "PSF_ThetaFormat": (ctypes.c_char_p, [_p]),
    "PSF_ThetaSize": (_int, [_p]),
    "PSF_SampleCount": (_int, [_p]),
    "PSF_SampleIndexDims": (_int, [_p]),
    "PSF_NumConstants": (_int, [_p]),
    "PSF_ComputeExpectedValue": (None, [_p, _int, _p, _p, _p, _p]),
    "PSF_ComputeFisherMatrix": (None, [_p, _int, _p, _p, _p, _p]),
    "PSF_ComputeDerivatives": (None, [_p, _int, _p, _p, _p, _p, _p]),
    "PSF_ComputeMLE": (None, [_p, _int, _p, _p, _p, _p, _p, _p, _int, _float, _p, _int]),
    "PSF_ComputeMLEResults": (None, [_p, _int, _p, _p, _p, _p, _int, _float, _p, _p, _int]),
    "PSF_Delete": (None, [_p]),
    "Gauss_CreatePSF_XYI": (_p, [_int, _float, _bool]),
    "Gauss_CreatePSF_XYIBg": (_p, [_int, _float, _bool]),
    "Gauss_CreatePSF_XYZIBg": (_p, [_int, _p, _bool]),
    "Gauss_CreatePSF_XYIBgSigmaFit": (_p, [_int, _float, _bool]),
    # Gauss2D batch functions
    "Gauss2D_ComputeMLE": (None, [_p, _p, _int, _p, _float, _int, _int, _float, _bool, _p, _int]),
    "Gauss2D_ComputeMLEStatus": (None, [_p, _p, _p, _int, _p, _float, _int, _int, _float, _bool, _p,
                                        _int]),
    "Gauss2D_ComputeFisherMatrix": (None, [_p, _p, _p, _int, _float, _int]),
    "Gauss2D_Draw": (None, [_p, _int, _int, _p, _int, _float]),
    "Gauss2D_EstimateIntensityBg": (None, [_p, _p, _p, _int, _p, _float, _int, _int, _bool]),
    "Gauss2D_IntensityBg_CRLB": (None, [_p, _int, _p, _float, _int, _bool]),
    # structured illumination (SILM)
    "SILM_ASW_ComputeMLE": (None, [_p, _p, _p, _int, _int, _p, _p, _p, _p, _int, _p, _int]),
    "SILM_ASW_ComputeFisherMatrix": (None, [_p, _p, _p, _p, _int, _int, _p, _p]),
    "SILM_ASW_ComputeBackgroundMatrix": (None, [_p, _int, _int, _int, _float, _float, _float,
                                                _p]),
    "SILM_ASW_ComputeOnOffProb": (None, [_p, _p, _p, _p, _p, _p, _p, _p, _int, _int, _p, _p,
                                         _bool]),
    # movie simulation and ground-truth evaluation
    "MovieSim_Create": (_p, [_p, _p]),
    "MovieSim_Destroy": (None, [_p]),
    "MovieSim_SetBackground": (None, [_p, _p]),
    "MovieSim_SetCameraMaps": (None, [_p, _p, _p, _p]),
    "MovieSim_NextFrame": (_int, [_p, _p, _p, _int]),
    "MovieSim_GetFrameNumber": (_int, [_p]),
    "MovieSim_GetEmitters": (None, [_p, _p]),
    "GroundTruth_Evaluate": (_int, [_p, _int, _p, _int, _p, _p, _p, _p]),
    "GroundTruth_Efficiency": (_float, [_float, _float, _float]),
    # localization queues and the IPQ functions they are driven with
    "Gauss2D_CreateImageQueue": (_p, [_p, _float, _int, _int, _p, _p]),
    "SILM_CreateImageQueue": (_p, [_p, _p, _p, _int, _float, _p]),
    "Gauss3D_CreateImageQueue": (_p, [_p, _p, _int, _int, _p, _p]),
    "SpotDetector_Configure": (_p, [_p]),
    "SpotDetector_DestroyFactory": (None, [_p]),
    "sCMOS_SetCameraCalibration": (None, [_p, _p, _p, _p]),
    "IPQ_Destroy": (None, [_p]),
    "IPQ_Start": (None, [_p]),
    "IPQ_Flush": (None, [_p]),
    "IPQ_IsIdle": (_int, [_p]),
    "IPQ_GetQueueLength": (_int, [_p, _p]),
    "IPQ_GetFramesInMemory": (_int, [_p]),
    "IPQ_PushFrameF32": (None, [_p, _int, _p]),
    "IPQ_PushFrameU16": (None, [_p, _int, _p]),
    "IPQ_PushFrameU8": (None, [_p, _int, _p]),
    "IPQ_GetResultCount": (_int, [_p, _int]),
    "IPQ_GetResults": (None, [_p, _int, _p, _int]),
    "IPQ_DeleteResults": (None, [_p, _int, _int]),
    "IPQ_GetLastError": (ctypes.c_char_p, [_p]),
    # the same localization on host threads
    "HostLocalizer_Create2D": (_p, [_int, _int, _float, _int, _int, _p]),
    "HostLocalizer_Create3D": (_p, [_int, _int, _p, _int, _int, _p]),
    "HostLocalizer_Destroy": (None, [_p]),
    "HostLocalizer_SetCameraCalibration": (None, [_p, _p, _p, _p]),
    "HostLocalizer_LocalizeFrames": (_int, [_p, _p, _int, _int, _p, ctypes.c_int64, _p]),
    # the movie localizer (localizer.h)
    "Localizer_DefaultSettings": (None, [_p, _int, _int]),
    "Localizer_KeepsRow": (_int, [_p, _int, _int]),
    "Localizer_Create": (_p, [_p]),
    "Localizer_Destroy": (None, [_p]),
    "Localizer_PushFrames": (_int, [_p, _p, _int, _int, _int]),
    "Localizer_Flush": (_int, [_p]),
    "Localizer_SetCameraMaps": (_int, [_p, _p, _p, _p]),
    "Localizer_TakeRows": (_int, [_p, _p, _int]),
    "Localizer_GetSummary": (_int, [_p, _p]),
    "Localizer_GetQueueError": (ctypes.c_char_p, [_p]),
    "Localizer_GetNote": (ctypes.c_char_p, [_p]),
    # spot detection
    "SpotDetector_ProcessFrame": (_int, [_p, _int, _int, _int, _p, _p, _p, _p]),
    # localization defaults
    "Localize_DefaultDetectorConfig": (None, [_float, _int, _p]),
    "Localize_SuggestThreshold": (_float, [_p, _int, _int, _float, _p]),
    "Localize_ClassifyResults": (None, [_p, _int, _int, _int, _int, _p]),
    "Localize_Gauss3DWidths": (None, [_p, _float, _p, _p]),
    "Localize_MeasureSigma": (_int, [_p, _int, _int, _int, _p, _int, _p]),
    "Localize_FramesToPhotons": (None, [_p, _int, _int, _int, _int, _p, _p, _int, _p]),
    "Localize_ResolveSettings": (_int, [_p, _int, _int, _int, _float, _int, _float, _p, _p]),
    # FFTs and drift
    "FFT": (None, [_p, _p, _int, _int, _int]),
    "FFT2": (None, [_p, _p, _int, _int, _int, _int]),
    "NearestNeighborDriftEstimate": (None, [_p, _p, _int, _float, _p, _int, _p, _p, _p, _p, _int]),
    "Drift_Correct": (_int, [_p, _p, _int, _p, _p, _p, _p, _p]),
    "Drift_DefaultSettings": (_int, [_int, _p]),
    "Drift_Estimate": (_int, [_p, _p, _p, _p, _int, _p, _p, _int, _int, _p, _p]),
    # post-processing of tables (postprocess.h)
    "Postprocess_Link": (_int, [_p, _int, _p, _p, _p, _p, _p]),
    "Postprocess_FilterExpression": (_int, [ctypes.c_char_p, _p, _p, _int, _int, _p]),
    "Postprocess_FilterDensity": (_int, [_p, _p, _int, _float, _int, _p]),
    "Postprocess_Nena": (_int, [_p, _int, _p, _p, _p, _p, _int]),
    "Postprocess_Frc": (_int, [_p, _int, _p, _p, _p, _p, _int]),
    # SILM pattern analysis
    "SILM_DFT2D_Points": (None, [_p, _int, _p, _int, _p, _bool]),
    "SILM_CorrelatePhaseAndFreq": (None, [_p, _int, _p, _int, _p, _int, _p]),
    "SILM_ProjectPointData": (None, [_p, _int, _int, _float, _int, _p, _p, _p]),
    "SILM_SignalCorrelation": (None, [_p, _int, _p, _int, _int, _p, _int]),
    # super-resolution images (render.h)
    "Render_DefaultSettings": (None, [_p, _int, _int]),
    "Render_GetImageSize": (_int, [_p, _p, _p, _p, _p]),
    "Render_Density": (_int, [_p, _p, _p]),
    "Render_Contrast": (_float, [_p, _p, _p]),
    "Render_ScaleBarLength": (_float, [_float]),
    # pupil-function simulations and bead-stack calibrations (simulate_pupil.h, calibrate.h)
    "PupilPSF_DefaultParams": (None, [_p]),
    "PupilMovieSim_Create": (_p, [_p, _p, _p]),
    "PupilMovieSim_Destroy": (None, [_p]),
    "PupilMovieSim_SetCameraMaps": (None, [_p, _p, _p, _p]),
    "PupilMovieSim_NextFrame": (_int, [_p, _p, _p, _int]),
    "PupilMovieSim_GetEmitters": (_int, [_p, _p]),
    "BeadStack_Simulate": (_int, [_p, _p, _p, _p]),
    "BeadCalibration_DefaultSettings": (None, [_p]),
    "BeadCalibration_Compute": (_p, [_p, _int, _int, _int, _p]),
    "BeadCalibration_Destroy": (None, [_p]),
    "BeadCalibration_GetSummary": (_int, [_p, _p]),
    "BeadCalibration_GetWidths": (_int, [_p, _p]),
    "BeadCalibration_GetSplineSamples": (_int, [_p, _p]),
    "BeadCalibration_GetSplineCoefficients": (_int, [_p, _p]),
    "BeadCalibration_GetBeads": (_int, [_p, _p, _int]),
}

LIBRARY_NAME = "libpinpoint.so"


def library_path():
    """The libpinpoint.so shipped inside this package."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib", LIBRARY_NAME)


class _Library:
    """The loaded shared library; attributes are its functions, typed from SIGNATURES."""

    def __init__(self, path):
        if not os.path.exists(path):
            raise ImportError(
                f"{path} not found: the pinpoint package must be installed with "
                f"'pip install ./python', which builds and ships the library")
        self.path = path
        self._dll = ctypes.CDLL(path)
        self._bind_lock = threading.Lock()

    def __getattr__(self, name):
        if name.startswith("_") or name not in SIGNATURES:
            raise AttributeError(f"pinpoint has no binding for '{name}'")
        with self._bind_lock:
            try:
                function = getattr(self._dll, name)
            except AttributeError:
                raise Error(f"{self.path} does not export {name}", name) from None
            restype, argtypes = SIGNATURES[name]
            function.restype = restype
            if argtypes is not None:
                function.argtypes = argtypes
            setattr(self, name, function)  # later lookups bypass __getattr__
        return function


lib = _Library(library_path())


def call(function_name, *args):
    """Calls a library function; raises Error with the library's message if the call failed."""
    function = getattr(lib, function_name)
    lib.ClearLastError()
    result = function(*args)
    message = lib.GetLastErrorMessage()
    if message:
        lib.ClearLastError()
        raise Error(message.decode("utf-8", errors="replace").rstrip("\n"), function_name)
    return result
