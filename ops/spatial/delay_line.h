#pragma once
// Circular delay line shared by the delay, echo and spatial ops: one write per
// sample, reads at a fractional distance behind the write position (linear or
// four-point cubic), taken BEFORE the sample is written, so a delay of 1 reads
// the most recently written sample and a whole-number delay returns a stored
// sample exactly.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ops/common/helpers.h"

namespace kelm::dsp {

// Samples needed to hold `seconds` at `sampleRate` (rounded up) plus `guardSamples`
// for interpolation taps; capped so the length stays a valid int.
inline int delayLineLength(double seconds, double sampleRate, int guardSamples) {
    int64_t body = truncToInt(std::ceil(seconds * sampleRate), 0, kIntMax - guardSamples, 0);
    return static_cast<int>(body + guardSamples);
}

template <class Sample>
class DelayLine {
public:
    // Four slots at least, so every interpolation tap wraps with one compare.
    static constexpr int kMinLength = 4;

    explicit DelayLine(int length)
        : line_(static_cast<std::size_t>(std::max(length, kMinLength)), Sample(0)) {}

    int length() const { return static_cast<int>(line_.size()); }

    void clear() {
        std::fill(line_.begin(), line_.end(), Sample(0));
        write_ = 0;
    }

    // Writes the current sample and moves on.
    void push(Sample v) {
        line_[static_cast<std::size_t>(write_)] = v;
        if (++write_ == length()) write_ = 0;
    }

    // Sample written `delay` pushes ago (1: the latest); the delay is taken
    // modulo the length.
    Sample tap(int64_t delay) const { return at(positiveMod(write_ - delay, length())); }

    // Linear interpolation `delaySamples` behind the write position.
    double readLinear(double delaySamples) const {
        Position p = positionBehind(delaySamples);
        double a = at(p.index);
        double b = at(next(p.index));
        return a * (1.0 - p.frac) + b * p.frac;
    }

    // Four-point Catmull-Rom interpolation `delaySamples` behind the write position.
    // Below a delay of 2 the newest tap is the slot about to be overwritten,
    // which still holds the oldest sample.
    double readCubic(double delaySamples) const {
        Position p = positionBehind(delaySamples);
        int64_t i1 = next(p.index);
        return catmullRom(at(prev(p.index)), at(p.index), at(i1), at(next(i1)), p.frac);
    }

private:
    struct Position {
        int64_t index;  // 0 .. length - 1
        double frac;    // 0 .. 1, towards the newer neighbour
    };

    Position positionBehind(double delaySamples) const {
        double r = static_cast<double>(write_) - delaySamples;
        int64_t k = floorToInt(r, -kIntMax, kIntMax, 0);
        double frac = r - static_cast<double>(k);
        if (!(frac >= 0.0 && frac < 1.0)) frac = 0.0;  // NaN, or a delay beyond the int range
        return {wrap(k), frac};
    }

    // Read positions lie less than one length behind the write index, so one
    // addition usually wraps them; the modulo is the fallback for any other index.
    int64_t wrap(int64_t index) const {
        if (index < 0) index += length();
        return (index >= 0 && index < length()) ? index : positiveMod(index, length());
    }

    Sample at(int64_t index) const { return line_[static_cast<std::size_t>(index)]; }
    int64_t next(int64_t index) const { return index + 1 == length() ? 0 : index + 1; }
    int64_t prev(int64_t index) const { return index == 0 ? length() - 1 : index - 1; }

    std::vector<Sample> line_;
    int write_ = 0;
};

}  // namespace kelm::dsp
