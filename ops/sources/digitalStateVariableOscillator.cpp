// Coupled-form (Chamberlin "magic circle") quadrature oscillator: two
// integrators in a loop, s += k c; c -= k s, with k = 2 sin(pi f / fs). The
// update has determinant 1, so the level neither grows nor decays and needs no
// renormalisation or flushing; the cosine output leads the sine by a quarter
// cycle (less half a sample's phase, a property of the coupled form).
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class DigitalStateVariableOscillatorOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<2> kOutputs{"sin", "cos"};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit DigitalStateVariableOscillatorOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0)
            dsp::setIfFinite(freqHz_, value, 0.01, 20000.0);
        else if (std::strcmp(name, "amp") == 0)
            dsp::setIfFinite(ampLinear_, value, 0.0, 4.0);
    }

    void reset() {
        sin_ = 0.0;
        cos_ = 1.0;
    }

    void process(float* sinOut, float* cosOut, int n) {
        if (!sinOut && !cosOut) return;
        const double k = 2.0 * std::sin(dsp::kPi / sampleRate_ * freqHz_);
        const double gain = ampLinear_;
        double s = sin_, c = cos_;
        for (int i = 0; i < n; ++i) {
            s += k * c;
            c -= k * s;
            if (sinOut) sinOut[i] = static_cast<float>(gain * s);
            if (cosOut) cosOut[i] = static_cast<float>(gain * c);
        }
        sin_ = s;
        cos_ = c;
    }

private:
    const double sampleRate_;
    // parameters
    double freqHz_ = 440.0;
    double ampLinear_ = 1.0;
    // state
    double sin_ = 0.0;
    double cos_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_digitalStateVariableOscillator(Registry& r);
}
void tshost::ts_register_digitalStateVariableOscillator(Registry& r) {
    registerOp<kelm::ops::DigitalStateVariableOscillatorOp_Rt>(r, "digitalStateVariableOscillator");
}
