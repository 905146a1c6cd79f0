// Exported movie-simulation functions: argument checks and the calls into the simulator, each
// body guarded.

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "simulation/MovieSimulator.h"

#include <pinpoint/pinpoint.h>

#include <memory>

namespace {

using pinpoint::simulation::MovieSimulator;
using pinpoint::RequireNotNull;

}  // namespace

extern "C" {

// Drives a movie simulator through a handle that the caller owns. After creation, the background
// and camera maps can be set, and frames are then drawn one per call together with their true
// spots. The frame number and the emitter positions can be read back from the same handle, which
// must be destroyed at the end.
MovieSimulator* MovieSim_Create(const MovieSimConfig* config, const float* emitters) {
  return pinpoint::api::Guarded("MovieSim_Create", static_cast<MovieSimulator*>(nullptr), [&] {
    RequireNotNull(config, "config");
    return std::make_unique<MovieSimulator>(*config, emitters).release();
  });
}

void MovieSim_Destroy(MovieSimulator* sim) {
  pinpoint::api::Guarded("MovieSim_Destroy", [&] { delete sim; });
}

void MovieSim_SetBackground(MovieSimulator* sim, const float* background) {
  pinpoint::api::Guarded("MovieSim_SetBackground", [&] {
    RequireNotNull(sim, "simulator");
    // The background pointer is passed on unchecked; only the handle is tested here.
    sim->SetBackground(background);
  });
}

void MovieSim_SetCameraMaps(MovieSimulator* sim, const float* offset, const float* gain,
                            const float* variance) {
  pinpoint::api::Guarded("MovieSim_SetCameraMaps", [&] {
    RequireNotNull(sim, "simulator");
    sim->SetCameraMaps(offset, gain, variance);
  });
}

int MovieSim_NextFrame(MovieSimulator* sim, uint16_t* frame, GroundTruthSpot* truth,
                       int truthCapacity) {
  return pinpoint::api::Guarded("MovieSim_NextFrame", -1, [&] {
    RequireNotNull(sim, "simulator");
    RequireNotNull(frame, "frame");
    // With a capacity of zero or less, truth may be null, so a caller that wants only the images
    // needs no spot buffer.
    if (truthCapacity > 0) RequireNotNull(truth, "truth");
    return sim->NextFrame(frame, truth, truthCapacity);
  });
}

int MovieSim_GetFrameNumber(MovieSimulator* sim) {
  return pinpoint::api::Guarded("MovieSim_GetFrameNumber", -1, [&] {
    RequireNotNull(sim, "simulator");
    return sim->FrameNumber();
  });
}

void MovieSim_GetEmitters(MovieSimulator* sim, float* xyz) {
  pinpoint::api::Guarded("MovieSim_GetEmitters", [&] {
    RequireNotNull(sim, "simulator");
    const auto& emitters = sim->Emitters();
    // An empty emitter list writes nothing, so a null xyz is an error only when there is something
    // to copy.
    if (!emitters.empty()) RequireNotNull(xyz, "xyz");
    for (size_t i = 0; i < emitters.size(); ++i) {
      // Positions are packed as x, y, z: emitter 2 fills elements 6, 7 and 8. The caller must
      // provide three floats per emitter, as no capacity is passed.
      xyz[3 * i] = emitters[i].x;
      xyz[3 * i + 1] = emitters[i].y;
      xyz[3 * i + 2] = emitters[i].z;
    }
  });
}

}  // extern "C"
