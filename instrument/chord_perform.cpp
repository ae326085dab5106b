/*
 * Turns one key into up to 16 shifted notes by a manual or a style route, and with lead on
 * remembers the chord for the next style build.
 */
#include "instrument/chord_perform.h"

#include <algorithm>

#include "engines/ts_chord.h"

namespace tshost {

namespace {

// Clamping comes after the shift, so high tones can collapse: 120 and 125 up one octave both
// become 127.
int shifted(int tone, int octave) { return std::clamp(tone + 12 * octave, 0, 127); }

}  // namespace

int ChordPerform::expand(int note, int* out) {
    if (!enabled) return 0;
    ts_chord chord{};
    int unvoiced[kMaxTones];
    int unvoicedCount = 0;
    const bool manual = keyRoot < 0 || style < 0 || override;
    if (manual) {
        // Without a key the root of -1 becomes 0 and the first field says that no key applies.
        const ts_chord_key key{keyRoot >= 0 ? 1 : 0, std::max(0, keyRoot), keyMinor ? 1 : 0};
        ts_chord_resolve(note, &key, types, typeCount, exts, extCount, voice, bass ? 1 : 0, &chord);
    } else {
        ts_style_build(note, keyRoot, mode, style, tension, lead ? lastChord : nullptr, lead ? lastCount : 0,
                       &chord);
        if (chord.count <= 0) return 0;
        // The style path leads from the chord as built, before voicing and bass.
        unvoicedCount = std::min(chord.count, kMaxTones);
        for (int i = 0; i < unvoicedCount; ++i) unvoiced[i] = shifted(chord.notes[i], octave);
        if (voice != 0) ts_chord_voice(&chord, voice);
        if (bass) ts_chord_bass(&chord, note);
    }
    if (chord.count <= 0) return 0;
    const int count = std::min(chord.count, kMaxTones);
    for (int i = 0; i < count; ++i) out[i] = shifted(chord.notes[i], octave);
    if (lead) {
        // The manual route remembers the notes as played, the style route those before voicing and
        // bass.
        const int* keep = manual ? out : unvoiced;
        lastCount = manual ? count : unvoicedCount;
        std::copy(keep, keep + lastCount, lastChord);
    }
    return count;
}

}  // namespace tshost
