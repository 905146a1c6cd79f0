// Exported post-processing of localization tables: argument conversion and the calls into
// postprocess/, guarded.

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "postprocess/DensityFilter.h"
#include "postprocess/ExpressionFilter.h"
#include "postprocess/Frc.h"
#include "postprocess/Linking.h"
#include "postprocess/Nena.h"

#include <pinpoint/postprocess.h>

#include <algorithm>
#include <cstring>

using namespace pinpoint;

extern "C" {

// Runs post-processing on localization tables: linking rows into events, filtering by expression
// or by density, and the Nena and Frc estimates. Each export turns plain pointers and settings
// into the types of postprocess/, runs one computation there and leaves the result in arrays the
// caller owns. The calls share no state here and need no order. Each returns an int taken from the
// computation, or -1 if the body threw.
int Postprocess_Link(const LocalizationRow* rows, int numRows, const LinkSettings* settings,
                     LocalizationRow* events, int32_t* lengths, int32_t* counts, int32_t* eventOfRow) {
  return api::Guarded("Postprocess_Link", -1, [&] {
    RequireNotNull(settings, "settings");
    const postprocess::EventLinking linked(rows, numRows, {settings->radius, settings->maxDark});
    // With no rows the three arrays may be null. Write is given no capacity, so the caller has to
    // size the arrays before the number of events is known.
    if (numRows > 0) {
      RequireNotNull(events, "events");
      RequireNotNull(lengths, "lengths");
      RequireNotNull(counts, "counts");
    }
    // Straight into the caller's arrays: the events of 10^6 rows are tens of MB.
    linked.Write(events, lengths, counts, eventOfRow);
    return linked.Events();
  });
}

int Postprocess_FilterExpression(const char* expression, const char* const* columnNames,
                                 const double* const* columns, int numColumns, int numRows,
                                 uint8_t* keep) {
  return api::Guarded("Postprocess_FilterExpression", -1, [&] {
    RequireNotNull(expression, "expression");
    RequireNotNegative(numColumns, "numColumns");
    RequireNotNegative(numRows, "numRows");
    if (numColumns > 0) {
      RequireNotNull(columnNames, "columnNames");
      RequireNotNull(columns, "columns");
    }
    if (numRows > 0) RequireNotNull(keep, "keep");
    std::vector<postprocess::ColumnView> views;
    for (int c = 0; c < numColumns; ++c) {
      RequireNotNull(columnNames[c], "columnNames[c]");
      // With no rows a column's data may be null, but its name is required either way.
      if (numRows > 0) RequireNotNull(columns[c], "columns[c]");
      views.push_back({columnNames[c], columns[c]});
    }
    return int(postprocess::FilterByExpression(expression, views, numRows, keep));
  });
}

int Postprocess_FilterDensity(const float* x, const float* y, int numRows, float radius,
                              int minNeighbors, uint8_t* keep) {
  return api::Guarded("Postprocess_FilterDensity", -1, [&] {
    return int(postprocess::FilterByDensity(x, y, numRows, radius, minNeighbors, keep));
  });
}

int Postprocess_Nena(const LocalizationRow* rows, int numRows, const NenaSettings* settings,
                     NenaResult* result, float* histogram, float* model, int capacity) {
  return api::Guarded("Postprocess_Nena", -1, [&] {
    RequireNotNull(settings, "settings");
    RequireNotNull(result, "result");
    RequireNotNegative(capacity, "capacity");
    const postprocess::NenaFit fit =
        postprocess::EstimateNena(rows, numRows, {settings->searchRadius, settings->bins});
    // Counts what the fit holds and not what settings->bins asked for, so the reported number
    // matches the data copied below.
    const int bins = int(fit.histogram.size());
    *result = {fit.precision, fit.pairFraction, fit.backgroundSlope, fit.searchRadius, fit.pairs, bins};
    // Copies what fits but returns the full count: with 100 bins and a capacity of 64, 64 values
    // are written and 100 comes back, which tells the caller that the buffers were short. A
    // capacity of 0 with null buffers asks for the scalars and the size alone. The same n is used
    // for the model, which relies on it being at least as long as the histogram.
    const int n = std::min(bins, capacity);
    if (histogram) std::copy_n(fit.histogram.begin(), n, histogram);
    if (model) std::copy_n(fit.model.begin(), n, model);
    return bins;
  });
}

int Postprocess_Frc(const LocalizationRow* rows, int numRows, const FrcSettings* settings,
                    float* resolution, float* pixelSize, float* curve, int capacity) {
  return api::Guarded("Postprocess_Frc", -1, [&] {
    RequireNotNull(settings, "settings");
    RequireNotNull(resolution, "resolution");
    RequireNotNegative(capacity, "capacity");
    postprocess::FrcRule rule;
    rule.pixelSize = settings->pixelSize;
    // 0 keeps the default that FrcRule brings along, while pixelSize above is taken over whatever
    // its value.
    if (settings->blockFrames != 0) rule.blockFrames = settings->blockFrames;
    const postprocess::FrcCurve frc = postprocess::ComputeFrc(rows, numRows, rule);
    *resolution = frc.resolution;
    if (pixelSize) *pixelSize = frc.pixelSize;
    const int rings = int(frc.frequency.size());
    // Each ring fills two floats, frequency then correlation, so ring 3 lands in curve[6] and
    // curve[7]. capacity counts rings, not floats: the buffer must hold 2 * capacity values.
    if (curve)
      for (int r = 0; r < std::min(rings, capacity); ++r)
        curve[2 * r] = frc.frequency[size_t(r)], curve[2 * r + 1] = frc.correlation[size_t(r)];
    // The full number of rings, even if capacity cut the copy short, so a caller can compare the
    // two and call again with a larger buffer.
    return rings;
  });
}

}  // extern "C"
