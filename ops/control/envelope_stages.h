#pragma once
// Pieces shared by the note envelopes: the parameter tables they declare as
// data, the arrival rules of the exponential segments and the stage machine of
// the linear-attack, exponential decay/release ADSR used by "adsr" and "adsrEnv".

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "ops/common/helpers.h"

namespace kelm::ops {

// One numeric parameter: its name, the range a finite value is clamped to, and its default.
struct EnvelopeParam {
    const char* name;
    double lo;
    double hi;
    double initial;
};

// Position of name in a parameter table, -1 when the table does not hold it.
template <std::size_t N>
int findEnvelopeParam(const std::array<EnvelopeParam, N>& table, const char* name) {
    if (name == nullptr) return -1;
    for (std::size_t i = 0; i < N; ++i)
        if (std::strcmp(table[i].name, name) == 0) return static_cast<int>(i);
    return -1;
}

template <std::size_t N>
std::array<double, N> envelopeDefaults(const std::array<EnvelopeParam, N>& table) {
    std::array<double, N> values{};
    for (std::size_t i = 0; i < N; ++i) values[i] = table[i].initial;
    return values;
}

// The exponential segments count as arrived within 1e-4 (-80 dB) of their target.
inline constexpr double kEnvelopeArrival = 1e-4;
inline constexpr double kLnEnvelopeArrival = -9.210340371976182;  // ln(1e-4)

// Natural log of the share of the 1 -> sustain distance left when the decay
// arrives: ln(1e-4 / max(1e-4, 1 - sustain)); 0 at sustain 1 (no decay at all).
inline double decayLogSpan(double sustain) {
    return std::log(kEnvelopeArrival / std::max(kEnvelopeArrival, 1.0 - sustain));
}

// The decay has arrived at sustain: within 1e-4 of it, or at 1e-4 or below when sustain is 0.
inline bool decayArrived(double level, double sustain) {
    return sustain == 0.0 ? level <= kEnvelopeArrival : std::fabs(level - sustain) <= kEnvelopeArrival;
}

// Per-sample rate r of an exponential segment (level += distance x r) that
// shrinks the distance by exp(logSpan) over `samples`. Held at -1 or above: a
// segment shorter than a few samples lands on its target in one step instead of
// overshooting it with a growing alternating error.
inline double exponentialRate(double logSpan, double samples) { return std::max(-1.0, logSpan / samples); }

enum class AdsrStage : int { Idle = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

struct AdsrRates {
    double attackInc = 0.0;    // level per sample
    double decayCoef = 0.0;    // exponentialRate of the decay
    double releaseCoef = 0.0;  // exponentialRate of the release
};

// How a gate sample is read and whether the level is kept inside 0 .. 1.
enum class AdsrGuard {
    None,     // gate compared as it is (a NaN makes no edge); level unclamped
    Guarded,  // a non-finite gate sample reads 0; level clamped to 0 .. 1 every sample
};

// ADSR stage machine. A rising gate edge attacks from wherever the level is; a
// falling edge releases from wherever it is. The note hooks act on the state only.
class AdsrStageMachine {
public:
    void reset() {
        stage_ = AdsrStage::Idle;
        level_ = 0.0;
        prevGate_ = 0.0f;
    }
    // Note start from the hooks: restart the attack from 0, gate remembered high.
    void trigger() {
        stage_ = AdsrStage::Attack;
        level_ = 0.0;
        prevGate_ = 1.0f;
    }
    // Note release from the hooks: release from the level reached, gate remembered low.
    void release() {
        stage_ = AdsrStage::Release;
        prevGate_ = 0.0f;
    }

    // gate may be null (no edges); sustain is already clamped to 0 .. 1.
    template <AdsrGuard kGuard>
    void process(const float* gate, float* out, int n, const AdsrRates& rates, double sustain) {
        AdsrStage stage = stage_;
        double level = level_;
        float prevGate = prevGate_;
        for (int i = 0; i < n; ++i) {
            float g = 0.0f;
            bool rising = false;
            bool falling = false;
            if (gate != nullptr) {
                g = gate[i];
                if constexpr (kGuard == AdsrGuard::Guarded)
                    if (!std::isfinite(g)) g = 0.0f;
                rising = prevGate <= 0.0f && g > 0.0f;
                falling = prevGate > 0.0f && g <= 0.0f;
            }
            if (rising) {
                attackStep(stage, level, rates);
            } else if (falling) {
                releaseStep(stage, level, rates);
            } else {
                switch (stage) {
                    case AdsrStage::Idle: level = 0.0; break;
                    case AdsrStage::Attack: attackStep(stage, level, rates); break;
                    case AdsrStage::Decay: decayStep(stage, level, rates, sustain); break;
                    case AdsrStage::Sustain: level = sustain; break;
                    case AdsrStage::Release: releaseStep(stage, level, rates); break;
                }
            }
            if constexpr (kGuard == AdsrGuard::Guarded) level = std::clamp(level, 0.0, 1.0);
            out[i] = static_cast<float>(level);
            if (gate != nullptr) prevGate = g;
        }
        stage_ = stage;
        level_ = dsp::flushDenormal(level);
        prevGate_ = prevGate;
    }

    AdsrStage stage() const { return stage_; }
    double level() const { return level_; }

private:
    static void attackStep(AdsrStage& stage, double& level, const AdsrRates& rates) {
        level += rates.attackInc;
        if (level >= 1.0) {
            level = 1.0;
            stage = AdsrStage::Decay;
        } else {
            stage = AdsrStage::Attack;
        }
    }
    static void decayStep(AdsrStage& stage, double& level, const AdsrRates& rates, double sustain) {
        level += (level - sustain) * rates.decayCoef;
        stage = AdsrStage::Decay;
        if (decayArrived(level, sustain)) {
            level = sustain;
            stage = AdsrStage::Sustain;
        }
    }
    static void releaseStep(AdsrStage& stage, double& level, const AdsrRates& rates) {
        level += level * rates.releaseCoef;
        stage = AdsrStage::Release;
        if (level <= kEnvelopeArrival) {
            level = 0.0;
            stage = AdsrStage::Idle;
        }
    }

    AdsrStage stage_ = AdsrStage::Idle;
    double level_ = 0.0;
    float prevGate_ = 0.0f;  // gate of the previous sample, kept across blocks
};

}  // namespace kelm::ops
