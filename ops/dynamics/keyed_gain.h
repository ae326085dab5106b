#pragma once
// What the gate and the expander share: a fixed 1 ms / 10 ms key follower on
// the input or the sidechain, a gain gliding toward the level each of them
// asks for, and the equal-power blend of the gained signal.

#include <cmath>

#include "ops/common/helpers.h"
#include "ops/dynamics/follower.h"

namespace kelm::dsp {

struct KeyFollower {
    double attackPole;
    double releasePole;
    double envelope = 0.0;

    explicit KeyFollower(double sampleRate)
        : attackPole(followerCoeff(0.001, sampleRate)), releasePole(followerCoeff(0.01, sampleRate)) {}

    // Key: |sidechain sample| when connected, else |x|.
    double step(const float* sidechain, int i, double x) {
        const double key = std::fabs(sidechain ? static_cast<double>(sidechain[i]) : x);
        envelope = flushDenormal(followBlend(envelope, key, riseOrFall(envelope, key, attackPole, releasePole)));
        return envelope;
    }
};

// Where the gain should go and the pole it glides there with.
struct GainAim {
    double target;
    double pole;
};

// One block: `aim(e, g)` names the wanted gain for the key envelope e (it may
// snap g first); g glides there and the gained signal is blended with the dry
// one. Returns the gain at the block's end.
template <class Aim>
double runKeyedGain(const float* in, const float* sidechain, float* out, int n, double mixAmount, KeyFollower& key,
                    double g, Aim&& aim) {
    const MixGains mix = equalPowerMix(mixAmount);
    for (int i = 0; i < n; ++i) {
        const double x = in ? static_cast<double>(in[i]) : 0.0;
        const double e = key.step(sidechain, i, x);
        const GainAim a = aim(e, g);
        g = flushDenormal(followBlend(g, a.target, a.pole));
        out[i] = static_cast<float>(x * mix.dry + g * x * mix.wet);
    }
    return g;
}

}  // namespace kelm::dsp
