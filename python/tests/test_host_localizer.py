"""The localization pipeline on CPU threads: pinpoint.HostLocalizer and localize(cuda=False)
against the queue (cuda=True)."""
import numpy as np
import pytest
from numpy.lib.recfunctions import repack_fields

import pinpoint
from pinpoint import localization
from pinpoint._localizer import DEVICE_CPU, DEVICE_QUEUE, Localizer

CALIBRATION = [1.3, -0.15, 0.35, 0, 1.3, 0.15, 0.35, 0]
CAMERA = dict(offset=100.0, gain=2.0, read_noise=1.5)


@pytest.fixture(scope="module")
def movie():
    frames, _ = pinpoint.simulate(24, 80, 72, emitters=30, duty_cycle=0.5, mean_on_frames=3,
                                  photons=1500, background=10, border=3, seed=11, **CAMERA)
    return frames


@pytest.fixture(scope="module")
def movie_3d():
    frames, _ = pinpoint.simulate(16, 80, 72, emitters=30, duty_cycle=0.5, mean_on_frames=3,
                                  photons=1500, background=10, border=3, seed=12, offset=0,
                                  calibration=CALIBRATION)
    return frames


def sensor_maps(shape, seed=3):
    rng = np.random.default_rng(seed)
    return (rng.uniform(95, 105, shape).astype(np.float32),
            rng.uniform(1.8, 2.2, shape).astype(np.float32),
            rng.uniform(1, 4, shape).astype(np.float32))


@pytest.mark.parametrize("three_d", [False, True], ids=["2d", "3d"])
def test_chunks_give_the_queue_table(movie, movie_3d, three_d):
    frames = movie_3d if three_d else movie
    height, width = frames.shape[1:]
    detector = pinpoint.DetectorConfig(3, 9, 5, roisize=9, min_intensity=15)
    model = dict(calibration=CALIBRATION) if three_d else dict(sigma=1.3)
    maps = None if three_d else sensor_maps((height, width))
    with pinpoint.Queue(width, height, detector=detector, roisize=9, max_spots_per_frame=50,
                        camera_maps=maps, **model) as queue:
        for frame in frames:
            queue.push(frame)
        queue.flush()
        expected = queue.results()
    with pinpoint.HostLocalizer(width, height, detector=detector, roisize=9,
                                max_spots_per_frame=50, camera_maps=maps, **model) as host:
        assert host.localize(frames[:0]).size == 0
        parts = [host.localize(frames[i:i + 5], first_frame=i) for i in range(0, len(frames), 5)]
    actual = np.concatenate(parts)
    assert len(expected) > 10 * len(frames)
    assert actual.dtype == expected.dtype
    others = [name for name in actual.dtype.names if name != "status"]
    assert repack_fields(actual[others]).tobytes() == repack_fields(expected[others]).tobytes()
    # The status: classified from the records alike, but the queue's localizer also calls a fit
    # with infinite bounds singular, which a record cannot show.
    bounds = [name for name in actual.dtype.names if name.startswith("crlb_")]
    finite = np.all([np.isfinite(actual[name]) for name in bounds], axis=0)
    np.testing.assert_array_equal(actual["status"][finite], expected["status"][finite])
    np.testing.assert_array_equal(
        expected["status"][~finite & (actual["status"] == pinpoint.FitStatus.CONVERGED)],
        pinpoint.FitStatus.SINGULAR)
    assert set(np.unique(actual["status"])) > {0}, "the table's statuses are not all 0"


@pytest.mark.parametrize("three_d", [False, True], ids=["2d", "3d"])
def test_localize_gives_the_same_table_on_the_cpu_and_through_the_queue(movie, movie_3d,
                                                                        three_d, monkeypatch):
    frames = movie_3d if three_d else movie
    options = dict(calibration=CALIBRATION) if three_d else dict(
        sigma=1.3, camera=pinpoint.Camera(offset_map=sensor_maps(frames.shape[1:])[0],
                                          gain_map=np.full(frames.shape[1:], 2.0),
                                          variance_map=np.full(frames.shape[1:], 2.25)))
    devices = []
    original = localization.settings_for

    def spy(*args, **kwargs):
        devices.append(kwargs["device"])
        return original(*args, **kwargs)

    monkeypatch.setattr(localization, "settings_for", spy)
    cpu = pinpoint.localize(frames, cuda=False, **options)
    queue = pinpoint.localize(frames, cuda=True, streams=2, **options)
    default = pinpoint.localize(frames, **options)
    assert devices == [DEVICE_CPU, DEVICE_QUEUE, DEVICE_CPU]
    assert len(cpu) > 5 * len(frames)
    assert cpu.dtype == queue.dtype
    assert cpu.tobytes() == queue.tobytes()
    assert default.tobytes() == cpu.tobytes(), "cuda=False: default"


def test_frames_are_pushed_in_chunks_bounded_in_bytes(movie, monkeypatch):
    pushes = []
    original = Localizer.push

    def spy(self, pixels, pixel_type, wait=True):
        pushes.append(len(pixels))
        return original(self, pixels, pixel_type, wait)

    camera = pinpoint.Camera(**CAMERA)
    whole = pinpoint.localize(movie, sigma=1.3, camera=camera, first_frame=100)
    frame_bytes = movie.shape[1] * movie.shape[2] * 4
    monkeypatch.setattr(localization, "_CHUNK_BYTES", 5 * frame_bytes + 1)
    monkeypatch.setattr(Localizer, "push", spy)
    drawn = []

    def frames():
        for i, frame in enumerate(movie):
            drawn.append(i)
            # at most one chunk ahead of the frames pushed
            assert i < sum(pushes) + 5
            yield frame

    chunked = pinpoint.localize(frames(), sigma=1.3, camera=camera, first_frame=100)
    assert chunked.tobytes() == whole.tobytes()
    assert pushes == [min(5, len(movie) - i) for i in range(0, len(movie), 5)]
    assert set(whole["frame"]) <= set(range(100, 100 + len(movie)))


def test_a_device_failure_names_the_device_and_the_library_message(movie, monkeypatch):
    original = Localizer.push

    def no_device(self, pixels, pixel_type, wait=True):
        if localization_settings[-1] == DEVICE_QUEUE:
            # what a cuda build says on a machine without a GPU
            raise pinpoint.Error("spot detector: allocation of a 72 x 80 image failed",
                                 "Localizer_PushFrames")
        return original(self, pixels, pixel_type, wait)

    localization_settings = []
    original_settings = localization.settings_for

    def record(*args, **kwargs):
        localization_settings.append(kwargs["device"])
        return original_settings(*args, **kwargs)

    monkeypatch.setattr(localization, "settings_for", record)
    monkeypatch.setattr(Localizer, "push", no_device)
    with pytest.raises(pinpoint.Error, match="cuda=True.*allocation of a 72 x 80 image failed"):
        pinpoint.localize(movie, sigma=1.3, cuda=True)
    assert len(pinpoint.localize(movie, sigma=1.3, camera=pinpoint.Camera(**CAMERA))) > 0


def test_progress_counts_every_frame(movie, capsys, monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "tqdm", None)  # the plain counter
    pinpoint.localize(movie[:7], sigma=1.3, camera=pinpoint.Camera(**CAMERA), progress=True)
    assert "7/7 frames" in capsys.readouterr().err


@pytest.mark.parametrize("arguments, error, message", [
    (dict(detector=None), TypeError, "detector"),
    (dict(sigma=None), ValueError, "sigma or calibration"),
    (dict(sigma=1.3, calibration=CALIBRATION), ValueError, "sigma or calibration"),
    (dict(sigma=-1.0), ValueError, "sigma"),
    (dict(roisize=2), ValueError, "roisize"),
    (dict(max_spots_per_frame=0), ValueError, "max_spots_per_frame"),
    (dict(width=0), ValueError, "width"),
    (dict(roisize=99), pinpoint.Error, "roisize must be at least 3 and fit"),
    (dict(calibration=[1.3, -0.15, 0.35, 0, 0, 0.15, 0.35, 0], sigma=None), ValueError,
     "calibration"),
])
def test_refused_localizers(arguments, error, message):
    options = dict(width=32, height=24, detector=pinpoint.DetectorConfig(3, 9, 5, 7), sigma=1.3)
    options.update(arguments)
    width, height = options.pop("width"), options.pop("height")
    with pytest.raises(error, match=message):
        pinpoint.HostLocalizer(width, height, **options)


def test_refused_frames_and_closed_localizer():
    host = pinpoint.HostLocalizer(32, 24, detector=pinpoint.DetectorConfig(3, 9, 5, 7), sigma=1.3)
    with pytest.raises(ValueError, match="frames"):
        host.localize(np.zeros((2, 24, 31), np.float32))
    with pytest.raises(ValueError, match="frames"):
        host.localize(np.zeros((24, 32), np.float32))
    with pytest.raises(TypeError, match="frames"):
        host.localize(np.zeros((1, 24, 32), complex))
    with pytest.raises(ValueError, match="first_frame"):
        host.localize(np.zeros((1, 24, 32), np.float32), first_frame=-1)
    with pytest.raises(ValueError, match="offset"):
        host.set_camera_calibration(np.zeros((3, 3)), np.ones((24, 32)), np.zeros((24, 32)))
    host.close()
    with pytest.raises(ValueError, match="closed"):
        host.localize(np.zeros((1, 24, 32), np.float32))
