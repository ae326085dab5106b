#pragma once
// tanh through one exp, 1 - 2 / (e^2x + 1), for the saturators of the engines:
// within 4e-16 of std::tanh over the whole line (+-1 at the ends, NaN for
// NaN) at about two thirds of its cost. std::tanh keeps its relative accuracy
// near 0 through an expm1; a saturator heard against full scale needs only
// the absolute accuracy, and its float output is nearly always the same.

#include <cmath>

namespace ts_engine {

inline double tanhOneExp(double x) { return 1.0 - 2.0 / (std::exp(2.0 * x) + 1.0); }

}  // namespace ts_engine
