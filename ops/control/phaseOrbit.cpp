// Stereo phaser of 2 to 8 all-pass stages: a sine LFO on a log rate scale
// sweeps each channel's corner from "freq" up to freq x (2 + 13 spread^2),
// linearly or exponentially, the right channel leading by "phase" half cycles.
// The corner maps to the coefficient directly, a = (1 - f/fs) / (1 + f/fs),
// without a tan.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/allpass_chain.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Mixes the input with a copy sent through a swept all-pass chain with feedback. setParam stores
// limited values, and process picks the linear or exponential sweep once per block, so run has no
// mode test per sample. In run, the gains and LFO step are worked out before the loop; each sample
// then goes from LFO to corner, coefficient, chain and mix for both channels. The feedback and
// stage states and the LFO position carry over between blocks, and reset clears them without
// touching the parameters.
class PhaseOrbitOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr int kMaxStages = 8;
    static constexpr tshost::SelectorParams<2> kSelectorParams{
        {{"mode", {0, 1}}, {"stages", tshost::WholeNumbers{2, kMaxStages}}}};

    // The comparison also fails for NaN, so that too falls back to 48000.
    explicit PhaseOrbitOp_Rt(double sampleRate) : sampleRate_(sampleRate > 0.0 ? sampleRate : 48000.0) {}

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "rate") == 0) rate_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "depth") == 0) depth_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "feedback") == 0) feedback_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "mix") == 0) mix_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "freq") == 0) freqHz_ = std::clamp(value, 100.0, 4000.0);
        else if (std::strcmp(name, "spread") == 0) spread_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "phase") == 0) phase_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "mode") == 0) exponential_ = value > 0.5;
        else if (std::strcmp(name, "stages") == 0) stages_ = static_cast<int>(dsp::roundToInt(value, 2, kMaxStages, 6));
        else if (std::strcmp(name, "inputGain") == 0) inputGainDb_ = std::clamp(value, -12.0, 12.0);
        else if (std::strcmp(name, "outputGain") == 0) outputGainDb_ = std::clamp(value, -12.0, 12.0);
    }

    void reset() {
        for (Channel& ch : channels_) ch = Channel{};
        lfoPos_ = 0.0;
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (exponential_)
            run<true>(inL, inR, outL, outR, n);
        else
            run<false>(inL, inR, outL, outR, n);
        for (Channel& ch : channels_) ch.settle();
    }

private:
    using Channel = AllpassChannel<double, kMaxStages>;

    template <bool Exponential>
    void run(const float* inL, const float* inR, float* outL, float* outR, int n) {
        // In cycles per sample: rate 0 gives 0.03 Hz, 0.3 about 0.17 Hz and 1 gives 9.99 Hz.
        const double lfoStep = 0.03 * std::pow(333.0, rate_) / sampleRate_;
        const double inGain = dsp::dbToGain(inputGainDb_), outGain = dsp::dbToGain(outputGainDb_);
        // Stays at or below 0.9, so the loop gain is under 1 even at full feedback; a setting of
        // 0.25 gives 0.45.
        const double fbGain = 0.9 * std::sqrt(feedback_);
        const double ratio = 2.0 + 13.0 * spread_ * spread_;
        const double lead = phase_ / 2.0;
        const double freqPerRate = freqHz_ / sampleRate_;
        const float* in[2] = {inL, inR};
        float* out[2] = {outL, outR};
        double p = lfoPos_;
        for (int i = 0; i < n; ++i) {
            // p is below 1 and lead at most 0.5, so a single subtraction is enough to wrap the
            // sum.
            const double lfo[2] = {std::sin(dsp::kTwoPi * p), std::sin(dsp::kTwoPi * wrapOnce(p + lead))};
            for (std::size_t c = 0; c < 2; ++c) {
                // Position in the sweep, 0 to 1. Depth 0 parks it at 0.5, and depth 0.7 covers
                // 0.15 to 0.85.
                const double u = 0.5 + 0.5 * depth_ * lfo[c];
                // Both laws meet at the ends and differ between them: with ratio 5.25 and u = 0.5,
                // linear gives 3.125 times the base frequency and exponential about 2.29 times.
                const double fcPerRate = Exponential ? freqPerRate * std::pow(ratio, u) : freqPerRate * (1.0 + u * (ratio - 1.0));
                // Lies between -1 and 1 for any positive corner, even above the sample rate: 60000
                // Hz at 48 kHz gives about -0.11.
                const double a = (1.0 - fcPerRate) / (1.0 + fcPerRate);
                const double x = dsp::inputAt(in[c], i);
                Channel& ch = channels_[c];
                // The limit bounds the stored feedback as well as the wet signal, so at most 1.8
                // returns to the chain input.
                const double y = std::clamp(allpassChain(ch.stages.data(), stages_, a, ch.fbState * fbGain + x * inGain), -2.0, 2.0);
                ch.fbState = y;
                // The dry part bypasses the input gain. A missing output skips only the write;
                // that channel's state still advances.
                if (out[c]) out[c][i] = static_cast<float>((x * (1.0 - mix_) + y * mix_) * outGain);
            }
            p += lfoStep;
            if (p >= 1.0) p -= 1.0;
        }
        lfoPos_ = p;
    }

    static double wrapOnce(double p) { return p >= 1.0 ? p - 1.0 : p; }

    const double sampleRate_;
    double rate_ = 0.3;
    double depth_ = 0.7;
    double feedback_ = 0.55;
    double mix_ = 0.5;
    double freqHz_ = 364.0;
    double spread_ = 0.5;
    double phase_ = 0.25;
    bool exponential_ = false;
    int stages_ = 6;
    double inputGainDb_ = 0.0;
    double outputGainDb_ = 0.0;

    std::array<Channel, 2> channels_{};
    double lfoPos_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_phaseOrbit(Registry& r) { registerOp<kelm::ops::PhaseOrbitOp_Rt>(r, "phaseOrbit"); }
}  // namespace tshost
