// Three drifting formants: band-pass sections standing for the first three
// formants, whose centres follow damped random walks inside fixed ranges,
// summed, DC-blocked, saturated and blended equal-power with the dry signal.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

// Turns each input sample into a padded-down excitation for three band-pass sections whose centres
// wander independently of the input. Parameter writes are only stored; process() limits them once
// per block and derives the step sizes and gains from them. Within a sample, each formant moves
// its position, smooths its centre and redesigns its section before filtering, and the weighted
// outputs share one DC blocker. The walk, filter and blocker states carry over between blocks
// until reset().
class FormantDriftOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kFormants = 3;
    static constexpr double kStartHz[kFormants] = {500.0, 1400.0, 3000.0};
    static constexpr double kLowHz[kFormants] = {200.0, 700.0, 1800.0};
    static constexpr double kHighHz[kFormants] = {900.0, 2200.0, 4500.0};
    static constexpr double kQ[kFormants] = {3.0, 4.0, 5.0};
    static constexpr double kWeights[kFormants] = {1.0, 0.8, 0.5};
    static constexpr uint32_t kSeed = 0x12345678u;

    // reset() must run here, as value-initialised formants would start at 0 Hz, outside their
    // ranges.
    explicit FormantDriftOp_Rt(double sampleRate) : sampleRateHz_(sampleRate) { reset(); }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "driftAmount") == 0) driftAmount_ = value;
        else if (std::strcmp(name, "driftRate") == 0) driftRate_ = value;
        else if (std::strcmp(name, "damping") == 0) damping_ = value;
        else if (std::strcmp(name, "spread") == 0) spread_ = value;
        else if (std::strcmp(name, "mix") == 0) mix_ = value;
        else if (std::strcmp(name, "output") == 0) output_ = value;
    }

    void reset() {
        for (int j = 0; j < kFormants; ++j) formants_[j] = {kStartHz[j], kStartHz[j], 0.0, {}};
        // Reseeding makes the walk repeat identically after each reset, given the same settings.
        rng_.state = kSeed;
        previousSum_ = 0.0;
        dcBlock_ = 0.0;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double amount = cleaned(driftAmount_, 0.0, 1.0, 0.5);
        const double rate = cleaned(driftRate_, 0.1, 5.0, 1.0);
        const double damping = cleaned(damping_, 0.8, 0.999, 0.99);
        const double spread = cleaned(spread_, 0.0, 1.0, 0.5);
        const MixGains mix = equalPowerMix(cleaned(mix_, 0.0, 1.0, 1.0));
        const double gain = dbToGain(cleaned(output_, -24.0, 6.0, 0.0));
        // The square root offsets damping: lighter damping accumulates more kicks, so each is made
        // smaller and the typical velocity stays about the same. At the defaults, 0.141 * 0.5 * 1
        // * 0.1 gives about 0.007 Hz per sample.
        const double force = std::sqrt(1.0 - damping * damping) * amount * rate * 0.1;
        const double forces[kFormants] = {force, (1.0 + spread) * force, (1.0 + 2.0 * spread) * force};
        // Centres stay below 0.45 fs, where the band-pass is stable at any rate.
        const double maxCentreHz = 0.45 * sampleRateHz_;
        const double radPerHz = kTwoPi / sampleRateHz_;
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            const double e = x * 0.501187233627272;  // -6 dB
            double s = 0.0;
            for (int j = 0; j < kFormants; ++j) {
                Formant& f = formants_[j];
                // Maps a draw of 0 to -1 and one of 2147483648 to 0, so kicks push both ways.
                const double r = rng_.next() * (1.0 / 2147483648.0) - 1.0;
                f.velocity = f.velocity * damping + r * forces[j];
                f.position += f.velocity;
                // At a range edge the walk bounces back at half speed: 900.02 Hz moving at 0.04
                // becomes 900 moving at -0.02.
                if (f.position < kLowHz[j] || f.position > kHighHz[j]) {
                    f.position = std::clamp(f.position, kLowHz[j], kHighHz[j]);
                    f.velocity *= -0.5;
                }
                // Closes a thousandth of the gap per sample, rounding off the bounces.
                f.centre += (f.position - f.centre) * 0.001;
                // The cap matters at low rates: at 8 kHz it is 3600 Hz, below the third formant's
                // 4500 Hz limit.
                const double w0 = radPerHz * std::min(f.centre, maxCentreHz);
                s += kWeights[j] * f.section.step(cookbookBandpass(w0, kQ[j]), e);
            }
            s *= 4.0;
            // Needs the previous sample's sum, so previousSum_ is updated only afterwards.
            dcBlock_ = 0.9987 * dcBlock_ + s - previousSum_;
            previousSum_ = s;
            double y = (x * mix.dry + std::tanh(dcBlock_) * mix.wet) * gain;
            // Tested before the clamp, which would let a NaN through.
            if (!std::isfinite(y) || std::fabs(y) < kDenormalFloor) y = 0.0;
            out[i] = static_cast<float>(std::clamp(y, -2.0, 2.0));
        }
        // A non-finite input would leave the sections and the blocker silent for good.
        bool finite = std::isfinite(dcBlock_) && std::isfinite(previousSum_);
        for (const Formant& f : formants_) finite = finite && f.section.finite();
        // Positions and velocities are kept, since the input never reaches them.
        if (!finite) {
            for (Formant& f : formants_) f.section.reset();
            previousSum_ = dcBlock_ = 0.0;
        }
    }

private:
    static double cleaned(double v, double lo, double hi, double fallback) {
        // An infinite value takes the fallback, not the nearer limit.
        return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback;
    }

    struct Formant {
        double position;  // Hz, the random walk
        double centre;    // Hz, smoothed toward the position
        // Hz per sample
        double velocity;
        BiquadDF1 section;
    };

    const double sampleRateHz_;
    // parameters, raw
    double driftAmount_ = 0.5, driftRate_ = 1.0, damping_ = 0.99, spread_ = 0.5, mix_ = 1.0, output_ = 0.0;
    // state
    std::array<Formant, kFormants> formants_{};
    LcgRng rng_;
    double previousSum_ = 0.0;
    double dcBlock_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_formantDrift(Registry& r) { registerOp<kelm::ops::FormantDriftOp_Rt>(r, "formantDrift"); }
}  // namespace tshost
