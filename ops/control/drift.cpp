// Slow coloured noise for analogue-style drift: three one-pole-filtered white
// noises (a pink-ish blend) through a one-pole low-pass at "rate" Hz, its gain
// raised by 0.7 / sqrt(pi rate / fs) so the level stays put as the corner
// moves. The low-pass state is held before that gain, so a new rate rescales
// it by the old gain over the new one: the output carries on from where it
// stood instead of jumping by the ratio of the gains (224 times from 50 Hz to
// 1 mHz). Every instance of the process starts from its own generator word.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/instance_numbers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class DriftOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"drift"};

    explicit DriftOp_Rt(double sampleRate)
        : sampleRate_(static_cast<float>(sampleRate)),
          rng_{12345u + tshost::InstanceNumbers::next() * 2654435761u} {
        setRate(0.5f);
    }

    void setParam(const char* name, double value) {
        const auto v = static_cast<float>(value);
        if (!name || !std::isfinite(v)) return;
        if (std::strcmp(name, "rate") == 0) setRate(std::clamp(v, 0.001f, 50.0f));
        else if (std::strcmp(name, "depth") == 0) depth_ = std::clamp(v, 0.0f, 1.0f);
    }

    // The generator runs on: a reset never repeats a sequence.
    void reset() { noiseFast_ = noiseMid_ = noiseSlow_ = driftValue_ = 0.0f; }

    void process(float* out, int n) {
        if (!out) return;
        constexpr double k2pow31 = 1.0 / 2147483648.0;
        const float coef = driftCoef_, scale = depth_ * driftGain_;
        float fast = noiseFast_, mid = noiseMid_, slow = noiseSlow_, value = driftValue_;
        uint32_t word = rng_.state;
        for (int i = 0; i < n; ++i) {
            const uint32_t x1 = dsp::LcgRng::stepFrom(word);
            const uint32_t x2 = dsp::LcgRng::stepFrom(x1);
            dsp::LcgRng three{word};
            const uint32_t x3 = three.nextThree();
            const auto w1 = static_cast<float>(x1 * k2pow31 - 1.0);
            const auto w2 = static_cast<float>(x2 * k2pow31 - 1.0);
            const auto w3 = static_cast<float>(x3 * k2pow31 - 1.0);
            slow = w3 + (slow - w3) * 0.9613f;
            fast = w1 + (fast - w1) * 0.319f;
            mid = w2 + (mid - w2) * 0.7756f;
            value += (0.6887356f * slow + 0.02109238f * fast + 0.07113478f * mid - value) * coef;
            out[i] = std::clamp(scale * value, -1.0f, 1.0f);
            word = x3;
        }
        noiseFast_ = fast;
        noiseMid_ = mid;
        noiseSlow_ = slow;
        driftValue_ = value;
        rng_.state = word;
    }

private:
    void setRate(float hz) {
        const double fs = sampleRate_;
        const double e = fs / (dsp::kTwoPi * hz);
        driftCoef_ = e < 1.0 ? 1.0f : static_cast<float>(1.0 - std::exp(-1.0 / e));
        const auto gain = static_cast<float>(0.7 / std::sqrt(dsp::kPi * hz / fs));
        driftValue_ *= driftGain_ / gain;
        driftGain_ = gain;
    }

    const float sampleRate_;
    // parameters
    float depth_ = 0.3f;
    // coefficients
    float driftCoef_ = 1.0f;
    float driftGain_ = 1.0f;
    // state
    dsp::LcgRng rng_;
    float noiseFast_ = 0.0f, noiseMid_ = 0.0f, noiseSlow_ = 0.0f, driftValue_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_drift(Registry& r) { registerOp<kelm::ops::DriftOp_Rt>(r, "drift"); }
}  // namespace tshost
