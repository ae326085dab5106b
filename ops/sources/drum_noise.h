#pragma once
// Noise of the drum-machine voices: the Park-Miller minimal standard generator
// (state = state * 48271 mod 2^31 - 1, std::minstd_rand), mapped to -1 .. 1.

#include <random>

namespace kelm::dsp {

inline double minstdBipolar(std::minstd_rand& rng) { return rng() / 2147483647.0 * 2.0 - 1.0; }

}  // namespace kelm::dsp
