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
    double readCubic(double delaySamples) const { return readCubicAt(write_, delaySamples); }

    // Whether readCubicHeld serves blocks of up to n samples at this delay:
    // their reads must all lie behind their writes (a delay of at least n + 3),
    // so a caller reads a whole block first and pushes it after. readCubic takes
    // k = floor(w - d) and frac = (w - d) - k at write position w. With
    // d = m + f, w - d rounds into [w - m - 1, w - m]: to w - m - 1 plus a
    // fraction when f is well above the rounding step of numbers below the
    // length, to exactly w - m when f is 0. Between the two (f within a few
    // ulps of the length) k changes with w, and only readCubic will do.
    bool canReadCubicHeld(double delaySamples, int n) const {
        if (!(delaySamples >= n + 3.0 && delaySamples <= length() - 2.0)) return false;
        const double f = delaySamples - std::floor(delaySamples);
        return f == 0.0 || f > length() * 0x1p-40;
    }

    // The reads of a block at one held delay (canReadCubicHeld true): out[i] is
    // the value readCubic(delaySamples) returns after i further pushes, to the
    // last bit.
    void readCubicHeld(double delaySamples, double* out, int n) const {
        const int64_t len = length();
        const int64_t whole = floorToInt(delaySamples, 0, len, 0);
        const int64_t shift = delaySamples == static_cast<double>(whole) ? whole : whole + 1;  // w - k
        int64_t w = write_;
        for (int i = 0; i < n;) {
            // k may be negative; its taps k - 1 .. k + 2 sit at first .. first + 3 once wrapped.
            const int64_t k = w - shift;
            const int64_t first = k - 1 < 0 ? k - 1 + len : k - 1;
            if (first + 3 >= len) {
                // A tap wraps: this one sample the ordinary way.
                out[i++] = readCubicAt(w, delaySamples);
                if (++w == len) w = 0;
                continue;
            }
            // A run in which neither w nor a tap wraps.
            const int run = static_cast<int>(std::min<int64_t>({n - i, len - w, len - 3 - first}));
            const Sample* taps = line_.data() + first;
            const double w0 = static_cast<double>(w);
            const double k0 = static_cast<double>(k);
            double* dst = out + i;
            for (int j = 0; j < run; ++j) {
                // Exactly readCubic's fraction; in (0, 1) here, so its guard is not needed.
                const double frac = (w0 + j - delaySamples) - (k0 + j);
                dst[j] = catmullRom(taps[j], taps[j + 1], taps[j + 2], taps[j + 3], frac);
            }
            i += run;
            w += run;
            if (w == len) w = 0;
        }
    }

    // Whether readCubicBlock serves a block of n samples whose shortest delay is
    // `shortest`: every read lies behind the block's writes.
    static bool canReadCubicBlock(double shortest, int n) { return shortest >= n + 3.0; }

    // The reads of a block at per-sample delays, none above length - 2 and all
    // passing canReadCubicBlock: out[i] is the value readCubic(delays[i])
    // returns after i further pushes, to the last bit.
    void readCubicBlock(const double* delays, double* out, int n) const {
        int64_t w = write_;
        for (int i = 0; i < n; ++i) {
            out[i] = readCubicAt(w, delays[i]);
            if (++w == length()) w = 0;
        }
    }

    // n pushes, as push(Sample(values[i])) for i = 0 .. n - 1.
    void pushBlock(const double* values, int n) {
        const int len = length();
        for (int i = 0; i < n;) {
            const int run = std::min(n - i, len - write_);
            Sample* dst = line_.data() + write_;
            for (int j = 0; j < run; ++j) dst[j] = static_cast<Sample>(values[i + j]);
            i += run;
            write_ += run;
            if (write_ == len) write_ = 0;
        }
    }

private:
    struct Position {
        int64_t index;  // 0 .. length - 1
        double frac;    // 0 .. 1, towards the newer neighbour
    };

    double readCubicAt(int64_t writePos, double delaySamples) const {
        Position p = positionBehind(writePos, delaySamples);
        const int64_t first = prev(p.index);
        if (first + 3 < length()) {
            // No tap wraps: the usual case, read in one run.
            const Sample* taps = line_.data() + first;
            return catmullRom(taps[0], taps[1], taps[2], taps[3], p.frac);
        }
        int64_t i1 = next(p.index);
        return catmullRom(at(first), at(p.index), at(i1), at(next(i1)), p.frac);
    }

    Position positionBehind(double delaySamples) const { return positionBehind(write_, delaySamples); }
    Position positionBehind(int64_t writePos, double delaySamples) const {
        double r = static_cast<double>(writePos) - delaySamples;
        // floor(r) by truncation, for the int range (which holds every real
        // read position); floorToInt for anything else, NaN included.
        int64_t k = 0;
        if (std::fabs(r) < static_cast<double>(kIntMax)) {
            k = static_cast<int64_t>(r);
            if (static_cast<double>(k) > r) --k;
        } else {
            k = floorToInt(r, -kIntMax, kIntMax, 0);
        }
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
