// Spectral-balance de-esser: the power above a second-order low-pass against
// the power of the whole signal (4.7 ms smoothing); when the high share
// exceeds the pivot, the excess times the slope (capped by the range) is taken
// off the whole signal or, in split mode, the high part only.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/dynamics/follower.h"
#include "ops/dynamics/sections.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Splits the input into a low-pass output and the remainder, follows the power of the remainder
// and of the whole, and turns their difference in dB into a gain for each sample. setParam stores
// clamped values, and a new frequency only marks the filter for redesign, which process does at
// block start before any sample needs the coefficients. Filter memory, both powers and the last
// mix carry over between blocks; reset clears them and leaves parameters and coefficients alone.
class LogRatioDeEsserOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"out", "gr"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    explicit LogRatioDeEsserOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    // Values that are not finite are ignored: one NaN would make every output invalid.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "freq") == 0) {
            freqHz_ = std::clamp(value, 800.0, 11500.0);
            dirty_ = true;
        } else if (std::strcmp(name, "rangeDb") == 0) {
            rangeDb_ = std::clamp(value, 0.0, 20.0);
        } else if (std::strcmp(name, "pivotDb") == 0) {
            pivotDb_ = std::clamp(value, -40.0, 0.0);
        } else if (std::strcmp(name, "slope") == 0) {
            slope_ = std::clamp(value, 0.1, 8.0);
        } else if (std::strcmp(name, "mode") == 0) {
            split_ = dsp::switchOn(value);
        } else if (std::strcmp(name, "mix") == 0) {
            mix_ = std::clamp(value, 0.0, 1.0);
        }
    }

    void reset() {
        lowpass_.reset();
        highPower_ = fullPower_ = 0.0;
        // -1 lies outside the 0 to 1 range of mix_, so it cannot be confused with a mix that an
        // earlier block used.
        previousMix_ = -1.0;
    }

    void process(const float* in, float* out, float* gr, int n) {
        if (!out && !gr) return;
        if (dirty_) design();
        const dsp::MixGlide mix(previousMix_, mix_, n);
        double ph = highPower_, pf = fullPower_;
        for (int i = 0; i < n; ++i) {
            const double x = in ? static_cast<double>(in[i]) : 0.0;
            const double lp = lowpass_.step(coeffs_, x);
            // Taking the high part as the remainder means lp + hp gives the input back, to
            // rounding, so split mode at unity gain does not colour the signal.
            const double hp = x - lp;
            ph = dsp::followBlend(ph, hp * hp, powerPole_);
            pf = dsp::followBlend(pf, x * x, powerPole_);
            double g = 1.0;
            if (pf > 1e-20) {
                const double fullDb = dsp::powerDb(pf + 1e-20);
                // With half the power in the high part the share is -3.01 dB; a pivot of -6 leaves
                // 2.99 dB of excess, and slope 1 then gives a gain of about 0.709.
                const double excessDb = dsp::powerDb(ph + 1e-20) - fullDb - pivotDb_;
                if (fullDb > -60.0 && excessDb > 0.0) {
                    // Both values are zero or negative, so max picks the milder cut: 6 dB of
                    // excess at slope 2 asks for -12 dB, and a range of 10 holds it at -10.
                    const double d = std::max(-rangeDb_, -slope_ * excessDb);
                    if (d != 0.0) g = dsp::dbToGainExp(d);
                }
            }
            const double dry = lp + hp;
            const double wet = split_ ? hp * g + lp : (lp + hp) * g;
            if (out) out[i] = static_cast<float>(dsp::flushDenormal(dry + (wet - dry) * mix.at(i)));
            // Reports the gain before the mix is applied: 0 means no reduction, -0.5 half gain.
            if (gr) gr[i] = static_cast<float>(g - 1.0);
        }
        previousMix_ = mix_;
        lowpass_.tidy();
        // The powers feed back into themselves, so a non-finite value would persist in every later
        // block; restarting from zero lets them recover.
        highPower_ = std::isfinite(ph) ? dsp::flushDenormal(ph) : 0.0;
        fullPower_ = std::isfinite(pf) ? dsp::flushDenormal(pf) : 0.0;
    }

private:
    void design() {
        // Keeps the corner below half the sample rate: at 8000 Hz a setting of 11500 becomes 3600.
        const double w0 = dsp::cookbookW0(std::min(freqHz_, 0.45 * sampleRate_), sampleRate_);
        coeffs_ = dsp::cookbookLowpass(w0, kLowpassQ);
        powerPole_ = dsp::followerCoeff(kPowerSeconds, sampleRate_);
        dirty_ = false;
    }

    static constexpr double kLowpassQ = 0.6642111641550714;
    static constexpr double kPowerSeconds = 0.004695075480035154;

    const double sampleRate_;
    // parameters
    double freqHz_ = 6000.0, rangeDb_ = 10.0, pivotDb_ = -6.0, slope_ = 1.0, mix_ = 1.0;
    bool split_ = false;
    // coefficients, designed lazily at block start
    bool dirty_ = true;
    dsp::BiquadCoeffs coeffs_;
    double powerPole_ = 0.0;
    // state
    dsp::BiquadTdf2 lowpass_;
    double highPower_ = 0.0, fullPower_ = 0.0;
    double previousMix_ = -1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_logRatioDeEsser(Registry& r) {
    registerOp<kelm::ops::LogRatioDeEsserOp_Rt>(r, "logRatioDeEsser");
}
}  // namespace tshost
