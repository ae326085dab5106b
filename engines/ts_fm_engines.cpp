// Engines that make their timbre without a subtractive filter, or with one
// only at the end: 4 (two-operator phase modulation), 17 (phase distortion),
// 19 (six operators over 32 routings), 20 (closed-form sum of geometrically
// weighted partials), 21 (X/Y vector mix into the four-pole ladder) and 23
// (wavefolder with a low-pass gate).

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "engines/ts_derived.h"
#include "engines/ts_synth_shared.h"

namespace ts_engine {

namespace {

using kelm::dsp::kPi;
using kelm::dsp::kTwoPi;

// Factor per sample of the FM index envelope's decay toward 0.12 (engines 4
// and 19).
double indexDecayFactor(ts_synth* s) {
    return memoized(s->memo[TS_MEMO_AUX1], s->p[TS_P_IDECAY], [s](double d) {
        return std::exp(-1.0 / std::max(1.0, std::pow(300.0, clamp01(d)) * 0.01 * s->sampleRate * 0.25));
    });
}
double decayIndex(double index, double factor) { return 0.12 + (index - 0.12) * factor; }

// ------------------------------------------------------------ engine 19
// Routing table: carrier mask (bit k: operator k+1 is a carrier), three
// modulators per operator 1..6 (operator numbers, 0 ends a list), and the
// operator that feeds back on itself.
struct Fm6Algorithm {
    uint8_t carriers;
    uint8_t mods[6][3];
    uint8_t feedbackOp;
};

constexpr uint8_t ops(std::initializer_list<int> list) {
    uint8_t mask = 0;
    for (int op : list) mask = static_cast<uint8_t>(mask | (1u << (op - 1)));
    return mask;
}

// Row 27's operator 2 modulates nothing: it is computed and never heard.
constexpr std::array<Fm6Algorithm, 32> kFm6Algorithms{{
    {ops({1, 3}), {{2}, {}, {4}, {5}, {6}, {}}, 6},
    {ops({1, 3}), {{2}, {}, {4}, {5}, {6}, {}}, 2},
    {ops({1, 4}), {{2}, {3}, {}, {5}, {6}, {}}, 6},
    {ops({1, 4}), {{2}, {3}, {}, {5}, {6}, {}}, 4},
    {ops({1, 3, 5}), {{2}, {}, {4}, {}, {6}, {}}, 6},
    {ops({1, 3, 5}), {{2}, {}, {4}, {}, {6}, {}}, 5},
    {ops({1, 3}), {{2}, {}, {4, 5}, {}, {6}, {}}, 6},
    {ops({1, 3}), {{2}, {}, {4, 5}, {}, {6}, {}}, 4},
    {ops({1, 3}), {{2}, {}, {4, 5}, {}, {6}, {}}, 2},
    {ops({1, 4}), {{2, 3}, {}, {}, {5}, {6}, {}}, 3},
    {ops({1, 4}), {{2, 3}, {}, {}, {5}, {6}, {}}, 6},
    {ops({1, 4}), {{2, 3}, {}, {}, {5, 6}, {}, {}}, 2},
    {ops({1, 4}), {{2, 3}, {}, {}, {5, 6}, {}, {}}, 6},
    {ops({1, 4}), {{2}, {}, {}, {3, 5}, {6}, {}}, 6},
    {ops({1, 4}), {{2}, {}, {}, {3, 5}, {6}, {}}, 2},
    {ops({1}), {{2, 3, 5}, {}, {4}, {}, {6}, {}}, 6},
    {ops({1}), {{2, 3, 5}, {}, {4}, {}, {6}, {}}, 2},
    {ops({1}), {{2, 3, 4}, {}, {5}, {}, {6}, {}}, 3},
    {ops({1, 4, 5}), {{2}, {3}, {}, {6}, {6}, {}}, 6},
    {ops({1, 2, 4}), {{3}, {3}, {}, {5, 6}, {}, {}}, 3},
    {ops({1, 2, 4, 5}), {{3}, {3}, {}, {6}, {6}, {}}, 6},
    {ops({1, 3, 4, 5}), {{2}, {}, {6}, {6}, {6}, {}}, 6},
    {ops({1, 2, 4, 5}), {{}, {3}, {}, {6}, {6}, {}}, 6},
    {ops({1, 2, 3, 4, 5}), {{}, {}, {}, {6}, {6}, {}}, 6},
    {ops({1, 2, 3, 4, 5}), {{}, {}, {}, {}, {6}, {}}, 6},
    {ops({1, 2, 4}), {{}, {3}, {}, {5, 6}, {}, {}}, 6},
    {ops({1, 2, 4}), {{}, {3}, {}, {5, 6}, {}, {}}, 3},
    {ops({1, 3, 6}), {{}, {}, {4}, {5}, {}, {}}, 5},
    {ops({1, 2, 3, 5}), {{}, {}, {4}, {}, {6}, {}}, 6},
    {ops({1, 2, 3, 6}), {{}, {}, {4}, {5}, {}, {}}, 5},
    {ops({1, 2, 3, 4, 5}), {{}, {}, {}, {}, {6}, {}}, 6},
    {ops({1, 2, 3, 4, 5, 6}), {{}, {}, {}, {}, {}, {}}, 6},
}};

// Modulation steps from each operator to the nearest carrier, computed at
// compile time from the routing table: carriers 0, then six relaxation passes;
// an operator that reaches no carrier gets 1.
using DepthTable = std::array<std::array<uint8_t, 6>, 32>;
constexpr DepthTable buildDepths() {
    DepthTable depth{};
    for (int row = 0; row < 32; ++row) {
        const Fm6Algorithm& alg = kFm6Algorithms[row];
        for (int j = 0; j < 6; ++j) depth[row][j] = (alg.carriers >> j) & 1u ? 0 : 255;
        for (int pass = 0; pass < 6; ++pass)
            for (int j = 0; j < 6; ++j) {
                if (depth[row][j] == 255) continue;
                for (uint8_t m : alg.mods[j])
                    if (m != 0 && depth[row][j] + 1 < depth[row][m - 1])
                        depth[row][m - 1] = static_cast<uint8_t>(depth[row][j] + 1);
            }
        for (int j = 0; j < 6; ++j)
            if (depth[row][j] == 255) depth[row][j] = 1;
    }
    return depth;
}
constexpr DepthTable kFm6Depth = buildDepths();
static_assert(kFm6Depth[0][5] == 3 && kFm6Depth[15][3] == 2 && kFm6Depth[27][1] == 1);

// Modulator level 0.6^(depth - 1) by depth (depth 0, a carrier, reads 1).
const std::array<double, 7> kFm6DepthLevel = [] {
    std::array<double, 7> level{};
    for (int d = 0; d < 7; ++d) level[d] = std::pow(0.6, d == 0 ? 0 : d - 1);
    return level;
}();

enum Fm6Slot { kPhase = 0, kOut = 1, kPrevOut = 2, kReadOut = 3 };

// Phase-distortion map of engine 17 for shape 0..3 and knee d < 0.4995.
double distortPhase(double t, double d, int shape) {
    switch (shape) {
        case 0: return t < d ? t / (2.0 * d) : 0.5 + (t - d) / (2.0 * (1.0 - d));
        case 1: return t < d ? t / (4.0 * d) : (t < 1.0 - d ? 0.25 : 0.25 + (t - (1.0 - d)) / (4.0 * d));
        case 2: return t < d ? t / (2.0 * d) : 0.5;
        default: return t < d ? t / d : (t - d) / (1.0 - d);
    }
}

}  // namespace

int fm6Depth(int algorithm, int op) { return kFm6Depth[algorithm][op]; }

// Engines 4, 17 and 19 render blocks: what the settings, the note and the
// rate fix (increments, depths, routing, the envelope factors) is read once per
// block, since settings and pitch change only between blocks.

void renderFm2Block(ts_synth* s, double* out, int n) {
    const double inc = s->freq / s->sampleRate;
    const double modInc = std::max(0.1, s->p[TS_P_RATIO]) * inc;
    const double depth = (0.5 * s->velocity + 0.5) * s->p[TS_P_INDEX];
    const double vel = velScale(s), level = s->p[TS_P_LEVEL], offset = s->fmIn, factor = indexDecayFactor(s);
    // The running state stays in locals across the block.
    double carrier = s->phase3, modulator = s->lfoPhase, index = s->modEnv;
    adsrBlock(s, out, n, [&] {
        index = decayIndex(index, factor);
        advancePhase(carrier, inc);
        advancePhase(modulator, modInc);
        const double m = std::sin(kTwoPi * modulator);
        const double c = std::sin(depth * m * index + kTwoPi * carrier + offset);
        return vel * c * s->envLevel * level * 0.55;
    });
    s->phase3 = carrier;
    s->lfoPhase = modulator;
    s->modEnv = index;
}

namespace {

template <int Shape>
void renderPdShape(ts_synth* s, double* out, int n) {
    const double sr = s->sampleRate, sub = s->p[TS_P_SUB], amount = s->p[TS_P_ENVAMT];
    const double factor = memoized(s->memo[TS_MEMO_AUX1], s->p[TS_P_ENVMOD], [sr](double m) {
        return std::exp(-1.0 / std::max(1.0, std::pow(150.0, clamp01(m)) * 0.02 * sr * 0.25));
    });
    const double ratio = memoized(s->memo[TS_MEMO_DETUNE], s->p[TS_P_DETUNE], [](double c) { return std::exp2(c / 1200.0); });
    const double inc0 = std::min(0.45, s->freq / sr), inc1 = std::min(0.45, ratio * s->freq / sr);
    const double pm = s->fmIn / kTwoPi;
    const double vel = velScale(s), level = s->p[TS_P_LEVEL];
    adsrBlock(s, out, n, [&] {
        const double env = s->envLevel;
        const double o = s->envStage == TS_ENV_ATTACK ? env : sub + (s->modEnv - sub) * factor;
        s->modEnv = o;
        const double d = 0.5 - 0.499 * clamp01(o * amount);
        if (pm != 0.0) {
            advancePhaseSigned(s->phase[0], pm);
            advancePhaseSigned(s->phase[1], pm);
        }
        auto shaped = [d](double t) { return d >= 0.4995 ? t : distortPhase(t, d, Shape); };
        const double a = std::cos(kTwoPi * shaped(s->phase[0]));
        advancePhase(s->phase[0], inc0);
        const double b = std::cos(kTwoPi * shaped(s->phase[1]));
        advancePhase(s->phase[1], inc1);
        if (pm != 0.0) {
            advancePhaseSigned(s->phase[0], -pm);
            advancePhaseSigned(s->phase[1], -pm);
        }
        return -(a + b) / 2.0 * vel * env * level * 0.55;
    });
}

}  // namespace

void renderPdBlock(ts_synth* s, double* out, int n) {
    switch (kelm::dsp::roundToInt(3.0 * clamp01(s->p[TS_P_WAVE]), 0, 3, 0)) {
        case 0: renderPdShape<0>(s, out, n); break;
        case 1: renderPdShape<1>(s, out, n); break;
        case 2: renderPdShape<2>(s, out, n); break;
        default: renderPdShape<3>(s, out, n); break;
    }
}

namespace {

// What one block of engine 19 reads from the record, whatever its routing.
struct Fm6Block {
    double inc[TS_FM6_OPS];    // radians per sample
    double level[TS_FM6_OPS];  // modulator level before the index envelope
    double feedback;           // gain of the feedback operator's last two outputs; 0 without
    double offset;             // phase input to the carriers
    double gain;               // output gain without the envelope
    double indexFactor;
};

// One block in routing A: the routing is known at compile time, so the
// operator loop unrolls into straight code, each operator reading just its
// modulators. The running state stays in locals across the block.
template <int A>
void renderFm6Routing(ts_synth* s, double* out, int n, const Fm6Block& b) {
    constexpr Fm6Algorithm alg = kFm6Algorithms[A];
    double phase[TS_FM6_OPS], cur[TS_FM6_OPS], prev[TS_FM6_OPS];
    for (int j = 0; j < TS_FM6_OPS; ++j) {
        const double* st = s->work + j * TS_FM6_OP_STRIDE;
        phase[j] = st[kPhase];
        cur[j] = st[kReadOut];
        prev[j] = st[kPrevOut];
    }
    double index = s->modEnv;
    adsrBlock(s, out, n, [&] {
        index = decayIndex(index, b.indexFactor);
        double carrierSum = 0.0;
#pragma GCC unroll 6
        for (int j = TS_FM6_OPS - 1; j >= 0; --j) {
            const bool carrier = (alg.carriers >> j) & 1u;
            double input = 0.0;
#pragma GCC unroll 3
            for (int k = 0; k < 3; ++k)
                if (alg.mods[j][k] != 0) input += cur[alg.mods[j][k] - 1];
            if (j + 1 == alg.feedbackOp) input += b.feedback * (cur[j] + prev[j]);
            const double y = carrier ? std::sin(input + phase[j] + b.offset)
                                     : std::sin(input + phase[j]) * (b.level[j] * index);
            phase[j] += b.inc[j];
            if (phase[j] >= kTwoPi) {
                phase[j] -= kTwoPi;
                if (phase[j] >= kTwoPi) phase[j] = kTwoPi * kelm::dsp::wrapPhase(phase[j] / kTwoPi);
            }
            prev[j] = cur[j];
            cur[j] = y;
            if (carrier) carrierSum += y;
        }
        return carrierSum * b.gain * s->envLevel * s->p[TS_P_LEVEL] * 0.44;
    });
    s->modEnv = index;
    for (int j = 0; j < TS_FM6_OPS; ++j) {
        double* st = s->work + j * TS_FM6_OP_STRIDE;
        st[kPhase] = phase[j];
        st[kOut] = st[kReadOut] = cur[j];
        st[kPrevOut] = prev[j];
    }
}

using Fm6Renderer = void (*)(ts_synth*, double*, int, const Fm6Block&);
template <std::size_t... A>
constexpr std::array<Fm6Renderer, sizeof...(A)> fm6Renderers(std::index_sequence<A...>) {
    return {renderFm6Routing<int(A)>...};
}
constexpr auto kFm6Renderers = fm6Renderers(std::make_index_sequence<kFm6Algorithms.size()>{});

}  // namespace

void renderFm6Block(ts_synth* s, double* out, int n) {
    const int a = static_cast<int>(kelm::dsp::roundToInt(31.0 * clamp01(s->p[TS_P_WAVE]), 0, 31, 0));
    const int fb = static_cast<int>(kelm::dsp::roundToInt(7.0 * clamp01(s->p[TS_P_RES]), 0, 7, 0));
    const double x = std::min(1.0, (0.5 * s->velocity + 0.5) * s->p[TS_P_INDEX] / 12.0);
    const double fm = std::max(0.5, s->p[TS_P_RATIO]) * s->freq;
    const Fm6Algorithm& alg = kFm6Algorithms[a];
    const double radPerHz = kTwoPi / s->sampleRate;
    Fm6Block b;
    int carriers = 0;
    for (int j = 0; j < TS_FM6_OPS; ++j) {
        const bool carrier = (alg.carriers >> j) & 1u;
        b.level[j] = kFm6DepthLevel[kFm6Depth[a][j]] * x;
        b.inc[j] = radPerHz * ((carrier ? s->freq : fm) * s->work[j * TS_FM6_OP_STRIDE + TS_FM6_DETUNE]);
        carriers += carrier ? 1 : 0;
    }
    // Without feedback the term is 0: adding it leaves the input as it was.
    b.feedback = fb > 0 ? (fb / 7.0) * (kPi / 2.0) : 0.0;
    b.offset = s->fmIn;
    b.gain = 1.0 / std::sqrt(double(carriers)) * velScale(s);
    b.indexFactor = indexDecayFactor(s);
    kFm6Renderers[a](s, out, n, b);
}

double renderDsf(ts_synth* s) {
    if (adsrTick(s) == 0) return 0.0;
    const double sr = s->sampleRate, f = s->freq;
    // LFO increment and partial count, per note and setting.
    enum { kLfoInc, kCount };
    const double* c = derivedConstants(s, {f, s->p[TS_P_ENVMOD], s->p[TS_P_WAVE], s->p[TS_P_RATIO]}, [s, sr, f](double* d) {
        d[kLfoInc] = 0.02 * std::pow(100.0, clamp01(s->p[TS_P_ENVMOD])) / sr;
        const double q = std::clamp(s->p[TS_P_RATIO], 0.25, 4.0);
        const int64_t byWave = kelm::dsp::roundToInt(31.0 * clamp01(s->p[TS_P_WAVE]), 0, 31, 0) + 1;
        const int64_t belowNyquist =
            std::max<int64_t>(0, kelm::dsp::floorToInt(((0.5 * sr - 1.0) / f - 1.0) / q, 0, 1 << 30, 0)) + 1;
        d[kCount] = static_cast<double>(std::min(byWave, belowNyquist));
    });
    advancePhase(s->lfoPhase, c[kLfoInc]);
    const double l = std::sin(kTwoPi * s->lfoPhase);
    const double a = std::clamp(s->p[TS_P_RES] + 0.15 * s->p[TS_P_SUB] * l, 0.0, 0.97);
    const double q = std::clamp(s->p[TS_P_RATIO], 0.25, 4.0);
    const int64_t n = static_cast<int64_t>(c[kCount]);

    const double theta = kTwoPi * s->phase[0], beta = kTwoPi * s->phase[1];
    double d;
    if (a <= 1e-12 || n == 1) {
        d = std::sin(theta);
    } else {
        const double an = std::pow(a, double(n));
        const double k = 1.0 + a * a - 2.0 * a * std::cos(beta);
        double sum;
        if (std::fabs(k) < 1e-12) {
            sum = 0.0;
            double w = 1.0;
            for (int64_t i = 0; i < n; ++i, w *= a) sum += w * std::sin(theta + double(i) * beta);
        } else {
            sum = (std::sin(theta) - a * std::sin(theta - beta) - an * std::sin(theta + double(n) * beta) +
                   a * an * std::sin(theta + double(n - 1) * beta)) /
                  k;
        }
        d = sum * (std::fabs(1.0 - a) < 1e-12 ? 1.0 / double(n) : (1.0 - a) / (1.0 - an));
    }
    advancePhase(s->phase[0], f / sr);
    advancePhase(s->phase[1], q * f / sr);
    return velScale(s) * s->envLevel * d * s->p[TS_P_LEVEL] * 0.55;
}

double renderVector(ts_synth* s) {
    if (adsrTick(s) == 0) return 0.0;
    const double sr = s->sampleRate, f = s->freq;
    advancePhase(s->lfoPhase, memoized(s->memo[TS_MEMO_AUX1], s->p[TS_P_ACCENT], [sr](double rate) {
                     return 0.02 * std::pow(100.0, clamp01(rate)) / sr;
                 }));
    const double depth = 0.4 * s->p[TS_P_ENVMOD];
    const double lfo = kTwoPi * s->lfoPhase;
    const double X = std::min(1.0, std::max(0.0, s->p[TS_P_WAVE] + depth * std::sin(lfo)));
    const double Y = std::min(1.0, std::max(0.0, s->p[TS_P_SUB] + depth * std::cos(lfo)));

    const double srcA = softHarmonicSeries(s);
    const double dt = std::min(0.45, f / sr);
    const double srcB = blepSawPulse(advancePhase(s->phase[0], dt), dt, 0.0);
    const double srcC = blepSawPulse(advancePhase(s->phase[1], dt), dt, 1.0);
    s->lp1 += (noiseBipolar(s->noise) - s->lp1) * 0.15;
    const double srcD = 2.5 * s->lp1;
    const double mix = std::sqrt((1 - X) * (1 - Y)) * srcA + std::sqrt(X * (1 - Y)) * srcB +
                       std::sqrt((1 - X) * Y) * srcC + std::sqrt(X * Y) * srcD;

    const double e = velScale(s) * s->envLevel;
    smoothCutoff(s, 4.0, e, 0.004);
    const double k = 3.8 * s->p[TS_P_RES];
    const double y = ladder4(s->flt, (6.0 * s->p[TS_P_DRIVE] + 1.0) * mix, ladderTan(s), k, 0.9);
    return y * (0.45 * k + 1.0) * e * s->p[TS_P_LEVEL] * 0.55;
}

namespace {

// Five-segment wavefolder: each term joins once |x| passes its threshold.
double fold(double x) {
    struct Term {
        double threshold, scale, slope, offset;
    };
    constexpr Term kTerms[5] = {{0.6, -12.0, 0.8333, 0.5},
                                {2.994, -27.777, 0.3768, 1.1281},
                                {5.46, -21.428, 0.2829, 1.5446},
                                {1.8, 17.647, 0.5743, 1.0338},
                                {4.08, 36.363, 0.2673, 1.0907}};
    const double a = std::fabs(x);
    const double sign = x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0);
    double w = 5.0 * x;
    for (const Term& t : kTerms)
        if (a > t.threshold) w += t.scale * (t.slope * x - t.offset * sign);
    return w;
}

}  // namespace

double renderFold(ts_synth* s) {
    if (adsrTick(s) == 0) return 0.0;
    const double sr = s->sampleRate, f = s->freq;
    // Strike decay factor and the gate opening of CUTOFF, per setting.
    enum { kStrikeFactor, kOpening };
    const double* c = derivedConstants(s, {s->p[TS_P_ENVMOD], s->p[TS_P_CUTOFF]}, [s, sr](double* d) {
        constexpr double kLn20 = 2.995732273553991, kLn900 = 6.802394763324311;
        d[kStrikeFactor] = std::exp(-1.0 / std::max(1.0, std::pow(150.0, clamp01(s->p[TS_P_ENVMOD])) * 0.01 * sr * 0.25));
        d[kOpening] = (std::log(std::max(20.0, s->p[TS_P_CUTOFF])) - kLn20) / kLn900;
    });
    s->env2 *= c[kStrikeFactor];

    const double t = clamp01(c[kOpening] * s->env2);
    double g = s->stageMem[0];
    const double sub = s->p[TS_P_SUB];
    const double ms = g < t ? (0.8 + 9.0 * sub) / (1.0 + 1.5 * t) : 25.0 + 375.0 * sub;
    // A time constant of zero or less (SUB below its range) moves at once
    // instead of running away from the target. The release's constant stays
    // while the gate closes, so its factor is remembered.
    g += (t - g) * (ms > 0.0 ? memoized(s->memo[TS_MEMO_AUX1], ms, [sr](double m) { return 1.0 - std::exp(-1.0 / (m * sr / 1000.0)); })
                             : 1.0);
    s->stageMem[0] = g;
    const double gateHz = 20.0 * std::pow(900.0, g);

    const double inc = std::clamp((f / sr) * (1.0 + std::min(1.0, s->p[TS_P_INDEX] / 12.0) * std::sin(kTwoPi * s->lfoPhase)),
                                  -0.49, 0.49);
    const double x = (std::sin(kTwoPi * s->phase3) + s->exciteIn) * 10.0 * clamp01(s->p[TS_P_WAVE]);
    const double w = fold(x);
    const double omega = 8356.63645854885 / sr;  // 2 pi 1330 Hz per sample
    s->lp1 = (2.0 * omega / (2.0 + omega)) * w - ((omega - 2.0) / (2.0 + omega)) * s->lp1;
    advancePhaseSigned(s->phase3, inc);
    advancePhase(s->lfoPhase, std::min(8.0, std::max(0.1, s->p[TS_P_RATIO])) * f / sr);

    const double g2 = std::tan(kPi * std::min(0.49, gateHz / sr));
    const double k = std::max(0.02, 2.0 - 2.0 * std::min(0.995, s->p[TS_P_RES]));
    const double a1 = 1.0 / ((k + g2) * g2 + 1.0);
    const double v = std::tanh(2.2 * 0.2 * s->lp1) / 1.3;
    double& ic1 = s->flt[0];
    double& ic2 = s->flt[1];
    double bp = a1 * ic1 + g2 * a1 * (v - ic2);
    const double lp = ic2 + g2 * bp;
    if (bp < 0.0) bp = std::tanh(bp);
    ic1 = kelm::dsp::flushDenormal(2.0 * bp - ic1);
    ic2 = kelm::dsp::flushDenormal(2.0 * lp - ic2);
    return g * lp * velScale(s) * s->envLevel * s->p[TS_P_LEVEL];
}

}  // namespace ts_engine
