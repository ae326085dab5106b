#pragma once
// The YIN core shared by "yin" and "pyin": the input ring the analyses read
// their frames from, the difference function and its cumulative mean
// normalisation (single precision, as both trackers keep their state).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <vector>

namespace kelm::dsp {

// A power-of-two ring of the newest input, sized for the largest frame at
// creation; a new frame size clears it without taking memory.
class AnalysisRing {
public:
    explicit AnalysisRing(int largestFrame) : samples_(ringSizeFor(largestFrame), 0.0f) {}

    // Smallest power of two holding `frame` samples.
    static std::size_t ringSizeFor(int frame) { return std::bit_ceil(static_cast<std::size_t>(std::max(frame, 1))); }

    // Uses the first ringSizeFor(frame) entries, zeroed; the position restarts.
    void restart(int frame) {
        mask_ = static_cast<int>(std::min(ringSizeFor(frame), samples_.size())) - 1;
        std::fill(samples_.begin(), samples_.end(), 0.0f);
        position_ = 0;
    }

    void push(float x) {
        samples_[static_cast<std::size_t>(position_)] = x;
        position_ = (position_ + 1) & mask_;
    }

    // The newest `length` samples, oldest first.
    void copyNewest(float* frame, int length) const {
        for (int j = 0; j < length; ++j)
            frame[j] = samples_[static_cast<std::size_t>((position_ - length + j) & mask_)];
    }

private:
    std::vector<float> samples_;
    int mask_ = 0;
    int position_ = 0;
};

// d[0] = 0 and d[tau] = sum over j < window of (x[j] - x[j + tau])^2.
inline void yinDifference(const float* x, int window, int tauMax, float* d) {
    d[0] = 0.0f;
    for (int tau = 1; tau <= tauMax; ++tau) {
        float sum = 0.0f;
        for (int j = 0; j < window; ++j) {
            const float diff = x[j] - x[j + tau];
            sum += diff * diff;
        }
        d[tau] = sum;
    }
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

}  // namespace kelm::dsp
