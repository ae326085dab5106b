// Tape hiss: white noise from the two-word xor-add generator, optionally
// tinted pink by a six-pole filter bank (the pole set of the classic refined
// pink-noise filter, about -3 dB per octave across the audio band).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class HissOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"tint", {0, 1}}}};

    explicit HissOp_Rt(double /*sampleRate*/) {}

    void setParam(const char* name, double value) {
        float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "level") == 0)
            gain_ = static_cast<float>(dsp::dbToGain(std::clamp(v, -60.0f, 0.0f)));
        else if (std::strcmp(name, "tint") == 0)
            tint_ = std::trunc(v) > 0.0f;
    }

    void reset() {
        rng_ = dsp::XorAddRng{};
        pink_ = {};
    }

    void process(float* out, int n) {
        if (!out || n <= 0) return;
        for (int i = 0; i < n; ++i) {
            float w = static_cast<float>(rng_.next());
            out[i] = tint_ ? pinkStep(w) * 0.11f * gain_ : w * gain_;
        }
    }

private:
    float pinkStep(float w) {
        auto& p = pink_;
        p[0] = 0.99886f * p[0] + 0.0555179f * w;
        p[1] = 0.99332f * p[1] + 0.0750759f * w;
        p[2] = 0.969f * p[2] + 0.153852f * w;
        p[3] = 0.8665f * p[3] + 0.3104856f * w;
        p[4] = 0.55f * p[4] + 0.5329522f * w;
        p[5] = -0.7616f * p[5] - 0.016898f * w;
        float sum = p[0] + p[1] + p[2] + p[3] + p[4] + p[5] + p[6] + 0.5362f * w;
        p[6] = 0.115926f * w;
        return sum;
    }

    float gain_ = 0.063095734f;  // -24 dB
    bool tint_ = true;
    dsp::XorAddRng rng_;
    std::array<float, 7> pink_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_hiss(Registry& r) { registerOp<kelm::ops::HissOp_Rt>(r, "hiss"); }
}  // namespace tshost
