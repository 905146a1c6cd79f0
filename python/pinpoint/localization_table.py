"""The one localization table: the library's LocalizationRow with Python names.

    frame                     int32    frame number (from 0, or as the caller numbered the frames)
    x, y                      float32  position in pixels of the frame: pixel (column c, row r) is
                                       centred at x = c, y = r
    z                         float32  3D tables only: z in the calibration's unit
    photons, bg               float32  photons, and background photons per pixel and frame, after
                                       the camera correction
    crlb_x, crlb_y, [crlb_z], crlb_photons, crlb_bg
                              float32  their Cramer-Rao bounds (standard deviations)
    sigma_x, sigma_y          float32  the PSF width at the fit, pixels
    log_likelihood            float32  Poisson log-likelihood at the estimate
    iterations                int32    steps the fit took
    score                     float32  the detector's value of the spot
    status                    int32    how the fit ended (pinpoint.FitStatus)
    roi_x, roi_y              int32    the corner of the fitted ROI in the frame

pinpoint.localize, pinpoint.Queue, pinpoint.HostLocalizer and pinpoint.io.load_locs all return
it; pinpoint.localization_dtype, pinpoint.io.locs_dtype (LOCS_DTYPE, LOCS_DTYPE_3D) and
pinpoint.LOCALIZATION_DTYPE are names of this definition. The 3D table holds the row's fields in
the row's order, so it has the row's bytes and the library writes rows straight into it.
"""
import numpy as np

__all__ = ["localization_dtype", "rows_as_table"]

_ROW_FIELDS = [
    ("frame", np.int32, False), ("x", np.float32, False), ("y", np.float32, False),
    ("z", np.float32, True), ("photons", np.float32, False), ("bg", np.float32, False),
    ("crlb_x", np.float32, False), ("crlb_y", np.float32, False), ("crlb_z", np.float32, True),
    ("crlb_photons", np.float32, False), ("crlb_bg", np.float32, False),
    ("sigma_x", np.float32, False), ("sigma_y", np.float32, False),
    ("log_likelihood", np.float32, False), ("iterations", np.int32, False),
    ("score", np.float32, False), ("status", np.int32, False), ("roi_x", np.int32, False),
    ("roi_y", np.int32, False),
]


def localization_dtype(three_d):
    """The localization table (see the module documentation); 2D tables have no z and crlb_z."""
    return np.dtype([(name, dtype) for name, dtype, only_3d in _ROW_FIELDS
                     if three_d or not only_3d])


# The library's LocalizationRow, byte for byte.
ROW_DTYPE = localization_dtype(True)


def rows_as_table(rows, three_d):
    """A table of ROW_DTYPE rows: the rows themselves in 3D, their fields but z and crlb_z in 2D."""
    if three_d:
        return rows
    table = np.empty(len(rows), localization_dtype(False))
    for name in table.dtype.names:
        table[name] = rows[name]
    return table
