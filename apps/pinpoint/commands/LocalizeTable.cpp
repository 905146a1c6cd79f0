// Fit records into table rows: the library classifies each record's fit status, records that did
// not converge are dropped unless all are kept, and each row takes the columns of the model.
#include "commands/LocalizeTable.h"

#include <algorithm>
#include <vector>

namespace pinpoint::cli::localize {

template <typename Record>
void TableBuilder::Add(const Record* records, const int32_t* frames, int count) {
  std::vector<int32_t> status(size_t(std::max(count, 0)));
  ClearLastError();
  Localize_ClassifyResults(records, count, int(sizeof(Record)), setup_.detector.roisize, setup_.maxIterations,
                           status.data());
  ThrowOnLibraryError("fit status");
  for (int i = 0; i < count; ++i) {
    if (status[size_t(i)] != FitStatus_Converged && !keepAll_) {
      ++flagged;
      continue;
    }
    table.locs.push_back(Row(records[i], frames[i]));
  }
}

template <typename Record>
Localization TableBuilder::Row(const Record& r, int frame) const {
  Localization l;
  const int k = setup_.is3D ? 1 : 0;  // z sits between y and I in the 3D record
  l.frame = frame;
  l.x = r.estimate[0] + float(r.roiPosition[0]);
  l.y = r.estimate[1] + float(r.roiPosition[1]);
  l.z = setup_.is3D ? r.estimate[2] : 0;
  // The structured-illumination fit's background is summed over one cycle of patterns; the
  // table holds it per frame, as for the other models.
  const float bgFrames = setup_.isSilm ? float(setup_.silm.patterns.size()) : 1.0f;
  l.photons = r.estimate[2 + k];
  l.bg = r.estimate[3 + k] / bgFrames;
  l.crlbX = r.crlb[0], l.crlbY = r.crlb[1], l.crlbZ = setup_.is3D ? r.crlb[2] : 0;
  l.crlbPhotons = r.crlb[2 + k], l.crlbBg = r.crlb[3 + k] / bgFrames;
  l.sigmaX = l.sigmaY = setup_.sigma;
  if (setup_.is3D) Localize_Gauss3DWidths(&setup_.calibration, l.z, &l.sigmaX, &l.sigmaY);
  l.logLikelihood = r.logLikelihood, l.iterations = r.iterations, l.score = r.score;
  return l;
}

// The two record layouts the localizers produce.
template void TableBuilder::Add<EstimationResult4>(const EstimationResult4*, const int32_t*, int);
template void TableBuilder::Add<EstimationResult5>(const EstimationResult5*, const int32_t*, int);

}  // namespace pinpoint::cli::localize
