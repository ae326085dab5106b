// Stereo four-stage phaser: each channel's all-pass chain sweeps its corner
// exponentially over 200 .. 4000 Hz (at full depth) with a sine LFO, the right
// channel a quarter cycle ahead; tanh-saturated feedback and an equal-power mix.
// The sweep law needs a tan and an exp per channel and sample; the stage
// states are kept in single precision.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/allpass_chain.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class PhaserOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr int kStages = 4;
    static constexpr double kLowestHz = 200.0;
    static constexpr double kSweepRatio = 20.0;  // 200 .. 4000 Hz

    explicit PhaserOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    // Stored as given (non-finite dropped) and limited at the start of each block.
    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "rate") == 0) rateHz_ = value;
        else if (std::strcmp(name, "depth") == 0) depth_ = value;
        else if (std::strcmp(name, "feedback") == 0) feedback_ = value;
        else if (std::strcmp(name, "mix") == 0) mix_ = value;
    }

    void reset() {
        for (Channel& ch : channels_) ch = Channel{};
        lfoAngle_ = 0.0;
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        const double step = dsp::kTwoPi * std::clamp(rateHz_, 0.05, 8.0) / sampleRate_;
        const double depth = std::clamp(depth_, 0.0, 1.0);
        const double feedback = std::clamp(feedback_, 0.0, 0.95);
        const dsp::MixGains mix = dsp::equalPowerMix(std::clamp(mix_, 0.0, 1.0));
        const double logLowest = std::log(kLowestHz), logRatio = std::log(kSweepRatio);
        const double piPerRate = dsp::kPi / sampleRate_;
        double angle = lfoAngle_;
        for (int i = 0; i < n; ++i) {
            const double lfo[2] = {std::sin(angle), std::sin(angle + 0.5 * dsp::kPi)};
            const float* in[2] = {inL, inR};
            float* out[2] = {outL, outR};
            for (std::size_t c = 0; c < 2; ++c) {
                const double hz = std::exp((0.5 + 0.5 * depth * lfo[c]) * logRatio + logLowest);
                const double t = std::tan(piPerRate * hz);
                const double a = (1.0 - t) / (1.0 + t);
                const double x = dsp::inputAt(in[c], i);
                Channel& ch = channels_[c];
                const double y = allpassChain(ch.stages.data(), kStages, a, x + feedback * ch.fbState);
                ch.fbState = std::tanh(y);
                if (out[c]) out[c][i] = static_cast<float>(dsp::flushDenormal(x * mix.dry + y * mix.wet));
            }
            angle += step;
            if (angle >= dsp::kTwoPi) angle -= dsp::kTwoPi;
        }
        lfoAngle_ = angle;
        for (Channel& ch : channels_) ch.settle();
    }

private:
    using Channel = AllpassChannel<float, kStages>;

    const double sampleRate_;
    double rateHz_ = 0.5;
    double depth_ = 0.7;
    double feedback_ = 0.0;
    double mix_ = 0.5;

    std::array<Channel, 2> channels_{};
    double lfoAngle_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_phaser(Registry& r) { registerOp<kelm::ops::PhaserOp_Rt>(r, "phaser"); }
}  // namespace tshost
