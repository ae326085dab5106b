#pragma once
// 2x oversampling by a 63-tap half-band FIR: the Kaiser-windowed (beta 10)
// ideal half-band, and an interpolator (zero stuffing with gain 2) and a
// decimator that each delay by 31 oversampled samples, 31 base-rate samples
// for the pair. Every other tap but the centre is exactly zero and every other
// stuffed sample is zero, so both run polyphase: they skip those exact-zero
// products, and the remaining even phase, being symmetric, adds the two
// values that meet one tap before multiplying (16 products for 32 values).
//
// Both work a block at a time over a line that holds the values before the
// block and the block's own, so every window is read straight from memory and
// two neighbouring outputs are summed in the two lanes of a DoublePair. Each
// output's sum has one fixed order, written out, whichever lane or block
// length computes it: every compiler and every block length gives the same
// bits.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/double_pair.h"
#include "ops/common/helpers.h"

namespace kelm::dsp {

inline constexpr int kHalfbandTaps = 63;
inline constexpr int kHalfbandCentre = 31;
// Base-rate samples of delay of an interpolator followed by a decimator.
inline constexpr int kHalfbandPairLatency = 31;

// Zeroth-order modified Bessel function by its power series sum (x^2/4)^m/(m!)^2,
// stopped once a term falls below 1e-20 of the sum or after 49 terms.
inline double besselI0Series(double x) {
    const double quarterSquare = x * x / 4.0;
    double sum = 1.0, term = 1.0;
    for (int m = 1; m < 49; ++m) {
        term *= quarterSquare / (static_cast<double>(m) * m);
        sum += term;
        if (term < 1e-20 * sum) break;
    }
    return sum;
}

// Tap j (n = j - 31) of the ideal half-band response (0.5 at n = 0, exactly 0 at
// the other even n, sin(n pi/2)/(n pi) at odd n) times the Kaiser window of
// beta 10 over r = (2j - 62)/62.
inline std::array<double, kHalfbandTaps> halfbandKaiserTaps() {
    constexpr double kBeta = 10.0;
    const double i0Beta = besselI0Series(kBeta);
    std::array<double, kHalfbandTaps> taps{};
    for (int j = 0; j < kHalfbandTaps; ++j) {
        const int n = j - kHalfbandCentre;
        double ideal = 0.0;
        if (n == 0)
            ideal = 0.5;
        else if (n % 2 != 0)
            ideal = std::sin(n * kPi / 2.0) / (n * kPi);
        const double r = (2.0 * j - 62.0) / 62.0;
        taps[static_cast<std::size_t>(j)] = ideal * besselI0Series(kBeta * std::sqrt(1.0 - r * r)) / i0Beta;
    }
    return taps;
}

// Most base-rate samples a block of the interpolator or decimator takes.
inline constexpr int kHalfbandBlock = 128;

// The non-zero taps of the design, split into its two phases. The even phase
// is symmetric (tap 2k equals tap 62 - 2k), so it is kept as its first half.
struct HalfbandPhases {
    std::array<DoublePair, 16> evenHalf{};  // taps 0, 2, ..., 30, each in both lanes
    double centre = 0.5;                    // tap 31

    static HalfbandPhases fromTaps(const std::array<double, kHalfbandTaps>& taps) {
        HalfbandPhases p;
        for (std::size_t k = 0; k < 16; ++k) p.evenHalf[k] = pairOf(taps[2 * k], taps[2 * k]);
        p.centre = taps[kHalfbandCentre];
        return p;
    }

    // out[i] = sum over k of tap 2k times x[i + k], for i < count: the even
    // phase over the 32 values from x[i] on, the newest last.
    void evenSums(const double* x, int count, double* out) const {
        int i = 0;
        for (; i + 1 < count; i += 2) {
            const DoublePair sums = evenSum<DoublePair>(x + i);
            out[i] = sums[0];
            out[i + 1] = sums[1];
        }
        if (i < count) out[i] = evenSum<double>(x + i);
    }

private:
    static double load(const double* p, double) { return *p; }
    static DoublePair load(const double* p, DoublePair) {
        DoublePair v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static double tap(DoublePair t, double) { return t[0]; }
    static DoublePair tap(DoublePair t, DoublePair) { return t; }

    // The sum for the window at x (V = double), or for the windows at x and
    // x + 1 (V = DoublePair): the two values that meet one tap are added first,
    // then the 16 products in a tree, so a sum waits on five adds and a
    // multiply rather than on 32 adds in a row.
    template <class V>
    V evenSum(const double* x) const {
        V terms[16];
        for (int k = 0; k < 16; ++k)
            terms[k] = tap(evenHalf[static_cast<std::size_t>(k)], V{}) * (load(x + k, V{}) + load(x + 31 - k, V{}));
        for (int width = 16; width > 1; width /= 2)
            for (int k = 0; k < width / 2; ++k) terms[k] = terms[2 * k] + terms[2 * k + 1];
        return terms[0];
    }
};

// Values kept from one block to the next: the last `N` of the line.
template <int N>
class HalfbandHistory {
public:
    // Puts the history in front of a block that starts at line + N.
    void copyTo(double* line) const { std::copy(values_.begin(), values_.end(), line); }
    // Keeps the last N values of a line that holds the history and `count` new values.
    void keepEnd(const double* line, int count) { std::copy_n(line + count, N, values_.begin()); }
    void clear() { values_.fill(0.0); }
    bool finite() const {
        for (double v : values_)
            if (!std::isfinite(v)) return false;
        return true;
    }

private:
    std::array<double, N> values_{};
};

// One base-rate sample in, two oversampled samples out: 2x and a stuffed zero
// pass the 63 taps; the newest value meets tap 62.
class HalfbandInterpolator {
public:
    // The two oversampled values first[i], second[i] of each in[i], for
    // count <= kHalfbandBlock inputs.
    void process(const HalfbandPhases& p, const float* in, int count, double* first, double* second) {
        double line[kHistory + kHalfbandBlock];  // 2x the input: the 31 before the block, then the block's
        history_.copyTo(line);
        for (int i = 0; i < count; ++i) line[kHistory + i] = 2.0 * in[i];
        p.evenSums(line, count, first);
        // After the stuffed zero only the centre tap meets a non-zero value.
        for (int i = 0; i < count; ++i) second[i] = p.centre * line[i + 16];
        history_.keepEnd(line, count);
    }
    void clear() { history_.clear(); }
    bool finite() const { return history_.finite(); }

private:
    static constexpr int kHistory = 31;
    HalfbandHistory<kHistory> history_;
};

// Two oversampled samples in, one base-rate sample out.
class HalfbandDecimator {
public:
    static constexpr int kFirstHistory = 15, kSecondHistory = 31;

    // A block's oversampled values, the first and the second of each
    // base-rate sample, with room in front for what the sums read of the
    // samples before the block.
    struct Block {
        double firsts[kFirstHistory + kHalfbandBlock];
        double seconds[kSecondHistory + kHalfbandBlock];

        double& first(int i) { return firsts[kFirstHistory + i]; }
        double& second(int i) { return seconds[kSecondHistory + i]; }
    };

    // The base-rate output of each of the `count` (<= kHalfbandBlock) pairs
    // in `block`, times `gain`: the second values meet the even phase, the
    // first value of 15 samples before the centre tap.
    void process(const HalfbandPhases& p, Block& block, int count, double gain, float* out) {
        firstHistory_.copyTo(block.firsts);
        secondHistory_.copyTo(block.seconds);
        double sums[kHalfbandBlock];
        p.evenSums(block.seconds, count, sums);
        for (int i = 0; i < count; ++i) out[i] = static_cast<float>((sums[i] + p.centre * block.firsts[i]) * gain);
        firstHistory_.keepEnd(block.firsts, count);
        secondHistory_.keepEnd(block.seconds, count);
    }
    void clear() {
        firstHistory_.clear();
        secondHistory_.clear();
    }
    bool finite() const { return firstHistory_.finite() && secondHistory_.finite(); }

private:
    HalfbandHistory<kFirstHistory> firstHistory_;
    HalfbandHistory<kSecondHistory> secondHistory_;
};

// A channel's interpolator and decimator.
struct HalfbandChannel {
    HalfbandInterpolator up;
    HalfbandDecimator down;

    void clear() {
        up.clear();
        down.clear();
    }
    bool finite() const { return up.finite() && down.finite(); }
};

// Runs n base-rate samples of one channel (V = double), or of two or four
// stepped together (V = DoublePair or DoubleQuad; channels, in, out and gain
// hold one per lane, in order), through a recursion at twice the rate, a
// block at a time: the interpolators over the block, then the recursion,
// step(i, first, second) turning sample i's two oversampled values into its
// two outputs in place, then the decimators, whose outputs are scaled by
// gain. The recursion, which waits on each result, runs alone in its loop,
// not queued behind the filters' sums, and the filters run at full speed in
// theirs.
template <class V, class Step>
void runOversampled(const HalfbandPhases& p, HalfbandChannel* const* channels, const float* const* in,
                    float* const* out, const double* gain, int n, Step step) {
    constexpr int kLanes = sizeof(V) / sizeof(double);
    double firsts[kLanes][kHalfbandBlock], seconds[kLanes][kHalfbandBlock];
    HalfbandDecimator::Block down[kLanes];
    for (int start = 0; start < n; start += kHalfbandBlock) {
        const int count = std::min(kHalfbandBlock, n - start);
        for (int c = 0; c < kLanes; ++c) channels[c]->up.process(p, in[c] + start, count, firsts[c], seconds[c]);
        for (int i = 0; i < count; ++i) {
            V first{}, second{};
            for (int c = 0; c < kLanes; ++c) {
                setLane(first, c, firsts[c][i]);
                setLane(second, c, seconds[c][i]);
            }
            step(start + i, first, second);
            for (int c = 0; c < kLanes; ++c) {
                down[c].first(i) = lane(first, c);
                down[c].second(i) = lane(second, c);
            }
        }
        for (int c = 0; c < kLanes; ++c) channels[c]->down.process(p, down[c], count, gain[c], out[c] + start);
    }
}

}  // namespace kelm::dsp
