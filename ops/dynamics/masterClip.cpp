// Mastering clipper: drive into a hard, soft-knee or smooth-norm curve with
// separate positive and negative ceilings, run at 1x to 8x through cascaded
// polyphase IIR half-bands, a 10 Hz DC blocker for asymmetric clipping, and a
// trim. Continuous parameters are smoothed per sample.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/halfband_iir.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Drives the input into an oversampling cascade, clips each oversampled value, comes back down,
// then blocks DC and applies the trim. For continuous parameters setParam only moves targets, and
// run steps the smoothed values toward them once per input sample. process picks a loop compiled
// for the current mode, so the curve is not chosen again for each value. Cascade and DC blocker
// memory lasts across blocks until reset; changing the oversampling also clears the cascade and
// changes the reported latency.
class MasterClipOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"out", "gr"};
    static constexpr tshost::SelectorParams<3> kSelectorParams{{
        {"mode", {0, 1, 2}}, {"oversampling", {1, 2, 4, 8}}, {"dcBlock", {0, 1}}}};

    enum class Mode { Hard = 0, SoftKnee = 1, SmoothNorm = 2 };

    // Group delays of the cascades (3.97, 5.96, 6.95 samples) rounded down, by stage count.
    static constexpr std::array<int, 4> kLatencyByStages{0, 3, 5, 6};

    explicit MasterClipOp_Rt(double sampleRate)
        : sampleRate_(dsp::validRate(sampleRate)), design_(dsp::designHalfband()), cascade_(design_) {
        // Three stages is 8x, the same choice setParam falls back to for an unlisted oversampling
        // value.
        cascade_.setStages(3);
    }

    void setParam(const char* name, double value) {
        if (!name) return;
        const bool finite = std::isfinite(value);
        // A non-finite value selects the fallback instead of being ignored, because std::clamp
        // would let NaN through to the smoothers. The fallbacks equal the starting values of the
        // members.
        auto clampOr = [&](double lo, double hi, double fallback) { return finite ? std::clamp(value, lo, hi) : fallback; };
        if (std::strcmp(name, "mode") == 0) {
            // Values other than 0 and 2, NaN included, select the soft knee.
            mode_ = value == 0.0 ? Mode::Hard : value == 2.0 ? Mode::SmoothNorm : Mode::SoftKnee;
        } else if (std::strcmp(name, "ceilingDb") == 0) {
            ceiling_.target = dsp::dbToGain(clampOr(-24.0, 0.0, 0.0));
        } else if (std::strcmp(name, "driveDb") == 0) {
            drive_.target = dsp::dbToGain(clampOr(-12.0, 24.0, 0.0));
        } else if (std::strcmp(name, "softness") == 0) {
            softness_.target = clampOr(0.0, 1.0, 0.375);
        } else if (std::strcmp(name, "shape") == 0) {
            shape_.target = clampOr(1.0, 8.0, 4.0);
        } else if (std::strcmp(name, "asymmetry") == 0) {
            asymmetry_.target = clampOr(0.9, 1.0, 1.0);
        } else if (std::strcmp(name, "oversampling") == 0) {
            const int stages = value == 1.0 ? 0 : value == 2.0 ? 1 : value == 4.0 ? 2 : 3;
            // Clearing drops the filter memory and so interrupts the signal; setting the same
            // factor again must not do that.
            if (stages != cascade_.stages()) {
                cascade_.setStages(stages);
                cascade_.clear();
            }
        } else if (std::strcmp(name, "dcBlock") == 0) {
            dcBlock_ = value != 0.0;
        } else if (std::strcmp(name, "trim") == 0) {
            trim_.target = dsp::dbToGain(clampOr(-24.0, 24.0, 0.0));
        }
    }

    void reset() {
        cascade_.clear();
        dcIn_ = dcOut_ = 0.0;
        // Jumps each smoothed value to its target, so the first sample after a reset does not
        // glide from old settings.
        for (Smoothed* s : smoothed()) s->value = s->target;
    }

    int latency() const { return kLatencyByStages[static_cast<std::size_t>(cascade_.stages())]; }

    void process(const float* in, float* out, float* gr, int n) {
        if (!out && !gr) return;
        if (!in) {
            if (out) std::fill_n(out, std::max(n, 0), 0.0f);
            if (gr) std::fill_n(gr, std::max(n, 0), 0.0f);
            return;
        }
        switch (mode_) {
            case Mode::Hard: run<Mode::Hard>(in, out, gr, n); break;
            case Mode::SoftKnee: run<Mode::SoftKnee>(in, out, gr, n); break;
            case Mode::SmoothNorm: run<Mode::SmoothNorm>(in, out, gr, n); break;
        }
        cascade_.tidy();
        // The blocker feeds its output back, so one non-finite sample would otherwise stay in it
        // for good.
        if (!std::isfinite(dcIn_) || !std::isfinite(dcOut_)) dcIn_ = dcOut_ = 0.0;
    }

    // The clipping curve for one sample with limit `limit` (positive).
    template <Mode M>
    static double clip(double v, double limit, double softness, double shape) {
        const double a = std::fabs(v);
        const double sign = v >= 0.0 ? 1.0 : -1.0;
        if constexpr (M == Mode::Hard) {
            return sign * std::min(limit, a);
        } else if constexpr (M == Mode::SoftKnee) {
            // The knee starts at 0.98 of the limit for softness 0, at 0.5 for softness 1 and at
            // 0.8 for the default 0.375. It stays below the limit, so the division by limit - knee
            // cannot be by zero.
            const double knee = (0.98 - 0.48 * softness) * limit;
            if (a <= knee) return v;
            if (a >= limit) return sign * limit;
            const double t = (a - knee) / (limit - knee);
            // The cubic runs from 0 to 1 with slope 1 at the knee and slope 0 at the limit, so it
            // joins both straight parts without a corner. With limit 1 and knee 0.8, an input of
            // 0.9 gives t = 0.5 and an output of 0.925.
            return sign * ((t + t * t - t * t * t) * (limit - knee) + knee);
        } else {
            const double r = a / limit;
            // Approaches the limit gradually, and a larger shape bends later and harder: at r = 1
            // and shape 4 the output is 0.841 of the limit.
            return sign * limit * r / std::pow(1.0 + std::pow(r, shape), 1.0 / shape);
        }
    }

private:
    struct Smoothed {
        double target, value, coeff;
        double step() {
            value += (target - value) * coeff;
            // Ends the exponential tail exactly on the target; softness can aim at 0, where the
            // tail would otherwise shrink into denormals.
            if (std::fabs(value - target) < 1e-30) value = target;
            return value;
        }
    };
    // reset reaches the smoothers through this list, so a new smoothed parameter has to be added
    // here too.
    std::array<Smoothed*, 6> smoothed() { return {&ceiling_, &drive_, &softness_, &shape_, &asymmetry_, &trim_}; }

    template <Mode M>
    void run(const float* in, float* out, float* gr, int n) {
        const double dcPole = dcPole_;
        for (int i = 0; i < n; ++i) {
            const double ceiling = ceiling_.step(), drive = drive_.step(), softness = softness_.step();
            const double shape = shape_.step(), asymmetry = asymmetry_.step(), trim = trim_.step();
            double work[dsp::HalfbandCascade::kMaxFactor];
            cascade_.up(in[i] * drive, work);
            // Starting at -1 lets a first value of 0 register as the loudest.
            double loudest = -1.0, loudestOut = 0.0;
            for (int k = 0; k < cascade_.factor(); ++k) {
                const double v = work[k];
                // The asymmetry lowers only the negative limit: ceiling 1 and asymmetry 0.9 clip
                // at +1 and -0.9.
                const double y = clip<M>(v, v >= 0.0 ? ceiling : ceiling * asymmetry, softness, shape);
                if (std::fabs(v) > loudest) {
                    loudest = std::fabs(v);
                    loudestOut = std::fabs(y);
                }
                work[k] = y;
            }
            const double y0 = cascade_.down(work);
            double y = y0;
            // With equal limits the curve is symmetric and adds no offset of its own, so the
            // blocker is bypassed.
            if (dcBlock_ && asymmetry < 1.0) {
                y = dsp::flushDenormal(dcPole * dcOut_ + (y0 - dcIn_));
                dcOut_ = y;
            } else {
                dcOut_ = 0.0;
            }
            // Updated even while the blocker is bypassed, so that when it engages the first
            // difference is between neighbouring samples and not against a stale one.
            dcIn_ = y0;
            if (out) out[i] = static_cast<float>(trim * y);
            // Compares output and input at the loudest oversampled point: a peak of 2 clipped to 1
            // reports -0.5. The test avoids 0 / 0 on silence.
            if (gr) gr[i] = static_cast<float>(loudest > 0.0 ? loudestOut / loudest - 1.0 : 0.0);
        }
    }

    const double sampleRate_;
    // Must stay declared before cascade_, which is constructed from it, since members initialise
    // in declaration order; sampleRate_ likewise precedes the coefficients computed from it.
    const dsp::HalfbandDesign design_;
    const double dcPole_ = std::exp(-dsp::kTwoPi * 10.0 / sampleRate_);  // 10 Hz one-pole high-pass
    // parameters: targets and their smoothed values
    Mode mode_ = Mode::SoftKnee;
    bool dcBlock_ = true;
    Smoothed ceiling_{1.0, 1.0, dsp::onePoleCoeff(0.02, sampleRate_)};
    Smoothed drive_{1.0, 1.0, dsp::onePoleCoeff(0.03, sampleRate_)};
    Smoothed softness_{0.375, 0.375, dsp::onePoleCoeff(0.03, sampleRate_)};
    Smoothed shape_{4.0, 4.0, dsp::onePoleCoeff(0.03, sampleRate_)};
    Smoothed asymmetry_{1.0, 1.0, dsp::onePoleCoeff(0.03, sampleRate_)};
    Smoothed trim_{1.0, 1.0, dsp::onePoleCoeff(0.01, sampleRate_)};
    // state
    dsp::HalfbandCascade cascade_;
    double dcIn_ = 0.0, dcOut_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_masterClip(Registry& r) { registerOp<kelm::ops::MasterClipOp_Rt>(r, "masterClip"); }
}  // namespace tshost
