"""Real files of the microscope vendors' formats, made by a writer of the format, read through
pinpoint.movies and localized: CZI (written with pylibCZIrw) with channels, Z and T planes, two
scenes and the pixel size its metadata records. (No package on PyPI writes LIF or ND2 files; the
Imaris layout of HDF5 is written with h5py in test_movies.py.)"""
import numpy as np
import pytest

import pinpoint
from pinpoint import movies

OPTIONS = dict(sigma=1.3, threshold=20)


def spot_frames(count, seed, height=24, width=32):
    """Frames of a few spots each on a flat background, with Poisson noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[:height, :width]
    frames = []
    for _ in range(count):
        image = np.full((height, width), 100.0)
        for cx, cy in rng.uniform([5, 5], [width - 5, height - 5], (3, 2)):
            image += 600 * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * 1.3 ** 2))
        frames.append(rng.poisson(image))
    return np.asarray(frames, np.uint16)


def test_a_czi_file_gives_its_channels_planes_scenes_and_pixel_size(tmp_path):
    czi = pytest.importorskip("pylibCZIrw.czi")
    t_count, z_count, channels = 3, 2, 2
    # scene s, channel c: T x Z frames of their own
    planes = {(s, c): spot_frames(t_count * z_count, 10 * s + c) for s in range(2)
              for c in range(channels)}
    path = tmp_path / "cells.czi"
    with czi.create_czi(str(path), exist_ok=True) as doc:
        for (s, c), frames in planes.items():
            for t in range(t_count):
                for z in range(z_count):
                    doc.write(data=frames[t * z_count + z], plane={"C": c, "T": t, "Z": z},
                              scene=s)
        # CZI records a pixel's extent in metres (as the microscope software writes it).
        doc.write_metadata(document_name="cells", scale_x=0.117e-6, scale_y=0.117e-6,
                           scale_z=0.3e-6)
    for s in range(2):
        for c in range(channels):
            with movies.open_movie(path, channel=c, position=s) as movie:
                # every Z plane of every time point a frame, T outermost
                assert (len(movie), movie.shape, movie.dtype) == (6, (24, 32), np.uint16)
                assert (movie.channels, movie.positions) == (channels, 2)
                assert movie.pixel_size == pytest.approx(117)
                assert movie.pixel_size_source == f"{path}: CZI Scaling Distance X"
                assert np.array_equal(movie[:], planes[(s, c)]), (s, c)
    locs = pinpoint.localize(path, channel=1, position=1, **OPTIONS)
    expected = pinpoint.localize(planes[(1, 1)], **OPTIONS)
    assert len(expected) >= 12
    assert np.asarray(locs).tobytes() == np.asarray(expected).tobytes()
    assert locs.metadata["pixel_size"] == pytest.approx(117)
    assert (locs.metadata["channel"], locs.metadata["position"]) == (1, 1)
    with pytest.raises(ValueError, match="channel 2 does not exist: the movie has 2 channels"):
        movies.open_movie(path, channel=2)
    with pytest.raises(ValueError, match="position 2 does not exist"):
        movies.open_movie(path, position=2)
