#pragma once
// Note divisions of the tempo-synced control sources, in cycles per beat: the
// synced rate in Hz is bpm / 60 x the multiplier.

#include <array>

namespace kelm::ops {

inline constexpr std::array<double, 10> kTempoDivisions = {
    0.5,        // half note
    1.0,        // quarter
    2.0,        // eighth
    4.0,        // sixteenth
    8.0,        // thirty-second
    1.5,        // quarter-note triplet
    3.0,        // eighth-note triplet
    6.0,        // sixteenth-note triplet
    4.0 / 3.0,  // dotted eighth
    8.0 / 3.0,  // dotted sixteenth
};

}  // namespace kelm::ops
