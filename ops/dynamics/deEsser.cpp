// Split-band de-esser: a fourth-order crossover (two Butterworth sections per
// side) at "freq"; a peak follower on the high band drives a compressor with a
// 4 dB soft knee and a range cap, applied to the high band only before the
// bands are summed again.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/dynamics/follower.h"
#include "ops/dynamics/sections.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Splits one channel into two bands, follows the level of the high band and turns that band down
// while it is loud. Parameter changes that affect the filters or the follower poles only raise a
// flag, and process() runs design() at the start of the next block, before any filter steps.
// Filter memories, the envelope and the last mix carry over between blocks; reset() restores their
// starting values and leaves parameters and coefficients alone.
class DeEsserOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"out", "gr"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"listen", {0, 1}}}};

    static constexpr double kKneeDb = 4.0;

    // Output level H for a high-band level G, both in dB: a 4 dB quadratic knee around T.
    static double gainComputer(double levelDb, double thresholdDb, double ratio) {
        if (levelDb > thresholdDb - kKneeDb / 2 && levelDb < thresholdDb + kKneeDb / 2) {
            // Position in the knee, from 0 at the lower edge to 1 at the upper; 0.25 is 1 /
            // kKneeDb, so the two must change together. With threshold -30 and ratio 6, level -30
            // gives d = 0.5 and output -30.42. At -28, d = 1 would give -29.67, which equals the
            // straight line below, so the curve has no step.
            const double d = (levelDb - thresholdDb + kKneeDb / 2) * 0.25;
            return levelDb + (1.0 / ratio - 1.0) * kKneeDb * d * d * 0.5;
        }
        if (levelDb >= thresholdDb + kKneeDb / 2) return thresholdDb + (levelDb - thresholdDb) / ratio;
        return levelDb;
    }

    explicit DeEsserOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    // Values that are not finite are ignored: one NaN would make every output invalid.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "freq") == 0) {
            freqHz_ = std::clamp(value, 2000.0, 12000.0);
            dirty_ = true;
        } else if (std::strcmp(name, "thresholdDb") == 0) {
            thresholdDb_ = std::clamp(value, -60.0, 0.0);
        } else if (std::strcmp(name, "ratio") == 0) {
            // A ratio of at least 1 keeps the computed change at or below 0 dB, so the band is not
            // boosted.
            ratio_ = std::clamp(value, 1.0, 20.0);
        } else if (std::strcmp(name, "rangeDb") == 0) {
            rangeDb_ = std::clamp(value, 0.0, 24.0);
        } else if (std::strcmp(name, "attackMs") == 0) {
            attackMs_ = std::clamp(value, 0.1, 10.0);
            dirty_ = true;
        } else if (std::strcmp(name, "releaseMs") == 0) {
            releaseMs_ = std::clamp(value, 10.0, 300.0);
            dirty_ = true;
        } else if (std::strcmp(name, "listen") == 0) {
            listen_ = dsp::switchOn(value);
        } else if (std::strcmp(name, "mix") == 0) {
            mix_ = std::clamp(value, 0.0, 1.0);
        }
    }

    void reset() {
        for (dsp::BiquadTdf2* s : {&low1_, &low2_, &high1_, &high2_}) s->reset();
        envelope_ = 0.0;
        previousMix_ = -1.0;
    }

    void process(const float* in, float* out, float* gr, int n) {
        if (!out && !gr) return;
        if (dirty_) design();
        const dsp::MixGlide mix(previousMix_, mix_, n);
        double env = envelope_;
        for (int i = 0; i < n; ++i) {
            // A missing input runs as silence, so the filters ring out and the envelope releases
            // instead of freezing.
            const double x = in ? static_cast<double>(in[i]) : 0.0;
            const double hb = high2_.step(highpass_, high1_.step(highpass_, x));
            const double e = std::fabs(hb);
            env = dsp::followBlend(env, e, env < e ? attackPole_ : releasePole_);
            const double levelDb = dsp::amplitudeDb(env + 1e-12);
            const double reductionDb = gainComputer(levelDb, thresholdDb_, ratio_) - levelDb;
            // At the defaults, a level of -12 dB gives -30 + 18 / 6 = -27, a reduction of -15 dB;
            // the range limits it to -12 dB, a gain near 0.25.
            const double g = dsp::dbToGainExp(std::max(-rangeDb_, reductionDb));
            // Stepped in listen mode too, where the result is unused, so the low band's state is
            // current when listening ends.
            const double lb = low2_.step(lowpass_, low1_.step(lowpass_, x));
            double y;
            if (listen_) {
                y = hb * g;
            } else {
                // Dry is the sum of both bands, not x: it carries the same crossover phase shift
                // as wet, so a partial mix does not comb.
                const double dry = lb + hb, wet = lb + hb * g;
                y = dry + (wet - dry) * mix.at(i);
            }
            if (out) out[i] = static_cast<float>(dsp::flushDenormal(y));
            if (gr) gr[i] = static_cast<float>(g - 1.0);
        }
        previousMix_ = mix_;
        for (dsp::BiquadTdf2* s : {&low1_, &low2_, &high1_, &high2_}) s->tidy();
        // A NaN here would feed back into each later block, so the envelope restarts from zero.
        envelope_ = std::isfinite(env) ? dsp::flushDenormal(env) : 0.0;
    }

private:
    void design() {
        // Keeps the corner below Nyquist: at a 16 kHz rate, a 12 kHz setting is designed at 7.2
        // kHz.
        const double w0 = dsp::cookbookW0(std::min(freqHz_, 0.45 * sampleRate_), sampleRate_);
        lowpass_ = dsp::cookbookLowpass(w0, kButterworthQ);
        highpass_ = dsp::cookbookHighpass(w0, kButterworthQ);
        attackPole_ = dsp::followerCoeff(attackMs_ * 0.001, sampleRate_);
        releasePole_ = dsp::followerCoeff(releaseMs_ * 0.001, sampleRate_);
        dirty_ = false;
    }

    static constexpr double kButterworthQ = 0.70710678118654752;  // alpha = sin(w0) / sqrt 2

    const double sampleRate_;
    // parameters
    double freqHz_ = 6000.0, thresholdDb_ = -30.0, ratio_ = 6.0, rangeDb_ = 12.0;
    double attackMs_ = 0.5, releaseMs_ = 60.0, mix_ = 1.0;
    bool listen_ = false;
    // coefficients, designed lazily at block start
    bool dirty_ = true;
    dsp::BiquadCoeffs lowpass_, highpass_;
    double attackPole_ = 0.0, releasePole_ = 0.0;
    // state
    dsp::BiquadTdf2 low1_, low2_, high1_, high2_;
    double envelope_ = 0.0;
    double previousMix_ = -1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_deEsser(Registry& r) { registerOp<kelm::ops::DeEsserOp_Rt>(r, "deEsser"); }
}  // namespace tshost
