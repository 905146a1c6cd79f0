// Exported structured-sample functions, each body guarded.

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "simulation/StructuredSample.h"

#include <pinpoint/sample.h>

#include <stdexcept>

extern "C" {

// Describes a sample of regularly arranged binding sites and lists the site positions. The caller
// starts from the defaults, changes the fields it needs and asks for the sites, usually twice:
// first with a null xyz to learn the count, then with a buffer of that size.
void StructuredSample_Default(StructuredSample* sample, int32_t structure, int32_t width,
                              int32_t height, float pixelSizeNm) {
  pinpoint::api::Guarded("StructuredSample_Default", [&] {
    pinpoint::RequireNotNull(sample, "sample");
    *sample = StructuredSample{};
    sample->structure = structure;
    sample->width = width;
    sample->height = height;
    sample->pixelSizeNm = pixelSizeNm;
    sample->siteSpacingNm = 20;
    sample->sitesX = 4;
    sample->sitesY = 3;
    sample->radiusNm = 50;
    sample->sitesPerRing = 8;
    sample->structureSpacingNm = 1000;
    sample->border = 4;
  });
}

int StructuredSample_Sites(const StructuredSample* sample, float* xyz, int32_t capacity) {
  return pinpoint::api::Guarded("StructuredSample_Sites", -1, [&] {
    pinpoint::RequireNotNull(sample, "sample");
    // Checked even when xyz is null, so a count query must also pass a capacity of zero or more.
    pinpoint::RequireNotNegative(capacity, "capacity");
    const auto sites = pinpoint::simulation::StructuredSites(*sample);
    if (xyz) {
      // Capacity counts sites, not floats: capacity 12 needs 36 floats. The test precedes the
      // loop, so a buffer that is too small is left unwritten.
      if (sites.size() > size_t(capacity))
        throw std::invalid_argument(pinpoint::SPrintf("the sample has %zu sites, more than the capacity of %d",
                                                      sites.size(), capacity));
      for (size_t i = 0; i < sites.size(); ++i) {
        xyz[3 * i] = sites[i].x;
        xyz[3 * i + 1] = sites[i].y;
        xyz[3 * i + 2] = sites[i].z;
      }
    }
    return int(sites.size());
  });
}

}  // extern "C"
