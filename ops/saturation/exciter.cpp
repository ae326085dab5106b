// Exciter, in single precision: the band above "tune" (input less its
// one-pole low-pass) driven into the rational tanh and added to the input.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/smoothed.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Adds harmonics of the upper band to the dry signal while its controls glide. setParam only
// clamps and stores targets; process steps each smoothed value once per sample and derives the
// low-pass coefficient from the gliding cutoff, so tune can move within a block. The filter's
// single state value passes between blocks in z_, which reset clears as it snaps the controls.
class ExciterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit ExciterOp_Rt(double sampleRate)
        : fs_(static_cast<float>(sampleRate)), c_(1.0f - std::exp(-1.0f / (0.02f * fs_))) {}

    void setParam(const char* name, double value) {
        float v = static_cast<float>(value);
        // Tested after the narrowing, so a double too large for float is ignored along with NaN.
        if (!name || !std::isfinite(v)) return;
        if (std::strcmp(name, "tune") == 0)
            tune_.target = std::clamp(v, 100.0f, 15000.0f);
        else if (std::strcmp(name, "drive") == 0)
            drive_.target = std::clamp(v, 0.0f, 1.0f);
        else if (std::strcmp(name, "mix") == 0)
            mix_.target = std::clamp(v, 0.0f, 1.0f);
    }

    void reset() {
        z_ = 0.0f;
        tune_.snap();
        drive_.snap();
        mix_.snap();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        constexpr float kTwoPi = static_cast<float>(dsp::kTwoPi);
        float z = z_;
        for (int i = 0; i < n; ++i) {
            float tune = tune_.step(c_);
            float drive = drive_.step(c_);
            float mix = mix_.step(c_);
            float x = dsp::inputAt(in, i);
            // With tune 3000 at 48 kHz the coefficient is 1 - exp(-0.393), about 0.325.
            z += (x - z) * (1.0f - std::exp(-kTwoPi * tune / fs_));
            float u = 6.0f * drive * (x - z);
            out[i] = x + mix * dsp::rationalTanh(u);
        }
        // A NaN or infinity would otherwise stay in the recursion for later blocks.
        z_ = std::isfinite(z) ? dsp::flushDenormal(z) : 0.0f;
    }

private:
    // Must stay declared before c_, whose initialiser reads it.
    const float fs_;
    const float c_;  // 20 ms
    sat::Smoothed<float> tune_{3000.0f};
    sat::Smoothed<float> drive_{0.5f};
    sat::Smoothed<float> mix_{0.3f};
    float z_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_exciter(Registry& r) { registerOp<kelm::ops::ExciterOp_Rt>(r, "exciter"); }
}  // namespace tshost
