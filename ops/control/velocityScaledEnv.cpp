// ADSR whose attack and decay run faster for loud notes: a note start reads
// the velocity v and scales both rates by 2^((2v - 1) x velocityAmount), so at
// full depth velocity 1 halves the two times, 0.5 keeps them and 0 doubles
// them. Release time and levels do not depend on velocity.

#include <algorithm>
#include <array>
#include <cmath>

#include "ops/common/helpers.h"
#include "ops/control/envelope_stages.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class VelocityScaledEnvOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"gate", "velocity"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    enum Param { kAttackMs, kDecayMs, kSustain, kReleaseMs, kVelocityAmount, kParamCount };
    static constexpr std::array<EnvelopeParam, kParamCount> kParams{{
        {"attackMs", 0.0, 60000.0, 5.0},
        {"decayMs", 0.0, 60000.0, 50.0},
        {"sustain", 0.0, 1.0, 0.7},
        {"releaseMs", 0.0, 60000.0, 200.0},
        {"velocityAmount", 0.0, 1.0, 1.0},
    }};
    // Velocity read when the input is unconnected or not finite: the unscaled middle.
    static constexpr double kNeutralVelocity = 0.5;
    static constexpr double kLn2 = 0.6931471805599453;

    explicit VelocityScaledEnvOp_Rt(double sampleRate)
        : sampleRateHz_(dsp::validRate(sampleRate)), params_(envelopeDefaults(kParams)) {
        reset();
    }

    // Attack, decay and velocity depth take effect at the next note start (the
    // decay also at the end of an attack); the release rate changes at once.
    void setParam(const char* name, double value) {
        int p = findEnvelopeParam(kParams, name);
        if (p < 0 || !dsp::setIfFinite(params_[p], value, kParams[p].lo, kParams[p].hi)) return;
        if (p == kReleaseMs) releaseMul_ = releaseMultiplier();
    }

    void reset() {
        const Block b = blockValues();
        stage_ = AdsrStage::Idle;
        level_ = 0.0;
        prevGate_ = 0.0;
        velScale_ = 1.0;
        attackInc_ = velScale_ / b.attackSamples;
        decayMul_ = decayMultiplier(b);
        releaseMul_ = releaseMultiplier();
        velocityPending_ = false;
    }

    // The velocity is read from the first sample of the next block.
    void trigger() {
        stage_ = AdsrStage::Attack;
        level_ = 0.0;
        prevGate_ = 1.0;
        velocityPending_ = true;
    }

    void release() {
        stage_ = AdsrStage::Release;
        prevGate_ = 0.0;
    }

    void process(const float* gate, const float* velocity, float* out, int n) {
        if (out == nullptr) return;
        const Block b = blockValues();
        for (int i = 0; i < n; ++i) {
            if (velocityPending_) {
                noteStart(b, velocityAt(velocity, i));
                velocityPending_ = false;
            }
            const bool connected = gate != nullptr;
            const bool high = connected && gate[i] > 0.0f && std::isfinite(gate[i]);
            if (connected && prevGate_ <= 0.0 && high) {
                prevGate_ = 1.0;
                noteStart(b, velocityAt(velocity, i));
                attackStep(b);
            } else if (connected && prevGate_ > 0.0 && !high) {
                prevGate_ = 0.0;
                releaseStep();
            } else {
                if (connected) prevGate_ = high ? 1.0 : 0.0;
                switch (stage_) {
                    case AdsrStage::Idle: level_ = 0.0; break;
                    case AdsrStage::Attack: attackStep(b); break;
                    case AdsrStage::Decay:
                        level_ = (level_ - b.sustain) * decayMul_ + b.sustain;
                        if (decayArrived(level_, b.sustain)) {
                            level_ = b.sustain;
                            stage_ = AdsrStage::Sustain;
                        }
                        break;
                    case AdsrStage::Sustain: level_ = b.sustain; break;
                    case AdsrStage::Release: releaseStep(); break;
                }
            }
            level_ = dsp::flushDenormal(level_);
            out[i] = static_cast<float>(std::clamp(level_, 0.0, 1.0));
        }
    }

private:
    // What a block reads once from the parameters.
    struct Block {
        double sustain;
        double decayLogSpan;   // ln of the distance share left when the decay arrives
        double velocityDepth;  // velocityAmount x ln 2
        double attackSamples;  // at velocity scale 1, at least one sample
        double decaySamples;
    };

    Block blockValues() const {
        const double sustain = params_[kSustain];
        return {sustain, decayLogSpan(sustain), params_[kVelocityAmount] * kLn2, samplesOf(params_[kAttackMs]),
                samplesOf(params_[kDecayMs])};
    }

    static double velocityAt(const float* velocity, int i) {
        if (velocity == nullptr || !std::isfinite(velocity[i])) return kNeutralVelocity;
        return velocity[i];
    }

    void noteStart(const Block& b, double velocity) {
        velScale_ = std::exp((2.0 * std::clamp(velocity, 0.0, 1.0) - 1.0) * b.velocityDepth);
        attackInc_ = velScale_ / b.attackSamples;
        decayMul_ = decayMultiplier(b);
    }

    void attackStep(const Block& b) {
        level_ += attackInc_;
        if (level_ >= 1.0) {
            decayMul_ = decayMultiplier(b);
            level_ = 1.0;
            stage_ = AdsrStage::Decay;
        } else {
            stage_ = AdsrStage::Attack;
        }
    }

    void releaseStep() {
        level_ *= releaseMul_;
        stage_ = AdsrStage::Release;
        if (level_ <= kEnvelopeArrival) {
            level_ = 0.0;
            stage_ = AdsrStage::Idle;
        }
    }

    double samplesOf(double ms) const { return std::max(1.0, dsp::msToSamples(ms, sampleRateHz_)); }
    double decayMultiplier(const Block& b) const { return std::exp(b.decayLogSpan * velScale_ / b.decaySamples); }
    double releaseMultiplier() const { return std::exp(kLnEnvelopeArrival / samplesOf(params_[kReleaseMs])); }

    const double sampleRateHz_;
    // parameters
    std::array<double, kParamCount> params_;
    // note-start rates
    double velScale_ = 1.0;
    double attackInc_ = 0.0;
    double decayMul_ = 1.0;
    double releaseMul_ = 1.0;
    // signal state
    AdsrStage stage_ = AdsrStage::Idle;
    double level_ = 0.0;
    double prevGate_ = 0.0;
    bool velocityPending_ = false;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_velocityScaledEnv(Registry& registry) {
    registerOp<kelm::ops::VelocityScaledEnvOp_Rt>(registry, "velocityScaledEnv");
}
}  // namespace tshost
