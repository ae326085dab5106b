#pragma once
// Building blocks shared by the algorithmic reverbs: a power-of-two circular
// buffer (every index is a mask) and the lattice all-pass stage that runs on it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ops/common/helpers.h"

namespace kelm::dsp {

// Largest buffer a reverb section takes; keeps every index and size an int.
inline constexpr int64_t kMaxSectionSize = int64_t{1} << 30;

// Smallest power of two not below minSize (at least 1, at most kMaxSectionSize).
inline int nextPowerOfTwo(int64_t minSize) {
    int64_t size = 1;
    while (size < minSize && size < kMaxSectionSize) size <<= 1;
    return static_cast<int>(size);
}

// Sample count ceil(samples), clamped to 0 .. kMaxSectionSize (NaN gives 0).
inline int64_t ceilSamples(double samples) {
    return truncToInt(std::ceil(samples), 0, kMaxSectionSize, 0);
}

// Creation rate held as a float; one that is not finite and positive as a
// float falls back to 48 kHz.
inline float validRateFloat(double sampleRate) {
    return static_cast<float>(validRate(static_cast<float>(sampleRate)));
}

// Circular buffer of power-of-two size, of floats (or of T). The lines of one
// reverb all move on one shared write clock (a sample counter that wraps
// modulo 2^32, a multiple of every size), so nothing per line advances:
// read(clock, d) returns the value written d samples before write(clock, v).
template <class T>
class BasicRingBuffer {
public:
    void allocate(int64_t minSize) {
        data_.assign(static_cast<std::size_t>(nextPowerOfTwo(minSize)), T(0));
        mask_ = static_cast<uint32_t>(data_.size()) - 1u;
    }
    void clear() { std::fill(data_.begin(), data_.end(), T(0)); }
    int size() const { return static_cast<int>(mask_) + 1; }
    T read(uint32_t clock, int delaySamples) const {
        return data_[(clock - static_cast<uint32_t>(delaySamples)) & mask_];
    }
    void write(uint32_t clock, T v) { data_[clock & mask_] = v; }

    // Where read(clock, d) is found, and how many values from there on lie in
    // one piece before the buffer wraps: read(clock + i, d) for i below the
    // length is first[i].
    struct Run {
        const T* first;
        int length;
    };
    Run runFrom(uint32_t clock, int delaySamples) const {
        const uint32_t index = (clock - static_cast<uint32_t>(delaySamples)) & mask_;
        return {data_.data() + index, static_cast<int>(mask_ + 1u - index)};
    }

private:
    std::vector<T> data_;
    uint32_t mask_ = 0;
};

using RingBuffer = BasicRingBuffer<float>;

// All-pass stage with coefficient g over a delay of D samples: reads d, the
// value stored D samples ago, stores v = x + g d and outputs d - g v.
inline float allpassStage(RingBuffer& buffer, uint32_t clock, int delaySamples, float g, float x) {
    float d = buffer.read(clock, delaySamples);
    float v = x + g * d;
    buffer.write(clock, v);
    return d - g * v;
}

}  // namespace kelm::dsp
