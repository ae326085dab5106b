// Bucket-brigade delay model: a line of up to one second between two equal
// second-order Butterworth low-passes (anti-aliasing before, reconstruction
// after), with feedback from the reconstruction output back into the line.
// No clock noise or compander: the character is the filters, the linear reads
// and the loop, which darkens every repeat twice.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/delay_line.h"
#include "ops/common/filter_design.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_bbdDelay(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class BbdDelayOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // One second of line plus four guard samples; the longest delay is
    // length - 3, so the older tap of the linear read stays inside.
    static constexpr double kLineSeconds = 1.0;
    static constexpr int kGuardSamples = 4;
    static constexpr double kGlideSeconds = 0.05;
    static constexpr double kDefaultFilterHz = 6000.0;
    static constexpr double kMinFilterHz = 20.0;
    static constexpr double kMaxFilterRatio = 0.49;  // of the sample rate

    explicit BbdDelayOp_Rt(double sampleRate)
        : sampleRateHz_(validRate(sampleRate)),
          line_(delayLineLength(kLineSeconds, sampleRateHz_, kGuardSamples)),
          maxDelaySamples_(line_.length() - 3.0),
          glideCoeff_(onePoleCoeff(kGlideSeconds, sampleRateHz_)) {
        targetDelay_ = std::min(maxDelaySamples_, std::max(1.0, 0.25 * sampleRateHz_));
        delay_ = targetDelay_;
        filter_ = butterworthLowpass(std::min(kMaxFilterRatio * sampleRateHz_, kDefaultFilterHz), sampleRateHz_);
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "delayMs") == 0) {
            targetDelay_ = std::clamp(msToSamples(value, sampleRateHz_), 1.0, maxDelaySamples_);
        } else if (std::strcmp(name, "aaHz") == 0) {
            double hz = std::min(std::max(value, kMinFilterHz), kMaxFilterRatio * sampleRateHz_);
            filter_ = butterworthLowpass(hz, sampleRateHz_);
        } else if (std::strcmp(name, "feedback") == 0) {
            feedback_ = std::clamp(value, -0.95, 0.95);
        } else if (std::strcmp(name, "mix") == 0) {
            mix_ = std::clamp(value, 0.0, 1.0);
        }
    }

    void reset() {
        line_.clear();
        antiAlias_ = {};
        reconstruct_ = {};
        delay_ = targetDelay_;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const MixGains mix = equalPowerMix(mix_);
        const double target = targetDelay_;
        const double glide = glideCoeff_;
        const double feedback = feedback_;
        const BiquadCoeffs f = filter_;
        double delay = delay_;
        BiquadDF1 aa = antiAlias_;
        BiquadDF1 rc = reconstruct_;
        for (int i = 0; i < n; ++i) {
            double x = inputAt(in, i);
            delay += (target - delay) * glide;
            double delayed = flushDenormal(line_.readLinear(delay));
            line_.push(aa.stepFlushed(f, x + feedback * rc.y1));
            double wet = rc.stepFlushed(f, delayed);
            out[i] = static_cast<float>(x * mix.dry + wet * mix.wet);
        }
        delay_ = delay;
        antiAlias_ = aa;
        reconstruct_ = rc;

        // A non-finite input sample is in the filters and the line now, and
        // would be fed back for good: the echoes start again from silence.
        const bool finite = allFinite(in, n) && allFinite(out, n) && std::isfinite(aa.y1 + aa.y2 + rc.y1 + rc.y2);
        if (!finite) reset();
    }

private:
    // Second-order Butterworth low-pass; Q = sqrt(2) / 2 exactly, so alpha is sin(w) / sqrt(2).
    static BiquadCoeffs butterworthLowpass(double cutoffHz, double sampleRateHz) {
        return cookbookLowpass(cookbookW0(cutoffHz, sampleRateHz), std::sqrt(2.0) / 2.0);
    }

    // parameters
    double targetDelay_ = 0.0;  // samples
    double feedback_ = 0.35;
    double mix_ = 0.5;
    // fixed at construction
    const double sampleRateHz_;
    DelayLine<double> line_;
    const double maxDelaySamples_;
    const double glideCoeff_;
    // coefficients, shared by both filters
    BiquadCoeffs filter_{};
    // state
    double delay_ = 0.0;  // smoothed, samples
    // Direct form I, outputs flushed below 1e-30 so the decaying feedback loop never runs on denormals.
    BiquadDF1 antiAlias_;
    BiquadDF1 reconstruct_;
};

}  // namespace kelm::ops

void tshost::ts_register_bbdDelay(Registry& r) { registerOp<kelm::ops::BbdDelayOp_Rt>(r, "bbdDelay"); }
