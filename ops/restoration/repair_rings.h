#pragma once
// The twin rings of the click and clip repairs: an untouched copy of the last
// 2048 input samples and a working copy that repairs are written into, read
// 256 samples behind the input so every repair is done before its samples
// leave; the cubic Hermite repair; and the linear mix ramped across a block.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace kelm::dsp {

// A range of sample values; the default one holds every value.
struct SampleRange {
    double lo = -HUGE_VAL, hi = HUGE_VAL;
};

class RepairRings {
public:
    static constexpr int kSize = 2048;
    static constexpr int64_t kMask = kSize - 1;
    static constexpr int kDelay = 256;

    // Writes input sample number `index` into both copies.
    void write(int64_t index, double x) {
        working_[slot(index)] = x;
        untouched_[slot(index)] = x;
    }

    double working(int64_t index) const { return working_[slot(index)]; }
    double untouched(int64_t index) const { return untouched_[slot(index)]; }

    // The smallest and largest working samples in from .. to.
    SampleRange workingRange(int64_t from, int64_t to) const {
        SampleRange range{HUGE_VAL, -HUGE_VAL};
        for (int64_t k = from; k <= to; ++k) {
            range.lo = std::min(range.lo, working(k));
            range.hi = std::max(range.hi, working(k));
        }
        return range;
    }

    // Replaces working samples s .. e by a cubic Hermite curve from the sample
    // before the stretch to the one after it, with the slopes of the signal
    // on either side scaled to the stretch, held inside `bounds`.
    void cubicRepair(int64_t s, int64_t e, SampleRange bounds = {}) {
        const double length = static_cast<double>(e - s + 2);
        const double y0 = working(s - 1), y1 = working(e + 1);
        const double m0 = (working(s - 1) - working(s - 2)) * length;
        const double m1 = (working(e + 2) - working(e + 1)) * length;
        for (int64_t k = s; k <= e; ++k) {
            const double t = static_cast<double>(k - s + 1) / length;
            const double t2 = t * t, t3 = t2 * t;
            const double curve = (2.0 * t3 - 3.0 * t2 + 1.0) * y0 + (t3 - 2.0 * t2 + t) * m0 +
                                 (3.0 * t2 - 2.0 * t3) * y1 + (t3 - t2) * m1;
            working_[slot(k)] = std::min(std::max(curve, bounds.lo), bounds.hi);
        }
    }

    void clear() {
        working_.fill(0.0);
        untouched_.fill(0.0);
    }

private:
    static std::size_t slot(int64_t index) { return static_cast<std::size_t>(index & kMask); }

    std::array<double, kSize> working_{}, untouched_{};
};

// The repairs' mix, linear, ramped across each block to its target; it starts
// at the target (negative: not started).
struct BlockMixRamp {
    double smoothed = -1.0;

    // The per-sample step towards `target` over a block of n samples.
    double begin(double target, int n) {
        if (smoothed < 0.0) smoothed = target;
        return (target - smoothed) / (n > 1 ? n : 1);
    }
};

}  // namespace kelm::dsp
