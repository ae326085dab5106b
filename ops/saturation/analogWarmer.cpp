// Warmth stage: tanh(m x + asym) less tanh(asym) (the bias point's own output,
// so silence stays silence; asym makes the second harmonic), a trapezoidal
// tone low-pass, a 5 Hz DC blocker and an equal-power mix; "output" scales dry
// and wet. Parameters are stored as sent and cleaned per block; the tone is
// held to 0.45 fs, where the trapezoidal one-pole stays stable.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/stored_params.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class AnalogWarmerOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit AnalogWarmerOp_Rt(double sampleRate)
        : fs_(sampleRate), pole5_(std::exp(-dsp::kTwoPi * 5.0 / sampleRate)) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "drive") == 0)
            driveDb_ = value;
        else if (std::strcmp(name, "tone") == 0)
            toneHz_ = value;
        else if (std::strcmp(name, "asym") == 0)
            asym_ = value;
        else if (std::strcmp(name, "mix") == 0)
            mix_ = value;
        else if (std::strcmp(name, "output") == 0)
            outputDb_ = value;
    }

    void reset() {
        tone_.reset();
        tonePrev_ = blocked_ = 0.0;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        double drive = dsp::dbToGain(std::clamp(sat::finiteOr(driveDb_, 12.0), 0.0, 24.0));
        double asym = std::clamp(sat::finiteOr(asym_, 0.3), 0.0, 1.0);
        double toneHz = std::min(std::clamp(sat::finiteOr(toneHz_, 8000.0), 1000.0, 20000.0), 0.45 * fs_);
        double g = dsp::tptGain(toneHz, fs_);
        double G = g / (1.0 + g);
        auto mix = dsp::equalPowerMix(std::clamp(sat::finiteOr(mix_, 1.0), 0.0, 1.0));
        double outGain = dsp::dbToGain(std::clamp(sat::finiteOr(outputDb_, -6.0), -12.0, 12.0));
        double restPoint = std::tanh(asym);
        double yPrev = tonePrev_, d = blocked_;
        for (int i = 0; i < n; ++i) {
            double x = dsp::inputAt(in, i);
            double y = tone_.lowpass(G, std::tanh(drive * x + asym) - restPoint);
            d = pole5_ * d + (y - yPrev);
            yPrev = y;
            out[i] = static_cast<float>(dsp::flushDenormal((x * mix.dry + d * mix.wet) * outGain));
        }
        tonePrev_ = yPrev;
        blocked_ = dsp::flushDenormal(d);
        tone_.s = dsp::flushDenormal(tone_.s);
        if (!std::isfinite(tone_.s) || !std::isfinite(blocked_) || !std::isfinite(tonePrev_)) reset();
    }

private:
    const double fs_;
    const double pole5_;  // DC blocker
    // Raw values as sent.
    double driveDb_ = 12.0;
    double toneHz_ = 8000.0;
    double asym_ = 0.3;
    double mix_ = 1.0;
    double outputDb_ = -6.0;
    // Signal state.
    dsp::ZdfOnePole tone_;
    double tonePrev_ = 0.0;
    double blocked_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_analogWarmer(Registry& r) { registerOp<kelm::ops::AnalogWarmerOp_Rt>(r, "analogWarmer"); }
}  // namespace tshost
