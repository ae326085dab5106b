// Mid/side widener: keeps the input's mid and side and adds to the side 0.7 x
// width of the mean of two copies of the mid read by taps swinging in
// quadrature around 11 ms (+-7 ms at depth 1). Float arithmetic throughout.

#include <cmath>
#include <cstring>

#include "ops/common/delay_line.h"
#include "ops/common/helpers.h"
#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_dimensionWidth(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

// The audio path has no feedback: the line stores the input's mid and never the output. setParam
// only sets targets and the rate; process() glides width and depth towards them sample by sample,
// so a jump in either does not click.
class DimensionWidthOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The deepest read is 18 ms plus one sample, so 22 ms leaves room for the interpolation
    // neighbour: at 48 kHz about 865 samples back in a line of at least 1060.
    explicit DimensionWidthOp_Rt(double sampleRate)
        : fs_(validRateFloat(sampleRate)),
          line_(nextPowerOfTwo(ceilSamples(0.022 * fs_) + 4)),
          widthCoeff_(glideCoeff(0.03f)),
          depthCoeff_(glideCoeff(0.04f)) {}

    void setParam(const char* name, double value) {
        const float v = static_cast<float>(value);
        // NaN would pass through std::clamp, and the glide would then carry it into every later
        // sample.
        if (name == nullptr || !std::isfinite(v)) return;
        if (std::strcmp(name, "width") == 0) {
            widthTarget_ = std::clamp(v, 0.0f, 1.0f);
        } else if (std::strcmp(name, "depth") == 0) {
            depthTarget_ = std::clamp(v, 0.0f, 1.0f);
        } else if (std::strcmp(name, "rate") == 0) {
            rateHz_ = std::clamp(v, 0.01f, 8.0f);
        }
    }

    void reset() {
        line_.clear();
        phase_ = 0.0f;
        // Snaps to the targets, so playback after a reset starts without a glide.
        width_ = widthTarget_;
        depth_ = depthTarget_;
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        const float step = rateHz_ * static_cast<float>(kTwoPi) / fs_;
        const float centre = 0.011f * fs_;
        const float swing = 0.007f * fs_;
        for (int i = 0; i < n; ++i) {
            // Both inputs are read before either output is written, so the buffers may be shared.
            const float l = inputAt(inL, i), r = inputAt(inR, i);
            const float mid = (l + r) * 0.5f;
            const float side0 = (l - r) * 0.5f;
            line_.push(mid);
            depth_ = glide(depth_, depthTarget_, depthCoeff_);
            // The swing bottoms out at 4 ms, so the floor of one sample acts only below 250 Hz
            // sample rate.
            const float delayA = std::max(1.0f, centre + swing * depth_ * std::sin(phase_));
            const float delayB = std::max(1.0f, centre + swing * depth_ * std::cos(phase_));
            // Counted back from the sample just written.
            const float f = flushDenormal(static_cast<float>(line_.readLinear(delayA + 1.0) + line_.readLinear(delayB + 1.0)) * 0.5f);
            width_ = glide(width_, widthTarget_, widthCoeff_);
            const float side = 0.7f * width_ * f + side0;
            // The added side cancels in left plus right. With l = 0.8, r = 0.2, width 0.6 and f =
            // 0.5, side is 0.51: outputs 1.01 and -0.01 still sum to 1.
            if (outL) outL[i] = mid + side;
            if (outR) outR[i] = mid - side;
            phase_ += step;
            if (phase_ >= static_cast<float>(kTwoPi)) phase_ -= static_cast<float>(kTwoPi);
        }
    }

private:
    float glideCoeff(float seconds) const { return 1.0f - std::exp(-1.0f / (seconds * fs_)); }
    // One glide step; lands on the target once within 1e-30 of it.
    static float glide(float value, float target, float coeff) {
        value += (target - value) * coeff;
        // Matters for a target of 0, where the value would otherwise decay on into denormals.
        return std::fabs(target - value) < 1e-30f ? target : value;
    }

    // Must stay declared first: the initialisers of line_ and both coefficients read it.
    const float fs_;
    DelayLine<float> line_;
    const float widthCoeff_, depthCoeff_;
    float widthTarget_ = 0.6f, depthTarget_ = 0.5f, rateHz_ = 0.5f;
    float width_ = 0.6f, depth_ = 0.5f, phase_ = 0.0f;
};

}  // namespace kelm::ops

void tshost::ts_register_dimensionWidth(Registry& r) {
    registerOp<kelm::ops::DimensionWidthOp_Rt>(r, "dimensionWidth");
}
