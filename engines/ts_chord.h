#pragma once
// Chord builder and style builder: one played note turned into a chord.
// Free functions over a caller-owned record; constant tables, no allocation,
// no state. Tones stay ascending and without duplicates after every step;
// they are not clamped to 0..127 (the caller clamps).

#include <cstdint>

struct ts_chord {
    int32_t notes[16];
    int32_t count;
    // Two NUL-terminated texts: 0..7 root name and type, 8..15 extensions.
    char label[16];
};

struct ts_chord_key {
    int32_t on;     // nonzero: build the diatonic chord of the key
    int32_t root;   // pitch class, 0 = C
    int32_t minor;  // nonzero: natural minor, else major
};

inline constexpr int TS_CHORD_MAX = 16;
inline constexpr int TS_CHORD_TYPES = 4;
inline constexpr int TS_CHORD_EXTS = 4;
inline constexpr int TS_STYLE_MODES = 12;
inline constexpr int TS_STYLE_STYLES = 12;

extern const char* const TS_CX_LABEL[TS_CHORD_EXTS];
extern const char* const TS_SM_LABEL[TS_STYLE_MODES];
extern const char* const TS_ST_LABEL[TS_STYLE_STYLES];

// Chord on root from chord types and extensions (types outside 0..3 skipped).
void ts_chord_build(int root, const int* types, int nTypes, const int* exts, int nExts, ts_chord* out);
// Inversion: v > 0 raises the lowest tone an octave v times, v < 0 lowers the highest |v| times.
void ts_chord_voice(ts_chord* c, int v);
// Adds note - 12 as a bass tone (unless the chord already holds 16).
void ts_chord_bass(ts_chord* c, int note);
// The note when it lies in the key's scale, else the nearest scale note (ties go down).
int snap_to_scale(int note, int keyRoot, int minor);
// Diatonic chord of the snapped note's scale degree; key->on is not consulted.
void ts_chord_key_build(int note, const ts_chord_key* key, const int* exts, int nExts, ts_chord* out);
// The whole manual path: build by key or by types, voice, optional bass.
void ts_chord_resolve(int note, const ts_chord_key* key, const int* types, int nTypes, const int* exts, int nExts,
                      int voice, int bass, ts_chord* out);

// Chord of a key, scale mode and playing style, voice-led from prev when prevCount > 0.
void ts_style_build(int note, int keyRoot, int mode, int style, int tension, const int* prev, int prevCount,
                    ts_chord* out);
