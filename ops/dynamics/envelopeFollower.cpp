// Peak or RMS envelope follower with attack and release given as the time to
// cover 99 % of a step (40 dB). RMS mode smooths the square with the release
// pole before the peak-style follower.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/dynamics/follower.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Tracks the level of one channel with separate attack and release speeds, feeding the follower
// either the magnitude or a smoothed root mean square. The constructor and each time change call
// recompute(), so process() finds current poles. The envelope and the mean square persist between
// blocks.
class EnvelopeFollowerOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    explicit EnvelopeFollowerOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) { recompute(); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "attack") == 0) {
            attackMs_ = std::clamp(value, 0.1, 1000.0);
            recompute();
        } else if (std::strcmp(name, "release") == 0) {
            releaseMs_ = std::clamp(value, 1.0, 5000.0);
            recompute();
        } else if (std::strcmp(name, "mode") == 0) {
            // Truncation means 0.9 still selects peak mode; RMS needs 1 or more.
            rms_ = std::trunc(value) > 0.0;
        }
    }

    void reset() { envelope_ = meanSquare_ = 0.0; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            // Losing the input also clears the history, so a reconnected signal rises from zero.
            reset();
            return;
        }
        double e = envelope_, p = meanSquare_;
        for (int i = 0; i < n; ++i) {
            double x = in[i];
            double v;
            if (rms_) {
                // Advances in RMS mode only, so after a spell in peak mode it resumes from its old
                // value. The floor at zero keeps the square root valid.
                p = std::max(dsp::followToward(p, x * x, releasePole_), 0.0);
                v = std::sqrt(p);
            } else {
                v = std::fabs(x);
            }
            // In RMS mode the release pole acts twice, here and on the square, so falls are slower
            // than in peak mode, and rises are also slowed by the first stage.
            e = dsp::followToward(e, v, dsp::riseOrFall(e, v, attackPole_, releasePole_));
            out[i] = static_cast<float>(e);
        }
        // One infinite or NaN sample would otherwise stay in the recursion for good; each state is
        // checked on its own and restarts from zero.
        envelope_ = std::isfinite(e) ? e : 0.0;
        meanSquare_ = std::isfinite(p) ? p : 0.0;
    }

private:
    void recompute() {
        attackPole_ = dsp::coeff99(attackMs_ * 0.001, sampleRate_);
        releasePole_ = dsp::coeff99(releaseMs_ * 0.001, sampleRate_);
    }

    const double sampleRate_;
    // parameters
    double attackMs_ = 5.0;
    double releaseMs_ = 120.0;
    bool rms_ = false;
    // coefficients
    double attackPole_ = 0.0;
    double releasePole_ = 0.0;
    // state
    double envelope_ = 0.0;
    double meanSquare_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_envelopeFollower(Registry& r) {
    registerOp<kelm::ops::EnvelopeFollowerOp_Rt>(r, "envelopeFollower");
}
}  // namespace tshost
