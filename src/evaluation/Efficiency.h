#pragma once
// The efficiency of a localization result, combining detection and accuracy in one figure:
//   E = 100 - sqrt((100 - 100 Jaccard)^2 + alpha^2 RMSE^2),
// with the RMSE in nm and alpha in 1/nm: 1 for the lateral RMSE, 0.5 for the axial RMSE. A perfect
// result scores 100; every missed or spurious 1 % of Jaccard weighs as much as 1 nm of lateral
// RMSE (2 nm axial). It can be negative.

namespace pinpoint::evaluation {

constexpr float kLateralEfficiencyAlpha = 1.0f;  // 1/nm
constexpr float kAxialEfficiencyAlpha = 0.5f;    // 1/nm

// Throws std::invalid_argument for a Jaccard index outside [0, 1], a negative or non-finite RMSE,
// or a negative or non-finite alpha.
float Efficiency(float jaccard, float rmseNm, float alphaPerNm);

}  // namespace pinpoint::evaluation
