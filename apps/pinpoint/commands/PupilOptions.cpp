/*
 * Carries the settings of the pupil-function PSF from the command line to the library. One
 * function binds each option to a field of the caller's PupilOptions, and the other, called after
 * parsing, copies those fields into the library's parameter struct together with the pixel size of
 * the command.
 */
#include "commands/PupilOptions.h"

namespace pinpoint::cli {

// CLI11 keeps references to the fields of p and writes them during parsing, so p must outlive
// cmd's parse. The values p holds now are the defaults shown in the help.
void AddPupilOptions(CLI::App& cmd, PupilOptions& p) {
  cmd.add_option("--na", p.na, "numerical aperture (pupil PSF)")->check(CLI::PositiveNumber)->capture_default_str();
  cmd.add_option("--wavelength", p.wavelength, "emission wavelength, nm (pupil PSF)")->check(CLI::PositiveNumber)->capture_default_str();
  cmd.add_option("--n-immersion", p.refractiveIndex, "refractive index of the emitters' medium (pupil PSF)")
      ->check(CLI::PositiveNumber)->capture_default_str();
  // The Zernike terms carry no range check, so zero and negative amplitudes are accepted.
  cmd.add_option("--astigmatism", p.astigmatism, "Zernike astigmatism, nm RMS (pupil PSF)")->capture_default_str();
  cmd.add_option("--oblique-astigmatism", p.obliqueAstigmatism, "Zernike oblique astigmatism, nm RMS")->capture_default_str();
  cmd.add_option("--defocus", p.defocus, "Zernike defocus, nm RMS")->capture_default_str();
  cmd.add_option("--coma-x", p.comaX, "Zernike coma along x, nm RMS")->capture_default_str();
  cmd.add_option("--coma-y", p.comaY, "Zernike coma along y, nm RMS")->capture_default_str();
  cmd.add_option("--spherical", p.spherical, "Zernike spherical aberration, nm RMS")->capture_default_str();
  cmd.add_option("--psf-roi", p.roi, "pixels a side of each drawn spot (pupil PSF)")->check(CLI::Range(3, 128))->capture_default_str();
  cmd.add_option("--oversample", p.oversample, "pupil samples per pixel and axis")->check(CLI::Range(1, 16))->capture_default_str();
}

PupilPSFParams PupilParams(const PupilOptions& o, float pixelSizeNm) {
  PupilPSFParams p;
  // Library defaults go in first, so a parameter not assigned below still holds a valid value.
  PupilPSF_DefaultParams(&p);
  p.numericalAperture = o.na;
  p.wavelength = o.wavelength;
  p.refractiveIndex = o.refractiveIndex;
  p.pixelSize = pixelSizeNm;
  p.roisize = o.roi;
  p.oversample = o.oversample;
  p.gridSize = 0;
  p.defocus = o.defocus;
  p.astigmatism = o.astigmatism;
  p.obliqueAstigmatism = o.obliqueAstigmatism;
  p.comaX = o.comaX;
  p.comaY = o.comaY;
  p.spherical = o.spherical;
  return p;
}

}  // namespace pinpoint::cli
