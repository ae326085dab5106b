// Downward expander: below the threshold the level falls R times faster than
// the input (a quadratic soft knee of width K meets both lines and their
// slopes); the wanted gain, floored, is smoothed with attack (rising) and
// release (falling) poles.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/dynamics/keyed_gain.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class ExpanderOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "sidechain"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit ExpanderOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)), key_(sampleRate_) {}

    // Output level Q for an input level L, all in dB.
    static double staticCurve(double level, double threshold, double ratio, double knee) {
        if (level >= threshold + knee / 2.0) return level;
        if (knee > 0.0 && level > threshold - knee / 2.0) {
            const double d = level - threshold - knee / 2.0;
            return level - (ratio - 1.0) * d * d / (2.0 * knee);
        }
        return threshold + ratio * (level - threshold);
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "thresholdDb") == 0) {
            thresholdDb_ = value;
        } else if (std::strcmp(name, "ratio") == 0) {
            ratio_ = std::clamp(value, 1.0, 100.0);
        } else if (std::strcmp(name, "kneeDb") == 0) {
            kneeDb_ = std::max(value, 0.0);
        } else if (std::strcmp(name, "attackMs") == 0) {
            attackPole_ = dsp::followerCoeff(std::max(value, 0.01) / 1000.0, sampleRate_);
        } else if (std::strcmp(name, "releaseMs") == 0) {
            releasePole_ = dsp::followerCoeff(std::max(value, 0.01) / 1000.0, sampleRate_);
        } else if (std::strcmp(name, "floor") == 0) {
            floor_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "mix") == 0) {
            mix_ = std::clamp(value, 0.0, 1.0);
        }
    }

    void reset() {
        key_.envelope = 0.0;
        gain_ = 1.0;
    }

    void process(const float* in, const float* sidechain, float* out, int n) {
        if (!out) return;
        gain_ = dsp::runKeyedGain(in, sidechain, out, n, mix_, key_, gain_, [this](double e, double g) {
            const double level = std::log(e + 1e-12) * 20.0 / 2.302585092994046;
            const double q = staticCurve(level, thresholdDb_, ratio_, kneeDb_);
            // Above the knee Q = L and the wanted gain is exactly 1, without the exp.
            const double wanted = q == level ? 1.0 : std::min(std::max(dsp::dbToGainExp(q - level), floor_), 1.0);
            return dsp::GainAim{wanted, wanted > g ? attackPole_ : releasePole_};
        });
        // A non-finite input leaves a non-finite key or gain: start over from the reset state.
        if (!std::isfinite(gain_) || !std::isfinite(key_.envelope)) reset();
    }

private:
    const double sampleRate_;
    // parameters
    double thresholdDb_ = -40.0;
    double ratio_ = 2.0;
    double kneeDb_ = 6.0;
    double attackPole_ = dsp::followerCoeff(0.001, sampleRate_);
    double releasePole_ = dsp::followerCoeff(0.1, sampleRate_);
    double floor_ = 0.0;
    double mix_ = 1.0;
    // state
    dsp::KeyFollower key_;
    double gain_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_expander(Registry& r) { registerOp<kelm::ops::ExpanderOp_Rt>(r, "expander"); }
}  // namespace tshost
