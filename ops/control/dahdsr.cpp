// Delay-attack-hold-decay-sustain-release envelope. Each timed segment runs a
// phase from 0 to 1 over its full time, whatever level it starts from, and
// bends it with an exponential curve of adjustable sign and depth. In legato
// retrigger mode a new note attacks from the level reached instead of from 0.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/envelope_stages.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Segment bend K(p) = (1 - e^(kp)) / (1 - e^k) with k = 8 x curve, so K(0) = 0
// and K(1) = 1: curve -1 rises fast and flattens out, +1 starts slowly and
// steepens, and a curve this close to 0 is a straight line.
class SegmentBend {
public:
    // k_ has to stay declared before straight_, which is computed from it. At curve 0 the span 1 -
    // e^k is 0, so the inverse is formed only for a real bend.
    explicit SegmentBend(double curve) : k_(8.0 * curve), straight_(std::fabs(k_) < 1e-6) {
        if (!straight_) invSpan_ = 1.0 / (1.0 - std::exp(k_));
    }
    // At phase 0.5, curve -1 (k = -8) gives (1 - e^-4) / (1 - e^-8), about 0.982, while curve +1
    // gives about 0.018.
    double operator()(double phase) const {
        return straight_ ? phase : (1.0 - std::exp(k_ * phase)) * invSpan_;
    }

private:
    double k_;
    bool straight_;
    double invSpan_ = 1.0;
};

// A note starts or ends either through trigger() and release() or through an edge on the gate
// input. The hooks only prepare the state, and the next processed sample takes the first step; a
// gate edge takes that step on its own sample. Both ways share one State, so prevGate has to be
// kept in line with whichever acted last.
class DahdsrOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"gate"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"retrigMode", {0, 1}}}};

    // The order must match the rows of kParams, because the same index addresses the table and
    // params_.
    enum Param {
        kDelayMs, kAttackMs, kHoldMs, kDecayMs, kSustain, kReleaseMs,
        kAttackCurve, kDecayCurve, kReleaseCurve, kParamCount
    };
    static constexpr std::array<EnvelopeParam, kParamCount> kParams{{
        {"delayMs", 0.0, 60000.0, 0.0},
        {"attackMs", 0.0, 60000.0, 5.0},
        {"holdMs", 0.0, 60000.0, 0.0},
        {"decayMs", 0.0, 60000.0, 50.0},
        {"sustain", 0.0, 1.0, 0.7},
        {"releaseMs", 0.0, 60000.0, 200.0},
        {"attackCurve", -1.0, 1.0, 0.0},
        {"decayCurve", -1.0, 1.0, -1.0},
        {"releaseCurve", -1.0, 1.0, -1.0},
    }};

    explicit DahdsrOp_Rt(double sampleRate)
        : sampleRateHz_(dsp::validRate(sampleRate)), params_(envelopeDefaults(kParams)) {
        computeTimings();
    }

    void setParam(const char* name, double value) {
        // NaN and infinities are dropped here, so the previous value stays in force and cannot
        // upset the clamp or the timings.
        if (name == nullptr || !std::isfinite(value)) return;
        if (std::strcmp(name, "retrigMode") == 0) {
            legato_ = dsp::switchOn(value);
        } else {
            int p = findEnvelopeParam(kParams, name);
            if (p < 0) return;
            params_[p] = std::clamp(value, kParams[p].lo, kParams[p].hi);
        }
        // Only the derived timings change, not the running state: a segment under way keeps its
        // phase and goes on at the new speed, while a delay or hold being counted down keeps its
        // old count.
        computeTimings();
    }

    // Parameters and timings survive. The remembered gate becomes low, so a gate still high in the
    // next block starts a new note.
    void reset() { state_ = State{}; }

    // Remembering the gate as high stops an already high input from starting the note twice. A
    // connected gate that is low on the next sample counts as a falling edge and releases the
    // note.
    void trigger() {
        State& s = state_;
        s.attackFrom = legato_ ? std::clamp(s.level, 0.0, 1.0) : 0.0;
        s.level = s.attackFrom;
        s.phase = 0.0;
        s.delayLeft = delaySamples_;
        s.holdLeft = holdSamples_;
        s.stage = delaySamples_ <= 0 ? Stage::Attack : Stage::Delay;
        s.prevGate = 1.0;
    }

    // The level reached is captured as the start of the release, because releaseStep scales that
    // fixed value rather than the moving level.
    void release() {
        State& s = state_;
        s.releaseFrom = std::clamp(s.level, 0.0, 1.0);
        s.phase = 0.0;
        s.stage = Stage::Release;
        s.prevGate = 0.0;
    }

    void process(const float* gate, float* out, int n) {
        if (out == nullptr) return;
        const Block b{std::clamp(params_[kSustain], 0.0, 1.0), SegmentBend(params_[kAttackCurve]),
                      SegmentBend(params_[kDecayCurve]), SegmentBend(params_[kReleaseCurve])};
        // The loop works on a copy that is stored back after the last sample, so a block with n at
        // 0 leaves the state as it was.
        State s = state_;
        for (int i = 0; i < n; ++i) {
            const bool connected = gate != nullptr;
            // A NaN or infinite gate sample reads as low, so it ends a sounding note.
            const bool high = connected && gate[i] > 0.0f && std::isfinite(gate[i]);
            // Without a gate input no edges arise and prevGate is left alone, so a note begun by
            // trigger() runs on to sustain until release() is called.
            if (connected && s.prevGate <= 0.0 && high) {
                noteStart(s, b);
            } else if (connected && s.prevGate > 0.0 && !high) {
                s.prevGate = 0.0;
                // releaseStep relies on the start level and a zeroed phase being set beforehand.
                // The edge can come in any stage, so a note let go during its attack at 0.4 fades
                // from 0.4.
                s.releaseFrom = std::clamp(s.level, 0.0, 1.0);
                s.phase = 0.0;
                releaseStep(s, b);
            } else {
                if (connected) s.prevGate = high ? 1.0 : 0.0;
                advance(s, b);
            }
            s.level = dsp::flushDenormal(s.level);
            out[i] = static_cast<float>(std::clamp(s.level, 0.0, 1.0));
        }
        state_ = s;
    }

private:
    enum class Stage : int { Idle = 0, Delay = 1, Attack = 2, Hold = 3, Decay = 4, Sustain = 5, Release = 6 };

    struct State {
        Stage stage = Stage::Idle;
        double level = 0.0;
        double prevGate = 0.0;
        int delayLeft = 0;
        int holdLeft = 0;
        double phase = 0.0;  // 0 .. 1 inside the running timed segment
        double attackFrom = 0.0;
        double releaseFrom = 0.0;
    };

    // What a block reads once: the sustain level and the three bends.
    struct Block {
        double sustain;
        SegmentBend attack;
        SegmentBend decay;
        SegmentBend release;
    };

    // Rising gate edge: the delay counts the edge sample; without a delay the
    // edge sample already takes the first attack step.
    void noteStart(State& s, const Block& b) const {
        s.prevGate = 1.0;
        s.delayLeft = delaySamples_;
        s.holdLeft = holdSamples_;
        // Outside legato mode a note that is still sounding drops to 0 here; in legato mode the
        // level reached is also what the delay holds.
        s.attackFrom = legato_ ? std::clamp(s.level, 0.0, 1.0) : 0.0;
        s.phase = 0.0;
        if (s.delayLeft <= 0) {
            s.stage = Stage::Attack;
            attackStep(s, b.attack);
        } else {
            delayStep(s);
        }
    }

    void advance(State& s, const Block& b) const {
        switch (s.stage) {
            case Stage::Idle: s.level = 0.0; break;
            case Stage::Delay: delayStep(s); break;
            case Stage::Attack: attackStep(s, b.attack); break;
            case Stage::Hold:
                s.level = 1.0;
                // The attack has already output one sample at 1, so a hold of 3 samples gives four
                // in a row at full level before the decay takes its first step.
                s.stage = s.holdLeft > 1 ? Stage::Hold : Stage::Decay;
                s.holdLeft -= 1;
                break;
            case Stage::Decay:
                s.phase += decayInc_;
                // Landing on the sustain level exactly removes any rounding left by the added-up
                // phase.
                if (s.phase >= 1.0) {
                    s.level = b.sustain;
                    s.phase = 0.0;
                    s.stage = Stage::Sustain;
                } else {
                    // With sustain 0.7, curve -1 and phase 0.5 this is 1 - 0.3 x 0.982, about
                    // 0.705.
                    s.level = 1.0 + (b.sustain - 1.0) * b.decay(s.phase);
                }
                break;
            // The level follows the parameter at each block, so a changed sustain steps without a
            // ramp.
            case Stage::Sustain: s.level = b.sustain; break;
            case Stage::Release: releaseStep(s, b); break;
        }
    }

    // With a count of 2, two samples output the start level and the third takes the first attack
    // step.
    static void delayStep(State& s) {
        s.level = s.attackFrom;
        s.stage = s.delayLeft > 1 ? Stage::Delay : Stage::Attack;
        s.delayLeft -= 1;
    }

    // The phase moves before the level is read, so the first sample is already above the start
    // level. From 0.4 with a straight bend, phase 0.5 gives 0.4 + 0.6 x 0.5 = 0.7.
    void attackStep(State& s, const SegmentBend& bend) const {
        s.phase += attackInc_;
        if (s.phase >= 1.0) {
            s.level = 1.0;
            s.phase = 0.0;
            // Loading the count again lets a hold time changed during the attack apply to this
            // note.
            s.holdLeft = holdSamples_;
            s.stage = holdSamples_ <= 0 ? Stage::Decay : Stage::Hold;
        } else {
            s.level = s.attackFrom + (1.0 - s.attackFrom) * bend(s.phase);
        }
    }

    void releaseStep(State& s, const Block& b) const {
        // The gate edge calls this straight from any stage, so the stage is set here and not by
        // the caller.
        s.stage = Stage::Release;
        s.phase += releaseInc_;
        if (s.phase >= 1.0) {
            s.level = 0.0;
            s.phase = 0.0;
            s.stage = Stage::Idle;
        } else {
            s.level = s.releaseFrom * (1.0 - b.release(s.phase));
        }
    }

    // At least one sample keeps the division in computeTimings() finite: a time of 0 gives an
    // increment of 1, and the segment arrives in a single step.
    double segmentSamples(double ms) const { return std::max(1.0, dsp::msToSamples(ms, sampleRateHz_)); }
    // Rounds to the nearest sample. Unlike the timed segments a count may be 0, which skips the
    // delay or hold altogether.
    int countSamples(double ms) const {
        return static_cast<int>(dsp::floorToInt(dsp::msToSamples(ms, sampleRateHz_) + 0.5, 0, dsp::kIntMax, 0));
    }

    void computeTimings() {
        delaySamples_ = countSamples(params_[kDelayMs]);
        holdSamples_ = countSamples(params_[kHoldMs]);
        attackInc_ = 1.0 / segmentSamples(params_[kAttackMs]);
        decayInc_ = 1.0 / segmentSamples(params_[kDecayMs]);
        releaseInc_ = 1.0 / segmentSamples(params_[kReleaseMs]);
    }

    const double sampleRateHz_;
    // parameters
    std::array<double, kParamCount> params_;
    bool legato_ = false;
    // timings derived from them
    int delaySamples_ = 0;
    int holdSamples_ = 0;
    double attackInc_ = 0.0;
    double decayInc_ = 0.0;
    double releaseInc_ = 0.0;
    // signal state
    State state_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_dahdsr(Registry& registry) { registerOp<kelm::ops::DahdsrOp_Rt>(registry, "dahdsr"); }
}  // namespace tshost
