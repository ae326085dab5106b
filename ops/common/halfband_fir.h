#pragma once
// 2x oversampling by a 63-tap half-band FIR: the Kaiser-windowed (beta 10)
// ideal half-band, and an interpolator (zero stuffing with gain 2) and a
// decimator that each delay by 31 oversampled samples, 31 base-rate samples
// for the pair. Every other tap but the centre is exactly zero and every other
// stuffed sample is zero, so both run polyphase: they skip those exact-zero
// products and sum the rest in the order of the full 63-tap sum over a
// circular line read oldest first, which gives the same bits.

#include <array>
#include <cmath>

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

// The last N values pushed, readable oldest first as one contiguous window
// (each value is written twice, N apart).
template <int N>
class HistoryWindow {
public:
    void push(double v) {
        buf_[static_cast<std::size_t>(pos_)] = v;
        buf_[static_cast<std::size_t>(pos_ + N)] = v;
        pos_ = pos_ + 1 == N ? 0 : pos_ + 1;
    }
    // window()[0] is the oldest value, window()[N - 1] the newest.
    const double* window() const { return buf_.data() + pos_; }
    void clear() {
        buf_.fill(0.0);
        pos_ = 0;
    }
    bool finite() const {
        for (double v : buf_)
            if (!std::isfinite(v)) return false;
        return true;
    }

private:
    std::array<double, 2 * N> buf_{};
    int pos_ = 0;
};

// The non-zero taps of the design, split into its two phases.
struct HalfbandPhases {
    std::array<double, 32> even{};  // taps 0, 2, ..., 62
    double centre = 0.5;            // tap 31

    static HalfbandPhases fromTaps(const std::array<double, kHalfbandTaps>& taps) {
        HalfbandPhases p;
        for (int k = 0; k < 32; ++k) p.even[static_cast<std::size_t>(k)] = taps[static_cast<std::size_t>(2 * k)];
        p.centre = taps[kHalfbandCentre];
        return p;
    }
};

// One base-rate sample in, two oversampled samples out: 2x and a stuffed zero
// pass the 63 taps; the newest line value meets tap 62.
class HalfbandInterpolator {
public:
    struct Pair {
        double first, second;
    };

    Pair process(const HalfbandPhases& p, double x) {
        history_.push(2.0 * x);
        const double* w = history_.window();  // 2x of the last 32 inputs, oldest first
        double first = 0.0;
        for (int k = 0; k < 32; ++k) first += p.even[static_cast<std::size_t>(k)] * w[k];
        // After the stuffed zero only the centre tap meets a non-zero value.
        return {first, p.centre * w[16]};
    }
    void clear() { history_.clear(); }
    bool finite() const { return history_.finite(); }

private:
    HistoryWindow<32> history_;
};

// Two oversampled samples in, one base-rate sample out.
class HalfbandDecimator {
public:
    double process(const HalfbandPhases& p, double first, double second) {
        firsts_.push(first);
        seconds_.push(second);
        const double* w = seconds_.window();  // the last 32 second samples, oldest first
        double sum = 0.0;
        for (int k = 0; k < 16; ++k) sum += p.even[static_cast<std::size_t>(k)] * w[k];
        sum += p.centre * firsts_.window()[0];  // the first sample of 15 inputs ago
        for (int k = 16; k < 32; ++k) sum += p.even[static_cast<std::size_t>(k)] * w[k];
        return sum;
    }
    void clear() {
        firsts_.clear();
        seconds_.clear();
    }
    bool finite() const { return firsts_.finite() && seconds_.finite(); }

private:
    HistoryWindow<16> firsts_;
    HistoryWindow<32> seconds_;
};

}  // namespace kelm::dsp
