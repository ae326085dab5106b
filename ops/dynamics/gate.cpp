// Noise gate: a five-state machine (closed, opening, open, hold, closing) on a
// key envelope with open and close thresholds 3 dB apart, a hold time and a
// floor; the gain glides to its target with the attack or release pole.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/dynamics/keyed_gain.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class GateOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "sidechain"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kHysteresis = 0.7079457843841379;  // -3 dB from open to close threshold

    explicit GateOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)), key_(sampleRate_) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "threshold") == 0) {
            openThreshold_ = std::max(value, 0.0);
            closeThreshold_ = openThreshold_ * kHysteresis;
        } else if (std::strcmp(name, "attackMs") == 0) {
            attackPole_ = dsp::followerCoeff(std::max(value, 0.01) / 1000.0, sampleRate_);
        } else if (std::strcmp(name, "holdMs") == 0) {
            // 64-bit arithmetic, then held to the int range: a long hold is just very long.
            holdLength_ = static_cast<int>(dsp::roundToInt(std::max(value, 0.0) / 1000.0 * sampleRate_, 0,
                                                           dsp::kIntMax, 0));
        } else if (std::strcmp(name, "releaseMs") == 0) {
            releasePole_ = dsp::followerCoeff(std::max(value, 0.01) / 1000.0, sampleRate_);
        } else if (std::strcmp(name, "floor") == 0) {
            floor_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "mix") == 0) {
            mix_ = std::clamp(value, 0.0, 1.0);
        }
    }

    void reset() {
        state_ = State::Closed;
        holdCounter_ = 0;
        key_.envelope = 0.0;
        gain_ = 0.0;
    }

    void process(const float* in, const float* sidechain, float* out, int n) {
        if (!out) return;
        gain_ = dsp::runKeyedGain(in, sidechain, out, n, mix_, key_, gain_, [this](double e, double& g) {
            const bool rising = advance(e, g);
            const double target = state_ == State::Closed || state_ == State::Closing ? floor_ : 1.0;
            return dsp::GainAim{target, rising ? attackPole_ : releasePole_};
        });
        // A non-finite input leaves a non-finite key or gain: start over from the reset state.
        if (!std::isfinite(gain_) || !std::isfinite(key_.envelope)) reset();
    }

private:
    enum class State { Closed, Opening, Open, Hold, Closing };

    // One step of the state machine; may snap g. True when the gain glides with the attack pole.
    bool advance(double e, double& g) {
        switch (state_) {
            case State::Closed:
                if (e >= openThreshold_) {
                    state_ = State::Opening;
                    return true;
                }
                return false;
            case State::Opening:
                if (g >= 0.9999) {
                    g = 1.0;
                    state_ = State::Open;
                    return false;
                }
                if (e < closeThreshold_) {
                    state_ = State::Closing;
                    return false;
                }
                return true;
            case State::Open:
                if (e < closeThreshold_) {
                    state_ = State::Hold;
                    holdCounter_ = holdLength_;
                }
                return false;
            case State::Hold:
                if (e >= openThreshold_) {
                    state_ = State::Open;
                } else if (holdCounter_-- <= 1) {
                    state_ = State::Closing;
                }
                return false;
            case State::Closing:
                if (e >= openThreshold_) {
                    state_ = State::Opening;
                    return true;
                }
                if (g <= floor_ + 1e-5) {
                    g = floor_;
                    state_ = State::Closed;
                }
                return false;
        }
        return false;
    }

    const double sampleRate_;
    // parameters
    double openThreshold_ = 0.1;
    double closeThreshold_ = 0.1 * kHysteresis;
    double attackPole_ = dsp::followerCoeff(0.001, sampleRate_);
    double releasePole_ = dsp::followerCoeff(0.1, sampleRate_);
    int holdLength_ = static_cast<int>(dsp::roundToInt(sampleRate_ * 0.02, 0, dsp::kIntMax, 0));
    double floor_ = 0.0;
    double mix_ = 1.0;
    // state
    dsp::KeyFollower key_;
    double gain_ = 0.0;
    State state_ = State::Closed;
    int holdCounter_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_gate(Registry& r) { registerOp<kelm::ops::GateOp_Rt>(r, "gate"); }
}  // namespace tshost
