#pragma once
// Five-cell wavefolder of "complexOsc": a gain of 5 plus piecewise-linear cells
// that switch in as |E| passes each threshold (a diode-ladder folder's
// break points), summed in table order.

#include <array>
#include <cmath>

namespace kelm::dsp {

struct FoldCell {
    double threshold, weight, slope, offset;
};

inline constexpr std::array<FoldCell, 5> kComplexFoldCells{{
    {2.994, -27.777, 0.3768, 1.1281},
    {0.6, -12.0, 0.8333, 0.5},
    {5.46, -21.428, 0.2829, 1.5446},
    {1.8, 17.647, 0.5743, 1.0338},
    {4.08, 36.363, 0.2673, 1.0907},
}};

// F(E) = 5 E + sum over cells with threshold < |E| of weight (slope E - offset sign(E)).
inline double complexFold(double e) {
    const double h = std::fabs(e);
    const double sign = e > 0.0 ? 1.0 : (e < 0.0 ? -1.0 : 0.0);
    double f = 5.0 * e;
    for (const FoldCell& c : kComplexFoldCells)
        if (c.threshold < h) f += c.weight * (c.slope * e - c.offset * sign);
    return f;
}

}  // namespace kelm::dsp
