// Electrostatic drum echo: pickups at half and at the full delay time; the
// drum's rotation (1 to 7 Hz) wobbles both delays and sweeps a band-pass
// around 700 Hz in the feedback path, which a hyperbolic tangent saturates.
// The wet signal is the unfiltered pickup mix. Parameters are stored raw and
// cleaned at the start of each block.

#include <cmath>
#include <cstring>

#include "ops/common/delay_line.h"
#include "ops/common/helpers.h"
#include "ops/common/param_intake.h"
#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_oilCanDelay(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class OilCanDelayOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kMinDrumLength = 65536;
    static constexpr double kWobble = 0.05;
    static constexpr double kCentreHz = 700.0;

    // The drum holds the longest timing (1000 ms) at its widest wobble.
    explicit OilCanDelayOp_Rt(double sampleRate)
        : fs_(validRate(sampleRate)),
          drum_(std::max(kMinDrumLength, nextPowerOfTwo(ceilSamples(fs_ * (1.0 + kWobble)) + 2))) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "timing") == 0) timing_ = value;
        else if (std::strcmp(name, "viscosity") == 0) viscosity_ = value;
        else if (std::strcmp(name, "reverb") == 0) reverb_ = value;
        else if (std::strcmp(name, "balance") == 0) balance_ = value;
        else if (std::strcmp(name, "mix") == 0) mix_ = value;
    }

    void reset() {
        drum_.clear();
        low_ = band_ = phase_ = 0.0;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double far = cleanedParam(timing_, 250.0, 80.0, 1000.0) * fs_ / 1000.0;
        const double v = cleanedParam(viscosity_, 0.5, 0.0, 1.0);
        const double reverb = cleanedParam(reverb_, 0.45, 0.0, 0.95);
        const double balanceAngle = (cleanedParam(balance_, 0.0, -1.0, 1.0) + 1.0) * kPi / 4.0;
        const double nearGain = std::cos(balanceAngle), farGain = std::sin(balanceAngle);
        const MixGains mix = equalPowerMix(cleanedParam(mix_, 0.5, 0.0, 1.0));
        const double step = (1.0 + 6.0 * v) * kTwoPi / fs_;
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            const double c = std::cos(phase_);
            const double wobble = 1.0 - kWobble * v * c;
            const double d = nearGain * drum_.readLinear(0.5 * far * wobble) + farGain * drum_.readLinear(far * wobble);
            // Chamberlin state-variable band-pass, damping 2/3, swept with the wobble.
            const double f = 2.0 * std::sin(kPi * kCentreHz * std::exp2(v * c / 2.0) / fs_);
            low_ += f * band_;
            band_ += f * (d - low_ - (2.0 / 3.0) * band_);
            drum_.push(static_cast<float>(flushDenormal(std::tanh(reverb * band_) + x)));
            out[i] = static_cast<float>(flushDenormal(mix.dry * x + mix.wet * d));
            phase_ += step;
            if (phase_ >= kTwoPi) phase_ -= kTwoPi;
            low_ = flushDenormal(low_);
            band_ = flushDenormal(band_);
        }
        // The drum feeds back: a non-finite state starts again from silence.
        if (!std::isfinite(low_ + band_) || !allFinite(out, n)) reset();
    }

private:
    const double fs_;
    DelayLine<float> drum_;
    double timing_ = 250.0, viscosity_ = 0.5, reverb_ = 0.45, balance_ = 0.0, mix_ = 0.5;
    double low_ = 0.0, band_ = 0.0, phase_ = 0.0;
};

}  // namespace kelm::ops

void tshost::ts_register_oilCanDelay(Registry& r) { registerOp<kelm::ops::OilCanDelayOp_Rt>(r, "oilCanDelay"); }
