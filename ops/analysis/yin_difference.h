#pragma once
// The YIN core shared by "yin" and "pyin": the input ring the analyses read
// their frames from, the difference function and its cumulative mean
// normalisation (single precision, as both trackers keep their state).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ops/common/sized_buffer.h"

namespace kelm::dsp {

// A power-of-two ring of the newest input, sized for its frame while the
// graph is built. A restart (a new frame size, a reset) clears nothing: a
// frame copied before the ring has been written that far back reads zeros
// for the samples from before the restart.
class AnalysisRing {
public:
    // Smallest power of two holding `frame` samples.
    static std::size_t ringSizeFor(int frame) { return std::bit_ceil(static_cast<std::size_t>(std::max(frame, 1))); }

    // Room for `asked` samples (limited to what is held where memory cannot
    // be taken now, noted in `held`), then restart(frame) for the frame the
    // room serves now.
    void fit(int asked, int frame, DeferredRequest& held) {
        held.fit(samples_, ringSizeFor(asked));
        restart(frame);
    }

    // Uses the first ringSizeFor(frame) entries; the position restarts.
    void restart(int frame) {
        mask_ = static_cast<int>(std::min(ringSizeFor(frame), samples_.size())) - 1;
        position_ = 0;
        written_ = 0;
    }

    void push(float x) {
        samples_[static_cast<std::size_t>(position_)] = x;
        position_ = (position_ + 1) & mask_;
        ++written_;
    }

    // The newest `length` samples, oldest first (zeros before the restart).
    void copyNewest(float* frame, int length) const {
        const int unwritten = static_cast<int>(std::max<int64_t>(0, length - written_));
        std::fill_n(frame, unwritten, 0.0f);
        for (int j = unwritten; j < length; ++j)
            frame[j] = samples_[static_cast<std::size_t>((position_ - length + j) & mask_)];
    }

private:
    std::vector<float> samples_;
    int mask_ = 0;
    int position_ = 0;
    int64_t written_ = 0;  // samples pushed since the restart
};

// An analysis of `window` samples at lags up to tauMax needs a frame of
// window + tauMax + 2 samples and lag arrays of tauMax + 1 entries. They are
// sized so while the graph is built; where they cannot grow now, the analysis
// is limited to them: the longest lag first (the shortest kept below it),
// then the window, and `held` notes what they miss, for the op to ask for
// where it next analyses. The ring is fitted to the frame it feeds.
inline void fitAnalysis(int& window, int& tauMin, int& tauMax, AnalysisRing& ring, std::vector<float>& frame,
                        std::initializer_list<std::vector<float>*> lagArrays, DeferredRequest& held) {
    held.begin();
    // Each buffer is asked for what the values need, not for what another holds.
    const int askedFrame = window + tauMax + 2;
    const auto askedLags = static_cast<std::size_t>(tauMax + 1);
    std::size_t lags = askedLags;
    for (std::vector<float>* array : lagArrays) lags = std::min(lags, held.fit(*array, askedLags));
    tauMax = static_cast<int>(lags) - 1;
    tauMin = std::min(tauMin, tauMax - 1);
    window = std::min(window, static_cast<int>(held.fit(frame, static_cast<std::size_t>(askedFrame))) - tauMax - 2);
    ring.fit(askedFrame + 2, window + tauMax + 4, held);
}

// d[tau] for tau = from, from + 1, ... in blocks of Lanes lags side by side
// while a whole block fits below tauMax; returns the first lag not done. Each
// sum is still taken in j order, so every block size gives the same bits.
template <int Lanes>
int yinDifferenceLanes(const float* x, int window, int from, int tauMax, float* d) {
    int tau = from;
    for (; tau + Lanes - 1 <= tauMax; tau += Lanes) {
        float sums[Lanes] = {};
        for (int j = 0; j < window; ++j) {
            const float xj = x[j];
            const float* lagged = x + j + tau;
            for (int k = 0; k < Lanes; ++k) {
                const float diff = xj - lagged[k];
                sums[k] += diff * diff;
            }
        }
        std::copy_n(sums, Lanes, d + tau);
    }
    return tau;
}

// d[0] = 0 and d[tau] = sum over j < window of (x[j] - x[j + tau])^2: 32 lags
// at a time (independent sums that vectorise), the rest 8 and then 1 at a time.
inline void yinDifference(const float* x, int window, int tauMax, float* d) {
    d[0] = 0.0f;
    int tau = yinDifferenceLanes<32>(x, window, 1, tauMax, d);
    tau = yinDifferenceLanes<8>(x, window, tau, tauMax, d);
    yinDifferenceLanes<1>(x, window, tau, tauMax, d);
}

// d'[0] = 1 and d'[tau] = d[tau] tau / (d[1] + ... + d[tau]), 1 while that sum is 0.
inline void cumulativeMeanNormalised(const float* d, int tauMax, float* dPrime) {
    dPrime[0] = 1.0f;
    float running = 0.0f;
    for (int tau = 1; tau <= tauMax; ++tau) {
        running += d[tau];
        dPrime[tau] = running > 0.0f ? d[tau] * static_cast<float>(tau) / running : 1.0f;
    }
}

// Energy of the oldest `window` samples of a frame.
inline float frameEnergy(const float* x, int window) {
    float energy = 0.0f;
    for (int j = 0; j < window; ++j) energy += x[j] * x[j];
    return energy;
}

// The minimum of the parabola through v[t-1], v[t], v[t+1] (0 < t, t + 1 in
// range): t + delta with delta = (v[t-1] - v[t+1]) / (2 (v[t-1] - 2 v[t] + v[t+1])),
// or t when the curvature is 0 or |delta| is 1 or more.
inline float parabolicMinimum(const float* v, int t) {
    const float den = 2.0f * (v[t - 1] - 2.0f * v[t] + v[t + 1]);
    if (den == 0.0f) return static_cast<float>(t);
    const float delta = (v[t - 1] - v[t + 1]) / den;
    return std::fabs(delta) < 1.0f ? static_cast<float>(t) + delta : static_cast<float>(t);
}

}  // namespace kelm::dsp
