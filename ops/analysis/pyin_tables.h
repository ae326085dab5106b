#pragma once
// The threshold priors of "pyin": one weight per YIN threshold
// t_u = 0.01 (u + 1), u = 0..99. Table 0 is uniform; tables 1..4 are the
// Beta(2, beta) density t (1 - t)^(beta - 1) at the thresholds, scaled to sum
// to 1, with beta = 18, 34/3, 8 and 6 (means 0.10, 0.15, 0.20, 0.25).

#include <array>
#include <cmath>

namespace kelm::ops::pyin_tables_Rt {

inline constexpr int kThresholds = 100;
inline constexpr int kPriors = 5;
using Prior = std::array<float, kThresholds>;

inline Prior betaPrior(double beta) {
    std::array<double, kThresholds> density{};
    double sum = 0.0;
    for (int u = 0; u < kThresholds; ++u) {
        const double t = 0.01 * (u + 1);
        density[static_cast<std::size_t>(u)] = t * std::pow(1.0 - t, beta - 1.0);
        sum += density[static_cast<std::size_t>(u)];
    }
    Prior prior{};
    for (int u = 0; u < kThresholds; ++u)
        prior[static_cast<std::size_t>(u)] = static_cast<float>(density[static_cast<std::size_t>(u)] / sum);
    return prior;
}

// DIST_TABLE in the order UNIFORM_DIST, BETA_DIST_1 .. BETA_DIST_4.
inline std::array<Prior, kPriors> distTable() {
    Prior uniform{};
    uniform.fill(0.01f);
    return {uniform, betaPrior(18.0), betaPrior(34.0 / 3.0), betaPrior(8.0), betaPrior(6.0)};
}

}  // namespace kelm::ops::pyin_tables_Rt
