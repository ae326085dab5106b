// Ring modulator: the input times an external carrier or, with "carrier"
// unconnected, an internal sine at "freq" plus "freqMod" Hz (0 .. 4000 Hz);
// equal-power mix with the dry signal.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/stored_param.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class RingModOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<3> kInputs{"in", "carrier", "freqMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr double kMaxHz = 4000.0;

    explicit RingModOp_Rt(double sampleRate) : sampleRate_(sampleRate) {}

    // Stored as given; cleaned at the start of every block.
    void setParam(const char* name, double value) {
        if (!name) return;
        if (std::strcmp(name, "freq") == 0) freqHz_ = value;
        else if (std::strcmp(name, "mix") == 0) mix_ = value;
    }

    void reset() { oscAngle_ = 0.0; }

    void process(const float* in, const float* carrier, const float* freqMod, float* out, int n) {
        if (!out) return;
        const double baseHz = usedValue(freqHz_, 100.0, 0.0, kMaxHz);
        const dsp::MixGains mix = dsp::equalPowerMix(usedValue(mix_, 1.0, 0.0, 1.0));
        const double radiansPerHz = dsp::kTwoPi / sampleRate_;
        double angle = oscAngle_;
        for (int i = 0; i < n; ++i) {
            const double x = finiteAt(in, i);
            const double hz = freqMod ? std::clamp(baseHz + finiteAt(freqMod, i), 0.0, kMaxHz) : baseHz;
            const double c = carrier ? finiteAt(carrier, i) : std::sin(angle);
            out[i] = static_cast<float>(x * mix.dry + c * x * mix.wet);
            // The internal sine runs on while an external carrier plays.
            angle += radiansPerHz * hz;
            if (angle >= dsp::kTwoPi) angle -= dsp::kTwoPi;
        }
        oscAngle_ = angle;
    }

private:
    static double finiteAt(const float* x, int i) {
        if (!x) return 0.0;
        const double v = x[i];
        return std::isfinite(v) ? v : 0.0;
    }

    const double sampleRate_;
    double freqHz_ = 100.0;
    double mix_ = 1.0;

    double oscAngle_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_ringMod(Registry& r) { registerOp<kelm::ops::RingModOp_Rt>(r, "ringMod"); }
}  // namespace tshost
