#pragma once
// For the saturation ops that store parameter values as sent and clean them
// at the start of every block: a non-finite value reads as its fallback.

#include <cmath>

namespace kelm::sat {

inline double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

}  // namespace kelm::sat
