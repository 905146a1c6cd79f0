"""Property-based bad input for the public functions: one argument of a valid call replaced by an
arbitrary value (wrong types, shapes and dtypes, empty and huge arrays, NaN and inf, closed
handles). The process must survive, and every failure must be a TypeError or ValueError naming
that argument, or a pinpoint.Error carrying the library's message."""
import os
import threading
import warnings

import numpy as np
import pytest

import pinpoint
from pinpoint import distributed, io

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402

SETTINGS = settings(max_examples=30, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow])


def closed_psf():
    psf = pinpoint.gauss_xyibg(9, 1.3)
    psf.close()
    return psf


def closed_queue():
    queue = pinpoint.Queue(16, 16, detector=pinpoint.DetectorConfig(3, 9, 5, 7), sigma=1.3)
    queue.close()
    return queue


DTYPES = [np.bool_, np.int8, np.uint8, np.uint16, np.int32, np.int64, np.float16, np.float32,
          np.float64, np.complex64]
ARRAYS = st.sampled_from(DTYPES).flatmap(lambda dtype: hnp.arrays(
    dtype, hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=5)))
# More elements than the library's 32-bit counts, without the memory (a zero-stride view).
HUGE = np.broadcast_to(np.float32(1), (2**16, 2**16, 2))
# Integers: small ones, and ones past the library's 32-bit ints that must be refused. Sizes in
# between are valid and only slow (a roisize of 10^5 fits 10^10 pixels per spot).
INTEGERS = st.one_of(st.integers(-1000, 1000), st.integers(2**31, 2**40),
                     st.integers(-2**40, -2**31))
ANYTHING = st.one_of(
    st.none(), st.booleans(), INTEGERS,
    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=6), st.binary(max_size=6),
    ARRAYS, st.lists(st.floats(allow_nan=True), max_size=5),
    st.sampled_from(["huge", "closed psf", "closed queue", "object", "object array", "dict"]),
).map(lambda v: {"huge": HUGE, "closed psf": closed_psf(), "closed queue": closed_queue(),
                 "object": object(), "object array": np.array([None, 1], dtype=object),
                 "dict": {"a": 1}}.get(v, v) if isinstance(v, str) else v)

MOVIE, TRUTH = pinpoint.simulate(3, 20, 20, emitters=3, seed=1)
LOCS = pinpoint.localize(MOVIE, sigma=1.3, camera=pinpoint.Camera(offset=100))
ROIS = np.random.default_rng(1).poisson(20, (2, 9, 9)).astype(np.float32)
THETA = np.array([[4, 4, 1000, 10], [4.5, 3.5, 800, 5]], np.float32)


@pytest.fixture(scope="module", autouse=True)
def in_a_temporary_folder(tmp_path_factory):
    """Fuzzed paths are relative: they land in a folder of their own."""
    folder = tmp_path_factory.mktemp("fuzz")
    io.save_locs(folder / "locs.csv", LOCS)
    if _has("yaml"):
        io.write_movie(folder / "movie.raw", MOVIE)
    here = os.getcwd()
    os.chdir(folder)
    yield folder
    os.chdir(here)


def _has(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


# function, its valid arguments (name: value); positional arguments are passed by name.
CALLS = {
    "localize": (pinpoint.localize, dict(movie=MOVIE, sigma=1.3, calibration=None, roisize=None,
                                         threshold=None, camera=None, detector=None, cuda=False,
                                         streams=None, progress=False, keep_all=False,
                                         max_spots_per_frame=100, first_frame=0,
                                         settings_frames=None)),
    "Camera": (pinpoint.Camera, dict(offset=100.0, gain=2.0, read_noise=1.0, offset_map=None,
                                     gain_map=None, variance_map=None)),
    "save_locs": (io.save_locs, dict(path="out.csv", locs=LOCS, pixel_size=100.0, format=None,
                                     movie_info=None, settings=None)),
    "load_locs": (io.load_locs, dict(path="locs.csv", pixel_size=100.0, format=None)),
    "read_movie": (io.read_movie, dict(path="movie.raw", width=None, height=None, dtype=None)),
    "write_movie": (io.write_movie, dict(path="out.raw", movie=MOVIE)),
    "localize_many": (distributed.localize_many, dict(paths=["movie.raw"], client=None,
                                                      frames_per_task=2, sigma=1.3)),
    "simulate": (pinpoint.simulate, dict(num_frames=2, width=16, height=16, emitters=2,
                                         photons=1000.0, background=5.0, sigma=1.3, seed=1)),
    "evaluate": (pinpoint.evaluate, dict(locs=LOCS, truth=TRUTH, radius=2.0, axial_tolerance=0.0,
                                         method="optimal")),
    "Queue": (pinpoint.Queue, dict(width=16, height=16, detector=pinpoint.DetectorConfig(3, 9, 5, 7),
                                   sigma=1.3, roisize=7, max_spots_per_frame=10, num_streams=2,
                                   max_queue_length=4, frame_window=1)),
    "DetectorConfig": (pinpoint.DetectorConfig, dict(uniform_filter1_size=3,
                                                     uniform_filter2_size=9, max_filter_size=5,
                                                     roisize=7, min_intensity=1.0)),
    "process_frame": (pinpoint.detect.process_frame, dict(frame=MOVIE[0].astype(np.float32),
                                                          config=pinpoint.DetectorConfig(3, 9, 5, 7),
                                                          max_spots=10)),
    "compute_mle": (pinpoint.gauss2d.compute_mle, dict(images=ROIS, sigma=1.3, initial=None,
                                                       max_iterations=10, lev_mar_lambda=0.1,
                                                       cuda=False, trace_length=0)),
    "gauss2d.fisher_matrix": (pinpoint.gauss2d.fisher_matrix, dict(theta=THETA, sigma=1.3,
                                                                   roisize=9)),
    "intensity_bg_crlb": (pinpoint.gauss2d.intensity_bg_crlb, dict(theta=THETA, sigma=1.3,
                                                                   roisize=9)),
    "gauss_xyibg": (pinpoint.gauss_xyibg, dict(roisize=9, sigma=1.3, cuda=False)),
    "fft": (pinpoint.fft.fft, dict(x=np.ones((2, 8), np.complex64))),
    "fft2": (pinpoint.fft.fft2, dict(x=np.ones((2, 4, 4), np.complex64))),
}
NEEDS = {"save_locs": [], "read_movie": ["yaml"], "write_movie": ["yaml"],
         "localize_many": ["yaml"]}


def call_with(function, arguments):
    result = function(**arguments)
    if isinstance(result, pinpoint.Queue) or hasattr(result, "close"):
        result.close()


@pytest.mark.parametrize("name", sorted(CALLS))
def test_the_valid_call_works(name):
    for module in NEEDS.get(name, []):
        pytest.importorskip(module)
    function, arguments = CALLS[name]
    call_with(function, dict(arguments))


@pytest.mark.parametrize("name", sorted(CALLS))
@SETTINGS
@given(data=st.data())
def test_any_bad_argument_is_named(name, data):
    for module in NEEDS.get(name, []):
        pytest.importorskip(module)
    function, valid = CALLS[name]
    argument = data.draw(st.sampled_from(sorted(valid)), label="argument")
    value = data.draw(ANYTHING, label="value")
    arguments = dict(valid, **{argument: value})
    try:
        # A drawn value may be valid and make the call warn (sigma=None: the width of this
        # spotless movie cannot be measured); this test is about the errors.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            call_with(function, arguments)
    except distributed.LocalizeManyError as e:  # one error per movie
        for error in e.errors.values():
            check_error(error, argument, value)
    except (pinpoint.Error, TypeError, ValueError) as e:
        check_error(e, argument, value)


def check_error(e, argument, value):
    if isinstance(e, pinpoint.Error):
        assert str(e), "a library error without its message"
        return
    assert isinstance(e, (TypeError, ValueError)), f"{type(e).__name__}: {e}"
    message = str(e)
    named = argument in message or (argument in ("path", "paths") and isinstance(value, str)
                                    and value in message)
    assert named, (f"{type(e).__name__} for {argument}={_describe(value)} does not name it: "
                   f"{message}")


def _describe(value):
    if isinstance(value, np.ndarray):
        return f"array(shape={value.shape}, dtype={value.dtype})"
    return repr(value)


def test_concurrent_calls_and_closes_do_not_crash():
    psf = pinpoint.gauss_xyibg(9, 1.3)
    errors, results = [], []
    barrier = threading.Barrier(5)

    def fit():
        barrier.wait()
        for _ in range(20):
            try:
                results.append(psf.mle(ROIS))
            except ValueError as e:  # closed meanwhile
                errors.append(str(e))

    def run_localize():
        barrier.wait()
        results.append(pinpoint.localize(MOVIE, sigma=1.3, camera=pinpoint.Camera(offset=100)))

    threads = [threading.Thread(target=fit) for _ in range(3)] + [
        threading.Thread(target=run_localize)]
    for t in threads:
        t.start()
    barrier.wait()
    psf.close()
    for t in threads:
        t.join()
    assert all(e == "PSF is closed" for e in errors)
    tables = [r for r in results if r.dtype == io.LOCS_DTYPE]
    assert len(tables) == 1 and tables[0].tobytes() == LOCS.tobytes()
