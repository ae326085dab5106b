// Korg-35 high-pass: a linear trapezoidal state-variable section whose output
// is the high-pass plus twice the band-pass, a lift at the cutoff that grows
// with Q (damping 1.5 at Q 0.7 down to 0.18 at Q 10). "cv" adds to normFreq per
// sample.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/filters/korg35_cutoff.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class Korg35hpOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "cv"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit Korg35hpOp_Rt(double sampleRate) : designRateHz_(korg35DesignRate(sampleRate)) { recompute(); }

    void setParam(const char* name, double value) {
        if (params_.set(name, value)) coeffsValid_ = false;
    }

    void reset() { svf_.reset(); }

    void process(const float* in, const float* cv, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        if (!coeffsValid_) recompute();
        const double trim = dbToGain(params_.trimDb), d = coeffs_.k;
        TptSvf s = svf_;
        for (int i = 0; i < n; ++i) {
            const TptSvfCoeffs c =
                cv ? TptSvfCoeffs::design(korg35Gain(std::clamp(params_.normFreq + modulationAt(cv, i), 0.0, 1.0), designRateHz_), d)
                   : coeffs_;
            const double x = in[i];
            const TptSvfOutputs o = s.step(c, x);
            out[i] = static_cast<float>(flushDenormal(o.hp + 2.0 * o.bp) * trim);
        }
        if (cv) coeffsValid_ = false;
        svf_ = s.finite() ? s : TptSvf{};
    }

private:
    void recompute() {
        coeffs_ = TptSvfCoeffs::design(korg35Gain(params_.normFreq, designRateHz_), 1.5 - 1.32 * (params_.q - 0.7) / 9.3);
        coeffsValid_ = true;
    }

    const double designRateHz_;
    // parameters, stored clamped
    Korg35Params params_{0.3, 2.0};
    // coefficients (k is the damping d), recomputed at the next block once stale
    bool coeffsValid_ = false;
    TptSvfCoeffs coeffs_;
    // state
    TptSvf svf_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_korg35hp(Registry& r) { registerOp<kelm::ops::Korg35hpOp_Rt>(r, "korg35hp"); }
}  // namespace tshost
