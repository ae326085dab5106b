#pragma once
// The gating core of the BS.1770 loudness ops: 100 ms sub-blocks summed into a
// ring whose full length is one measurement block ("loudnessGate": 4, 400 ms;
// "lra": 30, 3 s), the absolute gate and the store of gated blocks (one hour
// of blocks at one per 100 ms; when full, nothing more is stored).

#include <cmath>
#include <vector>

#include "ops/common/helpers.h"

namespace kelm::dsp {

// -70 LUFS as a weighted mean square: 10^((-70 + 0.691) / 10).
inline constexpr double kAbsoluteGateMeanSquare = 1.1724653045822981e-7;
// The loudness of the mean square 1e-12 at weight 1: the reading of silence.
inline constexpr double kSilentLufs = -120.691;
inline constexpr double kLoudnessFloorMeanSquare = 1e-12;
inline constexpr int kLoudnessStoreCapacity = 36000;

// L = 10 log10(w z) - 0.691 for a weighted mean square w z.
inline double loudnessLufs(double weightedMeanSquare) { return 10.0 * std::log10(weightedMeanSquare) - 0.691; }

// 100 ms in samples, rounded; at least one sample.
inline int subBlockLength(double sampleRate) {
    return static_cast<int>(roundToInt(0.1 * sampleRate, 1, kIntMax / 64, 4800));
}

// Sums squares into sub-blocks and keeps the last `count` sub-block sums.
class SubBlockRing {
public:
    SubBlockRing(int subBlockLength, int subBlocksPerWindow)
        : subBlockLength_(subBlockLength), sums_(static_cast<std::size_t>(subBlocksPerWindow), 0.0) {}

    int windowLength() const { return subBlockLength_ * static_cast<int>(sums_.size()); }

    // Adds one sample; true when it closed a sub-block (its sum in `closed`).
    bool add(double x, double& closed) {
        sum_ += x * x;
        if (++count_ < subBlockLength_) return false;
        closed = sum_;
        sum_ = 0.0;
        count_ = 0;
        return true;
    }

    // Stores a closed sub-block; true once the ring holds a whole window.
    bool close(double sumOfSquares) {
        sums_[static_cast<std::size_t>(position_)] = sumOfSquares;
        position_ = (position_ + 1) % static_cast<int>(sums_.size());
        if (closedCount_ < static_cast<int>(sums_.size())) ++closedCount_;
        return closedCount_ == static_cast<int>(sums_.size());
    }

    // Mean square of the window the ring holds.
    double windowMeanSquare() const {
        double total = 0.0;
        for (double s : sums_) total += s;
        return total / windowLength();
    }

    // End of a block: a vanishing partial sum becomes 0.
    void flushPartialSum() { sum_ = flushDenormal(sum_); }

    void reset() {
        sum_ = 0.0;
        count_ = 0;
        std::fill(sums_.begin(), sums_.end(), 0.0);
        closedCount_ = 0;
        position_ = 0;
    }

private:
    const int subBlockLength_;
    double sum_ = 0.0;
    int count_ = 0;
    std::vector<double> sums_;
    int closedCount_ = 0;
    int position_ = 0;
};

// Unweighted mean squares of the blocks that passed the absolute gate.
class GatedBlockStore {
public:
    GatedBlockStore() : blocks_(kLoudnessStoreCapacity, 0.0) {}

    // Appends z; false when the store is full and z is dropped.
    bool append(double z) {
        if (count_ >= kLoudnessStoreCapacity) return false;
        blocks_[static_cast<std::size_t>(count_++)] = z;
        return true;
    }

    const double* begin() const { return blocks_.data(); }
    const double* end() const { return blocks_.data() + count_; }
    int size() const { return count_; }

    double mean() const {
        double total = 0.0;
        for (const double* z = begin(); z != end(); ++z) total += *z;
        return total / count_;
    }

    void clear() { count_ = 0; }

private:
    std::vector<double> blocks_;
    int count_ = 0;
};

// One block of a sub-block meter: every sample goes into the ring, each closed
// sub-block to `closeSubBlock`, and the reading after that sample to the
// output. A null output does nothing; a null input reads as zeros.
template <class CloseSubBlock>
void measureSubBlocks(SubBlockRing& ring, const float* in, float* out, int n, const double& reading,
                      CloseSubBlock&& closeSubBlock) {
    if (!out) return;
    for (int i = 0; i < n; ++i) {
        double closed = 0.0;
        if (ring.add(in ? in[i] : 0.0, closed)) closeSubBlock(closed);
        out[i] = static_cast<float>(reading);
    }
    ring.flushPartialSum();
}

// Whether a window of mean square z at weight w passes the absolute gate.
inline bool passesAbsoluteGate(double weight, double z) { return weight * z > kAbsoluteGateMeanSquare; }

}  // namespace kelm::dsp
