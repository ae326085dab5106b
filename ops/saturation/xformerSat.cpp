// Frequency-dependent transformer: a first-order high-pass whose corner is set
// by the source impedance (25 Hz at 600 ohms) and rises as low-frequency flux
// saturates the core, a level-dependent loss term and a one-pole "air"
// roll-off. The drive gain ramps linearly across the block after a change.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Multiplies the input by the ramped drive gain and sends it through two coupled recursions. A
// slow follower estimates the flux, and its square makes the high-pass leak faster, so loud low
// notes lose more bass. The high-passed signal, less a loss term, then goes through the air
// low-pass to the output. setParam refreshes the coefficients through recompute, and process
// carries four filter states and the last gain from one block to the next.
class XformerSatOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit XformerSatOp_Rt(double sampleRate) : sampleRate_(sampleRate) { recompute(); }

    void setParam(const char* name, double value) {
        // A non-finite value selects the parameter's default instead of leaving the previous
        // setting in place.
        const bool finite = std::isfinite(value);
        if (std::strcmp(name, "drive") == 0)
            driveDb_ = finite ? std::clamp(value, -24.0, 36.0) : 0.0;
        else if (std::strcmp(name, "coreSize") == 0)
            coreSize_ = finite ? std::clamp(value, 0.05, 10.0) : 1.0;
        else if (std::strcmp(name, "sourceZ") == 0)
            sourceOhms_ = finite ? std::clamp(value, 1.0, 10000.0) : 600.0;
        else if (std::strcmp(name, "loss") == 0)
            loss_ = finite ? std::clamp(value, 0.0, 1.0) : 0.3;
        else if (std::strcmp(name, "air") == 0)
            air_ = finite ? std::clamp(value, 0.1, 8.0) : 1.0;
        else
            return;
        recompute();
    }

    void reset() {
        flux_ = highpass_ = prevDriven_ = lowpass_ = 0.0;
        // A gain converted from decibels is not negative, so -1 can mark that there is none to
        // ramp from; the next block then starts at the target.
        rampStart_ = -1.0;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            // The filter states and the ramp start are left as they were, so the next block with
            // input resumes from them.
            return;
        }
        if (n <= 0) return;
        const double start = rampStart_ < 0.0 ? driveGain_ : rampStart_;
        const double step = (driveGain_ - start) / (n >= 2 ? n : 1);
        const double a1 = a1_, a2 = a2_, core = coreSize_, lossK = 0.25 * loss_;
        double gain = start, d = flux_, e = highpass_, up = prevDriven_, h = lowpass_;
        for (int i = 0; i < n; ++i) {
            // Added before use, so the last sample lands on the target. Going from 1 to 2 over
            // four samples gives 1.25, 1.5, 1.75 and 2.
            gain += step;
            double u = in[i] * gain;
            d = dsp::flushDenormal(d + (u - d) * a1);
            // Without flux the leak is 1 - a1. With core at 1 and d at 1 the corner term doubles
            // to 2 * a1. The 0.999 cap keeps the leak at or above 0.001, so the high-pass pole
            // stays positive.
            double leak = 1.0 - std::min(0.999, (core * d * d + 1.0) * a1);
            double eNew = dsp::flushDenormal((u - up) + leak * e);
            // The loss is taken from the previous high-pass value e, so e may be replaced only
            // after this line. It grows with the square of the level: at the default loss an e of
            // 1 subtracts 0.075.
            h = dsp::flushDenormal(h + a2 * (eNew - lossK * e * std::fabs(e) - h));
            out[i] = static_cast<float>(h);
            up = u;
            e = eNew;
        }
        rampStart_ = driveGain_;
        if (std::isfinite(d) && std::isfinite(e) && std::isfinite(up) && std::isfinite(h)) {
            flux_ = d, highpass_ = e, prevDriven_ = up, lowpass_ = h;
        } else {
            // A non-finite value would circulate in the recursions for good, so the next block
            // restarts from zero.
            flux_ = highpass_ = prevDriven_ = lowpass_ = 0.0;
        }
    }

    // A per-sample coefficient, not a frequency, and without the rise that flux adds in process.
    double lowCornerCoeff() const { return a1_; }

private:
    void recompute() {
        driveGain_ = dsp::dbToGain(driveDb_);
        // Proportional to the impedance: 600 ohms at 48 kHz gives about 0.00327, and 1200 ohms
        // doubles it.
        a1_ = std::clamp(sourceOhms_ / 600.0 * 25.0 * dsp::kTwoPi / sampleRate_, 1e-8, 0.5);
        // An air of 1 puts the corner at 12 kHz, which at 48 kHz gives about 0.792.
        a2_ = std::clamp(1.0 - std::exp(-air_ * 12000.0 * dsp::kTwoPi / sampleRate_), 1e-6, 0.99999);
    }

    const double sampleRate_;
    // parameters
    double driveDb_ = 0.0;
    double coreSize_ = 1.0;
    double sourceOhms_ = 600.0;
    double loss_ = 0.3;
    double air_ = 1.0;
    // coefficients
    double driveGain_ = 1.0;
    double a1_ = 0.0, a2_ = 0.0;
    // state
    double flux_ = 0.0, highpass_ = 0.0, prevDriven_ = 0.0, lowpass_ = 0.0;
    double rampStart_ = -1.0;  // drive gain at the end of the last block; -1: none
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_xformerSat(Registry& r) { registerOp<kelm::ops::XformerSatOp_Rt>(r, "xformerSat"); }
}  // namespace tshost
