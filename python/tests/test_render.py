"""pinpoint.render: the library's super-resolution image of a localization table."""
import numpy as np
import pytest

import pinpoint


def _table(rows, three_d=False):
    locs = np.zeros(len(rows), pinpoint.localization_dtype(three_d))
    for i, row in enumerate(rows):
        for name, value in row.items():
            locs[name][i] = value
    return locs


def test_density_holds_each_localization_once_and_contrast_scales_to_one():
    locs = _table([dict(x=2.0, y=2.0, crlb_x=0.1, crlb_y=0.1),
                   dict(x=6.0, y=3.0, crlb_x=0.3, crlb_y=0.3)])
    density = pinpoint.render(locs, width=10, height=5, zoom=8, percentile=None)
    assert density.shape == (40, 80)
    assert density.sum() == pytest.approx(2.0, rel=0.02)
    # The sharper localization peaks higher, at its own position: output pixel (x + 0.5) * zoom.
    sharp, wide = density[20, 20], density[28, 52]
    assert sharp > 4 * wide

    image = pinpoint.render(locs, width=10, height=5, zoom=8)
    assert image.shape == (40, 80) and image.dtype == np.float32
    assert image.min() >= 0 and image.max() == pytest.approx(1.0)


@pytest.mark.parametrize("blur, sigma", [("none", None), ("fixed", 0.5)])
def test_counts_and_fixed_widths_need_no_precision(blur, sigma):
    locs = np.zeros(3, [("x", np.float32), ("y", np.float32)])
    locs["x"], locs["y"] = [1.2, 1.3, 4.0], [1.1, 1.4, 2.5]
    density = pinpoint.render(locs, width=6, height=4, zoom=2, blur=blur, sigma=sigma, percentile=None)
    assert density.sum() == pytest.approx(3.0, rel=0.02)
    if blur == "none":
        # camera pixel centres are integers: x=1.2 and 1.3 both fall in output column (x+0.5)*2 = 3
        assert density[3, 3] == 2


def test_color_by_z_gives_rgb_planes():
    locs = _table([dict(x=2.0, y=2.0, z=-300, crlb_x=0.2, crlb_y=0.2),
                   dict(x=6.0, y=2.0, z=300, crlb_x=0.2, crlb_y=0.2)], three_d=True)
    planes = pinpoint.render(locs, width=8, height=4, zoom=4, color_by_z=True, percentile=None)
    assert planes.shape == (4, 16, 32)
    rgb = pinpoint.render(locs, width=8, height=4, zoom=4, color_by_z=True)
    assert rgb.shape == (16, 32, 3)
    low, high = rgb[8, 8], rgb[8, 24]  # the two ends of the colour map differ
    assert not np.allclose(low, high)


@pytest.mark.parametrize("arguments, message", [
    (dict(blur="gauss"), "blur: one of"),
    (dict(blur="fixed"), "sigma goes with blur='fixed'"),
    (dict(sigma=1.0), "sigma goes with blur='fixed'"),
    (dict(zoom=1e6), "use a smaller zoom"),
    (dict(zoom=-1), "zoom"),
])
def test_bad_arguments_are_named(arguments, message):
    locs = _table([dict(x=1.0, y=1.0, crlb_x=0.1, crlb_y=0.1)])
    with pytest.raises((ValueError, pinpoint.Error), match=message):
        pinpoint.render(locs, width=10, height=5, **arguments)


def test_tables_without_the_columns_used_are_refused():
    locs = np.zeros(2, [("x", np.float32), ("y", np.float32)])
    with pytest.raises(ValueError, match="no field 'crlb_x'"):
        pinpoint.render(locs, width=4, height=4)
    with pytest.raises(ValueError, match="no field 'z'"):
        pinpoint.render(locs, width=4, height=4, blur="none", color_by_z=True)
