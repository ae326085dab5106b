// Console channel compressor-limiter: a peak follower (fixed 3.69 ms attack,
// hold, selectable recovery) feeds the gain law g = 1 / (1 + v^p)^(1/p) of the
// level v over the threshold, p = 8 for the compressor knee, 16 for the
// limiter's; at v = 1 the gain is 2^(-1/p). Threshold and trim are smoothed.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/dynamics/follower.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class Tg12345CompLimOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"out", "gr"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    static constexpr double kAttackSeconds = 0.00369150309617764;
    static constexpr double kMaxHoldSeconds = 0.5;

    // Gain of the knee 1 / (1 + v^p)^(1/p) for a level v relative to the threshold; p is 8 or 16,
    // so the powers and roots are products and square roots.
    static double kneeGain(double v, bool limiter) {
        if (v <= 1e-9) return 1.0;
        const double v2 = v * v, v4 = v2 * v2, v8 = v4 * v4;
        double root = std::sqrt(std::sqrt(std::sqrt(1.0 + (limiter ? v8 * v8 : v8))));
        if (limiter) root = std::sqrt(root);
        return (v / root) / v;
    }

    explicit Tg12345CompLimOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) { recompute(); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "threshold") == 0) {
            thresholdDb_ = std::clamp(value, -60.0, 0.0);
        } else if (std::strcmp(name, "mode") == 0) {
            limiter_ = dsp::switchOn(value);
        } else if (std::strcmp(name, "recoveryMs") == 0) {
            recoveryMs_ = std::clamp(value, 1.0, 10000.0);
            recompute();
        } else if (std::strcmp(name, "hold") == 0) {
            hold_ = std::clamp(value, 0.0, 1.0);
            recompute();
        } else if (std::strcmp(name, "trim") == 0) {
            trimTarget_ = dsp::dbToGain(std::clamp(value, -48.0, 48.0));
        }
    }

    void reset() {
        envelope_ = 0.0;
        holdCounter_ = {};
        trim_ = trimTarget_;
        thresholdSmoothedDb_ = thresholdDb_;
    }

    void process(const float* in, float* out, float* gr, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            if (gr) std::fill_n(gr, std::max(n, 0), 0.0f);
            return;
        }
        double env = envelope_;
        double threshold = std::max(dsp::dbToGainExp(thresholdSmoothedDb_), 1e-9);
        double thresholdCachedDb = thresholdSmoothedDb_;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            thresholdSmoothedDb_ += (thresholdDb_ - thresholdSmoothedDb_) * thresholdCoeff_;
            if (thresholdSmoothedDb_ != thresholdCachedDb) {
                // The glide stalls on a fixed value, after which the conversion is reused.
                thresholdCachedDb = thresholdSmoothedDb_;
                threshold = std::max(dsp::dbToGainExp(thresholdSmoothedDb_), 1e-9);
            }
            const double a = std::fabs(x);
            if (a > env) {
                env += (a - env) * attackCoeff_;
                holdCounter_.start(holdSamples_);
            } else if (!holdCounter_.holds()) {
                env -= releaseCoeff_ * env;
            }
            if (env < 1e-30) env = 0.0;
            const double g = kneeGain(env / threshold, limiter_);
            trim_ += (trimTarget_ - trim_) * trimCoeff_;
            double y = x * g * trim_;
            if (!std::isfinite(y) || std::fabs(y) < 1e-30) y = 0.0;
            out[i] = static_cast<float>(y);
            if (gr) gr[i] = static_cast<float>(std::clamp(g - 1.0, -1.0, 0.0));
        }
        envelope_ = std::isfinite(env) ? env : 0.0;
    }

private:
    void recompute() {
        releaseCoeff_ = 1.0 - std::exp(-1.0 / (sampleRate_ * std::max(recoveryMs_ * 0.001, 0.001)));
        attackCoeff_ = dsp::onePoleCoeff(kAttackSeconds, sampleRate_);
        holdSamples_ = static_cast<int>(dsp::roundToInt(hold_ * kMaxHoldSeconds * sampleRate_, 0, dsp::kIntMax, 0));
    }

    const double sampleRate_;
    const double trimCoeff_ = dsp::onePoleCoeff(0.02, sampleRate_);
    const double thresholdCoeff_ = dsp::onePoleCoeff(0.03, sampleRate_);
    // parameters
    double thresholdDb_ = -12.0;
    bool limiter_ = false;  // knee order 16 instead of 8
    double recoveryMs_ = 250.0;
    double hold_ = 0.3;
    double trimTarget_ = 1.0;
    // coefficients
    double releaseCoeff_ = 0.0, attackCoeff_ = 0.0;
    int holdSamples_ = 0;
    // state
    double envelope_ = 0.0;
    dsp::HoldCounter holdCounter_;
    double trim_ = 1.0;
    double thresholdSmoothedDb_ = -12.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tg12345CompLim(Registry& r) { registerOp<kelm::ops::Tg12345CompLimOp_Rt>(r, "tg12345CompLim"); }
}  // namespace tshost
