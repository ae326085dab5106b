#pragma once
// The process-wide wavetable bank: 32 single-cycle frames of 2048 samples in 7
// band-limited versions (at most 64, 32, .. 1 harmonics), computed once by
// additive synthesis. The frames walk from sine over triangle and square to a
// formant-shaped saw and four moving vowel formants.

#include <array>
#include <cstdint>

namespace ts_engine {

inline constexpr int kWtMips = 7;
inline constexpr int kWtFrames = 32;
inline constexpr int kWtFrameLen = 2048;
inline constexpr std::array<int32_t, kWtMips> kWtMipHarmonics{64, 32, 16, 8, 4, 2, 1};

struct WavetableBank {
    float samples[kWtMips][kWtFrames][kWtFrameLen];
};

// The bank, built by the first call. Two plug-in instances may prepare engines
// on different threads at once: one builds while the others wait, and every
// caller returns with the finished bank.
const WavetableBank& wavetableBank();

// How many times the bank was built in this process (1 once it exists).
int wavetableBankBuilds();

}  // namespace ts_engine
