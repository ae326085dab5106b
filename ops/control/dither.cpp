// Word-length reduction with triangular dither (one step peak) and a simple
// second-order error feedback: the requantisation noise is shaped by
// -(1 - 2 shape z^-1 + shape z^-2), white at "shape" 0, a second-order
// high-pass at 1.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/seed_selectors.h"
#include "ops/control/requantise.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class DitherOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{{kBitsSelector, dsp::kSeedSelector}};

    explicit DitherOp_Rt(double /*sampleRate*/) {}

    void setParam(const char* name, double value) {
        if (params_.set(name, value, rng_)) return;
        if (std::strcmp(name, "shape") == 0) shape_ = std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.5;
    }

    void reset() {
        err1_ = err2_ = 0.0;
        rng_.state = static_cast<uint32_t>(params_.seed);
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double shape = shape_, lsb = params_.lsb, halfLsb = 0.5 * lsb, fullScale = params_.fullScale;
        double e1 = err1_, e2 = err2_;
        dsp::LcgRng rng = rng_;
        for (int i = 0; i < n; ++i) {
            // A sample that is not finite is taken as silence, so the errors stay finite.
            double x = in ? in[i] : 0.0;
            if (!std::isfinite(x)) x = 0.0;
            const double v = x + shape * (2.0 * e1 - e2);
            const double t = triangularDither(rng);
            const double u = t * lsb + (halfLsb + v);
            const double y = saturateToInt64(std::floor(u * fullScale)) * lsb;
            out[i] = static_cast<float>(y);
            e2 = e1;
            e1 = dsp::flushDenormal(v - y);
        }
        // Saturated huge inputs can only push the errors far, never to NaN;
        // this keeps the recursion clean should arithmetic ever overflow.
        if (!std::isfinite(e1) || !std::isfinite(e2)) e1 = e2 = 0.0;
        err1_ = e1;
        err2_ = e2;
        rng_ = rng;
    }

private:
    // parameters and the step size
    RequantiseParams params_;
    double shape_ = 0.5;
    // state
    dsp::LcgRng rng_{1};
    double err1_ = 0.0, err2_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_dither(Registry& r) { registerOp<kelm::ops::DitherOp_Rt>(r, "dither"); }
}  // namespace tshost
