#pragma once
// Shared arithmetic of the ops and the runtime: unit conversions, safe
// double-to-integer conversion, parameter intake, denormal flushing,
// interpolation, band-limiting residuals and the per-instance random generators.

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace kelm::dsp {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kTwoPi = 2.0 * kPi;
inline constexpr double kFallbackSampleRate = 48000.0;
inline constexpr double kDenormalFloor = 1e-30;

// ---------------------------------------------------------------- units
inline double dbToGain(double db) { return std::pow(10.0, db / 20.0); }
inline double gainToDb(double gain) { return 20.0 * std::log10(gain); }
inline double semitonesToRatio(double semitones) { return std::exp2(semitones / 12.0); }
inline double midiNoteToHz(double note) { return 440.0 * std::exp2((note - 69.0) / 12.0); }
inline double msToSamples(double ms, double sampleRate) { return ms * 0.001 * sampleRate; }

// A creation rate that is not finite and positive falls back to 48 kHz.
inline double validRate(double sampleRate) {
    return (std::isfinite(sampleRate) && sampleRate > 0.0) ? sampleRate : kFallbackSampleRate;
}

// -------------------------------------------------- safe float-to-integer
// Each conversion is defined for every double: NaN gives nanValue, values
// beyond [lo, hi] clamp to the nearest end (so no cast ever overflows).
inline int64_t clampToRange(double v, int64_t lo, int64_t hi, int64_t nanValue) {
    if (std::isnan(v)) return nanValue;
    if (v <= static_cast<double>(lo)) return lo;
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<int64_t>(v);
}

inline int64_t truncToInt(double v, int64_t lo, int64_t hi, int64_t nanValue) {
    return clampToRange(std::trunc(v), lo, hi, nanValue);
}

inline int64_t floorToInt(double v, int64_t lo, int64_t hi, int64_t nanValue) {
    return clampToRange(std::floor(v), lo, hi, nanValue);
}

// Nearest integer, halves away from zero.
inline int64_t roundToInt(double v, int64_t lo, int64_t hi, int64_t nanValue) {
    return clampToRange(std::round(v), lo, hi, nanValue);
}

// Whole part of v when it fits in 64 bits; fallback otherwise (NaN included).
inline int64_t truncOr(double v, int64_t fallback) {
    if (!(std::fabs(v) < 9.2e18)) return fallback;
    return static_cast<int64_t>(v);
}

inline constexpr int64_t kIntMin = std::numeric_limits<int>::min();
inline constexpr int64_t kIntMax = std::numeric_limits<int>::max();

// ------------------------------------------------------- parameter intake
// Writes clamp(value) to dst when value is finite; a non-finite value is dropped.
template <class T>
inline bool setIfFinite(T& dst, double value, double lo, double hi) {
    if (!std::isfinite(value)) return false;
    dst = static_cast<T>(std::clamp(value, lo, hi));
    return true;
}

// Switches are on at 0.5 and above.
inline bool switchOn(double value) { return value >= 0.5; }

// ------------------------------------------------------------- state hygiene
inline double flushDenormal(double v) { return std::fabs(v) < kDenormalFloor ? 0.0 : v; }
inline float flushDenormal(float v) { return std::fabs(v) < 1e-30f ? 0.0f : v; }

// flushDenormal(float) over a block, in place. It compares magnitude bits as
// integers, which vectorises: a block's outputs flushed after its loop cost a
// fraction of what a flush per sample costs inside a recursive loop.
inline void flushDenormals(float* x, int n) {
    constexpr uint32_t kFloorBits = std::bit_cast<uint32_t>(1e-30f);
    for (int i = 0; i < n; ++i) x[i] = (std::bit_cast<uint32_t>(x[i]) & 0x7fffffffu) < kFloorBits ? 0.0f : x[i];
}

// A non-finite sample reads as 0: its exponent bits are all ones (an integer
// test, which vectorises).
inline float finiteOrZero(float v) { return (std::bit_cast<uint32_t>(v) & 0x7f800000u) == 0x7f800000u ? 0.0f : v; }

// finiteOrZero over a block, in place.
inline void zeroNonFinite(float* x, int n) {
    for (int i = 0; i < n; ++i) x[i] = finiteOrZero(x[i]);
}

// True when no sample of x[0..n) is NaN or infinite; a null block counts as
// finite. It looks for an exponent of all ones with an integer compare and an
// OR, which vectorise on plain SSE2 (an unsigned maximum has no SSE2
// instruction and costs three times as much), so the once-per-block check of a
// recursive op costs a fraction of a ns per sample.
inline bool allFinite(const float* x, int n) {
    if (x == nullptr) return true;
    uint32_t nonFinite = 0;
    for (int i = 0; i < n; ++i) nonFinite |= (std::bit_cast<uint32_t>(x[i]) & 0x7f800000u) == 0x7f800000u;
    return nonFinite == 0;
}

// Reads a possibly unconnected input: a null pointer is silence.
inline float inputAt(const float* in, int i) { return in ? in[i] : 0.0f; }

// Level of a sample in dB: 20 log10(|x| + 1e-12), never below -240 dB.
inline double levelDb(double x) { return std::max(-240.0, 20.0 * std::log10(std::fabs(x) + 1e-12)); }

// Gain of g dB as exp(g ln10 / 20), the form the dynamics and saturation ops use.
inline double dbToGainExp(double db) { return std::exp(db * 0.11512925464970228); }

// Envelope follower coefficient c = exp(-1 / (fs t)) for y = c y + (1 - c) x.
inline double followerCoeff(double seconds, double sampleRate) {
    if (!(seconds > 0.0)) return 0.0;
    return std::exp(-1.0 / (seconds * sampleRate));
}

// Rational tanh approximation u (u^2 + 27) / (9 u^2 + 27): exact tanh slope at
// 0, reaches +-1 at |u| = 3 and grows past it, so callers limit u where needed.
// Float callers keep single precision throughout.
template <std::floating_point T>
inline T rationalTanh(T u) {
    T u2 = u * u;
    return u * (u2 + T(27)) / (T(9) * u2 + T(27));
}

// ------------------------------------------------------------ interpolation
inline double lerp(double a, double b, double t) { return a + (b - a) * t; }

// Per-sample one-pole smoothing coefficient for a time constant in seconds:
// smoothed += (target - smoothed) * coeff.
inline double onePoleCoeff(double seconds, double sampleRate) {
    if (!(seconds > 0.0)) return 1.0;
    return 1.0 - std::exp(-1.0 / (seconds * sampleRate));
}

// Four-point cubic Hermite (Catmull-Rom) interpolation between x0 and x1 at
// fraction u in [0, 1); exact at u = 0.
inline double catmullRom(double xm1, double x0, double x1, double x2, double u) {
    double c1 = 0.5 * (x1 - xm1);
    double c2 = xm1 - 2.5 * x0 + 2.0 * x1 - 0.5 * x2;
    double c3 = 0.5 * (x2 - xm1) + 1.5 * (x0 - x1);
    return ((c3 * u + c2) * u + c1) * u + x0;
}

// Index modulo a size, always in 0 .. size - 1 (also for negative indices).
inline int64_t positiveMod(int64_t i, int64_t size) {
    int64_t r = i % size;
    return r < 0 ? r + size : r;
}

// Equal-power dry/wet gains for a mix in 0 .. 1: dry = cos(mix pi/2), wet = sin(mix pi/2).
struct MixGains {
    double dry;
    double wet;
};
inline MixGains equalPowerMix(double mix) {
    return {std::cos(mix * kPi * 0.5), std::sin(mix * kPi * 0.5)};
}

// ------------------------------------------------------------- band limiting
// Two-sample polynomial band-limited step residual (polyBLEP). t: phase in
// cycles [0, 1), dt: phase increment per sample (> 0). Added at a rising step
// of 2, subtracted at a falling one.
inline double polyBlepResidual(double t, double dt) {
    if (t < dt) {
        double x = t / dt;
        return 2.0 * x - x * x - 1.0;
    }
    if (t > 1.0 - dt) {
        double x = (t - 1.0) / dt;
        return x * x + 2.0 * x + 1.0;
    }
    return 0.0;
}

// Wraps a phase in cycles into [0, 1) whatever its size.
inline double wrapPhase(double phase) {
    if (phase >= 0.0 && phase < 1.0) return phase;
    double wrapped = phase - std::floor(phase);
    return wrapped >= 1.0 ? 0.0 : wrapped;
}

// ---------------------------------------------------------- random generators
// A "seed" parameter as a 32-bit integer, truncated toward zero and saturated
// at the 32-bit range; 0 becomes 1. A NaN leaves dst unchanged.
inline bool setSeed(int32_t& dst, double value) {
    if (std::isnan(value)) return false;
    int64_t seed = truncToInt(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 1);
    dst = seed == 0 ? 1 : static_cast<int32_t>(seed);
    return true;
}

// 32-bit linear congruential generator with multiplier 196314165 and
// increment 907633515 (modulo 2^32), the white-noise word of "noise" and
// "velvetNoise".
struct NoiseLcg {
    uint32_t state = 22222u;

    uint32_t next() { return state = state * 196314165u + 907633515u; }
    // Top 24 bits, centred: -1 .. 1 - 2^-23.
    static double bipolar(uint32_t word) { return (static_cast<int32_t>(word >> 8) - 8388608) * (1.0 / 8388608.0); }
    // Top 24 bits as 0 .. 1 - 2^-24.
    static double unipolar(uint32_t word) { return (word >> 8) * (1.0 / 16777216.0); }
};


// 32-bit linear congruential generator (Numerical Recipes constants).
struct LcgRng {
    uint32_t state = 0;

    uint32_t next() { return state = state * 1664525u + 1013904223u; }
    // Two and three single steps at once (the same words, one multiply-add).
    uint32_t nextTwo() { return state = state * 389569705u + 1196435762u; }
    uint32_t nextThree() { return state = state * 2940799637u - 775096599u; }
    // The word one step on from `word`, leaving no generator state behind.
    static uint32_t stepFrom(uint32_t word) { return word * 1664525u + 1013904223u; }
    static double bipolarOf(uint32_t word) { return 2.0 * (word * (1.0 / 4294967296.0)) - 1.0; }
    double unipolar() { return next() * (1.0 / 4294967296.0); }
    double bipolar() { return 2.0 * unipolar() - 1.0; }
    // Box-Muller normal draw from two consecutive uniforms.
    double normal() {
        double u1 = unipolar();
        double u2 = unipolar();
        return std::cos(kTwoPi * u2) * std::sqrt(-2.0 * std::log(std::max(u1, 1e-12)));
    }
};

// Two-word xor/add generator; the value is word B read signed, times 2^-31.
struct XorAddRng {
    uint32_t a = 0x67452301u;
    uint32_t b = 0xefcdab89u;

    double next() {
        double value = static_cast<int32_t>(b) * (1.0 / 2147483648.0);
        a ^= b;
        b += a;
        return value;
    }
};

}  // namespace kelm::dsp
