// Stereo panner: folds its stereo input to mono and places it with one of
// three pan laws; the position glides with a 5 ms time constant.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_panner(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class PannerOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"law", {0, 1, 2}}}};

    // Centre gains: linear 0.5 (-6 dB), equal power 0.7071 (-3 dB), and the
    // square root of their product 0.5946 (-4.5 dB).
    enum class Law { Linear, EqualPower, SqrtProduct };

    static constexpr double kGlideSeconds = 0.005;

    explicit PannerOp_Rt(double sampleRate)
        : glideCoeff_(static_cast<float>(onePoleCoeff(kGlideSeconds, validRate(sampleRate)))) {}

    void setParam(const char* name, double value) {
        if (!name) return;
        // The state is float: a value is taken as a float and dropped when that overflows.
        float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "pan") == 0) targetPan_ = std::clamp(v, -1.0f, 1.0f);
        else if (std::strcmp(name, "law") == 0) law_ = static_cast<Law>(truncToInt(v, 0, 2, 0));
    }

    void reset() { pan_ = targetPan_; }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (!outL && !outR) return;
        switch (law_) {
            case Law::Linear: run<Law::Linear>(inL, inR, outL, outR, n); break;
            case Law::EqualPower: run<Law::EqualPower>(inL, inR, outL, outR, n); break;
            case Law::SqrtProduct: run<Law::SqrtProduct>(inL, inR, outL, outR, n); break;
        }
    }

private:
    template <Law L>
    void run(const float* inL, const float* inR, float* outL, float* outR, int n) {
        constexpr float kHalfPi = static_cast<float>(kPi / 2.0);
        constexpr float kQuarterPi = static_cast<float>(kPi / 4.0);
        constexpr float kTwoOverPi = static_cast<float>(2.0 / kPi);
        const float target = targetPan_;
        const float glide = glideCoeff_;
        float pan = pan_;
        for (int i = 0; i < n; ++i) {
            pan += (target - pan) * glide;
            float theta = (pan + 1.0f) * kQuarterPi;  // 0 hard left .. pi/2 hard right
            float gainL, gainR;
            if constexpr (L == Law::Linear) {
                gainL = (kHalfPi - theta) * kTwoOverPi;
                gainR = theta * kTwoOverPi;
            } else if constexpr (L == Law::EqualPower) {
                gainL = std::cos(theta);
                gainR = std::sin(theta);
            } else {
                gainL = std::sqrt(std::cos(theta) * (kHalfPi - theta) * kTwoOverPi);
                gainR = std::sqrt(std::sin(theta) * theta * kTwoOverPi);
            }
            float mono = (inputAt(inL, i) + inputAt(inR, i)) * 0.5f;
            if (outL) outL[i] = gainL * mono;
            if (outR) outR[i] = gainR * mono;
        }
        pan_ = pan;
    }

    // parameters
    float targetPan_ = 0.0f;
    Law law_ = Law::EqualPower;
    // coefficients
    const float glideCoeff_;
    // state
    float pan_ = 0.0f;
};

}  // namespace kelm::ops

void tshost::ts_register_panner(Registry& r) { registerOp<kelm::ops::PannerOp_Rt>(r, "panner"); }
