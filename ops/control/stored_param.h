#pragma once
// Parameters stored as the host sends them and cleaned where a block starts:
// a non-finite value gives the default, any other is limited to its range.

#include <algorithm>
#include <cmath>

namespace kelm::ops {

inline double usedValue(double stored, double fallback, double lo, double hi) {
    return std::isfinite(stored) ? std::clamp(stored, lo, hi) : fallback;
}

}  // namespace kelm::ops

namespace kelm::ops {

// A parameter that approaches its target per sample by a one-pole step.
struct SmoothedParam {
    double target;
    double value;
    void step(double coeff) { value += coeff * (target - value); }
    void snap() { value = target; }
};

}  // namespace kelm::ops
