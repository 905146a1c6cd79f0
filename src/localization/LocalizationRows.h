#pragma once
// Fit records into table rows, in one place for every path of the localizer: the frame position
// (ROI corner + estimate), z and the widths of the model, the background per frame, the fit's
// status, and the rule that decides which rows a table keeps.

#include <pinpoint/pinpoint.h>

#include <cstdint>

namespace pinpoint {

// What turns a model's record into a row.
struct RowModel {
  int model = LocalizerModel_Gauss2D;  // LocalizerModel
  float sigma = 0;                     // 2D width
  Gauss3D_Calibration calibration{};   // Gauss3D: the widths at the fitted z
  int roisize = 0;
  int maxIterations = 0;  // the fit's limit: a queue record that took them all did not converge
  float bgFrames = 1;     // structured illumination: the fit's background is summed over a cycle
  SplineCalibration spline{};  // Spline: its z range (the coefficients are not read here)
};

// Record: EstimationResult4 (2D models) or EstimationResult5 (3D, spline, free width). The spline
// model has no width: its rows' sigmaX and sigmaY are 0.
template <typename Record>
LocalizationRow MakeRow(const Record& record, int frame, int32_t status, const RowModel& model);

// The status of a fit record from what the record shows, for records that do not carry the fit's
// own (the queues' fixed records): a non-finite estimate; a position (z, or the fitted width) on the
// bound the model's limits hold it to; `maxIterations` steps taken. A fit that ended on a singular
// system is not told apart here. model: a LocalizerModel; spline: the spline model's z range.
template <typename Record>
FitStatus ClassifyRecord(const Record& record, int model, int roisize, int maxIterations,
                         const SplineCalibration* spline = nullptr);

// The status of a queue's record, which has no room for the fit's own: the model's limits, the
// iteration count and a non-finite estimate as the fit sees them, and bounds that are not finite
// (a singular Fisher matrix) as a singular fit.
template <typename Record>
int32_t QueueRecordStatus(const Record& record, const RowModel& model);

// Localizer_KeepsRow: converged, finite bounds, positive photons, inside the width x height frame.
bool KeepsRow(const LocalizationRow& row, int width, int height);

}  // namespace pinpoint
