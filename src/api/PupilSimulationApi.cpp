// Exported pupil-PSF simulations (simulate_pupil.h): thin forwarding, each body guarded.

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "simulation/PupilSimulation.h"

#include <pinpoint/simulate_pupil.h>

using pinpoint::simulation::PupilMovieSimulator;

extern "C" {

// Runs camera-movie and bead-stack simulations that use a pupil PSF. A movie lives behind a handle
// that the caller owns: create it, optionally set the camera maps, ask for frames one at a time,
// then destroy it. A bead stack needs no handle, since a single call fills all its outputs.
PupilMovieSimulator* PupilMovieSim_Create(const MovieSimConfig* config, const PupilPSFParams* pupil,
                                          const float* emitters) {
  return pinpoint::api::Guarded("PupilMovieSim_Create", static_cast<PupilMovieSimulator*>(nullptr), [&] {
    pinpoint::RequireNotNull(config, "config");
    pinpoint::RequireNotNull(pupil, "pupil");
    // The emitters pointer goes to the constructor unchecked here, unlike the two records, which
    // are dereferenced on this line and so must be checked first.
    return new PupilMovieSimulator(*config, *pupil, emitters);
  });
}

void PupilMovieSim_Destroy(PupilMovieSimulator* sim) {
  pinpoint::api::Guarded("PupilMovieSim_Destroy", [&] { delete sim; });
}

void PupilMovieSim_SetCameraMaps(PupilMovieSimulator* sim, const float* offset, const float* gain,
                                 const float* variance) {
  pinpoint::api::Guarded("PupilMovieSim_SetCameraMaps", [&] {
    pinpoint::RequireHandle(sim, "PupilMovieSimulator").SetCameraMaps(offset, gain, variance);
  });
}

int PupilMovieSim_NextFrame(PupilMovieSimulator* sim, uint16_t* frame, GroundTruthSpot* truth,
                            int truthCapacity) {
  return pinpoint::api::Guarded("PupilMovieSim_NextFrame", -1, [&] {
    PupilMovieSimulator& s = pinpoint::RequireHandle(sim, "PupilMovieSimulator");
    pinpoint::RequireNotNull(frame, "frame");
    // A null truth is accepted only when the simulator has no emitters. The handle has to be
    // resolved before this test, as the test asks the simulator itself.
    if (s.NumEmitters() > 0) pinpoint::RequireNotNull(truth, "truth");
    return s.NextFrame(frame, truth, truthCapacity);
  });
}

int PupilMovieSim_GetEmitters(PupilMovieSimulator* sim, float* xyz) {
  return pinpoint::api::Guarded("PupilMovieSim_GetEmitters", 0, [&] {
    const PupilMovieSimulator& s = pinpoint::RequireHandle(sim, "PupilMovieSimulator");
    pinpoint::RequireNotNull(xyz, "xyz");
    // Copies the whole sequence, and no capacity is passed in, so the caller must provide room in
    // xyz for every value that Emitters() holds.
    std::copy(s.Emitters().begin(), s.Emitters().end(), xyz);
    return 1;
  });
}

int BeadStack_Simulate(const BeadStackConfig* config, const PupilPSFParams* pupil, uint16_t* frames,
                       GroundTruthSpot* truth) {
  return pinpoint::api::Guarded("BeadStack_Simulate", 0, [&] {
    pinpoint::RequireNotNull(config, "config");
    pinpoint::RequireNotNull(pupil, "pupil");
    pinpoint::RequireNotNull(frames, "frames");
    pinpoint::RequireNotNull(truth, "truth");
    pinpoint::simulation::SimulateBeadStack(*config, *pupil, frames, truth);
    return 1;
  });
}

}  // extern "C"
