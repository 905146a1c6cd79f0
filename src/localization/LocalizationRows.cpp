/*
 * Turns the fit records of the localizer's models into table rows, derives a status for records
 * that carry none, and decides which rows are kept. QueueRecordStatus builds on ClassifyRecord,
 * and its result is the kind of status MakeRow stores without checking. KeepsRow then judges the
 * finished row alone, so it works the same whichever way the status was found.
 */
#include "localization/LocalizationRows.h"

#include <cmath>

#include "core/Vector.h"
#include "psf/Gauss2DModel.h"
#include "psf/Gauss2DSigmaModel.h"
#include "psf/Gauss3DModel.h"
#include "psf/SplineModel.h"

namespace pinpoint {

template <typename Record>
LocalizationRow MakeRow(const Record& r, int frame, int32_t status, const RowModel& m) {
  // Four-parameter records are 2D; five hold z (3D models) or the width (free sigma).
  constexpr int K = int(sizeof(r.estimate) / sizeof(r.estimate[0]));
  // The record's length alone can't tell the models apart: a free-width record also has five
  // values, with the width last instead of z in third place.
  const bool k3D = K == 5 && (m.model == LocalizerModel_Gauss3D || m.model == LocalizerModel_Spline);
  const int k = k3D ? 1 : 0;  // z sits between y and I in the 3D record
  LocalizationRow row{};
  row.frame = frame;
  row.roiX = r.roiPosition[0], row.roiY = r.roiPosition[1];
  // The estimate counts from the ROI's corner: 3.2 in an ROI whose corner is at 40 gives 43.2 in
  // the frame.
  row.x = r.estimate[0] + float(r.roiPosition[0]);
  row.y = r.estimate[1] + float(r.roiPosition[1]);
  row.z = k3D ? r.estimate[2] : 0.0f;
  row.photons = r.estimate[2 + k];
  row.bg = r.estimate[3 + k] / m.bgFrames;
  row.crlbX = r.crlb[0], row.crlbY = r.crlb[1], row.crlbZ = k3D ? r.crlb[2] : 0.0f;
  row.crlbPhotons = r.crlb[2 + k], row.crlbBg = r.crlb[3 + k] / m.bgFrames;
  if (m.model == LocalizerModel_Spline) {
    row.sigmaX = row.sigmaY = 0.0f;
  } else if (k3D) {
    row.sigmaX = ComputeAxisWidth(m.calibration.x, row.z).sigma;
    row.sigmaY = ComputeAxisWidth(m.calibration.y, row.z).sigma;
  } else if (m.model == LocalizerModel_Gauss2DFreeSigma && K == 5) {
    row.sigmaX = row.sigmaY = r.estimate[K - 1];  // after x, y, I and bg
  } else {
    row.sigmaX = row.sigmaY = m.sigma;
  }
  row.logLikelihood = r.logLikelihood, row.iterations = r.iterations, row.score = r.score;
  row.status = status;
  return row;
}

// The first match wins: a non-finite estimate, then a limit, then the iteration count. So a fit
// that stopped on a bound at its last iteration reports AtLimit.
template <typename Record>
FitStatus ClassifyRecord(const Record& record, int model, int roisize, int maxIterations,
                         const SplineCalibration* spline) {
  constexpr int K = int(sizeof(record.estimate) / sizeof(float));
  Vector<float, K> theta;
  for (int i = 0; i < K; ++i) {
    if (!std::isfinite(record.estimate[i])) return FitStatus_NonFinite;
    theta[i] = record.estimate[i];
  }
  bool atLimit;
  if constexpr (K == 4) {
    atLimit = Gauss2D_Model_XYIBg<float>{1.0f, roisize}.AtCoordinateLimit(theta);
  } else {
    // The spline's z range comes from its calibration, so this branch needs the pointer as well as
    // the model.
    if (model == LocalizerModel_Spline && spline)
      atLimit = Spline_Model_XYZIBg<float>{roisize, *spline}.AtCoordinateLimit(theta);
    else
      atLimit = model == LocalizerModel_Gauss2DFreeSigma
                    ? Gauss2D_Model_XYIBgSigma<float>{1.0f, roisize}.AtCoordinateLimit(theta)
                    : Gauss2D_Model_XYZIBg<float>{roisize, {}}.AtCoordinateLimit(theta);
  }
  if (atLimit) return FitStatus_AtLimit;
  if (record.iterations >= maxIterations) return FitStatus_IterationLimit;
  return FitStatus_Converged;
}

template <typename Record>
int32_t QueueRecordStatus(const Record& r, const RowModel& m) {
  const FitStatus status = ClassifyRecord(r, m.model, m.roisize, m.maxIterations, &m.spline);
  if (status != FitStatus_Converged) return status;
  // Looked at only for records that passed as converged, so a more specific status is never
  // replaced by Singular.
  for (float bound : r.crlb)
    if (!std::isfinite(bound)) return FitStatus_Singular;
  return FitStatus_Converged;
}

// Pixel centres lie on whole numbers, so a frame 64 wide keeps x from -0.5 up to, but not
// including, 63.5. Rows without z carry crlbZ 0, which passes the finite check.
bool KeepsRow(const LocalizationRow& row, int width, int height) {
  const float bounds[] = {row.crlbX, row.crlbY, row.crlbZ, row.crlbPhotons, row.crlbBg};
  for (float b : bounds)
    if (!std::isfinite(b)) return false;
  return row.status == FitStatus_Converged && row.photons > 0 && row.x >= -0.5f &&
         row.x < float(width) - 0.5f && row.y >= -0.5f && row.y < float(height) - 0.5f;
}

// The templates are defined in this source file, so a further record type needs its own
// instantiations here or its callers won't link.
template LocalizationRow MakeRow(const EstimationResult4&, int, int32_t, const RowModel&);
template LocalizationRow MakeRow(const EstimationResult5&, int, int32_t, const RowModel&);
template FitStatus ClassifyRecord(const EstimationResult4&, int, int, int, const SplineCalibration*);
template FitStatus ClassifyRecord(const EstimationResult5&, int, int, int, const SplineCalibration*);
template int32_t QueueRecordStatus(const EstimationResult4&, const RowModel&);
template int32_t QueueRecordStatus(const EstimationResult5&, const RowModel&);

}  // namespace pinpoint
