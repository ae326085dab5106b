#pragma once
// Control law of the voltage-controlled gain cells: g = 1 / (1 + (c/s)^p),
// half gain where the control equals the cutoff scale s. A control that is not
// a positive finite number leaves the cell at unity.

#include <cmath>

namespace kelm::dsp {

inline double cellControl(const float* cv, int i) {
    if (!cv) return 0.0;
    double c = cv[i];
    return (std::isfinite(c) && c > 0.0) ? c : 0.0;
}

inline double cellGain(double control, double inverseScale, double exponent) {
    double ratio = control * inverseScale;
    return ratio > 0.0 ? 1.0 / (1.0 + std::pow(ratio, exponent)) : 1.0;
}

}  // namespace kelm::dsp

namespace kelm::dsp {

// The loop every controlled cell shares: gain from the control, then the cell's
// own output shape(x, g) times the trim. A null audio input writes zeros.
template <class Shape>
inline void runGainCell(const float* audio, const float* cv, float* out, int n, double inverseScale,
                        double exponent, double trimGain, Shape shape) {
    if (!out) return;
    if (!audio) {
        for (int i = 0; i < n; ++i) out[i] = 0.0f;
        return;
    }
    for (int i = 0; i < n; ++i) {
        double g = cellGain(cellControl(cv, i), inverseScale, exponent);
        out[i] = static_cast<float>(trimGain * shape(static_cast<double>(audio[i]), g));
    }
}

}  // namespace kelm::dsp
