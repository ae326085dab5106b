#pragma once
// Pieces shared by the equaliser and crossover ops: the parser of indexed
// parameter names ("gainBand3", "band05Db"), the per-sample one-pole glide of
// their smoothed controls, the slope-1 shelves and Butterworth sections they
// build from the cookbook designs, and the end-of-block state hygiene.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ops/common/filter_design.h"

namespace kelm::ops::eq {

using namespace kelm::dsp;

// An indexed name: `prefix`, then (when `signed`) an optional sign, then
// decimal digits. The digits saturate at 1e9, so a long run reads as a large
// index instead of overflowing. `rest` points past the digits.
struct IndexedName {
    bool matched = false;
    int64_t index = 0;
    int digits = 0;
    const char* rest = nullptr;
};

inline IndexedName parseIndexedName(const char* name, const char* prefix, bool allowSign) {
    IndexedName r;
    if (!name) return r;
    const std::size_t len = std::strlen(prefix);
    if (std::strncmp(name, prefix, len) != 0) return r;
    const char* p = name + len;
    bool negative = false;
    if (allowSign && (*p == '+' || *p == '-')) negative = *p++ == '-';
    constexpr int64_t kSaturated = 1000000000;
    for (; *p >= '0' && *p <= '9'; ++p, ++r.digits) r.index = std::min(kSaturated, r.index * 10 + (*p - '0'));
    r.index = negative ? -r.index : r.index;
    r.matched = true;
    r.rest = p;
    return r;
}

// "gainBand" then an optional sign and the leading digits (none: band 0);
// trailing text is allowed. Returns the band in 0 .. bandCount - 1, or -1.
inline int gainBandIndex(const char* name, int bandCount) {
    const IndexedName n = parseIndexedName(name, "gainBand", true);
    if (!n.matched || n.index < 0 || n.index >= bandCount) return -1;
    return static_cast<int>(n.index);
}

// "band", digits (leading zeros allowed), then exactly "Db": the band number
// in 1 .. bandCount, or -1.
inline int bandDbNumber(const char* name, int bandCount) {
    const IndexedName n = parseIndexedName(name, "band", false);
    if (!n.matched || n.digits == 0 || std::strcmp(n.rest, "Db") != 0) return -1;
    if (n.index < 1 || n.index > bandCount) return -1;
    return static_cast<int>(n.index);
}

// A control that follows its target per sample: v += (t - v) k, landing on
// the target exactly once within 1e-30 of it.
struct Glide {
    double target = 0.0;
    double value = 0.0;
    double coeff = 1.0;

    Glide() = default;
    Glide(double initial, double seconds, double sampleRate)
        : target(initial), value(initial), coeff(onePoleCoeff(seconds, sampleRate)) {}
    double step() {
        value += (target - value) * coeff;
        if (std::fabs(value - target) < 1e-30) value = target;
        return value;
    }
    void snap() { value = target; }
    // A settled glide steps to itself, so a block may skip stepping it.
    bool settled() const { return value == target; }
};

// Glide times of the smoothed equalisers: 30 ms for gains, knobs and
// frequencies, 20 ms for output gains.
inline constexpr double kKnobGlideSeconds = 0.03;
inline constexpr double kTrimGlideSeconds = 0.02;

// The cookbook's shelf alpha for slope S = 1 is sin(w0) times this (1/sqrt 2).
inline constexpr double kSlopeOne = 0.7071067811865476;
// Butterworth Q of the second-order pass sections.
inline constexpr double kButterworthQ = 0.7071067811865476;

inline BiquadCoeffs slopeOneLowShelf(double hz, double sampleRate, double gainDb) {
    const double w0 = cookbookW0(hz, sampleRate);
    return cookbookLowShelf(w0, gainDb, std::sin(w0) * kSlopeOne);
}

inline BiquadCoeffs slopeOneHighShelf(double hz, double sampleRate, double gainDb) {
    const double w0 = cookbookW0(hz, sampleRate);
    return cookbookHighShelf(w0, gainDb, std::sin(w0) * kSlopeOne);
}

inline BiquadCoeffs peaking(double hz, double sampleRate, double q, double gainDb) {
    return cookbookPeaking(cookbookW0(hz, sampleRate), q, gainDb);
}

inline BiquadCoeffs butterworthLowpass(double hz, double sampleRate) {
    return cookbookLowpass(cookbookW0(hz, sampleRate), kButterworthQ);
}

inline BiquadCoeffs butterworthHighpass(double hz, double sampleRate) {
    return cookbookHighpass(cookbookW0(hz, sampleRate), kButterworthQ);
}

// Second-order all-pass with the poles of a section: (a2 + a1 z^-1 + z^-2) / (1 + a1 z^-1 + a2 z^-2).
inline BiquadCoeffs allpassOf(const BiquadCoeffs& poles) { return {poles.a2, poles.a1, 1.0, poles.a1, poles.a2}; }

inline constexpr BiquadCoeffs kIdentity{};

// The start of most equalisers' blocks: a null output does nothing and a
// null input writes zeros (the caller decides what happens to its state).
// True when the block is handled.
inline bool unconnectedBlock(const float* in, float* out, int n) {
    if (!out) return true;
    if (in) return false;
    std::fill_n(out, std::max(n, 0), 0.0f);
    return true;
}

// Output guard of the smoothed equalisers: a non-finite value or one below
// 1e-30 in magnitude is written as 0.
inline float guarded(double v) { return (std::isfinite(v) && std::fabs(v) >= kDenormalFloor) ? static_cast<float>(v) : 0.0f; }

// End-of-block hygiene of a section: a non-finite state is cleared (so one
// NaN or inf input does not silence the op until its next reset), values
// below 1e-30 are flushed.
inline void settle(BiquadTDF2& s) {
    if (!s.finite()) s.reset();
    s.s1 = flushDenormal(s.s1);
    s.s2 = flushDenormal(s.s2);
}

inline void settle(BiquadDF1& s) {
    if (!s.playable()) s.reset();
    s.x1 = flushDenormal(s.x1);
    s.x2 = flushDenormal(s.x2);
    s.y1 = flushDenormal(s.y1);
    s.y2 = flushDenormal(s.y2);
}

// The steady state of a smoothed equaliser: its sections in series as last
// designed, times a constant gain, through the output guard; then the
// end-of-block hygiene. Nothing glides, so nothing is redesigned.
template <std::size_t N>
void runSettled(const std::array<BiquadCoeffs, N>& k, std::array<BiquadTDF2, N>& sections, double gain,
                const float* in, float* out, int n) {
    std::array<BiquadTDF2, N> s = sections;
    for (int i = 0; i < n; ++i) {
        double y = in[i];
        for (std::size_t j = 0; j < N; ++j) y = s[j].step(k[j], y);
        out[i] = guarded(y * gain);
    }
    for (auto& section : s) settle(section);
    sections = s;
}

// Transposed-direct-form-II sections in series, a section count fixed at
// compile time: states and coefficients live in registers and the loop over
// the sections unrolls. Runs on y in place.
template <int N>
void runTdf2Pass(const BiquadCoeffs* k, BiquadTDF2* sections, double* y, int n) {
    std::array<BiquadCoeffs, N> kk;
    std::array<BiquadTDF2, N> s;
    for (int j = 0; j < N; ++j) {
        kk[j] = k[j];
        s[j] = sections[j];
    }
    for (int i = 0; i < n; ++i) {
        double v = y[i];
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) v = s[j].step(kk[j], v);
        y[i] = v;
    }
    for (int j = 0; j < N; ++j) sections[j] = s[j];
}

// The longest pass of runTdf2Cascade. From four sections on, a pass is bound
// by the arithmetic, not by any one section's recursion.
inline constexpr int kMaxTdf2Pass = 6;

template <std::size_t... I>
constexpr auto tdf2Passes(std::index_sequence<I...>) {
    return std::array<void (*)(const BiquadCoeffs*, BiquadTDF2*, double*, int), sizeof...(I)>{&runTdf2Pass<int(I) + 1>...};
}

// `count` sections (any number) over y in place: the block passes through
// groups of consecutive sections, as few groups as fit kMaxTdf2Pass and of
// near-equal size, each run by runTdf2Pass. The arithmetic, and so the
// result, is that of BiquadTDF2::step section after section.
inline void runTdf2Cascade(const BiquadCoeffs* k, BiquadTDF2* sections, int count, double* y, int n) {
    static constexpr auto kPasses = tdf2Passes(std::make_index_sequence<kMaxTdf2Pass>{});
    const int passes = (count + kMaxTdf2Pass - 1) / kMaxTdf2Pass;
    for (int p = 0, done = 0; p < passes; ++p) {
        const int size = (count - done) / (passes - p);
        kPasses[static_cast<std::size_t>(size - 1)](k + done, sections + done, y, n);
        done += size;
    }
}

// BiquadDF1::step summed so that the section's own last output comes in
// last, ((b2 x2 - a2 y2) + b1 x1 + b0 x) - a1 y1: the recursion then waits on
// one product and one subtraction per sample.
inline double stepFeedbackLast(BiquadDF1& s, const BiquadCoeffs& k, double x) {
    const double y = ((k.b2 * s.x2 - k.a2 * s.y2) + k.b1 * s.x1 + k.b0 * x) - k.a1 * s.y1;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

// Direct-form-I sections in series with each section's b0 taken out and
// applied once, at the end: scaled by 1/g_j (g_j the product of b0 over
// sections 0 .. j), section j's difference equation becomes
//   v = ((c2 u2 - a2 v2) + c1 u1 + u) - a1 v1,  c1 = b1/b0, c2 = b2/b0,
// on its input u = v of the section before it (the input itself for the
// first), and the cascade's output is g_{N-1} v. One product per section
// fewer than the plain form, the input enters through an addition alone, and
// the section's own last output still comes in last; the result equals the
// plain cascade's to within rounding (about 1e-16 of the signal).
template <std::size_t N>
struct GainFreeCascade {
    std::array<double, N> c1{}, c2{}, a1{}, a2{};
    std::array<double, N> gain{}, inverseGain{};  // g_j and 1/g_j
    bool usable = false;                          // every b0 non-zero, every value finite

    explicit GainFreeCascade(const std::array<BiquadCoeffs, N>& k) {
        double g = 1.0;
        usable = true;
        for (std::size_t j = 0; j < N; ++j) {
            c1[j] = k[j].b1 / k[j].b0;
            c2[j] = k[j].b2 / k[j].b0;
            a1[j] = k[j].a1;
            a2[j] = k[j].a2;
            g *= k[j].b0;
            gain[j] = g;
            inverseGain[j] = 1.0 / g;
            usable = usable && std::isfinite(c1[j]) && std::isfinite(c2[j]) && std::isfinite(a1[j]) &&
                     std::isfinite(a2[j]) && std::isfinite(g) && std::isfinite(inverseGain[j]) && g != 0.0;
        }
    }
};

// Runs `sections` (direct form I, designed as `cascade`) over a block with
// each history kept once: from a reset, a section's input histories are the
// previous section's output histories, bit for bit, so the cascade needs N + 1
// pairs, not 2N. The states go in and out in the plain form's units (at the
// block's edges, not per sample). `write(i, y)` takes each output times
// `outGain`. Returns false, leaving everything untouched, when the histories
// no longer repeat (a section was cleared apart from its neighbour) or the
// cascade is not usable.
template <std::size_t N, class Write>
bool runGainFreeCascade(const GainFreeCascade<N>& cascade, std::array<BiquadDF1, N>& sections, const float* in,
                        int n, double outGain, Write&& write) {
    if (!cascade.usable) return false;
    for (std::size_t j = 1; j < N; ++j)
        if (sections[j].x1 != sections[j - 1].y1 || sections[j].x2 != sections[j - 1].y2) return false;
    const GainFreeCascade<N> c = cascade;
    // h1[0], h2[0]: the input's; h1[j + 1], h2[j + 1]: section j's output's, scaled.
    double h1[N + 1], h2[N + 1];
    h1[0] = sections[0].x1;
    h2[0] = sections[0].x2;
    for (std::size_t j = 0; j < N; ++j) {
        h1[j + 1] = sections[j].y1 * c.inverseGain[j];
        h2[j + 1] = sections[j].y2 * c.inverseGain[j];
    }
    const double g = outGain * c.gain[N - 1];
    // The histories move one element at a time, right after their last read:
    // written as whole-array copies they stay in memory, not registers.
    for (int i = 0; i < n; ++i) {
        double u = in[i];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < N; ++j) {
            const double v = ((c.c2[j] * h2[j] - c.a2[j] * h2[j + 1]) + c.c1[j] * h1[j] + u) - c.a1[j] * h1[j + 1];
            h2[j] = h1[j];
            h1[j] = u;
            u = v;
        }
        h2[N] = h1[N];
        h1[N] = u;
        write(i, g * u);
    }
    sections[0].x1 = h1[0];
    sections[0].x2 = h2[0];
    for (std::size_t j = 0; j < N; ++j) {
        sections[j].y1 = h1[j + 1] * c.gain[j];
        sections[j].y2 = h2[j + 1] * c.gain[j];
        if (j + 1 < N) {
            sections[j + 1].x1 = sections[j].y1;
            sections[j + 1].x2 = sections[j].y2;
        }
    }
    return true;
}

// A section that is redesigned only when the values it was designed for have
// moved past a threshold; NaN (at creation and after a reset) forces a design.
struct LazyDesign {
    double last[3] = {NAN, NAN, NAN};

    // True (and remembers `now`) when any value moved more than its threshold.
    bool due(const double* now, const double* threshold, int count) {
        bool moved = false;
        for (int i = 0; i < count; ++i) moved |= !(std::fabs(now[i] - last[i]) <= threshold[i]);
        if (moved)
            for (int i = 0; i < count; ++i) last[i] = now[i];
        return moved;
    }
    void forget() { last[0] = last[1] = last[2] = NAN; }
    // False at creation and after a reset, until the first design.
    bool designed() const { return !std::isnan(last[0]); }
};

}  // namespace kelm::ops::eq
