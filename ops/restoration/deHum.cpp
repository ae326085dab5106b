// Mains hum removal: a cascade of up to 16 notches on the mains frequency and
// its harmonics below 0.45 fs, each with the same bandwidth in Hz (quality q k
// on harmonic k) and blended to its own depth, an optional 5 Hz DC blocker, a
// listen mode for the removed part and a linear mix glided across each block.
// The stages are designed in the first block after a change.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Runs each sample through the active notches in series, then the DC blocker if it is on, and
// outputs either the filtered signal blended with the input or the difference between the two.
// setParam only stores values and raises redesign_; process picks the flag up before its sample
// loop, so coefficients stay fixed within a block. A redesign leaves the filter memories alone,
// and reset clears those memories but keeps the coefficients.
class DeHumOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr int kMaxStages = 16;
    static constexpr tshost::SelectorParams<3> kSelectorParams{
        {{"dc", {0, 1}}, {"listen", {0, 1}}, {"harmonics", tshost::WholeNumbers{1, kMaxStages}}}};
    static constexpr double kHighestNotch = 0.45;  // of the sample rate
    static constexpr double kDcCornerHz = 5.0;

    explicit DeHumOp_Rt(double sampleRate)
        : sampleRate_(dsp::validRate(sampleRate)), dcPole_(1.0 - dsp::kTwoPi * kDcCornerHz / sampleRate_) {}

    // Non-finite values are ignored.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "freq") == 0) freq_ = std::clamp(value, 45.0, 65.0);
        else if (std::strcmp(name, "harmonics") == 0)
            harmonics_ = static_cast<int>(dsp::floorToInt(value + 0.5, 1, kMaxStages, harmonics_));
        else if (std::strcmp(name, "q") == 0) q_ = std::clamp(value, 5.0, 100.0);
        else if (std::strcmp(name, "depthDb") == 0) depthDb_ = std::clamp(value, 0.0, 60.0);
        else if (std::strcmp(name, "slope") == 0) slope_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "dc") == 0) { dcOn_ = dsp::switchOn(value); return; }
        else if (std::strcmp(name, "listen") == 0) { listen_ = dsp::switchOn(value); return; }
        else if (std::strcmp(name, "mix") == 0) { mix_ = std::clamp(value, 0.0, 1.0); return; }
        else return;
        redesign_ = true;
    }

    void reset() {
        for (Stage& s : stages_) s.s1 = s.s2 = 0.0;
        dcIn_ = dcOut_ = 0.0;
        // A negative value marks that no block has run yet, which cannot clash with a real mix of
        // 0 to 1; the next block then starts at its mix without a glide.
        previousMix_ = -1.0;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (redesign_) design();
        if (previousMix_ < 0.0) previousMix_ = mix_;
        const double step = (mix_ - previousMix_) / std::max(n, 1);
        double mix = previousMix_;
        for (int i = 0; i < n; ++i) {
            const double x = in ? in[i] : 0.0;
            double d = x;
            for (int j = 0; j < activeStages_; ++j) {
                Stage& s = stages_[static_cast<std::size_t>(j)];
                // Transposed direct form II: two memories per stage, and s1 must be updated before
                // s2 because it needs the old s2.
                const double u = s.b0 * d + s.s1;
                s.s1 = s.b1 * d - s.a1 * u + s.s2;
                s.s2 = s.b2 * d - s.a2 * u;
                // At the notch centre u settles to 0, leaving d times 1 - gain.
                d += s.gain * (u - d);
            }
            if (dcOn_) {
                dcOut_ = dcPole_ * dcOut_ + (d - dcIn_);
                dcIn_ = d;
                d = dcOut_;
            }
            // Stepping before use lands the last sample on the target: from 0 to 1 over 4 samples
            // gives 0.25, 0.5, 0.75, 1.
            mix += step;
            out[i] = static_cast<float>(dsp::flushDenormal(listen_ ? x - d : x + (d - x) * mix));
        }
        previousMix_ = mix_;
        bool finite = std::isfinite(dcOut_) && std::isfinite(dcIn_);
        for (Stage& s : stages_) {
            s.s1 = dsp::flushDenormal(s.s1);
            s.s2 = dsp::flushDenormal(s.s2);
            finite = finite && std::isfinite(s.s1) && std::isfinite(s.s2);
        }
        dcOut_ = dsp::flushDenormal(dcOut_);
        if (!finite) {
            // reset would also forget the mix, and the next change of it would jump instead of
            // gliding.
            const double keptMix = previousMix_;
            reset();
            previousMix_ = keptMix;
        }
    }

private:
    struct Stage {
        double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
        double s1 = 0.0, s2 = 0.0;
        double gain = 0.0;
    };

    // Notch on harmonic k = i + 1, blended to depth_i; stops at 0.45 fs.
    void design() {
        redesign_ = false;
        activeStages_ = 0;
        for (int i = 0; i < harmonics_; ++i) {
            const double k = i + 1.0;
            if (freq_ * k > kHighestNotch * sampleRate_) break;
            const double w = dsp::kTwoPi * freq_ * k / sampleRate_;
            // The quality q k cancels the k in the frequency: 60 Hz with q 30 gives a 2 Hz
            // bandwidth on each harmonic.
            const double alpha = std::sin(w) / (2.0 * q_ * k);
            Stage& s = stages_[static_cast<std::size_t>(i)];
            s.b0 = s.b2 = 1.0 / (1.0 + alpha);
            s.b1 = s.a1 = -2.0 * std::cos(w) / (1.0 + alpha);
            s.a2 = (1.0 - alpha) / (1.0 + alpha);
            // Depth falls linearly with i: 40 dB, slope 0.5 and 8 harmonics give 40 dB on the
            // first and 20 dB on the eighth. A single harmonic is handled apart because the
            // divisor would be 0.
            const double depth = harmonics_ == 1 ? depthDb_ : depthDb_ * (1.0 - slope_ * i / (harmonics_ - 1));
            s.gain = 1.0 - dsp::dbToGain(-depth);
            activeStages_ = i + 1;
        }
    }

    // Must stay declared ahead of dcPole_, whose initialiser reads it.
    const double sampleRate_;
    const double dcPole_;
    double freq_ = 60.0, q_ = 30.0, depthDb_ = 40.0, mix_ = 1.0, slope_ = 0.0;
    bool dcOn_ = false, listen_ = false;
    int harmonics_ = 8;
    std::array<Stage, kMaxStages> stages_{};
    int activeStages_ = 0;
    double dcIn_ = 0.0, dcOut_ = 0.0;
    double previousMix_ = -1.0;
    bool redesign_ = true;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_deHum(Registry& r) { registerOp<kelm::ops::DeHumOp_Rt>(r, "deHum"); }
}  // namespace tshost
