/*
 * Checks two ways of building a chord, from types and extensions and from a style, by the ts_chord
 * records they leave behind. Tables of fixed inputs pin down exact tones and both label halves,
 * and a random run then checks just the shape of the record. Builders fill the record passed as
 * their last argument, while the voicing and bass functions change an existing one in place, so
 * those are applied to chords laid out by hand. Small helpers turn a record into vectors and
 * strings, which lets a failed comparison print the whole chord.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engines/ts_chord.h"

namespace {

// The copy stops at count, so leftovers in unused slots don't matter, and comparing the vectors
// also compares the number of tones.
std::vector<int> notesOf(const ts_chord& c) { return std::vector<int>(c.notes, c.notes + c.count); }
std::string nameOf(const ts_chord& c) { return std::string(c.label); }
// The label is one array with two C strings, the name at byte 0 and the extension at byte 8.
std::string extOf(const ts_chord& c) { return std::string(c.label + 8); }

// Zero-initialising c matters because count doubles as the write index. There is no bounds check,
// so callers must pass no more notes than the record holds.
ts_chord chordOf(std::vector<int> notes) {
    ts_chord c{};
    for (int n : notes) c.notes[c.count++] = n;
    return c;
}

// ---------------------------------------------------------------- chord builder

struct BuildCase {
    const char* what;
    int root;
    std::vector<int> types;
    // Indices of added tones: in the rows below, 0 adds 9 semitones above the root, 1 adds 10, 2
    // adds 11 and 3 adds 14.
    std::vector<int> exts;
    std::vector<int> notes;
    const char* name;
    const char* ext;
};

TEST(ChordBuilder, BuildsTypesExtensionsAndLabels) {
    // Two different types select a chord of their own, not the union of two triads: {3, 2} gives
    // just root and fifth, 60 and 67. Of three types the last two count, so {3, 3, 1} is read as
    // {3, 1}. With no valid type the chord is major. The root's name is taken modulo 12 even below
    // zero: -3 becomes 9, which is A.
    const BuildCase cases[] = {
        {"major triad", 60, {0}, {}, {60, 64, 67}, "C", ""},
        {"m add4 pair", 62, {1, 2}, {}, {62, 65, 67, 69}, "Dm add4", ""},
        {"pair in either order", 62, {2, 1}, {}, {62, 65, 67, 69}, "Dm add4", ""},
        {"equal pair is one type", 60, {0, 0}, {}, {60, 64, 67}, "C", ""},
        {"last two of three", 60, {3, 3, 1}, {}, {60, 63, 67, 68}, "Cm m6", ""},
        {"no valid type", 60, {7, -1}, {}, {60, 64, 67}, "C", ""},
        {"no types", 60, {}, {}, {60, 64, 67}, "C", ""},
        {"power pair", 60, {3, 2}, {}, {60, 67}, "C5", ""},
        {"7#9 pair", 60, {1, 0}, {}, {60, 64, 67, 70, 75}, "C7#9", ""},
        {"dominant seventh", 60, {0}, {1}, {60, 64, 67, 70}, "C", "7"},
        {"sus seventh", 60, {2}, {1}, {60, 65, 67, 70}, "Csus", "m7"},
        {"minor M7 9", 60, {1}, {2, 3}, {60, 63, 67, 71, 74}, "Cm", "M79"},
        {"three extensions", 60, {0}, {0, 1, 3}, {60, 64, 67, 69, 70, 74}, "C", "JAZZ"},
        {"four extensions", 60, {0}, {0, 1, 2, 3}, {60, 64, 67, 69, 70, 71, 74}, "C", "WTF"},
        {"invalid extension skipped", 60, {0}, {9, -2}, {60, 64, 67}, "C", ""},
        {"repeated extension counts twice", 60, {0}, {1, 1}, {60, 64, 67, 70}, "C", "7"},
        {"negative root name", -3, {0}, {}, {-3, 1, 4}, "A", ""},
        {"dim", 71, {3}, {}, {71, 74, 77}, "Bdim", ""},
    };
    for (const BuildCase& c : cases) {
        ts_chord out{};
        // An empty vector may hand over a null pointer here, together with a count of 0.
        ts_chord_build(c.root, c.types.data(), static_cast<int>(c.types.size()), c.exts.data(),
                       static_cast<int>(c.exts.size()), &out);
        EXPECT_EQ(notesOf(out), c.notes) << c.what;
        EXPECT_EQ(nameOf(out), c.name) << c.what;
        EXPECT_EQ(extOf(out), c.ext) << c.what;
    }
}

TEST(ChordBuilder, VoicesBassSnapsAndResolves) {
    struct VoiceCase {
        int v;
        std::vector<int> notes;
    };
    // A positive step lifts the lowest tone by an octave, a negative one drops the highest. Voice
    // 2 on 60, 64, 67 moves 60 to 72, then 64 to 76, which leaves 67, 72, 76.
    for (const VoiceCase& c : {VoiceCase{1, {64, 67, 72}}, VoiceCase{2, {67, 72, 76}}, VoiceCase{-1, {55, 60, 64}},
                               VoiceCase{0, {60, 64, 67}}}) {
        ts_chord chord = chordOf({60, 64, 67});
        ts_chord_voice(&chord, c.v);
        EXPECT_EQ(notesOf(chord), c.notes) << "voice " << c.v;
    }
    ts_chord empty{};
    ts_chord_voice(&empty, 3);
    EXPECT_EQ(empty.count, 0);

    // The bass is the given root lowered by 12 and placed in front, so 60 adds 48.
    ts_chord withBass = chordOf({60, 64, 67});
    ts_chord_bass(&withBass, 60);
    EXPECT_EQ(notesOf(withBass), (std::vector<int>{48, 60, 64, 67}));
    // 48 is already there and isn't doubled, since a second one would break the strictly ascending
    // order.
    ts_chord shared = chordOf({48, 60, 64});
    ts_chord_bass(&shared, 60);
    EXPECT_EQ(notesOf(shared), (std::vector<int>{48, 60, 64}));
    // With 16 tones the record is full, so the bass must not raise the count any further.
    ts_chord full{};
    for (int k = 0; k < 16; ++k) full.notes[full.count++] = 60 + k;
    ts_chord_bass(&full, 60);
    EXPECT_EQ(full.count, 16);
    ts_chord none{};
    ts_chord_bass(&none, 40);
    EXPECT_EQ(notesOf(none), (std::vector<int>{28}));

    struct SnapCase {
        int note, root, minor, snapped;
    };
    // A note outside the scale goes to the nearest scale tone, and a tie goes down: 61 lies
    // between 60 and 62 and becomes 60. Negative notes need a floored modulo, so that -1 counts as
    // B and stays put in C major.
    for (const SnapCase& c : {SnapCase{61, 0, 0, 60}, SnapCase{66, 0, 0, 65}, SnapCase{64, 0, 1, 63},
                              SnapCase{63, 0, 0, 62}, SnapCase{62, 0, 0, 62}, SnapCase{70, 0, 0, 69},
                              SnapCase{59, 2, 0, 59}, SnapCase{-1, 0, 0, -1}})
        EXPECT_EQ(snap_to_scale(c.note, c.root, c.minor), c.snapped) << c.note << " in " << c.root;

    struct ResolveCase {
        const char* what;
        int note;
        // Reads as on/off, root pitch class and minor flag: {1, 9, 1} is A minor, switched on.
        ts_chord_key key;
        std::vector<int> types;
        int voice, bass;
        std::vector<int> notes;
        const char* name;
    };
    // The last row shows the order of steps: D major 62, 66, 69 is voiced to 66, 69, 74 first, and
    // then the bass 50 comes from the root, not from the lowest voiced tone.
    const ResolveCase resolves[] = {
        {"D in C major", 62, {1, 0, 0}, {}, 0, 0, {62, 65, 69}, "Dm"},
        {"B in C major", 71, {1, 0, 0}, {}, 0, 0, {71, 74, 77}, "Bdim"},
        {"C# snaps to C, bass", 61, {1, 0, 0}, {}, 0, 1, {48, 60, 64, 67}, "C"},
        {"A minor tonic", 69, {1, 9, 1}, {}, 0, 0, {69, 72, 76}, "Am"},
        {"key off uses types", 62, {0, 0, 0}, {1}, 0, 0, {62, 65, 69}, "Dm"},
        {"key off, no types", 62, {0, 5, 0}, {}, 1, 1, {50, 66, 69, 74}, "D"},
    };
    for (const ResolveCase& c : resolves) {
        ts_chord out{};
        ts_chord_resolve(c.note, &c.key, c.types.data(), static_cast<int>(c.types.size()), nullptr, 0, c.voice,
                         c.bass, &out);
        EXPECT_EQ(notesOf(out), c.notes) << c.what;
        EXPECT_EQ(nameOf(out), c.name) << c.what;
    }
    ts_chord keyed{};
    // The on flag is 0, yet the call below still builds from the key: it is ts_chord_resolve that
    // heeds the flag.
    const ts_chord_key cMajor{0, 0, 0};
    ts_chord_key_build(64, &cMajor, nullptr, 0, &keyed);
    EXPECT_EQ(notesOf(keyed), (std::vector<int>{64, 67, 71}));
    EXPECT_EQ(nameOf(keyed), "Em");
}

// ---------------------------------------------------------------- style builder

struct StyleCase {
    const char* what;
    int note, keyRoot, mode, style, tension;
    std::vector<int> prev;
    std::vector<int> notes;
    const char* name;
    const char* ext;
};

TEST(StyleBuilder, BuildsStyledChords) {
    // Two rows traced: the gospel F holds 65, 71, 72, 76, and the clash 71-72 lifts 72 to 84. The
    // neo-soul C drops its root to leave 64, 67, 71, 74, then lowers the second tone from the top,
    // 71, to 59.
    const StyleCase cases[] = {
        {"C major triad", 60, 0, 0, 0, 0, {}, {60, 64, 67}, "C", ""},
        {"D minor degree", 62, 0, 0, 0, 0, {}, {62, 65, 69}, "Dm", ""},
        {"tension adds the seventh", 60, 0, 0, 0, 100, {}, {60, 64, 67, 71}, "C", "M7"},
        {"tie goes to the lower degree", 61, 0, 0, 0, 0, {}, {60, 64, 67}, "C", ""},
        {"techno power chord", 60, 0, 0, 5, -60, {}, {60, 67, 72}, "C5", ""},
        {"techno sus", 60, 0, 0, 5, 0, {}, {60, 65, 67}, "Csus", ""},
        {"acid doubles the bass", 60, 0, 0, 10, 0, {}, {60, 64, 67, 72}, "C", ""},
        {"low note: window 36..60", 30, 0, 0, 0, 0, {}, {41, 45, 48}, "F", ""},
        {"high note: window 72..96", 100, 0, 0, 0, 0, {}, {88, 91, 95}, "Em", ""},
        {"voice-led from C", 65, 0, 0, 0, 0, {60, 64, 67}, {60, 65, 69}, "F", ""},
        {"mode 12 means major", 62, 0, 12, 0, 0, {}, {62, 65, 69}, "Dm", ""},
        {"style -1 means classic", 62, 0, 0, -1, 0, {}, {62, 65, 69}, "Dm", ""},
        {"gospel six-nine on the first degree", 60, 0, 0, 2, 0, {}, {60, 64, 67, 69, 74}, "C", "6/9"},
        {"gospel fourth on other degrees, clash lifted", 65, 0, 0, 2, 0, {}, {65, 71, 76, 84}, "F", "M7"},
        {"lo-fi add9", 60, 0, 0, 8, 0, {}, {60, 64, 67, 74}, "C", "add9"},
        {"neo-soul rootless drop2", 60, 0, 0, 1, 0, {}, {59, 64, 67, 74}, "C", "M9"},
        {"trap drop24 of four", 60, 0, 0, 6, 0, {}, {55, 60, 64, 71}, "C", "M7"},
        {"pentatonic: root almost an octave down", 59, 0, 10, 0, 0, {}, {48, 52, 57}, "C", "6"},
    };
    for (const StyleCase& c : cases) {
        ts_chord out{};
        ts_style_build(c.note, c.keyRoot, c.mode, c.style, c.tension, c.prev.data(),
                       static_cast<int>(c.prev.size()), &out);
        EXPECT_EQ(notesOf(out), c.notes) << c.what;
        EXPECT_EQ(nameOf(out), c.name) << c.what;
        EXPECT_EQ(extOf(out), c.ext) << c.what;
    }
}

TEST(StyleBuilder, SemitoneClashesSpreadApart) {
    // R&B at full tension on C: root, third, fifth, seventh, ninth; led from a
    // chord that pulls B under C, the clash B-C lifts the upper note an octave.
    ts_chord out{};
    const int prev[] = {59, 60, 64};
    ts_style_build(60, 0, 0, 7, 100, prev, 3, &out);
    // The tones ascend, so comparing neighbours is enough to find a semitone anywhere in the
    // chord.
    for (int j = 1; j < out.count; ++j) {
        EXPECT_GT(out.notes[j], out.notes[j - 1]);
        EXPECT_NE(out.notes[j], out.notes[j - 1] + 1) << "clash at " << j;
    }
}

// Every builder output over random inputs: 1..16 strictly ascending tones and
// two NUL-terminated label halves.
TEST(ChordBuilders, RandomInputsKeepTheRecordWellFormed) {
    // The fixed seed repeats the same inputs on each run of a given build, so a reported run
    // number can be reproduced.
    std::mt19937 rng(1234);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto wellFormed = [](const ts_chord& c) {
        // The count is checked first because the loop below uses it to index notes.
        if (c.count < 1 || c.count > 16) return false;
        for (int j = 1; j < c.count; ++j)
            if (c.notes[j] <= c.notes[j - 1]) return false;
        return std::memchr(c.label, 0, 8) != nullptr && std::memchr(c.label + 8, 0, 8) != nullptr;
    };
    for (int run = 0; run < 100000; ++run) {
        const int note = pick(0, 127);
        ts_chord out;
        // Filling the record with 0x7f exposes fields a builder forgets: an unwritten count is far
        // above 16, and an unwritten label half has no NUL.
        std::memset(&out, 0x7f, sizeof(out));
        if (run % 2 == 0) {
            int types[3], exts[6];
            const int nTypes = pick(0, 3), nExts = pick(0, 6);
            // The range goes one past the valid indices 0..3 on both sides, so invalid entries are
            // mixed in.
            for (int& t : types) t = pick(-1, 4);
            for (int& e : exts) e = pick(-1, 4);
            const ts_chord_key key{pick(0, 1), pick(0, 11), pick(0, 1)};
            ts_chord_resolve(note, &key, types, nTypes, exts, nExts, pick(-3, 3), pick(0, 1), &out);
        } else {
            int prev[16];
            // Includes a negative count as well as an empty and a full array.
            const int prevCount = pick(-1, 16);
            for (int& p : prev) p = pick(0, 127);
            ts_style_build(note, pick(0, 11), pick(-1, 12), pick(-1, 12), pick(-120, 120), prev, prevCount, &out);
        }
        ASSERT_TRUE(wellFormed(out)) << "run " << run;
    }
}

}  // namespace
