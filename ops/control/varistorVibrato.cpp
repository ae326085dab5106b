// Varistor vibrato: four all-pass stages whose coefficient follows a sine LFO
// through a lag that rises in 5 ms and falls in 80 ms, like a light-dependent
// resistor behind its lamp; tanh-saturated feedback and an equal-power mix.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/allpass_chain.h"
#include "ops/control/stored_param.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// For each sample the LFO gives a target, the lag follows it, and the lagged level sets the one
// coefficient that all four stages share. The chain's output is both mixed with the input and
// kept, saturated, as feedback for the next sample. Parameters are read once per block, so a
// change takes effect at the next block without a glide. The LFO angle and the lag are worked on
// as local copies and written back at the end of the block.
class VaristorVibratoOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr int kStages = 4;

    explicit VaristorVibratoOp_Rt(double sampleRate)
        : sampleRate_(sampleRate),
          riseCoef_(dsp::onePoleCoeff(0.005, sampleRate)),
          fallCoef_(dsp::onePoleCoeff(0.080, sampleRate)) {}

    // Stored as given; cleaned at the start of every block.
    void setParam(const char* name, double value) {
        if (!name) return;
        if (std::strcmp(name, "speed") == 0) speedHz_ = value;
        else if (std::strcmp(name, "intensity") == 0) intensity_ = value;
        else if (std::strcmp(name, "feedback") == 0) feedback_ = value;
        else if (std::strcmp(name, "mix") == 0) mix_ = value;
    }

    void reset() {
        chain_ = Chain{};
        lfoAngle_ = 0.0;
        // Matches the LFO target at angle 0, so the lag starts without a jump to catch up.
        lagLevel_ = 0.5;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double step = dsp::kTwoPi * usedValue(speedHz_, 1.0, 0.1, 8.0) / sampleRate_;
        const double intensity = usedValue(intensity_, 0.7, 0.0, 1.0);
        const double feedback = usedValue(feedback_, 0.0, 0.0, 0.95);
        const dsp::MixGains mix = dsp::equalPowerMix(usedValue(mix_, 0.5, 0.0, 1.0));
        double angle = lfoAngle_, lag = lagLevel_;
        for (int i = 0; i < n; ++i) {
            const double x = dsp::inputAt(in, i);
            const double target = 0.5 * (std::sin(angle) + 1.0);
            // At high speeds the slow fall cannot follow the sine: at 8 Hz a cycle lasts 125 ms
            // against a fall time of 80 ms, so the sweep narrows and stays above its middle.
            lag += (target - lag) * (lag < target ? riseCoef_ : fallCoef_);
            // The lamp's resistance maps to k in 0.1 .. 0.8.
            const double k = ((lag - 0.5) * intensity + 0.5) * 0.7000000000000001 + 0.1;
            // k from 0.1 to 0.8 gives a coefficient from about 0.82 down to 0.11. Intensity 0
            // holds k at 0.45 and stops the sweep. The feedback read here is from the previous
            // sample.
            const double y = allpassChain(chain_.stages.data(), kStages, (1.0 - k) / (1.0 + k), x + feedback * chain_.fbState);
            // Bounds the stored value to -1 .. 1, so feedback adds at most 0.95 to the next input.
            chain_.fbState = std::tanh(y);
            out[i] = static_cast<float>(dsp::flushDenormal(x * mix.dry + y * mix.wet));
            angle += step;
            if (angle >= dsp::kTwoPi) angle -= dsp::kTwoPi;
        }
        lfoAngle_ = angle;
        lagLevel_ = dsp::flushDenormal(lag);
        chain_.settle();
    }

private:
    const double sampleRate_;
    const double riseCoef_;
    const double fallCoef_;
    double speedHz_ = 1.0;
    double intensity_ = 0.7;
    double feedback_ = 0.0;
    double mix_ = 0.5;

    using Chain = AllpassChannel<double, kStages>;
    Chain chain_;
    double lfoAngle_ = 0.0;
    double lagLevel_ = 0.5;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_varistorVibrato(Registry& r) {
    registerOp<kelm::ops::VaristorVibratoOp_Rt>(r, "varistorVibrato");
}
}  // namespace tshost
