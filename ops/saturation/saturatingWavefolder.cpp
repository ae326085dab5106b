// Rational soft saturator (unlimited, so it grows as a/9 for large drive)
// minus a sine fold of the same driven input, normalised by the drive and
// blended linearly with the dry signal. Single precision; all four controls
// glide over 20 ms. Non-finite input passes through.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/shapers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class SaturatingWavefolderOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit SaturatingWavefolderOp_Rt(double sampleRate)
        : sampleRate_(static_cast<float>(sampleRate)),
          coeff_(1.0f - std::exp(-1.0f / (sampleRate_ * 0.02f))) {}

    void setParam(const char* name, double value) {
        if (!name) return;
        float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "drive") == 0)
            drive_.target = std::clamp(v, 0.0f, 1.0f);
        else if (std::strcmp(name, "foldGain") == 0)
            foldGain_.target = std::clamp(v, 0.0f, 1.0f);
        else if (std::strcmp(name, "mix") == 0)
            mix_.target = std::clamp(v, 0.0f, 1.0f);
        else if (std::strcmp(name, "output") == 0)
            output_.target = std::clamp(v, 0.0f, 2.0f);
    }

    void reset() {
        drive_.snap();
        foldGain_.snap();
        mix_.snap();
        output_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        for (int i = 0; i < n; ++i) {
            float x = dsp::inputAt(in, i);
            float drive = drive_.step(coeff_);
            float fold = foldGain_.step(coeff_);
            float mix = mix_.step(coeff_);
            float output = output_.step(coeff_);
            float k = drive * 5.5f + 0.5f;
            float a = k * x;
            float r = sat::rationalTanh(a);
            float w = (r - 0.5f * fold * std::sin(a)) / std::max(k, 0.5f) * 1.2f;
            out[i] = ((1.0f - mix) * x + mix * w) * output;
        }
    }

private:
    const float sampleRate_;
    const float coeff_;
    sat::Smoothed<float> drive_{0.3f};
    sat::Smoothed<float> foldGain_{0.3f};
    sat::Smoothed<float> mix_{0.5f};
    sat::Smoothed<float> output_{1.0f};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_saturatingWavefolder(Registry& r) {
    registerOp<kelm::ops::SaturatingWavefolderOp_Rt>(r, "saturatingWavefolder");
}
}  // namespace tshost
