#pragma once
// Four saturating one-pole stages in a global resonance loop, each stage
// updated by a forward-Euler step and followed by its own tanh:
//   u = tanh(d (x - k s4)),  s_i += G (in_i - y_i),  y_i = tanh(d s_i),
// with in_1 = u and in_i = the fresh y_(i-1). The output is the unsaturated
// fourth state. Shared by the OTA ladder and the two four-pole chip filters.
//
// Per sample, four of the five tanh wait on each other: the fourth state,
// and so the next sample's u, needs the third stage's fresh output. The step
// is arranged so that each of them waits on the last through one multiply and
// one add: what a stage knows before its input arrives is gathered first,
// state - G y_i and its driven copy, and the feedback is split into the part
// of the fourth state known early and G times the third stage's output.
//
// The tanh is tanhDouble (within 1.2e-13 of tanh, and the same bits
// on each lane of a pair). Written once for V = double (one channel) and
// V = DoublePair (a left and a right channel stepped together); each lane of
// a pair gives bit for bit what a channel gives on its own.

#include <algorithm>
#include <array>
#include <cmath>

#include "ops/common/double_pair.h"
#include "ops/common/helpers.h"
#include "ops/common/tanh_double.h"

namespace kelm::dsp {

// Lane by lane what flushDenormal(double) does: below 1e-30 in magnitude a
// value becomes +0. (The magnitude is taken by its bits: compared as a
// two-sided range, GCC turns the select into scalar moves.)
inline DoublePair flushDenormal(DoublePair v) {
    const DoublePair magnitude =
        reinterpret_cast<DoublePair>(reinterpret_cast<DoublePairMask>(v) & 0x7fffffffffffffffLL);
    return zeroWhere(magnitude < kDenormalFloor, v);
}

template <class V>
struct EulerTanhLadderOf {
    std::array<V, 4> s{};  // stage states
    std::array<V, 4> y{};  // saturated stage outputs
    // The fourth state is feedbackRest + feedbackCoefficient y[2], unflushed:
    // the feedback reads it in these two parts.
    V feedbackRest{};
    V feedbackCoefficient{};

    // One sample with input x, stage coefficient G, feedback k and drive d;
    // returns the fourth state. States below 1e-30 are stored as 0 after their
    // stage output was taken from them.
    V step(V x, V G, V k, V d) {
        const V dk = d * k, dG = d * G;
        V in = tanhDouble((d * x - dk * feedbackRest) - (dk * feedbackCoefficient) * y[2]);
        feedbackRest = s[3] - G * y[3];
        feedbackCoefficient = G;
        in = stage(0, in, G, dG, d);
        in = stage(1, in, G, dG, d);
        in = stage(2, in, G, dG, d);
        stage(3, in, G, dG, d);
        return s[3];
    }

    // Stage i's Euler step with input `in`; returns its fresh output. The
    // input reaches the output through one multiply and one add.
    V stage(int i, V in, V G, V dG, V d) {
        const V rest = s[i] - G * y[i];
        s[i] = flushDenormal(rest + G * in);
        return y[i] = tanhDouble(d * rest + dG * in);
    }

    void reset() { *this = EulerTanhLadderOf{}; }
    bool finite() const {
        bool all = std::isfinite(feedbackRest) && std::isfinite(feedbackCoefficient);
        for (int i = 0; i < 4; ++i) all = all && std::isfinite(s[i]) && std::isfinite(y[i]);
        return all;
    }

    // Linearised at rest, each stage is s <- (1 - G d) s + G in and passes
    // d s on, so at fs/2 a stage gains G d / (2 - G d) and the loop, positive
    // feedback there, k (G d / (2 - G d))^4. The ladder holds a tone at fs/2
    // once that reaches 1, or once G d reaches 2 (a lone stage rings on).
    // The gain itself is compared, in products, rather than G against a
    // bound derived through a root, so the line falls where the loop gain
    // crosses 1 to within a few ulps.
    static bool unstableAtNyquist(double G, double k, double d) {
        const double g = G * d, rest = 2.0 - g;
        return g >= 2.0 || k * (g * g) * (g * g) >= (rest * rest) * (rest * rest);
    }
    // The stage coefficient 2% below the one whose loop gain at fs/2 is 1
    // (for d > 0): the loop gain there is then 0.85 to 0.89 for k from 1 to
    // 17.6, and G d is at most 1.96. After the input stops, a tone at fs/2
    // falls 120 dB within about 800 samples (the most at k = 0).
    static double stableCoefficient(double k, double d) { return 1.96 / (std::pow(k, 0.25) + 1.0) / d; }
};

using EulerTanhLadder = EulerTanhLadderOf<double>;

// The Euler stage's coefficient for a cutoff: its pole matched to it.
inline double eulerStageCoefficient(double cutoffHz, double sampleRateHz) {
    return 1.0 - std::exp(-kTwoPi * cutoffHz / sampleRateHz);
}

// A cutoff moved by `octaves`, held within 20 Hz .. maxHz.
inline double modulatedCutoff(double cutoffHz, double octaves, double maxHz) {
    const double f = cutoffHz * std::exp2(octaves);
    return f < 20.0 ? 20.0 : std::min(f, maxHz);
}

// One channel's block as the ladder reads it: `feedback` and `drive`;
// input(i) and write(i, s4) for each sample i; and the stage coefficient,
// `unmodulatedG` throughout the block unless modulated(), else coefficient(i).
// The block's loop is flattened (every call in it inlined, down to the tanh):
// a step or a tanh called apart would pass the chain through memory.
template <class Channel>
[[gnu::flatten]] void runLadder(EulerTanhLadder& ladder, Channel& channel, int n) {
    EulerTanhLadder running = ladder;
    const auto run = [&](auto coefficientAt) {
        for (int i = 0; i < n; ++i)
            channel.write(i, running.step(channel.input(i), coefficientAt(i), channel.feedback, channel.drive));
    };
    if (channel.modulated())
        run([&](int i) { return channel.coefficient(i); });
    else
        run([G = channel.unmodulatedG](int) { return G; });
    ladder = running.finite() ? running : EulerTanhLadder{};
}

// Two ladders as the lanes of one, and one lane of it as a ladder again.
inline EulerTanhLadderOf<DoublePair> pairedLadders(const EulerTanhLadder& left, const EulerTanhLadder& right) {
    EulerTanhLadderOf<DoublePair> pair;
    for (int i = 0; i < 4; ++i) {
        pair.s[i] = pairOf(left.s[i], right.s[i]);
        pair.y[i] = pairOf(left.y[i], right.y[i]);
    }
    pair.feedbackRest = pairOf(left.feedbackRest, right.feedbackRest);
    pair.feedbackCoefficient = pairOf(left.feedbackCoefficient, right.feedbackCoefficient);
    return pair;
}

inline EulerTanhLadder ladderOfLane(const EulerTanhLadderOf<DoublePair>& pair, int side) {
    EulerTanhLadder ladder;
    for (int i = 0; i < 4; ++i) {
        ladder.s[i] = lane(pair.s[i], side);
        ladder.y[i] = lane(pair.y[i], side);
    }
    ladder.feedbackRest = lane(pair.feedbackRest, side);
    ladder.feedbackCoefficient = lane(pair.feedbackCoefficient, side);
    return ladder;
}

// The same for a left and a right channel stepped together. Each ends as it
// would on its own: a channel whose state went non-finite starts again from
// rest, the other plays on.
template <class Channel>
[[gnu::flatten]] void runLadderPair(EulerTanhLadder& leftLadder, EulerTanhLadder& rightLadder, Channel& left,
                                    Channel& right, int n) {
    EulerTanhLadderOf<DoublePair> running = pairedLadders(leftLadder, rightLadder);
    const DoublePair feedback = pairOf(left.feedback, right.feedback), drive = pairOf(left.drive, right.drive);
    const auto run = [&](auto coefficientAt) {
        for (int i = 0; i < n; ++i) {
            const DoublePair x = pairOf(left.input(i), right.input(i));
            const DoublePair s4 = running.step(x, coefficientAt(i), feedback, drive);
            left.write(i, lane(s4, 0));
            right.write(i, lane(s4, 1));
        }
    };
    if (left.modulated() || right.modulated())
        run([&](int i) {
            return pairOf(left.modulated() ? left.coefficient(i) : left.unmodulatedG,
                          right.modulated() ? right.coefficient(i) : right.unmodulatedG);
        });
    else
        run([G = pairOf(left.unmodulatedG, right.unmodulatedG)](int) { return G; });
    leftLadder = ladderOfLane(running, 0);
    rightLadder = ladderOfLane(running, 1);
    for (EulerTanhLadder* ladder : {&leftLadder, &rightLadder})
        if (!ladder->finite()) ladder->reset();
}

}  // namespace kelm::dsp
