// Style builder: the chord of a key, a scale mode and a playing style, built
// from stacked thirds of the mode, shaped by the style's voicing habits, placed
// in its register or voice-led from the previous chord, with semitone clashes
// spread apart.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engines/ts_chord.h"
#include "engines/ts_chord_shared.h"

using namespace ts_chord_detail;

// Entries follow the row order of MODES, so reordering one table means reordering the other.
const char* const TS_SM_LABEL[TS_STYLE_MODES] = {"MAJOR",  "MINOR",      "DORIAN",  "PHRYGIAN",
                                                 "LYDIAN", "MIXOLYDIAN", "LOCRIAN", "HARM MINOR",
                                                 "MEL MINOR", "BLUES",  "PENT MAJ", "PENT MIN"};
const char* const TS_ST_LABEL[TS_STYLE_STYLES] = {"CLASSIC", "NEO-SOUL", "GOSPEL", "HOUSE",     "DETROIT", "TECHNO",
                                                  "TRAP",    "R&B",      "LO-FI",  "CINEMATIC", "ACID",    "AMBIENT"};

namespace {

// The first count entries of degrees are semitones above the key root, ascending from 0; the zeros
// that pad a shorter row are not read, because steps wrap at count.
struct ModeRow {
    int32_t count;
    int32_t degrees[7];
};

constexpr ModeRow MODES[TS_STYLE_MODES] = {
    {7, {0, 2, 4, 5, 7, 9, 11}}, {7, {0, 2, 3, 5, 7, 8, 10}}, {7, {0, 2, 3, 5, 7, 9, 10}},
    {7, {0, 1, 3, 5, 7, 8, 10}}, {7, {0, 2, 4, 6, 7, 9, 11}}, {7, {0, 2, 4, 5, 7, 9, 10}},
    {7, {0, 1, 3, 5, 6, 8, 10}}, {7, {0, 2, 3, 5, 7, 8, 11}}, {7, {0, 2, 3, 5, 7, 9, 11}},
    {6, {0, 3, 5, 6, 7, 10}},    {5, {0, 2, 4, 7, 9}},        {5, {0, 3, 5, 7, 10}},
};

// base, minCount and maxCount govern the stack before alterations; maxTones caps it afterwards,
// though doubleBass may still add one. A sus of 1 suspends on any degree, 2 on any but the first.
struct Style {
    int8_t base, minCount, maxCount, rootless, sus, power, add9, sixNine, drop2, drop24, doubleBass, low, high,
        maxTones;
};

constexpr Style STYLES[TS_STYLE_STYLES] = {
    {3, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 55, 79, 4}, {5, 4, 7, 1, 0, 0, 0, 0, 1, 0, 0, 53, 86, 6},
    {4, 4, 6, 0, 2, 0, 0, 1, 0, 0, 0, 53, 81, 6}, {5, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 60, 84, 4},
    {5, 4, 6, 0, 2, 0, 0, 0, 1, 0, 0, 57, 84, 5}, {3, 3, 4, 0, 1, 1, 0, 0, 0, 0, 0, 48, 72, 3},
    {4, 3, 4, 0, 0, 0, 0, 0, 0, 1, 0, 48, 76, 4}, {4, 4, 6, 0, 0, 0, 0, 0, 0, 0, 0, 57, 81, 5},
    {4, 4, 5, 0, 0, 0, 1, 0, 0, 0, 0, 55, 79, 5}, {3, 3, 5, 0, 0, 0, 1, 0, 0, 1, 1, 43, 88, 6},
    {3, 2, 3, 0, 0, 1, 0, 0, 0, 0, 1, 43, 67, 3}, {4, 3, 5, 0, 1, 0, 1, 0, 0, 1, 0, 48, 86, 5},
};

constexpr int kLowestNote = 24;
constexpr int kHighestNote = 103;

// Plain division truncates toward zero, which would put 59 in the octave of 60; here -1 and -12
// both give -1, and -13 gives -2.
int floorDiv12(int v) { return v >= 0 ? v / 12 : -((11 - v) / 12); }

// From the second note on, each note goes up by octaves until it lies above the one before.
void spread(int* notes, int count) {
    for (int j = 1; j < count; ++j)
        while (notes[j] <= notes[j - 1]) notes[j] += 12;
}

// A small ordered list of intervals.
struct Tones {
    int iv[8];
    int count = 0;
    void removeAt(int at) {
        for (int j = at; j + 1 < count; ++j) iv[j] = iv[j + 1];
        --count;
    }
};

// Works on pitch classes relative to w, so inversions and octave doublings do not change the
// label, and a chord without its root is still named after w.
void writeLabel(const int* notes, int count, int w, ts_chord* out) {
    bool has[12] = {};
    int distinct = 0;
    for (int j = 0; j < count; ++j) {
        const int pc = pitchClass(notes[j] - w);
        if (!has[pc]) ++distinct;
        has[pc] = true;
    }
    const char* name = NOTE_NAMES[pitchClass(w)];
    const bool m3 = has[3], M3 = has[4], fourth = has[5], fifth = has[7];
    // Returns with the second label field untouched, relying on the caller having cleared the
    // struct. Tones 0, 7, 12 hold two distinct classes and end here.
    if (!m3 && !M3 && fifth && distinct < 3) {
        std::snprintf(out->label, 8, "%s5", name);
        return;
    }
    const char* quality = "";
    if (m3) quality = has[6] && !fifth ? "dim" : "m";
    else if (!M3 && fourth) quality = "sus";
    else if (!M3 && has[2]) quality = "sus2";
    std::snprintf(out->label, 8, "%s%s", name, quality);

    const bool second = has[2], sixth = has[9], m7 = has[10], M7 = has[11];
    const char* ext = "";
    // The first match wins, so fuller chords are tested before their subsets: with 10, 2 and 9
    // present the result is 13, not 9.
    if (M7 && second) ext = "M9";
    else if (second && m7 && sixth) ext = "13";
    else if (m3 && m7 && fourth && second) ext = "11";
    else if (m7 && second) ext = "9";
    else if (M7) ext = "M7";
    else if (m7) ext = "7";
    else if (sixth && second) ext = "6/9";
    else if (sixth) ext = "6";
    else if (second) ext = "add9";
    std::snprintf(out->label + 8, 8, "%s", ext);
}

}  // namespace

void ts_style_build(int note, int keyRoot, int mode, int style, int tension, const int* prev, int prevCount,
                    ts_chord* out) {
    std::memset(out, 0, sizeof(*out));
    const ModeRow& m = MODES[mode >= 0 && mode < TS_STYLE_MODES ? mode : 0];
    const Style& s = STYLES[style >= 0 && style < TS_STYLE_STYLES ? style : 0];

    // Degree nearest to the note (circular distance; the smaller degree on a tie).
    const int d = pitchClass(note - keyRoot);
    int i = 0;
    // Larger than any circular distance (at most 6), so the first degree is accepted.
    int bestDistance = 13;
    for (int k = 0; k < m.count; ++k) {
        int distance = std::abs(d - m.degrees[k]);
        if (distance >= 7) distance = 12 - distance;
        if (distance < bestDistance) {
            bestDistance = distance;
            i = k;
        }
    }
    const int r = m.degrees[i];
    // The chord root is the note moved onto the mode: in a major key on 60, note 61 gives d = 1,
    // ties between 0 and 2, takes 0, and w is 60.
    const int w = note - d + r;

    // Register window for notes in the octave from 60, kept within 36..96.
    const int o = floorDiv12(note - 60) * 12;
    int lo = s.low + o;
    int hi = s.high + o;
    // The window slides rather than shrinks: 55..79 for a note in 36..47 becomes 31..55, then
    // 36..60.
    if (lo < 36) {
        hi += 36 - lo;
        lo = 36;
    }
    if (hi > 96) {
        lo -= hi - 96;
        hi = 96;
    }

    // Semitones from the chord root to a mode step, one octave more per wrap. On the fifth degree
    // of major (i = 4, r = 7), step 8 gives 2 + 12 - 7 = 7.
    auto stepInterval = [&](int step) { return m.degrees[step % m.count] + 12 * (step / m.count) - r; };
    int stacked[7];
    // Every second mode step: the first degree of major gives 0, 4, 7, 11, 14, 17, 21. Five- and
    // six-note modes give wider gaps, so the later names third and fifth describe positions, not
    // sizes.
    for (int k = 0; k < 7; ++k) stacked[k] = stepInterval(i + 2 * k);

    // Rounds halves away from zero, so a tension of 25 already adds a tone and -25 removes one,
    // before the style's limits apply.
    const int bias = static_cast<int>(std::lround(tension / 50.0));
    const int u = std::min<int>(std::max<int>(s.base + bias, s.minCount), s.maxCount);
    Tones t;
    for (int k = 0; k < std::min(u, 7); ++k) t.iv[t.count++] = stacked[k];

    // ACID can reach two tones at a tension of -50 and so gets the power chord there; TECHNO keeps
    // at least three and needs a tension below -50.
    if (s.power && (tension < -50 || u <= 2)) {
        t.iv[0] = 0;
        t.iv[1] = stacked[2];
        t.iv[2] = 12;
        t.count = 3;
    } else {
        if ((s.sus == 1 || (s.sus == 2 && i != 0)) && t.count >= 2) t.iv[1] = stepInterval(i + 3);
        if (s.add9 && u >= 4) {
            // Read back from t.iv, not from stacked, so that a suspension made just above
            // survives. The seventh is left out.
            const int third = t.iv[1];
            const int fifth = t.iv[2];
            t.count = 0;
            for (int v : {0, third, fifth, stacked[4]}) t.iv[t.count++] = v;
            if (u >= 6) t.iv[t.count++] = stacked[5];
        }
        // Needs a major third in second place, tested after any suspension. On the first degree of
        // major it gives 0, 4, 7, 9, 14.
        if (s.sixNine && u >= 4 && pitchClass(t.iv[1]) == 4) {
            const int third = t.iv[1];
            const int fifth = t.iv[2];
            t.count = 0;
            for (int v : {0, third, fifth, stepInterval(i + 5), stacked[4]}) t.iv[t.count++] = v;
        }
        if (s.rootless && t.count >= 4) t.removeAt(0);
    }

    // Thinning: a fifth goes first, then a high eleventh, then the top tone.
    while (t.count > s.maxTones) {
        // The search restarts after each removal. With a limit of four, 0, 4, 7, 11, 14 loses 7; a
        // suspended fourth at 5 is below 17 and does not count as an eleventh.
        int at = t.count - 1;
        const int* fifth = std::find_if(t.iv, t.iv + t.count, [](int v) { return pitchClass(v) == 7; });
        const int* eleventh = std::find_if(t.iv, t.iv + t.count, [&](int v) {
            return v >= 17 && pitchClass(v) == pitchClass(stacked[5]);
        });
        if (fifth != t.iv + t.count) at = static_cast<int>(fifth - t.iv);
        else if (eleventh != t.iv + t.count) at = static_cast<int>(eleventh - t.iv);
        t.removeAt(at);
    }

    int notes[TS_CHORD_MAX];
    int n = t.count;
    if (prevCount <= 0) {
        for (int j = 0; j < n; ++j) notes[j] = w + t.iv[j];
        // Drops the second voice from the top: offsets 4, 7, 11, 14 become -1, 4, 7, 14 once
        // sorted. Voice-led chords skip these drops.
        if (n >= 4 && (s.drop2 || s.drop24)) notes[n - 2] -= 12;
        if (n >= 5 && s.drop24) notes[n - 4] -= 12;
        std::sort(notes, notes + n);
    } else {
        // Voice leading: each pitch class at the octave nearest to any previous note.
        for (int j = 0; j < n; ++j) {
            const int p = pitchClass(w + t.iv[j]);
            // Each style's window spans at least 24 semitones, so some octave of p lies inside it
            // and replaces this starting value.
            int best = p + o + 60;
            int bestScore = -1;
            for (int cand = p; cand <= p + 96; cand += 12) {
                if (cand < lo - 5 || cand > hi + 5) continue;
                int score = -1;
                for (int q = 0; q < prevCount; ++q) {
                    const int gap = std::abs(cand - prev[q]);
                    if (score < 0 || gap < score) score = gap;
                }
                // Strict comparison keeps the lower octave when two are equally near.
                if (bestScore < 0 || score < bestScore) {
                    bestScore = score;
                    best = cand;
                }
            }
            notes[j] = best;
        }
        std::sort(notes, notes + n);
        // Tones sharing a pitch class, such as 0 and 12 of a power chord, pick the same note above
        // and are separated here.
        spread(notes, n);
    }

    // notes[0] is the lowest note because both branches leave the list ascending. The doubling may
    // coincide with an existing note; the later spread parts them.
    if (s.doubleBass && n <= TS_CHORD_MAX - 1) {
        notes[n] = notes[0] + 12;
        ++n;
        std::sort(notes, notes + n);
    }

    // Moves the chord as a whole, keeping its voicing. A 12-semitone step cannot jump across a
    // window at least 24 wide, so the direction does not alternate.
    for (int fit = 0; fit < 6 && n > 0; ++fit) {
        int sum = 0;
        for (int j = 0; j < n; ++j) sum += notes[j];
        const int mean = sum / n;
        const int shift = mean < lo ? 12 : mean > hi ? -12 : 0;
        if (shift == 0) break;
        for (int j = 0; j < n; ++j) notes[j] += shift;
    }

    for (int j = 0; j < n; ++j) {
        while (notes[j] < kLowestNote) notes[j] += 12;
        while (notes[j] > kHighestNote) notes[j] -= 12;
    }
    // Folding single notes by octaves can break the order that spread and the clash test depend
    // on.
    std::sort(notes, notes + n);

    // Clashes: a note one semitone above the note before it goes up an octave.
    spread(notes, n);
    // Raising a note can create a new clash: 60, 61, 72 becomes 60, 72, 73, and the next scan
    // lifts 73 to 85.
    for (int scan = 0; scan < 3; ++scan) {
        bool raised = false;
        for (int j = 1; j < n; ++j) {
            if (notes[j] == notes[j - 1] + 1) {
                notes[j] += 12;
                raised = true;
            }
        }
        if (!raised) break;
        std::sort(notes, notes + n);
        spread(notes, n);
    }

    std::copy(notes, notes + n, out->notes);
    out->count = n;
    // Takes w rather than the lowest note, which may be another chord tone after voicing.
    writeLabel(notes, n, w, out);
}
