// Pulse oscillator whose width follows an input: a phase accumulator in cycles
// read as a polyBLEP pulse, the width being "pwm" plus "pwmMod" per sample.
#include <algorithm>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/sources/polyblep_pulse.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class PwmOscOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"pwmMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit PwmOscOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0)
            dsp::setIfFinite(freqHz_, value, 0.01, 20000.0);
        else if (std::strcmp(name, "amp") == 0)
            dsp::setIfFinite(ampLinear_, value, 0.0, 4.0);
        else if (std::strcmp(name, "pwm") == 0)
            dsp::setIfFinite(pulseWidth_, value, kMinWidth, kMaxWidth);
    }

    void reset() { phase_ = 0.0; }

    void process(const float* pwmMod, float* out, int n) {
        if (!out) return;
        const double dt = freqHz_ / sampleRate_;
        const double gain = ampLinear_;
        const double baseWidth = pulseWidth_;
        double t = phase_;
        for (int i = 0; i < n; ++i) {
            double width = std::clamp(baseWidth + dsp::inputAt(pwmMod, i), kMinWidth, kMaxWidth);
            out[i] = static_cast<float>(dsp::polyBlepPulse(t, dt, width) * gain);
            t += dt;
            // "freq" is not limited to Nyquist: at low rates a step can pass a whole cycle.
            if (t >= 1.0) t = dsp::wrapPhase(t);
        }
        phase_ = t;
    }

private:
    // Narrower pulses would leave less than the two samples polyBLEP corrects at high pitches.
    static constexpr double kMinWidth = 0.05;
    static constexpr double kMaxWidth = 0.95;

    const double sampleRate_;
    // parameters
    double freqHz_ = 440.0;
    double ampLinear_ = 0.5;
    double pulseWidth_ = 0.5;
    // state
    double phase_ = 0.0;  // cycles
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_pwmOsc(Registry& r);
}
void tshost::ts_register_pwmOsc(Registry& r) { registerOp<kelm::ops::PwmOscOp_Rt>(r, "pwmOsc"); }
