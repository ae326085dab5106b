// Gain-ranging (floating-point) converter: quiet samples are amplified by up
// to 2^expBits before a `bits`-bit quantiser and scaled back, so the step size
// grows with level; optional noise before gain ranging scales the same way.
// Single precision.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Rounds each sample on a grid that gets finer as the sample gets quieter, then adds noise shrunk
// by the same gain. setParam applies values directly, without gliding. The only state carried
// between samples is the random generator, which a seed change or reset restarts, so the noise
// sequence repeats.
class FpDacRippleOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    // The seed is a 32-bit unsigned word, 0 excepted.
    static constexpr tshost::SelectorParams<3> kSelectorParams{{{"bits", tshost::WholeNumbers{4, 16}},
                                                                {"expBits", tshost::WholeNumbers{0, 4}},
                                                                {"seed", tshost::WholeNumbers{1, 0xffffffffLL}}}};

    explicit FpDacRippleOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (!name) return;
        float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "bits") == 0) {
            // One bit goes to the sign: 12 bits give 2^11 = 2048 steps per unit, so stepScale_
            // must change with bits_.
            bits_ = static_cast<int>(dsp::roundToInt(v, 4, 16, 12));
            stepScale_ = std::ldexp(1.0f, bits_ - 1);
        } else if (std::strcmp(name, "expBits") == 0) {
            shiftLimit_ = static_cast<int>(dsp::roundToInt(v, 0, 4, 3));
        } else if (std::strcmp(name, "noise") == 0) {
            noise_ = std::clamp(v, 0.0f, 0.01f);
        } else if (std::strcmp(name, "seed") == 0) {
            seed_ = static_cast<uint32_t>(dsp::roundToInt(v, 1, 0xffffffffLL, 1));
            rng_.state = seed_;
        }
    }

    void reset() { rng_.state = seed_ == 0 ? 1u : seed_; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const float scale = stepScale_, invScale = 1.0f / stepScale_;
        const float limit = static_cast<float>(shiftLimit_);
        for (int i = 0; i < n; ++i) {
            float x = dsp::inputAt(in, i);
            float shift = 0.0f;
            if (std::fabs(x) > 1e-30f && shiftLimit_ >= 1) {
                float u = -std::log2(std::fabs(x));
                // Rounding down keeps the amplified sample within full scale: 0.2 gives u = 2.32,
                // shift 2, gain 4 and 0.8. Above full scale u is negative and the gain stays 1.
                if (u >= 0.0f) shift = u > limit ? limit : std::floor(u);
            }
            float gain = std::exp2(shift);
            // For 0.2 at 12 bits, 0.8 * 2048 = 1638.4 rounds to 1638, which scales back to
            // 0.19995.
            float y = std::round(x * gain * scale) * invScale / gain;
            // Added after the rounding, so the noise itself is not quantised; at gain 8 an amount
            // of 0.0005 becomes 0.0000625. At zero noise the generator does not advance.
            if (noise_ > 0.0f) y += noise_ * static_cast<float>(2.0 * rng_.unipolar() - 1.0) / gain;
            out[i] = dsp::flushDenormal(y);
        }
    }

private:
    // parameters
    int bits_ = 12;
    int shiftLimit_ = 3;
    float noise_ = 0.0005f;
    uint32_t seed_ = 1;
    // coefficients
    float stepScale_ = 2048.0f;
    // state
    dsp::LcgRng rng_{1};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_fpDacRipple(Registry& r) { registerOp<kelm::ops::FpDacRippleOp_Rt>(r, "fpDacRipple"); }
}  // namespace tshost
