#pragma once
// The chord performer: one key turned into a chord, by hand-picked types and
// extensions (optionally snapped to a key) or by a mode and a style with voice
// leading from the previous chord; then moved by octaves and clamped to MIDI.
// Audio thread only; its settings arrive whole through the rack's hand-over.

#include <cstdint>

namespace tshost {

// The settings half of the performer (ranges as the processor limits them).
struct ChordSettings {
    bool enabled = false;
    int32_t keyRoot = -1;  // 0..11, -1 no key
    bool keyMinor = false;
    int32_t mode = 0;      // scale mode 0..11 of the style builder
    int32_t style = -1;    // 0..11, -1 no style
    int32_t tension = 0;   // -100..100
    bool lead = true;      // voice-lead each style chord from the previous one
    int32_t octave = 0;    // -2..2
    int32_t types[2] = {0, 0};
    int32_t typeCount = 1;
    int32_t exts[4] = {0, 0, 0, 0};
    int32_t extCount = 0;
    int32_t voice = 0;     // -3..3
    bool bass = false;
    bool override = false; // manual path even with a key and a style

    bool operator==(const ChordSettings&) const = default;
};

struct ChordPerform : ChordSettings {
    static constexpr int kMaxTones = 16;

    // Writes up to 16 tones in ascending order; 0 means play the key alone.
    int expand(int note, int* out);

    int32_t lastChord[kMaxTones] = {};
    int32_t lastCount = 0;
};

}  // namespace tshost
