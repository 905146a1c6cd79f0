#include "localization/LocalizationRows.h"

#include <cmath>

#include "localization/LocalizationDefaults.h"
#include "psf/Gauss3DModel.h"

namespace pinpoint {

template <typename Record>
LocalizationRow MakeRow(const Record& r, int frame, int32_t status, const RowModel& m) {
  constexpr bool k3D = sizeof(r.estimate) / sizeof(float) == 5;
  constexpr int k = k3D ? 1 : 0;  // z sits between y and I in the 3D record
  LocalizationRow row{};
  row.frame = frame;
  row.roiX = r.roiPosition[0], row.roiY = r.roiPosition[1];
  row.x = r.estimate[0] + float(r.roiPosition[0]);
  row.y = r.estimate[1] + float(r.roiPosition[1]);
  row.z = k3D ? r.estimate[2] : 0.0f;
  row.photons = r.estimate[2 + k];
  row.bg = r.estimate[3 + k] / m.bgFrames;
  row.crlbX = r.crlb[0], row.crlbY = r.crlb[1], row.crlbZ = k3D ? r.crlb[2] : 0.0f;
  row.crlbPhotons = r.crlb[2 + k], row.crlbBg = r.crlb[3 + k] / m.bgFrames;
  if (k3D) {
    row.sigmaX = ComputeAxisWidth(m.calibration.x, row.z).sigma;
    row.sigmaY = ComputeAxisWidth(m.calibration.y, row.z).sigma;
  } else {
    row.sigmaX = row.sigmaY = m.sigma;
  }
  row.logLikelihood = r.logLikelihood, row.iterations = r.iterations, row.score = r.score;
  row.status = status;
  return row;
}

template <typename Record>
int32_t QueueRecordStatus(const Record& r, const RowModel& m) {
  const FitStatus status = localization::ClassifyRecord(r, m.roisize, m.maxIterations);
  if (status != FitStatus_Converged) return status;
  for (float bound : r.crlb)
    if (!std::isfinite(bound)) return FitStatus_Singular;
  return FitStatus_Converged;
}

bool KeepsRow(const LocalizationRow& row, int width, int height) {
  const float bounds[] = {row.crlbX, row.crlbY, row.crlbZ, row.crlbPhotons, row.crlbBg};
  for (float b : bounds)
    if (!std::isfinite(b)) return false;
  return row.status == FitStatus_Converged && row.photons > 0 && row.x >= -0.5f &&
         row.x < float(width) - 0.5f && row.y >= -0.5f && row.y < float(height) - 0.5f;
}

template LocalizationRow MakeRow(const EstimationResult4&, int, int32_t, const RowModel&);
template LocalizationRow MakeRow(const EstimationResult5&, int, int32_t, const RowModel&);
template int32_t QueueRecordStatus(const EstimationResult4&, const RowModel&);
template int32_t QueueRecordStatus(const EstimationResult5&, const RowModel&);

}  // namespace pinpoint
