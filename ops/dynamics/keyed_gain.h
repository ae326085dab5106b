#pragma once
// What the gate and the expander share: a fixed 1 ms / 10 ms key follower on
// the input or the sidechain, and the equal-power blend of the gained signal.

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

}  // namespace kelm::dsp
