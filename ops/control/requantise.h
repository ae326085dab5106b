#pragma once
// Word-length reduction shared by "dither" and "noiseShaper": the triangular
// dither draw and their "bits" and "seed" parameters.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_interface.h"

namespace kelm::ops {

// Triangular dither in -1 .. 1 from two LCG steps: the difference of two uniform
// 24-bit values (the top 24 bits of each word).
inline double triangularDither(dsp::LcgRng& rng) {
    const uint32_t s1 = rng.next();
    const uint32_t s2 = rng.next();
    constexpr double k24 = 1.0 / 16777216.0;
    return (s1 >> 8) * k24 - (s2 >> 8) * k24;
}

// A whole number of steps held as a double and limited to the signed 64-bit
// range: what converting to a 64-bit integer with saturation and back gives,
// without the conversion (doubles of that size are whole already).
// Written as a rarely taken branch so that it stays off the error-feedback
// recursion's critical path.
inline double saturateToInt64(double wholeSteps) {
    constexpr double kLimit = 9223372036854775807.0;  // 2^63
    if (std::fabs(wholeSteps) > kLimit) [[unlikely]]
        return std::copysign(kLimit, wholeSteps);
    return wholeSteps;
}

// "bits" is stored truncated; a value that is not finite stores 0. The word
// length used is that integer limited to 1 .. 24, each a setting of its own.
inline constexpr int kShortestWord = 1, kLongestWord = 24;
inline int storedBits(double value) {
    return std::isfinite(value) ? static_cast<int>(dsp::truncToInt(value, dsp::kIntMin, dsp::kIntMax, 0)) : 0;
}
inline int wordLength(int stored) { return std::clamp(stored, kShortestWord, kLongestWord); }
inline constexpr tshost::SelectorParam kBitsSelector{"bits", tshost::WholeNumbers{kShortestWord, kLongestWord}};

// "seed": truncated to a 32-bit integer, 0 taken as 1.
inline int32_t ditherSeed(double value) {
    const auto seed = static_cast<int32_t>(dsp::truncToInt(value, dsp::kIntMin, dsp::kIntMax, 1));
    return seed == 0 ? 1 : seed;
}

// The "bits" and "seed" parameters and the step size that follows from "bits".
// A new seed restarts the dither generator at once.
struct RequantiseParams {
    int bits = 16;
    int32_t seed = 1;
    double fullScale = 32768.0;  // 2^(word length - 1)
    double lsb = 1.0 / 32768.0;

    // Returns false when `name` is neither "bits" nor "seed".
    bool set(const char* name, double value, dsp::LcgRng& rng) {
        if (std::strcmp(name, "bits") == 0) {
            const int stored = storedBits(value);
            if (stored == bits) return true;
            bits = stored;
            fullScale = std::ldexp(1.0, wordLength(stored) - 1);
            lsb = 1.0 / fullScale;
        } else if (std::strcmp(name, "seed") == 0) {
            if (!std::isfinite(value)) return true;
            const int32_t newSeed = ditherSeed(value);
            if (newSeed == seed) return true;
            seed = newSeed;
            rng.state = static_cast<uint32_t>(newSeed);
        } else {
            return false;
        }
        return true;
    }
};

}  // namespace kelm::ops
