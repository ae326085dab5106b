// Chorus ensemble: four taps of a 50 ms ring, each swept by its own triangle
// LFO (rates 1, 1.13, 1.27 and 1.41 times "rate", phases a quarter cycle
// apart) over 10 ms +- 5 ms x "depth", averaged and mixed with the dry signal.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/stored_param.h"
#include "ops/common/delay_line.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Each sample is written to the ring first, then four modulated delays are read from it and
// averaged. Depth and mix glide per sample towards their targets, whereas a new rate takes effect
// at the next block; the LFO phases carry on across blocks.
class EnsembleOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr int kTaps = 4;
    // Must exceed the longest tap, which is 15 ms plus one sample at full depth.
    static constexpr double kRingSeconds = 0.05;
    static constexpr double kBaseMs = 10.0;
    static constexpr double kSweepMs = 5.0;
    static constexpr double kSmoothingSeconds = 0.02;
    static constexpr std::array<double, kTaps> kRateMultipliers{1.0, 1.13, 1.27, 1.41};
    static constexpr std::array<float, kTaps> kStartPhases{0.0f, 0.25f, 0.5f, 0.75f};

    explicit EnsembleOp_Rt(double sampleRate)
        : sampleRate_(sampleRate),
          smoothing_(dsp::onePoleCoeff(kSmoothingSeconds, sampleRate)),
          ring_(dsp::delayLineLength(kRingSeconds, sampleRate, 4)) {
        // Needed to put the LFOs on their staggered start phases, as the member itself starts with
        // zeros.
        reset();
    }

    void setParam(const char* name, double value) {
        if (!name) return;
        if (std::strcmp(name, "rate") == 0) dsp::setIfFinite(rateHz_, value, 0.01, 10.0);
        else if (std::strcmp(name, "depth") == 0) dsp::setIfFinite(depth_.target, value, 0.0, 1.0);
        else if (std::strcmp(name, "mix") == 0) dsp::setIfFinite(mix_.target, value, 0.0, 1.0);
    }

    // The smoothed values jump to their targets, so playback after a reset begins without a glide.
    void reset() {
        ring_.clear();
        lfoPhases_ = kStartPhases;
        depth_.value = depth_.target;
        mix_.value = mix_.target;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        std::array<float, kTaps> phaseSteps;
        for (int k = 0; k < kTaps; ++k)
            phaseSteps[static_cast<std::size_t>(k)] = static_cast<float>(kRateMultipliers[static_cast<std::size_t>(k)] * rateHz_ / sampleRate_);
        const double sweepPerDepth = kSweepMs * 0.001 * sampleRate_;
        // The ring is read after this sample's write, one sample further back
        // than the line's own read-before-write taps.
        const double baseDelay = kBaseMs * 0.001 * sampleRate_ + 1.0;
        for (int i = 0; i < n; ++i) {
            const double x = dsp::inputAt(in, i);
            ring_.push(static_cast<float>(x));
            // Stepped once per sample, outside the tap loop; inside it the glide would run four
            // times as fast.
            depth_.step(smoothing_);
            mix_.step(smoothing_);
            const double sweep = sweepPerDepth * depth_.value;
            double sum = 0.0;
            for (std::size_t k = 0; k < kTaps; ++k) {
                float& phase = lfoPhases_[k];
                phase += phaseSteps[k];
                // One subtraction is enough: the fastest LFO runs at 10 x 1.41 = 14.1 Hz, far less
                // than a cycle per sample at audio rates.
                if (phase >= 1.0f) phase -= 1.0f;
                // Phases 0, 0.25, 0.5 and 0.75 give 1, 0, -1 and 0, so the taps start spread over
                // the sweep.
                const double tri = 2.0 * std::fabs(2.0 * phase - 1.0) - 1.0;
                // At 48 kHz and depth 0.5 the sweep is 120 samples around 481, so the delay runs
                // from 361 to 601 samples.
                sum += ring_.readLinear(tri * sweep + baseDelay);
            }
            // The factor 0.25 is one over kTaps and has to change with it.
            out[i] = static_cast<float>(x * (1.0 - mix_.value) + mix_.value * 0.25 * sum);
        }
    }

private:
    const double sampleRate_;
    const double smoothing_;
    double rateHz_ = 0.6;
    SmoothedParam depth_{0.5, 0.5};
    SmoothedParam mix_{0.5, 0.5};

    dsp::DelayLine<float> ring_;
    std::array<float, kTaps> lfoPhases_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_ensemble(Registry& r) { registerOp<kelm::ops::EnsembleOp_Rt>(r, "ensemble"); }
}  // namespace tshost
