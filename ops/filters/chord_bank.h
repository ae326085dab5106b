#pragma once
// The chord resonator bank of "chordCloudCore" and "chordArp": up to 16
// plucked-string comb voices (a 1024-float line with a two-tap averaging
// low-pass in its loop), tuned to a chord from a fixed table stacked over up
// to four octaves. Each voice's pitch wanders by a damped random walk and is
// moved by a low-frequency motion shape; both draw from the voice's own 32-bit
// LCG (Numerical Recipes constants), so a reset repeats a run bit for bit.
// Each op keeps its own parameter clamps, excitation and output stage.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_interface.h"

namespace kelm::ops::chord {

using namespace kelm::dsp;

inline constexpr int kVoices = 16;
inline constexpr int kLineLength = 1024;
inline constexpr int kChordRows = 8;
inline constexpr double kMinHz = 80.0, kMaxHz = 8000.0;

// Semitones above the root per chord row; -1 marks an unused slot.
inline constexpr int CHORDS[kChordRows][4] = {
    {0, 4, 7, -1},  {0, 3, 7, -1}, {0, 5, 7, -1}, {0, 4, 7, 11},
    {0, 3, 7, 10},  {0, 3, 6, 9},  {0, 7, -1, -1}, {0, 12, -1, -1},
};
inline constexpr int CHORD_LEN[kChordRows] = {3, 3, 3, 4, 4, 4, 2, 2};

// The whole numbers "spread" (copies of the chord an octave apart), "root"
// (semitones above C) and "octave" take.
inline constexpr tshost::WholeNumbers kSpreads{1, 4}, kRoots{0, 11}, kOctaves{-2, 4};

// A raw parameter cleaned at the start of a block: clamped, or the fallback
// when it is not finite; `rounded` rounds halves away from zero first.
inline double cleaned(double v, double lo, double hi, double fallback) {
    return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback;
}
inline int cleanedCount(double v, int lo, int hi, int fallback) {
    return std::isfinite(v) ? static_cast<int>(roundToInt(v, lo, hi, fallback)) : fallback;
}
inline int cleanedCount(double v, tshost::WholeNumbers span, int fallback) {
    return cleanedCount(v, static_cast<int>(span.first), static_cast<int>(span.last), fallback);
}

// The parameters the two ops share, stored raw by setParam.
struct BankParams {
    double chordType = 0.0, octave = 0.0, spread = 2.0, root = 0.0, warp = 1.0, shift = 0.0;
    double drift = 0.3, motionStrength = 0.2, motionRate = 0.7, motionShape = 0.0;
    double tilt = 0.0, q = 20.0, depth = 0.7, output = 0.0;

    // Stores a known name's value; false for any other name.
    bool set(const char* name, double value) {
        double* field = nullptr;
        if (std::strcmp(name, "chordType") == 0) field = &chordType;
        else if (std::strcmp(name, "octave") == 0) field = &octave;
        else if (std::strcmp(name, "spread") == 0) field = &spread;
        else if (std::strcmp(name, "root") == 0) field = &root;
        else if (std::strcmp(name, "warp") == 0) field = &warp;
        else if (std::strcmp(name, "shift") == 0) field = &shift;
        else if (std::strcmp(name, "drift") == 0) field = &drift;
        else if (std::strcmp(name, "motionStrength") == 0) field = &motionStrength;
        else if (std::strcmp(name, "motionRate") == 0) field = &motionRate;
        else if (std::strcmp(name, "motionShape") == 0) field = &motionShape;
        else if (std::strcmp(name, "tilt") == 0) field = &tilt;
        else if (name[0] == 'q' && name[1] == '\0') field = &q;
        else if (std::strcmp(name, "depth") == 0) field = &depth;
        else if (std::strcmp(name, "output") == 0) field = &output;
        if (field) *field = value;
        return field != nullptr;
    }
};

enum class MotionShape { Sine, Triangle, Ramp, Square, SmoothRandom };

// What a block's voices share: the tuned frequencies and the drift, motion and
// loop constants.
struct BankBlock {
    std::array<double, kVoices> tunedHz{};
    int voices = 2;
    double sampleRate = kFallbackSampleRate;
    double driftCents = 0.0, motionCents = 0.0;
    double motionStep = 0.0, randomStep = 0.0;  // radians per sample
    double feedback = 0.0;
    MotionShape shape = MotionShape::Sine;

    // `maxQ`: the op's own "q" clamp.
    static BankBlock make(const BankParams& p, double sampleRate, double maxQ) {
        BankBlock b;
        b.sampleRate = sampleRate;
        const int row = cleanedCount(p.chordType, 0, kChordRows - 1, 0);
        const int spread = cleanedCount(p.spread, kSpreads, 2);
        const double base = 60 + cleanedCount(p.root, kRoots, 0) + 12 * cleanedCount(p.octave, kOctaves, 0);
        const double warp = cleaned(p.warp, 0.5, 2.0, 1.0), shift = cleaned(p.shift, -12.0, 12.0, 0.0);
        b.voices = 0;
        for (int copy = 0; copy < spread && b.voices < kVoices; ++copy)
            for (int i = 0; i < CHORD_LEN[row] && b.voices < kVoices; ++i) {
                const double semitone = (CHORDS[row][i] + 12 * copy) * warp + shift + base;
                b.tunedHz[b.voices++] = std::clamp(midiNoteToHz(semitone), kMinHz, kMaxHz);
            }
        b.driftCents = 80.0 * cleaned(p.drift, 0.0, 1.0, 0.3);
        b.motionCents = 50.0 * cleaned(p.motionStrength, 0.0, 1.0, 0.2);
        const double rate = cleaned(p.motionRate, 0.01, 10.0, 0.7);
        b.motionStep = kTwoPi * rate / sampleRate;
        b.randomStep = kTwoPi * std::min(50.0, 4.0 * rate) / sampleRate;
        b.shape = static_cast<MotionShape>(cleanedCount(p.motionShape, 0, 4, 0));
        b.feedback = std::clamp(1.0 - 1.0 / cleaned(p.q, 1.0, maxQ, 20.0), 0.0, 0.998);
        return b;
    }
};

// One comb voice with its drift and motion.
struct Voice {
    std::array<float, kLineLength> line{};
    int write = 0;
    double driftCents = 0.0, driftVelocity = 0.0;
    double motionPhase = 0.0;
    uint32_t rng = 0;
    double randomPhase = 0.0, previousTarget = 0.0, nextTarget = 0.0;
    double previousRead = 0.0;

    // The state voice k starts from: phases spread evenly over a cycle, own seeds.
    void reset(int k) {
        *this = Voice{};
        motionPhase = k * kPi / 8.0;
        rng = 0x0BADBEEFu + static_cast<uint32_t>(k) * 1664525u;
    }

    // One sample of the voice fed `excitation`; returns the loop output.
    double step(double excitation, double tunedHz, const BankBlock& b) {
        const double r = nextBipolar();
        driftVelocity = 0.9995 * (driftVelocity + (kPi / b.sampleRate) * (b.driftCents * r - driftCents));
        driftCents += driftVelocity;
        motionPhase += b.motionStep;
        if (motionPhase > kTwoPi) motionPhase -= kTwoPi;
        const double m = motion(b);
        const double hz = std::clamp(tunedHz * std::exp2((b.motionCents * m + driftCents) / 1200.0), kMinHz, kMaxHz);
        const double period = std::max(std::min(b.sampleRate / hz, kLineLength - 2.0), 2.0);
        // The period lies in 2 .. 1022, so one wrap brings the read position into the line.
        double pos = write - period;
        if (pos < 0.0) pos += kLineLength;
        const int i0 = static_cast<int>(floorToInt(pos, 0, kLineLength - 1, 0));
        const double a = pos - i0;
        const double s = (1.0 - a) * line[i0] + a * line[(i0 + 1) & (kLineLength - 1)];
        const double y = (0.8 * s + 0.2 * previousRead) * b.feedback + excitation;
        previousRead = s;
        // A non-finite sample would circulate for good: the line takes 0 instead.
        line[write] = std::isfinite(y) ? static_cast<float>(y) : 0.0f;
        write = (write + 1) & (kLineLength - 1);
        return y;
    }

private:
    double nextBipolar() {
        rng = LcgRng::stepFrom(rng);
        return LcgRng::bipolarOf(rng);
    }

    double motion(const BankBlock& b) {
        const double p = motionPhase;
        switch (b.shape) {
            case MotionShape::Sine: return std::sin(p);
            case MotionShape::Triangle: {
                const double t = p / kTwoPi;
                return t < 0.5 ? 4.0 * t - 1.0 : 3.0 - 4.0 * t;
            }
            case MotionShape::Ramp: return p / kPi - 1.0;
            case MotionShape::Square: return p < kPi ? 1.0 : -1.0;
            case MotionShape::SmoothRandom: {
                randomPhase += b.randomStep;
                if (randomPhase >= kTwoPi) {
                    randomPhase -= kTwoPi;
                    previousTarget = nextTarget;
                    nextTarget = nextBipolar();
                }
                const double w = (1.0 - std::cos(randomPhase / 2.0)) / 2.0;
                return w * nextTarget + (1.0 - w) * previousTarget;
            }
        }
        return 0.0;
    }
};

// The sixteen voices; a block runs only the first `voices` of them, the
// others keep their state for a later chord.
struct VoiceBank {
    std::array<Voice, kVoices> voices;

    void reset() {
        for (int k = 0; k < kVoices; ++k) voices[k].reset(k);
    }
};

}  // namespace kelm::ops::chord
