// Saw 2t - 1 whose falling step at each wrap is smoothed by the two-sample
// polynomial band-limited step (polyBLEP) residual.
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Each output is computed from the current phase before the phase advances, so the first sample
// after reset() is read at t = 0. Both branches of process() keep t in [0, 1) from one sample to
// the next.
class PolyBLEPOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"freqMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit PolyBLEPOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0)
            dsp::setIfFinite(freqHz_, value, 0.01, 20000.0);
        else if (std::strcmp(name, "amp") == 0)
            dsp::setIfFinite(ampLinear_, value, 0.0, 4.0);
    }

    void reset() { phase_ = 0.0; }

    void process(const float* freqMod, float* out, int n) {
        if (!out) return;
        // Capping the step at 0.49 cycles keeps t below 1.49 after an advance, so one subtraction
        // is enough to wrap it. At 48000 Hz the cap is 23520 Hz.
        const double maxHz = 0.49 * sampleRate_;
        const double gain = ampLinear_;
        double t = phase_;
        if (!freqMod) {
            const double dt = std::min(freqHz_, maxHz) / sampleRate_;
            for (int i = 0; i < n; ++i) {
                out[i] = static_cast<float>((2.0 * t - 1.0 - dsp::polyBlepResidual(t, dt)) * gain);
                t += dt;
                if (t >= 1.0) t -= 1.0;
            }
        } else {
            for (int i = 0; i < n; ++i) {
                // A NaN let through here would enter phase_ and outlast the block, so a non-finite
                // sample counts as no modulation.
                const double mod = std::isfinite(freqMod[i]) ? freqMod[i] : 0.0;
                // The lower limit holds the phase still instead of running it backwards: freqHz_
                // 440 with mod -600 gives dt = 0.
                const double dt = std::clamp(freqHz_ + mod, 0.0, maxHz) / sampleRate_;
                out[i] = static_cast<float>((2.0 * t - 1.0 - dsp::polyBlepResidual(t, dt)) * gain);
                t += dt;
                if (t >= 1.0) t -= 1.0;
            }
        }
        phase_ = t;
    }

private:
    const double sampleRate_;
    // parameters
    double freqHz_ = 440.0;
    double ampLinear_ = 1.0;
    // state
    double phase_ = 0.0;  // cycles
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_polyBLEP(Registry& r);
}
void tshost::ts_register_polyBLEP(Registry& r) { registerOp<kelm::ops::PolyBLEPOp_Rt>(r, "polyBLEP"); }
