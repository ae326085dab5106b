// Complex oscillator: a sine carrier frequency-modulated by a second sine at a
// multiple of its frequency, driven into a five-cell wavefolder and smoothed by
// a bilinear one-pole low-pass at 1330 Hz.
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/sources/complex_fold.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class ComplexOscOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"freqMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit ComplexOscOp_Rt(double sampleRate) : sampleRate_(sampleRate) {
        const double u = dsp::kTwoPi * kLowpassHz / sampleRate;
        lpPole_ = (2.0 - u) / (2.0 + u);
        lpGain_ = u / (2.0 + u);
    }

    // Every value is stored as given and cleaned at the start of each block.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0)
            raw_.freqHz = value;
        else if (std::strcmp(name, "modRatio") == 0)
            raw_.modRatio = value;
        else if (std::strcmp(name, "modIndex") == 0)
            raw_.modIndex = value;
        else if (std::strcmp(name, "timbre") == 0)
            raw_.timbre = value;
        else if (std::strcmp(name, "level") == 0)
            raw_.level = value;
    }

    void reset() { carrierPhase_ = modPhase_ = y_ = 0.0; }

    void process(const float* freqMod, float* out, int n) {
        if (!out) return;
        const double freqHz = clean(raw_.freqHz, 220.0, 20.0, 8000.0);
        const double carrierStep = freqHz / sampleRate_;
        const double modStep = clean(raw_.modRatio, 1.0, 0.1, 8.0) * freqHz / sampleRate_;
        const double modIndex = clean(raw_.modIndex, 0.0, 0.0, 1.0);
        const double drive = 10.0 * clean(raw_.timbre, 0.5, 0.0, 1.0);
        const double outputGain = 0.2 * clean(raw_.level, 0.5, 0.0, 1.0);
        const double a = lpPole_, g2 = 2.0 * lpGain_;
        double carrier = carrierPhase_, mod = modPhase_, y = y_;
        for (int i = 0; i < n; ++i) {
            // freqMod is used unchecked: a NaN sample plays through this block.
            const double fm = freqMod ? freqMod[i] / sampleRate_ : 0.0;
            const double step = std::clamp((fm + carrierStep) * (1.0 + modIndex * std::sin(dsp::kTwoPi * mod)), -0.49, 0.49);
            y = a * y + g2 * dsp::complexFold(drive * std::sin(dsp::kTwoPi * carrier));
            out[i] = static_cast<float>(dsp::flushDenormal(outputGain * y));
            carrier = dsp::wrapPhase(carrier + step);
            mod = dsp::wrapPhase(mod + modStep);
        }
        y = dsp::flushDenormal(y);
        if (!std::isfinite(carrier) || !std::isfinite(y)) carrier = mod = y = 0.0;
        carrierPhase_ = carrier;
        modPhase_ = mod;
        y_ = y;
    }

private:
    static constexpr double kLowpassHz = 1330.0;

    static double clean(double value, double fallback, double lo, double hi) {
        return std::isfinite(value) ? std::clamp(value, lo, hi) : fallback;
    }

    struct Raw {
        double freqHz = 220.0, modRatio = 1.0, modIndex = 0.0, timbre = 0.5, level = 0.5;
    };

    const double sampleRate_;
    double lpPole_ = 0.0, lpGain_ = 0.0;  // bilinear one-pole: y = a y + 2 g F
    // parameters
    Raw raw_;
    // state
    double carrierPhase_ = 0.0, modPhase_ = 0.0;  // cycles
    double y_ = 0.0;                              // low-pass state
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_complexOsc(Registry& r);
}
void tshost::ts_register_complexOsc(Registry& r) { registerOp<kelm::ops::ComplexOscOp_Rt>(r, "complexOsc"); }
