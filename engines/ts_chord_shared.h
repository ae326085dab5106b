#pragma once
// Steps the chord and style builders share.

#include <algorithm>

namespace ts_chord_detail {

inline constexpr const char* NOTE_NAMES[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

inline int pitchClass(int note) { return ((note % 12) + 12) % 12; }

// Sorts ascending and drops repeats; returns the new count.
inline int normalise(int* tones, int count) {
    std::sort(tones, tones + count);
    return static_cast<int>(std::unique(tones, tones + count) - tones);
}

}  // namespace ts_chord_detail
