/*
 * Folds the localizations of one event into a single row: the position is weighted by inverse
 * variance, photons are summed, background and widths averaged. Clear starts an event, Add takes
 * its localizations in frame order, and Row reads the result. Row divides by the count and the
 * weights, so it needs at least one Add before it.
 */
#pragma once
// The sums an event's row is made from (Linking.h says what each field of the row is).

#include <pinpoint/localizer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "postprocess/FrameLinker.h"

namespace pinpoint::postprocess::linking {

// The sums an event's row is made from, gathered once the linking is done by walking its
// localizations in frame order.
struct EventSums {
  MeanPosition mean;
  double wz = 0, wzZ = 0, z = 0;
  double photons = 0, crlbPhotons2 = 0, bg = 0, crlbBg2 = 0, sigmaX = 0, sigmaY = 0, logLikelihood = 0;
  int32_t count = 0, firstFrame = 0, lastFrame = 0;
  int32_t iterations = 0, status = 0;
  float score = 0;
  // Once a localization lacks a usable z precision this stays false until Clear, and Row falls
  // back to the plain mean of z.
  bool zWeighted = true;

  void Clear() {
    mean.wx = mean.wxX = mean.wy = mean.wyY = 0;
    wz = wzZ = z = photons = crlbPhotons2 = bg = crlbBg2 = sigmaX = sigmaY = logLikelihood = 0;
    count = firstFrame = lastFrame = iterations = status = 0;
    score = 0;
    zWeighted = true;
  }

  void Add(const LocalizationRow& r) {
    // Starting the maxima from the first row, not from zero, keeps them right for negative values.
    if (count == 0) firstFrame = r.frame, iterations = r.iterations, score = r.score, status = r.status;
    ++count;
    lastFrame = r.frame;
    mean.Add(r);
    zWeighted = zWeighted && r.crlbZ > 0 && std::isfinite(r.crlbZ);
    if (zWeighted) {
      const double wZ = 1.0 / (double(r.crlbZ) * r.crlbZ);
      wz += wZ, wzZ += wZ * r.z;
    }
    z += r.z;
    photons += r.photons, crlbPhotons2 += double(r.crlbPhotons) * r.crlbPhotons;
    bg += r.bg, crlbBg2 += double(r.crlbBg) * r.crlbBg;
    sigmaX += r.sigmaX, sigmaY += r.sigmaY, logLikelihood += r.logLikelihood;
    iterations = std::max(iterations, r.iterations);
    score = std::max(score, r.score);
    status = std::max(status, r.status);
  }

  // Fields not overwritten below, the frame among them, come from first.
  LocalizationRow Row(const LocalizationRow& first) const {
    LocalizationRow r = first;
    const double n = count;
    r.x = mean.X(), r.y = mean.Y();
    // Example: z 100 with CRLB 10 and z 200 with CRLB 20 weigh 0.01 and 0.0025, giving 1.5 /
    // 0.0125 = 120.
    r.z = float(zWeighted ? wzZ / wz : z / n);
    r.crlbX = float(1 / std::sqrt(mean.wx)), r.crlbY = float(1 / std::sqrt(mean.wy));
    r.crlbZ = zWeighted ? float(1 / std::sqrt(wz)) : 0.0f;
    r.photons = float(photons), r.crlbPhotons = float(std::sqrt(crlbPhotons2));
    // Errors add as squares: CRLBs of 3 and 4 give 5 for a sum, and 5 / 2 = 2.5 for the mean of
    // two.
    r.bg = float(bg / n), r.crlbBg = float(std::sqrt(crlbBg2) / n);
    r.sigmaX = float(sigmaX / n), r.sigmaY = float(sigmaY / n);
    r.logLikelihood = float(logLikelihood);
    r.iterations = iterations, r.score = score, r.status = status;
    return r;
  }
};

}  // namespace pinpoint::postprocess::linking
