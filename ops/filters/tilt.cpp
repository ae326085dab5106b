// Tilt equaliser: a one-pole low-pass splits the input at the pivot into a
// low band L and a high band H = x - L, weighted in opposite directions. A
// weight of w dB is the factor 2^(w/6), so 6 dB doubles exactly.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class TiltOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // 6 / ln 2: exp(w / this) = 2^(w/6).
    static constexpr double kDbPerNeper = 8.656170245333781;

    explicit TiltOp_Rt(double sampleRate) : sampleRateHz_(sampleRate) { recompute(); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "f0") == 0)
            pivotHz_ = std::clamp(value, 1.0, 0.49 * sampleRateHz_);
        else if (std::strcmp(name, "gain") == 0)
            gainDb_ = std::clamp(value, -24.0, 24.0);
        else if (std::strcmp(name, "gfactor") == 0)
            gfactor_ = std::clamp(value, 0.01, 100.0);
        else
            return;
        recompute();
    }

    void reset() { z_ = 0.0; }

    // An unconnected input is silence: the low-pass state decays on.
    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double b = b_, a = a_, lowW = lowWeightMinusOne_, highW = highWeightMinusOne_;
        double z = z_;
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            z = flushDenormal(b * x + a * z);
            out[i] = static_cast<float>(x + lowW * z + highW * (x - z));
        }
        z_ = std::isfinite(z) ? z : 0.0;
    }

private:
    void recompute() {
        // The favoured band is boosted by |gain|, the other cut gfactor times as much.
        const double lowDb = gainDb_ > 0.0 ? -gfactor_ * gainDb_ : -gainDb_;
        const double highDb = gainDb_ > 0.0 ? gainDb_ : gfactor_ * gainDb_;
        lowWeightMinusOne_ = std::exp(lowDb / kDbPerNeper) - 1.0;
        highWeightMinusOne_ = std::exp(highDb / kDbPerNeper) - 1.0;
        // One-pole low-pass of unit DC gain; 3 fs where the bilinear transform has 2 fs.
        const double w = kTwoPi * pivotHz_;
        b_ = 2.0 * w / (3.0 * sampleRateHz_ + w);
        a_ = (3.0 * sampleRateHz_ - w) / (3.0 * sampleRateHz_ + w);
    }

    const double sampleRateHz_;
    // parameters
    double pivotHz_ = 630.0;
    double gainDb_ = 0.0;
    double gfactor_ = 5.0;
    // coefficients
    double lowWeightMinusOne_ = 0.0, highWeightMinusOne_ = 0.0;
    double b_ = 0.0, a_ = 0.0;
    // state
    double z_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tilt(Registry& r) { registerOp<kelm::ops::TiltOp_Rt>(r, "tilt"); }
}  // namespace tshost
