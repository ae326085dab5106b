// Response curve through breakpoints joined by cubic Hermite segments. The curve
// is fixed at construction to the identity on 0 .. 1, so the op clamps to 0 .. 1,
// or mirrored for negative inputs to -1 .. 1 when bipolar.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/op_adapter.h"

namespace kelm::ops {

class CurveOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"bipolar", {0, 1}}}};

    struct Point {
        double x;
        double y;
        double slope;  // tangent dy/dx at the breakpoint
    };

    explicit CurveOp_Rt(double) : points_{{0.0, 0.0, 1.0}, {1.0, 1.0, 1.0}} {}

    // Everything but an exact 0 switches bipolar on (NaN too).
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "bipolar") == 0) bipolar_ = !(value == 0.0);
    }

    // Curve value at x: the end values outside the breakpoints, NaN for NaN.
    double evalUnipolar(double x) const {
        if (std::isnan(x)) return x;
        if (x <= points_.front().x) return points_.front().y;
        if (x >= points_.back().x) return points_.back().y;
        std::size_t k = 1;
        while (x > points_[k].x) ++k;
        const Point& p0 = points_[k - 1];
        const Point& p1 = points_[k];
        // Hermite segment written as the chord plus a bend term that vanishes when
        // both tangents equal the chord slope, so a straight segment is exact.
        const double dx = p1.x - p0.x;
        const double dy = p1.y - p0.y;
        const double t = (x - p0.x) / dx;
        const double bend = (1.0 - t) * (p0.slope * dx - dy) - t * (p1.slope * dx - dy);
        return p0.y + t * dy + t * (1.0 - t) * bend;
    }

    void process(const float* in, float* out, int n) {
        if (!out || n <= 0) return;
        if (!in) {
            std::fill_n(out, n, 0.0f);
            return;
        }
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(shape(in[i]));
    }

private:
    double shape(double x) const {
        if (std::isnan(x)) return x;
        if (!bipolar_) return evalUnipolar(std::clamp(x, 0.0, 1.0));
        return x < 0.0 ? -evalUnipolar(std::min(1.0, -x)) : evalUnipolar(std::min(1.0, x));
    }

    std::vector<Point> points_;  // ascending x, made once
    bool bipolar_ = false;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_curve(Registry& r) { registerOp<kelm::ops::CurveOp_Rt>(r, "curve"); }
}  // namespace tshost
