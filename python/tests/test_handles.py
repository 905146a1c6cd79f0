"""Deterministic release of library objects; closed handles never reach C."""
import copy
import gc
import pickle
import threading

import numpy as np
import pytest

import pinpoint


def live(psf):
    return not psf._handle.released


def test_with_block_releases_and_further_use_raises():
    with pinpoint.gauss_xyibg(7, 1.3) as psf:
        psf.expected_value([[3, 3, 100, 1]])
    assert psf.closed and not live(psf)
    for use in (lambda: psf.expected_value([[3, 3, 100, 1]]), lambda: psf.mle(np.ones((1, 7, 7))),
                lambda: psf.fisher_matrix([[3, 3, 100, 1]])):
        with pytest.raises(ValueError, match="PSF is closed"):
            use()
    with pytest.raises(ValueError, match="closed"):
        with psf:
            pass


def test_close_is_idempotent():
    psf = pinpoint.gauss_xyi(7, 1.0)
    psf.close()
    psf.close()
    assert psf.closed and not live(psf)


def test_garbage_collection_releases_the_handle():
    psf = pinpoint.gauss_xyzibg(9, [1.3, -0.2, 0.5, 0, 1.3, 0.2, 0.5, 0])
    handle = psf._handle
    assert not handle.released
    del psf
    gc.collect()
    assert handle.released and handle.closed
    with pytest.raises(ValueError, match="PSF is closed"):
        with handle.use():
            pass


def test_close_during_a_call_defers_the_release_until_the_call_returns():
    psf = pinpoint.gauss_xyibg(7, 1.3)
    use = psf._handle.use()
    use.__enter__()  # a call in progress, as on another thread
    psf.close()
    assert psf.closed and live(psf), "released under a running call"
    use.__exit__(None, None, None)
    assert not live(psf)


def test_concurrent_use_and_close_never_fails_inside_the_library():
    theta = np.tile([3.0, 3.0, 500.0, 2.0], (200, 1))
    for _ in range(20):
        psf = pinpoint.gauss_xyibg(7, 1.3)
        outcomes = []

        def work():
            for _ in range(20):
                try:
                    psf.expected_value(theta)
                    outcomes.append("ok")
                except ValueError:
                    outcomes.append("closed")

        threads = [threading.Thread(target=work) for _ in range(3)]
        for t in threads:
            t.start()
        psf.close()
        for t in threads:
            t.join()
        assert set(outcomes) <= {"ok", "closed"} and not live(psf)


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, lambda o: copy.deepcopy([o]),
                                       pickle.dumps],
                         ids=["copy", "deepcopy", "deepcopy of a container", "pickle"])
@pytest.mark.parametrize("make, use", [
    (lambda: pinpoint.gauss_xyibg(7, 1.3), lambda psf: psf.mle(np.ones((1, 7, 7)))),
    (lambda: pinpoint.MovieSimulator(16, 16, emitters=3), lambda sim: sim.next_frame()),
    (lambda: pinpoint.Queue(16, 16, detector=pinpoint.detect.SpotDetectorConfig(3, 9, 5, 7),
                            sigma=1.3),
     lambda queue: queue.push(np.zeros((16, 16)))),
], ids=["PSF", "MovieSimulator", "Queue"])
@pytest.mark.parametrize("what", ["owner", "handle"])
def test_handles_and_their_owners_cannot_be_copied_or_pickled(duplicate, make, use, what):
    owner = make()
    with pytest.raises(TypeError, match="cannot be copied or pickled"):
        duplicate(owner if what == "owner" else owner._handle)
    gc.collect()
    use(owner)  # the original still works
    owner.close()
