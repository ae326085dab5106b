// Stereo program limiter: per channel the gain (in dB) glides toward the gain
// that holds the detector at the ceiling, with a one-pole attack, an optional
// hold, and a release blended between a slow and a fast time by the crest
// factor (smoothstep between the low and high crest figures), lengthened when
// low frequencies dominate. The detector is the input or the "peak" input (a
// look-ahead window peak); "link" blends each detector toward the louder one.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/dynamics/follower.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Turns one or two channels down by a gain worked out afresh for each sample. process glides the
// ceiling and link toward their targets, builds a detector level per channel and passes it to
// stepChannel, which updates the level followers, moves the gain and writes the outputs. The
// followers measure the input itself, not the "peak" input, and releaseMs reads them to choose the
// release time. recalc turns stored times into poles and a hold length, so it must follow a change
// to any value it reads.
class ProgramLimiterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<2> kInputs{"in", "peak"};
    static constexpr tshost::PortNames<2> kOutputs{"out", "gr"};

    struct Channel {
        double gainDb = 0.0;
        dsp::HoldCounter hold;
        double fastPeak = 0.0;
        double meanSquare = 0.0;
        double lfMeanSquare = 0.0;
        double lfState = 0.0;
    };

    explicit ProgramLimiterOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) { recalc(); }

    // The release times, crest figures and lfProtectMs need no recalc, since releaseMs reads them
    // directly. Ceiling and link only move their targets here; process glides to them, which keeps
    // the gain from jumping.
    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "ceilingDb") == 0) {
            ceilingTarget_ = dsp::dbToGain(std::clamp(value, -24.0, 0.0));
        } else if (std::strcmp(name, "link") == 0) {
            linkTarget_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "attackMs") == 0) {
            attackMs_ = std::clamp(value, 0.01, 50.0);
            recalc();
        } else if (std::strcmp(name, "releaseFastMs") == 0) {
            releaseFastMs_ = std::clamp(value, 1.0, 1000.0);
        } else if (std::strcmp(name, "releaseSlowMs") == 0) {
            releaseSlowMs_ = std::clamp(value, 10.0, 10000.0);
        } else if (std::strcmp(name, "holdMs") == 0) {
            holdMs_ = std::clamp(value, 0.0, 50.0);
            recalc();
        } else if (std::strcmp(name, "lowCrestDb") == 0) {
            lowCrestDb_ = std::clamp(value, 0.0, 30.0);
        } else if (std::strcmp(name, "highCrestDb") == 0) {
            highCrestDb_ = std::clamp(value, 0.0, 40.0);
        } else if (std::strcmp(name, "fastPeakMs") == 0) {
            fastPeakMs_ = std::clamp(value, 0.1, 100.0);
            recalc();
        } else if (std::strcmp(name, "rmsWindowMs") == 0) {
            rmsWindowMs_ = std::clamp(value, 1.0, 500.0);
            recalc();
        } else if (std::strcmp(name, "lfProtectMs") == 0) {
            lfProtectMs_ = std::clamp(value, 0.0, 500.0);
        } else if (std::strcmp(name, "lfCrossoverHz") == 0) {
            lfCrossoverHz_ = std::clamp(value, 20.0, 500.0);
            recalc();
        }
    }

    // Puts the smoothed ceiling and link straight on their targets, so no glide from older
    // settings follows a reset. Parameters are kept.
    void reset() {
        left_ = {};
        right_ = {};
        ceiling_ = ceilingTarget_;
        link_ = linkTarget_;
    }

    void process(const float* inL, const float* inR, const float* peakL, const float* peakR, float* outL,
                 float* outR, float* grL, float* grR, int n) {
        if (!outL && !outR && !grL && !grR) return;
        // With no right input, output or reduction buffer the right channel is not run, and dR
        // copies dL so that linking leaves the left detector unchanged.
        const bool stereo = inR || outR || grR;
        for (int i = 0; i < n; ++i) {
            ceiling_ = smooth(ceiling_, ceilingTarget_, ceilingCoeff_);
            link_ = smooth(link_, linkTarget_, linkCoeff_);
            const double xL = inL ? static_cast<double>(inL[i]) : 0.0;
            const double xR = inR ? static_cast<double>(inR[i]) : 0.0;
            const double dL = std::fabs(peakL ? static_cast<double>(peakL[i]) : xL);
            const double dR = stereo ? std::fabs(peakR ? static_cast<double>(peakR[i]) : xR) : dL;
            const double loudest = std::max(dL, dR);
            // With detectors 0.5 and 1.0, a link of 0.5 gives the left channel 0.75 and the right
            // 1.0; a link of 1 gives both 1.0.
            stepChannel(left_, xL, dL + (loudest - dL) * link_, i, outL, grL);
            if (stereo) stepChannel(right_, xR, dR + (loudest - dR) * link_, i, outR, grR);
        }
        // A non-finite sample would stay in the recursive followers for good, so the channel
        // restarts from zero at the end of the block. fastPeak needs no test, because such an
        // input also spoils meanSquare.
        for (Channel* c : {&left_, &right_})
            if (!std::isfinite(c->gainDb) || !std::isfinite(c->meanSquare) || !std::isfinite(c->lfMeanSquare))
                *c = {};
    }

private:
    static double smooth(double v, double target, double coeff) {
        v += (target - v) * coeff;
        return std::fabs(v - target) < 1e-30 ? target : v;
    }

    // Time-based poles are exp(-1 / samples): an attack of 0.5 ms at 48 kHz is 24 samples and
    // gives 0.959, the share of the old value kept per sample.
    void recalc() {
        attackPole_ = std::exp(-1.0 / (sampleRate_ * std::max(attackMs_, 0.001) * 0.001));
        fastPeakPole_ = std::exp(-1.0 / (sampleRate_ * std::max(fastPeakMs_, 0.001) * 0.001));
        rmsPole_ = std::exp(-1.0 / (std::max(rmsWindowMs_, 0.001) * 0.001 * sampleRate_));
        lfPole_ = std::exp(-dsp::kTwoPi * lfCrossoverHz_ / sampleRate_);
        holdSamples_ = static_cast<int>(dsp::roundToInt(0.001 * holdMs_ * sampleRate_, 0, dsp::kIntMax, 0));
    }

    // Release time blended between the slow and the fast one by the crest factor (smoothstep
    // from the low to the high crest figure), held up by the low-frequency protection.
    double releaseMs(const Channel& c) const {
        const double peak = std::max(c.fastPeak, 1e-12);
        const double crestDb = dsp::powerDb(peak * peak / std::max(c.meanSquare, 1e-24));
        double blend;
        // The crest figures are clamped separately and may meet or cross, so the division runs
        // only when low is below high. With the defaults a crest of 12 dB gives u = 0.5, blend 0.5
        // and a release of 240 ms.
        if (lowCrestDb_ < highCrestDb_) {
            const double u = std::clamp((crestDb - lowCrestDb_) / (highCrestDb_ - lowCrestDb_), 0.0, 1.0);
            blend = u * u * (3.0 - 2.0 * u);
        } else {
            blend = crestDb >= highCrestDb_ ? 1.0 : 0.0;
        }
        double ms = releaseFastMs_ + (releaseSlowMs_ - releaseFastMs_) * (1.0 - blend);
        // The square root turns a share of power into an amplitude ratio: with lfProtectMs at 300
        // and a quarter of the power low, the release is at least 150 ms. It can lengthen the
        // release but not shorten it.
        if (lfProtectMs_ > 0.0)
            ms = std::max(lfProtectMs_ * std::min(1.0, std::sqrt(c.lfMeanSquare / std::max(c.meanSquare, 1e-24))), ms);
        return ms;
    }

    void stepChannel(Channel& c, double x, double detector, int i, float* out, float* gr) {
        const double a = std::fabs(x);
        c.fastPeak = a > c.fastPeak ? a : dsp::followBlend(c.fastPeak, a, fastPeakPole_);
        c.meanSquare = dsp::followBlend(c.meanSquare, x * x, rmsPole_);
        if (c.fastPeak < 1e-30) c.fastPeak = 0.0;
        if (c.meanSquare < 1e-30) c.meanSquare = 0.0;
        c.lfState = dsp::flushDenormal(dsp::followBlend(c.lfState, x, lfPole_));
        c.lfMeanSquare = dsp::followBlend(c.lfMeanSquare, c.lfState * c.lfState, rmsPole_);
        if (c.lfMeanSquare < 1e-30) c.lfMeanSquare = 0.0;

        const double targetGain = std::min(ceiling_ / std::max(detector, 1e-12), 1.0);
        // A ceiling of 0.891 and a detector of 1.41 give a gain of 0.631, so the target is -4 dB.
        // The floor keeps the target finite for an infinite detector.
        const double targetDb = targetGain < 1.0 ? dsp::amplitudeDb(std::max(targetGain, 1e-12)) : 0.0;
        double k;
        // Each attacking sample restarts the hold, so its time counts from the moment the gain
        // stops falling.
        if (c.gainDb > targetDb) {
            k = attackPole_;
            c.hold.start(holdSamples_);
        } else if (c.hold.holds()) {
            k = 1.0;
        } else {
            k = std::exp(-1.0 / (releaseMs(c) * 0.001 * sampleRate_));
        }
        c.gainDb = std::min(c.gainDb * k + targetDb * (1.0 - k), 0.0);
        // Ending the release tail at exactly 0 dB makes the gain exactly 1, so an unreduced signal
        // passes unaltered.
        if (c.gainDb > -1e-30) c.gainDb = 0.0;
        const double g = c.gainDb == 0.0 ? 1.0 : dsp::dbToGainExp(c.gainDb);
        if (out) out[i] = static_cast<float>(x * g);
        if (gr) gr[i] = static_cast<float>(g - 1.0);
    }

    const double sampleRate_;
    // sampleRate_ must stay declared above these two, since member initialisers run in declaration
    // order.
    const double ceilingCoeff_ = dsp::onePoleCoeff(0.02, sampleRate_);
    const double linkCoeff_ = dsp::onePoleCoeff(0.03, sampleRate_);
    // parameters
    double attackMs_ = 0.5, releaseFastMs_ = 80.0, releaseSlowMs_ = 400.0, holdMs_ = 0.0;
    double lowCrestDb_ = 6.0, highCrestDb_ = 18.0, fastPeakMs_ = 5.0, rmsWindowMs_ = 50.0;
    double lfProtectMs_ = 0.0, lfCrossoverHz_ = 120.0;
    double ceilingTarget_ = 0.8912509381337456, linkTarget_ = 1.0;
    // coefficients
    double attackPole_ = 0.0, fastPeakPole_ = 0.0, rmsPole_ = 0.0, lfPole_ = 0.0;
    int holdSamples_ = 0;
    // state
    double ceiling_ = 0.8912509381337456, link_ = 1.0;
    Channel left_, right_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_programLimiter(Registry& r) { registerOp<kelm::ops::ProgramLimiterOp_Rt>(r, "programLimiter"); }
}  // namespace tshost
