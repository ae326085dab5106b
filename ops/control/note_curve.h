#pragma once
// Shaping of a 0 .. 1 position shared by the note response curves: 0 straight,
// 1 power (soft start), 2 inverse power (fast start), 3 a blend from the
// straight line toward the smoothstep 3t^2 - 2t^3. `amount` 0 .. 1 sets the
// strength; the power shapes use the exponent 4 amount + 1.

#include <cmath>

namespace kelm::ops {

inline double shapeNoteCurve(int curve, double amount, double t) {
    if (curve == 0 || !(amount > 0.0)) return t;
    switch (curve) {
        case 1: return std::pow(t, 4.0 * amount + 1.0);
        case 2: return 1.0 - std::pow(1.0 - t, 4.0 * amount + 1.0);
        case 3: return t + ((3.0 - 2.0 * t) * t * t - t) * amount;
        default: return t;
    }
}

}  // namespace kelm::ops
