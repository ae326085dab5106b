// Chord builder: chords from types and extensions, or the diatonic chord of a
// key's scale degree; inversions and a bass tone.

#include "engines/ts_chord.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engines/ts_chord_shared.h"

using namespace ts_chord_detail;

// Indexed by extension number in the order of EXT_IV, so a change to one table needs the same
// change in the other.
const char* const TS_CX_LABEL[TS_CHORD_EXTS] = {"6", "m7", "M7", "9"};

namespace {

struct TypeRow {
    int32_t count;
    int32_t intervals[4];
};

// Triads; the fourth interval slot is unused.
constexpr TypeRow TYPE_IV[TS_CHORD_TYPES] = {{3, {0, 4, 7, 0}}, {3, {0, 3, 7, 0}}, {3, {0, 5, 7, 0}}, {3, {0, 3, 6, 0}}};
// writeExtensionText recognises a suspended chord by a leading 's', so no other type text or combo
// label may begin with that letter.
constexpr const char* TYPE_TEXT[TS_CHORD_TYPES] = {"", "m", "sus", "dim"};

constexpr int32_t EXT_IV[TS_CHORD_EXTS] = {9, 10, 11, 14};

struct ComboRow {
    int32_t typeA;
    int32_t typeB;
    int32_t count;
    int32_t intervals[8];
    const char* label;
};

// One row per unordered pair of different types.
constexpr ComboRow COMBO_IV[6] = {
    {2, 3, 2, {0, 7}, "5"},         {0, 2, 3, {0, 4, 8}, "+"},        {1, 2, 4, {0, 3, 5, 7}, "m add4"},
    {1, 3, 4, {0, 3, 7, 8}, "m m6"}, {0, 3, 4, {0, 4, 7, 8}, " m6"}, {0, 1, 5, {0, 4, 7, 10, 15}, "7#9"},
};

// Scale degree types I..VII.
constexpr int32_t MAJOR_DEG_TYPE[7] = {0, 1, 1, 0, 0, 1, 3};
// The fifth degree is minor here, as natural minor has no raised seventh.
constexpr int32_t MINOR_DEG_TYPE[7] = {1, 3, 0, 1, 1, 0, 0};
constexpr int32_t MAJOR_SCALE[7] = {0, 2, 4, 5, 7, 9, 11};
constexpr int32_t MINOR_SCALE[7] = {0, 2, 3, 5, 7, 8, 10};

bool validIndex(int v, int size) { return v >= 0 && v < size; }

bool inScale(int pc, int minor) {
    const int32_t* scale = minor ? MINOR_SCALE : MAJOR_SCALE;
    return std::find(scale, scale + 7, pc) != scale + 7;
}

// Yields 0, the tonic, for a pitch class outside the scale; diatonicRoot snaps the note first.
int degreeIndex(int pc, int minor) {
    const int32_t* scale = minor ? MINOR_SCALE : MAJOR_SCALE;
    const int32_t* at = std::find(scale, scale + 7, pc);
    return at == scale + 7 ? 0 : static_cast<int>(at - scale);
}

// Appends piece when the extension text stays within 6 characters.
void appendExt(char* text, const char* piece) {
    // A piece that does not fit is dropped whole, and 6 characters with their NUL stay inside the
    // label's 8-byte half.
    if (std::strlen(text) + std::strlen(piece) <= 6) std::strcat(text, piece);
}

// Counts valid entries with repeats, so {0, 0, 0} reads "JAZZ". With one or two entries the order
// is fixed, whatever the input order: {3, 2} gives "M79".
void writeExtensionText(const int* exts, int nExts, const char* typeText, char* text) {
    text[0] = '\0';
    int given = 0;
    bool holds[TS_CHORD_EXTS] = {};
    for (int i = 0; i < nExts; ++i) {
        if (!validIndex(exts[i], TS_CHORD_EXTS)) continue;
        holds[exts[i]] = true;
        ++given;
    }
    if (given == 0) return;
    if (given >= 4) return appendExt(text, "WTF");
    if (given == 3) return appendExt(text, "JAZZ");
    const bool sus = typeText[0] == 's';
    if (holds[2]) appendExt(text, "M7");
    if (holds[1]) appendExt(text, sus ? "m7" : "7");
    if (holds[0]) appendExt(text, "6");
    if (holds[3]) appendExt(text, "9");
}

}  // namespace

// Only the last two valid types matter, among the first eight valid ones. If they differ, their
// row in COMBO_IV replaces both triads: types {0, 1} give 0 4 7 10 15 and the label "7#9". If they
// are equal, the plain triad is built.
void ts_chord_build(int root, const int* types, int nTypes, const int* exts, int nExts, ts_chord* out) {
    int valid[8];
    int nValid = 0;
    for (int i = 0; i < nTypes && nValid < 8; ++i)
        if (validIndex(types[i], TS_CHORD_TYPES)) valid[nValid++] = types[i];

    int tones[TS_CHORD_MAX];
    int count = 0;
    const char* typeText = "";
    // Without a valid type the chord falls back to a major triad.
    int single = nValid > 0 ? valid[nValid - 1] : 0;
    bool combined = false;
    if (nValid >= 2 && valid[nValid - 2] != valid[nValid - 1]) {
        const int a = valid[nValid - 2];
        const int b = valid[nValid - 1];
        for (const ComboRow& row : COMBO_IV) {
            if ((row.typeA == a && row.typeB == b) || (row.typeA == b && row.typeB == a)) {
                for (int k = 0; k < row.count && count < TS_CHORD_MAX; ++k) tones[count++] = row.intervals[k];
                typeText = row.label;
                combined = true;
                break;
            }
        }
    }
    if (!combined) {
        for (int k = 0; k < 3; ++k) tones[count++] = TYPE_IV[single].intervals[k];
        typeText = nValid > 0 ? TYPE_TEXT[single] : "";
    }
    for (int i = 0; i < nExts && count < TS_CHORD_MAX; ++i)
        if (validIndex(exts[i], TS_CHORD_EXTS)) tones[count++] = EXT_IV[exts[i]];

    // Extensions were appended at the end and may fall between or repeat the type's tones: 14
    // added to 0 4 7 10 15 must go before 15, and a second 10 must go.
    count = normalise(tones, count);
    for (int k = 0; k < count; ++k) out->notes[k] = root + tones[k];
    out->count = count;
    // The limit of 8 keeps this text out of the extension half; a longer one is cut, as C# with "m
    // add4" becomes "C#m add".
    std::snprintf(out->label, 8, "%s%s", NOTE_NAMES[pitchClass(root)], typeText);
    writeExtensionText(exts, nExts, typeText, out->label + 8);
}

// Sorting after each step makes the next one act on the new outermost tone: 60 64 67 with v = 2
// becomes 64 67 72, then 67 72 76. A moved tone that lands on one already held merges with it, so
// the count can fall.
void ts_chord_voice(ts_chord* c, int v) {
    c->count = normalise(c->notes, c->count);
    for (int k = 0; k < v && c->count > 0; ++k) {
        c->notes[0] += 12;
        c->count = normalise(c->notes, c->count);
    }
    for (int k = 0; k > v && c->count > 0; --k) {
        c->notes[c->count - 1] -= 12;
        c->count = normalise(c->notes, c->count);
    }
}

// The bass can coincide with a chord tone after downward inversions: 60 64 67 voiced by -3 is 48
// 52 55, and a bass for note 60 adds no fourth tone.
void ts_chord_bass(ts_chord* c, int note) {
    if (c->count > TS_CHORD_MAX - 1) return;
    c->notes[c->count++] = note - 12;
    c->count = normalise(c->notes, c->count);
}

int snap_to_scale(int note, int keyRoot, int minor) {
    const int d = pitchClass(note - keyRoot);
    if (inScale(d, minor)) return note;
    // The lower neighbour is tried first at each distance, which settles ties: C# in C major has d
    // = 1 and goes down to C.
    for (int k = 1; k <= 6; ++k) {
        if (inScale(pitchClass(d - k), minor)) return note - k;
        if (inScale(pitchClass(d + k), minor)) return note + k;
    }
    return note;
}

namespace {

// The snapped note and its diatonic chord type.
int diatonicRoot(int note, const ts_chord_key* key, int& type) {
    // In C major, note 63 snaps to 62, whose degree index 1 selects type 1, so the chord is D
    // minor.
    const int snapped = snap_to_scale(note, key->root, key->minor);
    const int degree = degreeIndex(pitchClass(snapped - key->root), key->minor);
    type = key->minor ? MINOR_DEG_TYPE[degree] : MAJOR_DEG_TYPE[degree];
    return snapped;
}

}  // namespace

void ts_chord_key_build(int note, const ts_chord_key* key, const int* exts, int nExts, ts_chord* out) {
    int type = 0;
    const int root = diatonicRoot(note, key, type);
    ts_chord_build(root, &type, 1, exts, nExts, out);
}

// With the key on, types is ignored and the bass follows the snapped root instead of the played
// note.
void ts_chord_resolve(int note, const ts_chord_key* key, const int* types, int nTypes, const int* exts, int nExts,
                      int voice, int bass, ts_chord* out) {
    int bassNote = note;
    if (key && key->on) {
        int type = 0;
        bassNote = diatonicRoot(note, key, type);
        ts_chord_build(bassNote, &type, 1, exts, nExts, out);
    } else {
        const int major = 0;
        // An empty type list is replaced here, so types is not read and may be null.
        if (nTypes == 0) ts_chord_build(note, &major, 1, exts, nExts, out);
        else ts_chord_build(note, types, nTypes, exts, nExts, out);
    }
    // Inversion comes before the bass; otherwise an upward inversion would lift the bass tone,
    // then the lowest, into the chord.
    ts_chord_voice(out, voice);
    if (bass) ts_chord_bass(out, bassNote);
}
