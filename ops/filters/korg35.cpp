// Korg-35 low-pass: two trapezoidal one-poles in a zero-delay loop whose
// resonance feedback is raised (up to three times) while the output is quiet
// and eased as a 2.5 ms envelope of the output grows. "cv" adds to normFreq
// per sample.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/filters/korg35_cutoff.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class Korg35Op_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "cv"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The loop stays stable while the feedback is below 7/3.
    static constexpr double kMaxFeedback = 2.3323333333333336;

    explicit Korg35Op_Rt(double sampleRate)
        : designRateHz_(korg35DesignRate(sampleRate)),
          envelopeCoeff_(1.0 - std::exp(-1.0 / (0.0025 * designRateHz_))) {
        recompute(params_.normFreq);
    }

    void setParam(const char* name, double value) {
        if (params_.set(name, value)) coeffsValid_ = false;
    }

    void reset() { s1_ = s2_ = y_ = envelope_ = 0.0; }

    void process(const float* in, const float* cv, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        if (!coeffsValid_) recompute(params_.normFreq);
        const double trim = dbToGain(params_.trimDb), m = envelopeCoeff_;
        double s1 = s1_, s2 = s2_, y = y_, r = envelope_;
        for (int i = 0; i < n; ++i) {
            if (cv) recompute(std::clamp(params_.normFreq + modulationAt(cv, i), 0.0, 1.0));
            const double G = G_, v = v_;
            r += (std::fabs(y) - r) * m;
            const double t = std::tanh(114.0 * r);
            const double kk = std::min(kMaxFeedback, k_ * std::min(3.0, 1.0 + 57.0 * (1.0 - t * t)));
            const double s = (in[i] * G + s1 + (1.0 / 3.0 - kk) * G * v * s2) * (1.0 + G) /
                             (G * G + (7.0 / 3.0 - kk) * G + 1.0);
            y = (G * s + s2) * v;
            s1 = 2.0 * s - s1;
            s2 = 2.0 * y - s2;
            out[i] = static_cast<float>(y * trim);
        }
        // The modulated coefficients live for this block only.
        if (cv) coeffsValid_ = false;
        s1_ = finiteOrZero(s1);
        s2_ = finiteOrZero(s2);
        y_ = finiteOrZero(y);
        envelope_ = finiteOrZero(r);
    }

private:
    static double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

    void recompute(double normFreq) {
        const double g = korg35Gain(normFreq, designRateHz_);
        G_ = g / (1.0 + g);
        v_ = 1.0 / (1.0 + G_);
        k_ = std::clamp((params_.q - 0.7071067811865475) * 2.3333333333333335 / 9.292893218813452, 0.0, 1.85);
        coeffsValid_ = true;
    }

    const double designRateHz_;
    const double envelopeCoeff_;  // 2.5 ms follower of the output level
    // parameters, stored clamped
    Korg35Params params_{0.5, 3.5};
    // coefficients, recomputed at the next block once stale
    bool coeffsValid_ = false;
    double G_ = 0.0, v_ = 0.0, k_ = 0.0;
    // state
    double s1_ = 0.0, s2_ = 0.0, y_ = 0.0, envelope_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_korg35(Registry& r) { registerOp<kelm::ops::Korg35Op_Rt>(r, "korg35"); }
}  // namespace tshost
