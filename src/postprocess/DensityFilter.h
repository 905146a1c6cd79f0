#pragma once
// Row filter by local density: a localization is kept when at least minNeighbors other
// localizations (of any frame) lie within `radius` of it (lateral distance, pixels).

#include <cstdint>

namespace pinpoint::postprocess {

// keep[i] = 1 for the rows kept, else 0; returns how many. Throws std::invalid_argument for a
// radius that is not positive and finite, a negative minNeighbors or count, null arrays, and a
// position that is not finite (named with its row); keep is then untouched.
int64_t FilterByDensity(const float* x, const float* y, int numRows, float radius, int minNeighbors,
                        uint8_t* keep);

}  // namespace pinpoint::postprocess
