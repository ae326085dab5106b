// Two-pole state-variable synthesiser filter: a tanh input drive into a linear
// trapezoidal (zero-delay) loop, output morphing from low-pass to high-pass.
// At resonance 1 the loop has no damping at all and rings on undiminished; a
// state that grows past the double range is cleared at the end of its block.
// The integrator memories follow each change of g (see tpt_svf_memories.h),
// so a cutoff that steps down from near fs/2 does not burst.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/filters/tpt_svf_memories.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class SemStateVariableFilterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "cutoffMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit SemStateVariableFilterOp_Rt(double sampleRate) : sampleRateHz_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "cutoff") == 0)
            setIfFinite(cutoffHz_, value, 20.0, 20000.0);
        else if (std::strcmp(name, "resonance") == 0)
            setIfFinite(resonance_, value, 0.0, 1.0);
        else if (std::strcmp(name, "morph") == 0)
            setIfFinite(morph_, value, 0.0, 1.0);
        else if (std::strcmp(name, "drive") == 0)
            setIfFinite(drive_, value, 0.0, 4.0);
    }

    void reset() { memories_.reset(); }

    void process(const float* in, const float* cutoffMod, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double k = 2.0 - 2.0 * resonance_, morph = morph_, drive = drive_;
        // One sample from the memories ic1, ic2 at gain g.
        auto step = [&](double ic1, double ic2, const TptSvfCoeffs& c, double g, int i) {
            const double u = std::tanh(drive * in[i]);
            const double bp = c.a1 * ic1 + c.a2 * (u - ic2);
            const double lp = ic2 + g * bp;
            const double hp = u - k * bp - lp;
            out[i] = static_cast<float>(lp + morph * (hp - lp));
            return TptSvfOutputs{lp, bp, hp};
        };
        TptSvfMemories m = memories_;
        if (cutoffMod) {
            m.runModulated(
                k, n, [&](int i) { return limitedTptGain(cutoffHz_ * std::exp2(modulationAt(cutoffMod, i)), sampleRateHz_); },
                step);
        } else {
            const double g = limitedTptGain(cutoffHz_, sampleRateHz_);
            m.run(g, TptSvfCoeffs::design(g, k), n, step);
        }
        memories_ = m.finite() ? m : TptSvfMemories{};
    }

private:
    const double sampleRateHz_;
    // parameters, stored clamped
    double cutoffHz_ = 1000.0;
    double resonance_ = 0.5;
    double morph_ = 0.0;
    double drive_ = 1.0;
    // state
    TptSvfMemories memories_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_semStateVariableFilter(Registry& r) {
    registerOp<kelm::ops::SemStateVariableFilterOp_Rt>(r, "semStateVariableFilter");
}
}  // namespace tshost
