#pragma once
// Intake of the ops that store a parameter as given and clean it where they
// use it (at the start of a block): a non-finite value becomes the default,
// then the value is clamped to its range.

#include <algorithm>
#include <cmath>

namespace kelm::dsp {

inline double cleanedParam(double raw, double fallback, double lo, double hi) {
    return std::clamp(std::isfinite(raw) ? raw : fallback, lo, hi);
}

}  // namespace kelm::dsp
