#pragma once
// Envelope-detector core of the dynamics ops: poles from a time under each of
// the definitions the ops use, the rise/fall choice, the follower step in its
// two written orders (they round differently, so each op keeps its own), and
// the hold counter. The 1/e pole (followerCoeff) and the 1 - exp smoothing
// coefficient (onePoleCoeff) live in ops/common/helpers.h.

#include <cmath>

#include "ops/common/helpers.h"

namespace kelm::dsp {

inline constexpr double kLn100 = 4.605170185988091;   // ln 100: a time to cover 99 % of a step
inline constexpr double kLn1e4 = 9.210340371976182;   // ln 10^4: a time to fall by 80 dB

// Pole for a time that covers 99 % of a step (40 dB): exp(-ln 100 / (fs t)).
inline double coeff99(double seconds, double sampleRate) { return std::exp(-kLn100 / (sampleRate * seconds)); }

// Pole for a time that falls by 80 dB: exp(-ln 10^4 / (fs t)).
inline double coeff80Db(double seconds, double sampleRate) { return std::exp(-kLn1e4 / (sampleRate * seconds)); }

// The rise pole while the envelope lies below the new level, else the fall pole.
inline double riseOrFall(double envelope, double level, double risePole, double fallPole) {
    return envelope < level ? risePole : fallPole;
}

// Follower step written a (e - v) + v.
inline double followToward(double envelope, double level, double pole) { return pole * (envelope - level) + level; }

// Follower step written c e + (1 - c) x.
inline double followBlend(double envelope, double level, double pole) {
    return pole * envelope + (1.0 - pole) * level;
}

// Samples a detector holds its value after the last rise.
struct HoldCounter {
    int remaining = 0;

    void start(int length) { remaining = length; }
    // True while holding; each held sample uses one count.
    bool holds() {
        if (remaining <= 0) return false;
        --remaining;
        return true;
    }
};

}  // namespace kelm::dsp

namespace kelm::dsp {

// 20 log10(a) as ln(a) 20/ln 10, and 10 log10(p) as ln(p) 10/ln 10: the same
// level to a rounding step, at the cost of one natural log.
inline constexpr double kAmpToDb = 8.685889638065035;
inline constexpr double kPowerToDb = 4.3429448190325175;
inline double amplitudeDb(double a) { return std::log(a) * kAmpToDb; }
inline double powerDb(double p) { return std::log(p) * kPowerToDb; }

}  // namespace kelm::dsp
