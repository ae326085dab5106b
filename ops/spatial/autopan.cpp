// Auto-panner: folds its stereo input to mono and moves it between the sides
// with an equal-power law driven by a sine, triangle or square LFO.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_autopan(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class AutopanOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"shape", {0, 1, 2}}}};

    // Sine starts at the centre moving right, triangle starts hard left,
    // square starts hard right (at phase 0).
    enum class Shape { Sine, Triangle, Square };

    explicit AutopanOp_Rt(double sampleRate) : sampleRateHz_(validRate(sampleRate)) {}

    void setParam(const char* name, double value) {
        if (!name) return;
        // The state is float: a value is taken as a float and dropped when that overflows.
        float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "rateHz") == 0) rateHz_ = std::clamp(v, 0.01f, 20.0f);
        else if (std::strcmp(name, "depth") == 0) depth_ = std::clamp(v, 0.0f, 1.0f);
        else if (std::strcmp(name, "shape") == 0) shape_ = static_cast<Shape>(truncToInt(v, 0, 2, 0));
        else if (std::strcmp(name, "phaseDeg") == 0) phaseDeg_ = std::clamp(v, 0.0f, 360.0f);
    }

    // The oscillator restarts at "phaseDeg" (360 restarts at 0).
    void reset() {
        float phase = phaseDeg_ * kTwoPiF / 360.0f;
        phase_ = phase >= kTwoPiF ? phase - kTwoPiF : phase;
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (!outL && !outR) return;
        switch (shape_) {
            case Shape::Sine: run<Shape::Sine>(inL, inR, outL, outR, n); break;
            case Shape::Triangle: run<Shape::Triangle>(inL, inR, outL, outR, n); break;
            case Shape::Square: run<Shape::Square>(inL, inR, outL, outR, n); break;
        }
    }

private:
    static constexpr float kTwoPiF = static_cast<float>(kTwoPi);
    static constexpr float kPiF = static_cast<float>(kPi);

    template <Shape S>
    void run(const float* inL, const float* inR, float* outL, float* outR, int n) {
        constexpr float kQuarterPi = static_cast<float>(kPi / 4.0);
        // Reduced to one cycle so one subtraction per sample keeps the phase in
        // 0 .. 2 pi even at rates near the sample rate.
        const float step = static_cast<float>(std::fmod(rateHz_ * kTwoPi / sampleRateHz_, kTwoPi));
        const float depth = depth_;
        float phase = phase_;
        for (int i = 0; i < n; ++i) {
            float mono = (inputAt(inL, i) + inputAt(inR, i)) * 0.5f;
            float lfo;
            if constexpr (S == Shape::Sine) lfo = std::sin(phase);
            else if constexpr (S == Shape::Triangle) lfo = 1.0f - 4.0f * std::fabs(phase / kTwoPiF - 0.5f);
            else lfo = phase < kPiF ? 1.0f : -1.0f;
            float theta = (lfo * depth + 1.0f) * kQuarterPi;
            if (outL) outL[i] = std::cos(theta) * mono;
            if (outR) outR[i] = std::sin(theta) * mono;
            phase += step;
            if (phase >= kTwoPiF) phase -= kTwoPiF;
        }
        phase_ = phase;
    }

    // parameters
    float rateHz_ = 1.0f;
    float depth_ = 1.0f;
    Shape shape_ = Shape::Sine;
    float phaseDeg_ = 0.0f;
    // fixed at construction
    const double sampleRateHz_;
    // state
    float phase_ = 0.0f;  // radians, 0 .. 2 pi
};

}  // namespace kelm::ops

void tshost::ts_register_autopan(Registry& r) { registerOp<kelm::ops::AutopanOp_Rt>(r, "autopan"); }
