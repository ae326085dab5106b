// Engines that make their timbre without a subtractive filter, or with one
// only at the end: 4 (two-operator phase modulation), 17 (phase distortion),
// 19 (six operators over 32 routings), 20 (closed-form sum of geometrically
// weighted partials), 21 (X/Y vector mix into the four-pole ladder) and 23
// (wavefolder with a low-pass gate).

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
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

// ------------------------------------------------------------ runs of samples
// The block renderers below work on runs of at most kMaxSpan samples, with
// per-sample arrays on the stack.

// Calls Run on runs of at most kMaxSpan samples.
template <void (*Run)(ts_synth*, double*, int)>
void inRuns(ts_synth* s, double* out, int n) {
    for (int done = 0; done < n; done += kMaxSpan) Run(s, out + done, std::min(kMaxSpan, n - done));
}

// Samples a run of n computes in whole pairs.
int pairEnd(int n) { return (n + 1) / 2 * 2; }

// ------------------------------------------------------------ engine 19
constexpr uint8_t ops(std::initializer_list<int> list) {
    uint8_t mask = 0;
    for (int op : list) mask = static_cast<uint8_t>(mask | (1u << (op - 1)));
    return mask;
}

// Row 27's operator 2 modulates nothing: it is computed and never heard.
constexpr std::array<Fm6Routing, 32> kFm6Algorithms{{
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
        const Fm6Routing& alg = kFm6Algorithms[row];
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

}  // namespace

int fm6Depth(int algorithm, int op) { return kFm6Depth[algorithm][op]; }
const Fm6Routing& fm6Routing(int algorithm) { return kFm6Algorithms[algorithm]; }

// Engines 4, 17 and 19 render runs: what the settings, the note and the rate
// fix (increments, depths, routing, the envelope factors) is read once per
// run, since settings and pitch change only between blocks. The envelope
// levels of a run come first, then its samples, pairs at a time where no
// sample waits on the one before.

namespace {

// The index envelope over n samples from s->modEnv, left in s->modEnv;
// index[i] after the step of sample i, 0 past n to the end of the last pair.
void decayIndexOver(ts_synth* s, double* index, int n, double factor) {
    double value = s->modEnv;
    for (int i = 0; i < n; ++i) index[i] = value = decayIndex(value, factor);
    std::fill(index + n, index + pairEnd(n), 0.0);
    s->modEnv = value;
}

void renderFm2Run(ts_synth* s, double* out, int n) {
    const double inc = s->freq / s->sampleRate;
    const double modInc = std::max(0.1, s->p[TS_P_RATIO]) * inc;
    const double depth = (0.5 * s->velocity + 0.5) * s->p[TS_P_INDEX];
    const double vel = velScale(s), level = s->p[TS_P_LEVEL], offset = s->fmIn, factor = indexDecayFactor(s);
    double env[kMaxSpan], index[kMaxSpan];
    const int sounding = adsrLevels(s, env, n).sounding;
    decayIndexOver(s, index, sounding, factor);
    // Both phases step before their sample is formed.
    const double carrier = s->phase3, modulator = s->lfoPhase;
    forPairs(sounding, [&](int i, auto lanes) {
        using V = decltype(lanes);
        const V steps = sampleNumbers<V>(i + 1);
        const V m = sinTurns(modulator + steps * modInc);
        const V c = sinRadians(depth * m * loadAs<V>(index + i) + kTwoPi * (carrier + steps * inc) + offset);
        storeAs(out + i, vel * c * loadAs<V>(env + i) * level * 0.55);
    });
    s->phase3 = fractionOf(carrier + sounding * inc);
    s->lfoPhase = fractionOf(modulator + sounding * modInc);
    std::fill(out + sounding, out + n, 0.0);
}

}  // namespace

void renderFm2Block(ts_synth* s, double* out, int n) { inRuns<renderFm2Run>(s, out, n); }

namespace {

// Phase-distortion map of engine 17 for shape 0..3, over a double or a pair:
// t the phase, d the knee (< 0.4995; at or above it the phase passes), with
// the reciprocals of d and 1 - d.
template <int Shape, class V>
V distortPhase(V t, V d, V overD, V overRest) {
    V mapped;
    if constexpr (Shape == 0)
        mapped = t < d ? t * (0.5 * overD) : 0.5 + (t - d) * (0.5 * overRest);
    else if constexpr (Shape == 1)
        mapped = t < d ? t * (0.25 * overD) : (t < 1.0 - d ? V{} + 0.25 : 0.25 + (t - (1.0 - d)) * (0.25 * overD));
    else if constexpr (Shape == 2)
        mapped = t < d ? t * (0.5 * overD) : V{} + 0.5;
    else
        mapped = t < d ? t * overD : (t - d) * overRest;
    return d >= 0.4995 ? t : mapped;
}

template <int Shape>
void renderPdRun(ts_synth* s, double* out, int n) {
    const double sr = s->sampleRate, sub = s->p[TS_P_SUB], amount = s->p[TS_P_ENVAMT];
    const double factor = memoized(s->memo[TS_MEMO_AUX1], s->p[TS_P_ENVMOD], [sr](double m) {
        return std::exp(-1.0 / std::max(1.0, std::pow(150.0, clamp01(m)) * 0.02 * sr * 0.25));
    });
    const double ratio = memoized(s->memo[TS_MEMO_DETUNE], s->p[TS_P_DETUNE], [](double c) { return std::exp2(c / 1200.0); });
    const double inc0 = std::min(0.45, s->freq / sr), inc1 = std::min(0.45, ratio * s->freq / sr);
    const double vel = velScale(s), level = s->p[TS_P_LEVEL];
    double env[kMaxSpan], knee[kMaxSpan];
    const EnvelopeRun run = adsrLevels(s, env, n);
    // The distortion envelope follows the level through the attack, then
    // decays toward SUB, where it stays once it has arrived; it sets each
    // sample's knee.
    double o = s->modEnv;
    if (run.attack == 0 && o == sub) {
        std::fill(knee, knee + run.sounding, 0.5 - 0.499 * clamp01(o * amount));
    } else {
        for (int i = 0; i < run.sounding; ++i) {
            o = i < run.attack ? env[i] : sub + (o - sub) * factor;
            knee[i] = 0.5 - 0.499 * clamp01(o * amount);
        }
        s->modEnv = o;
    }
    // The phase input shifts the phases each oscillator reads, not the ones kept.
    const double pm = s->fmIn / kTwoPi;
    const double read0 = s->phase[0] + pm, read1 = s->phase[1] + pm;
    forPairs(run.sounding, [&](int i, auto lanes) {
        using V = decltype(lanes);
        const V steps = sampleNumbers<V>(i), d = loadAs<V>(knee + i);
        // Both reciprocals from one division: the knee lies in [0.001, 0.5].
        const V overBoth = 1.0 / (d * (1.0 - d)), overD = (1.0 - d) * overBoth, overRest = d * overBoth;
        // cos 2 pi x as sin 2 pi (x + 1/4)
        const V a = sinTurns(distortPhase<Shape>(fractionOf(read0 + steps * inc0), d, overD, overRest) + 0.25);
        const V b = sinTurns(distortPhase<Shape>(fractionOf(read1 + steps * inc1), d, overD, overRest) + 0.25);
        storeAs(out + i, -(a + b) / 2.0 * vel * loadAs<V>(env + i) * level * 0.55);
    });
    s->phase[0] = fractionOf(s->phase[0] + run.sounding * inc0);
    s->phase[1] = fractionOf(s->phase[1] + run.sounding * inc1);
    std::fill(out + run.sounding, out + n, 0.0);
}

void renderPdRunOfShape(ts_synth* s, double* out, int n) {
    switch (kelm::dsp::roundToInt(3.0 * clamp01(s->p[TS_P_WAVE]), 0, 3, 0)) {
        case 0: renderPdRun<0>(s, out, n); break;
        case 1: renderPdRun<1>(s, out, n); break;
        case 2: renderPdRun<2>(s, out, n); break;
        default: renderPdRun<3>(s, out, n); break;
    }
}

}  // namespace

void renderPdBlock(ts_synth* s, double* out, int n) { inRuns<renderPdRunOfShape>(s, out, n); }

namespace {

// What one run of engine 19 reads from the record, whatever its routing.
struct Fm6Block {
    double inc[TS_FM6_OPS];    // radians per sample
    double level[TS_FM6_OPS];  // modulator level before the index envelope
    double feedback;           // gain of the feedback operator's last two outputs; 0 without
    double offset;             // phase input to the carriers
    double gain;               // output gain of the carriers' sum and the velocity
    double outputLevel;        // LEVEL
    double indexFactor;
};

// The order in which a run computes the operators: each after those that
// modulate it, its own feedback aside. Operators are numbered so that
// modulators mostly lie above the operator they modulate (the per-sample
// order 6 .. 1 reads them at the same sample); one below it (operator 3 into
// operator 4 in rows 13 and 14) is read one sample late.
using OrderTable = std::array<std::array<uint8_t, TS_FM6_OPS>, 32>;
constexpr OrderTable buildOrders() {
    OrderTable order{};
    for (int row = 0; row < 32; ++row) {
        unsigned placed = 0;
        for (int pos = 0; pos < TS_FM6_OPS; ++pos)
            for (int j = TS_FM6_OPS - 1; j >= 0; --j) {
                bool ready = !((placed >> j) & 1u);
                for (uint8_t m : kFm6Algorithms[row].mods[j])
                    if (m != 0 && m != j + 1 && !((placed >> (m - 1)) & 1u)) ready = false;
                if (ready) {
                    order[row][pos] = static_cast<uint8_t>(j);
                    placed |= 1u << j;
                    break;
                }
            }
    }
    return order;
}
constexpr OrderTable kFm6Order = buildOrders();
static_assert(kFm6Order[4][0] == 5 && kFm6Order[13][2] == 2 && kFm6Order[13][3] == 3);

// One run of engine 19: every operator's outputs over the run, one operator
// after another. y[j][0] and y[j][1] hold operator j's previous and latest
// outputs before the run, y[j][2 + i] its output at sample i.
struct Fm6Run {
    alignas(32) double y[TS_FM6_OPS][kMaxSpan + 2];
    alignas(32) double index[kMaxSpan];  // index envelope at each sample
    double phase[TS_FM6_OPS];              // at the run's first sample
    int n;
};

// Sum of operator J's modulators in routing A at sample i, from read(op, late):
// the output of op at i, or at i - 1 when late.
template <int A, int J, class V, class Read>
V fm6Modulation(Read read) {
    constexpr auto mods = kFm6Algorithms[A].mods[J];
    V sum{};
    if constexpr (mods[0] != 0) sum += read(mods[0] - 1, mods[0] - 1 < J);
    if constexpr (mods[1] != 0) sum += read(mods[1] - 1, mods[1] - 1 < J);
    if constexpr (mods[2] != 0) sum += read(mods[2] - 1, mods[2] - 1 < J);
    return sum;
}

// Operator J's sine argument at a sample (or two) from its modulation and
// phase, and its output from the argument and the index envelope.
template <int A, int J, class V>
V fm6Argument(const Fm6Block& b, V modulation, V phase) {
    if constexpr ((kFm6Algorithms[A].carriers >> J) & 1u)
        return modulation + phase + b.offset;
    else
        return modulation + phase;
}
template <int A, int J, class V>
V fm6Output(const Fm6Block& b, V argument, V index) {
    if constexpr ((kFm6Algorithms[A].carriers >> J) & 1u)
        return sinRadians(argument);
    else
        return sinRadians(argument) * (b.level[J] * index);
}

// Operator J over the run. Without feedback its samples are independent and
// go two at a time; the feedback operator goes sample by sample, its latest
// output joining the argument last, since only that waits on the sample before.
template <int A, int J>
void fm6Operator(Fm6Run& r, const Fm6Block& b) {
    const double phase = r.phase[J], inc = b.inc[J];
    double* y = r.y[J] + 2;
    if (J + 1 == kFm6Algorithms[A].feedbackOp && b.feedback != 0.0) {
        double prev = y[-2], cur = y[-1];
        for (int i = 0; i < r.n; ++i) {
            const double modulation =
                fm6Modulation<A, J, double>([&](int op, bool late) { return r.y[op][2 + i - late]; });
            const double argument = fm6Argument<A, J>(b, modulation, phase + i * inc) + b.feedback * prev;
            prev = cur;
            y[i] = cur = fm6Output<A, J>(b, argument + b.feedback * cur, r.index[i]);
        }
        std::fill(y + r.n, y + pairEnd(r.n), 0.0);
        return;
    }
    for (int i = 0; i < r.n; i += 2) {
        const Pair modulation =
            fm6Modulation<A, J, Pair>([&](int op, bool late) { return loadPair(&r.y[op][2 + i - late]); });
        storePair(y + i, fm6Output<A, J>(b, fm6Argument<A, J>(b, modulation, phase + sampleNumbers<Pair>(i) * inc),
                                         loadPair(&r.index[i])));
    }
}

// Adds phase + n inc and wraps into [0, 2 pi).
double advanceRadians(double phase, double inc, int n) {
    phase += n * inc;
    if (phase >= kTwoPi) {
        phase -= kTwoPi;
        if (phase >= kTwoPi) phase = kTwoPi * kelm::dsp::wrapPhase(phase / kTwoPi);
    }
    return phase;
}

// n sounding samples of engine 19 in routing A, env[i] the envelope level at
// sample i. The running state stays in the run's arrays and goes back to the
// record at its end.
template <int A>
void renderFm6Routing(ts_synth* s, double* out, int n, const double* env, const Fm6Block& b) {
    constexpr Fm6Routing alg = kFm6Algorithms[A];
    Fm6Run r;
    r.n = n;
    double index = s->modEnv;
    for (int i = 0; i < n; ++i) r.index[i] = index = decayIndex(index, b.indexFactor);
    std::fill(r.index + n, r.index + pairEnd(n), 0.0);
    s->modEnv = index;
    for (int j = 0; j < TS_FM6_OPS; ++j) {
        const double* st = s->work + j * TS_FM6_OP_STRIDE;
        r.phase[j] = st[kPhase];
        r.y[j][0] = st[kPrevOut];
        r.y[j][1] = st[kReadOut];
    }
    [&]<std::size_t... Pos>(std::index_sequence<Pos...>) {
        (fm6Operator<A, kFm6Order[A][Pos]>(r, b), ...);
    }(std::make_index_sequence<TS_FM6_OPS>{});
    for (int i = 0; i < n; ++i) {
        double carrierSum = 0.0;
        for (int j = TS_FM6_OPS - 1; j >= 0; --j)
            if ((alg.carriers >> j) & 1u) carrierSum += r.y[j][2 + i];
        out[i] = carrierSum * b.gain * env[i] * b.outputLevel * 0.44;
    }
    for (int j = 0; j < TS_FM6_OPS; ++j) {
        double* st = s->work + j * TS_FM6_OP_STRIDE;
        st[kPhase] = advanceRadians(r.phase[j], b.inc[j], n);
        st[kOut] = st[kReadOut] = r.y[j][n + 1];
        st[kPrevOut] = r.y[j][n];
    }
}

using Fm6Renderer = void (*)(ts_synth*, double*, int, const double*, const Fm6Block&);
template <std::size_t... A>
constexpr std::array<Fm6Renderer, sizeof...(A)> fm6Renderers(std::index_sequence<A...>) {
    return {renderFm6Routing<int(A)>...};
}
constexpr auto kFm6Renderers = fm6Renderers(std::make_index_sequence<kFm6Algorithms.size()>{});

void renderFm6Run(ts_synth* s, double* out, int n) {
    const int a = static_cast<int>(kelm::dsp::roundToInt(31.0 * clamp01(s->p[TS_P_WAVE]), 0, 31, 0));
    const int fb = static_cast<int>(kelm::dsp::roundToInt(7.0 * clamp01(s->p[TS_P_RES]), 0, 7, 0));
    const double x = std::min(1.0, (0.5 * s->velocity + 0.5) * s->p[TS_P_INDEX] / 12.0);
    const double fm = std::max(0.5, s->p[TS_P_RATIO]) * s->freq;
    const Fm6Routing& alg = kFm6Algorithms[a];
    const double radPerHz = kTwoPi / s->sampleRate;
    Fm6Block b;
    int carriers = 0;
    for (int j = 0; j < TS_FM6_OPS; ++j) {
        const bool carrier = (alg.carriers >> j) & 1u;
        b.level[j] = kFm6DepthLevel[kFm6Depth[a][j]] * x;
        b.inc[j] = radPerHz * ((carrier ? s->freq : fm) * s->work[j * TS_FM6_OP_STRIDE + TS_FM6_DETUNE]);
        carriers += carrier ? 1 : 0;
    }
    // Without feedback the term is 0: the feedback operator computes as the others.
    b.feedback = fb > 0 ? (fb / 7.0) * (kPi / 2.0) : 0.0;
    b.offset = s->fmIn;
    b.gain = 1.0 / std::sqrt(double(carriers)) * velScale(s);
    b.indexFactor = indexDecayFactor(s);
    b.outputLevel = s->p[TS_P_LEVEL];
    double env[kMaxSpan];
    const int sounding = adsrLevels(s, env, n).sounding;
    kFm6Renderers[a](s, out, sounding, env, b);
    std::fill(out + sounding, out + n, 0.0);
}

}  // namespace

void renderFm6Block(ts_synth* s, double* out, int n) { inRuns<renderFm6Run>(s, out, n); }

namespace {

// a^n for a whole n >= 1 by squaring, over a double or a pair.
template <class V>
V powerOf(V a, int64_t n) {
    V result = a;
    for (n -= 1; n > 0; n >>= 1, a *= a)
        if (n & 1) result *= a;
    return result;
}

void renderDsfRun(ts_synth* s, double* out, int n) {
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
    const double lfoInc = c[kLfoInc], q = std::clamp(s->p[TS_P_RATIO], 0.25, 4.0);
    const int64_t count = static_cast<int64_t>(c[kCount]);
    const double res = s->p[TS_P_RES], sweep = 0.15 * s->p[TS_P_SUB];
    const double gain = velScale(s) * s->p[TS_P_LEVEL] * 0.55;
    const double inc0 = f / sr, inc1 = q * f / sr;
    double env[kMaxSpan];
    const int sounding = adsrLevels(s, env, n).sounding;
    const double lfo = s->lfoPhase, theta = s->phase[0], beta = s->phase[1];
    forPairs(sounding, [&](int i, auto lanes) {
        using V = decltype(lanes);
        const V steps = sampleNumbers<V>(i);
        // The LFO steps before its sample, the partials' phases after.
        const V t = theta + steps * inc0, b = beta + steps * inc1;
        V d = sinTurns(t);
        if (count > 1) {
            // Partials k = 0 .. count - 1 of weight a^k in closed form. With a at most
            // 0.97 the denominator (1 - a)^2 + 2a (1 - cos b) stays above 9e-4 and
            // 1 - a^n above 0.03; at a = 0 the sum is sin t exactly.
            const V l = sinTurns(lfo + (steps + 1.0) * lfoInc);
            const V a = clampOf(res + sweep * l, 0.0, 0.97);
            const V an = powerOf(a, count);
            const V k = 1.0 + a * a - 2.0 * a * sinTurns(b + 0.25);
            const V sum = (d - a * sinTurns(t - b) - an * sinTurns(t + double(count) * b) +
                           a * an * sinTurns(t + double(count - 1) * b)) /
                          k;
            d = sum * ((1.0 - a) / (1.0 - an));
        }
        storeAs(out + i, gain * loadAs<V>(env + i) * d);
    });
    s->lfoPhase = fractionOf(lfo + sounding * lfoInc);
    s->phase[0] = fractionOf(theta + sounding * inc0);
    s->phase[1] = fractionOf(beta + sounding * inc1);
    std::fill(out + sounding, out + n, 0.0);
}

}  // namespace

void renderDsfBlock(ts_synth* s, double* out, int n) { inRuns<renderDsfRun>(s, out, n); }

namespace {

// The polyBLEP residual of kelm::dsp::polyBlepResidual over a double or a pair.
template <class V>
V blepResidual(V t, double dt, double invDt) {
    const V rise = t * invDt, fall = (t - 1.0) * invDt;
    const V afterRise = 2.0 * rise - rise * rise - 1.0, beforeFall = fall * fall + 2.0 * fall + 1.0;
    return t < dt ? afterRise : (t > 1.0 - dt ? beforeFall : V{});
}

// The ladder's g at each sample of a run, the cutoff smoothed toward its
// envelope target sample by sample (smoothCutoff, ladderTan) for the levels
// e[i]. While the level holds, a cutoff that one step leaves where it was
// stays there: one g serves the whole run.
void smoothedLadderGains(ts_synth* s, const double* e, int n, bool held, double depthOct, double tauSec, double* g) {
    int i = 0;
    if (held && n > 0) {
        const double before = s->cutoffSm;
        smoothCutoff(s, depthOct, e[0], tauSec);
        g[0] = ladderTan(s);
        if (s->cutoffSm == before) {
            std::fill(g + 1, g + n, g[0]);
            return;
        }
        i = 1;
    }
    for (; i < n; ++i) {
        smoothCutoff(s, depthOct, e[i], tauSec);
        g[i] = ladderTan(s);
    }
}

void renderVectorRun(ts_synth* s, double* out, int n) {
    const double sr = s->sampleRate, f = s->freq;
    const double lfoInc = memoized(s->memo[TS_MEMO_AUX1], s->p[TS_P_ACCENT],
                                   [sr](double rate) { return 0.02 * std::pow(100.0, clamp01(rate)) / sr; });
    const double partials = softSeriesPartials(s);
    const double depth = 0.4 * s->p[TS_P_ENVMOD], wave = s->p[TS_P_WAVE], sub = s->p[TS_P_SUB];
    const double seriesInc = f / sr, dt = std::min(0.45, f / sr), invDt = 1.0 / dt;
    const double vel = velScale(s), k = 3.8 * s->p[TS_P_RES], drive = 6.0 * s->p[TS_P_DRIVE] + 1.0;
    const double gain = (0.45 * k + 1.0), level = s->p[TS_P_LEVEL];
    double e[kMaxSpan], mix[kMaxSpan], g[kMaxSpan];
    const EnvelopeRun run = adsrLevels(s, e, n);
    const int sounding = run.sounding;
    // Source D, smoothed noise, goes into the mix first.
    double noiseLp = s->lp1;
    for (int i = 0; i < sounding; ++i) {
        noiseLp += (noiseBipolar(s->noise) - noiseLp) * 0.15;
        mix[i] = 2.5 * noiseLp;
    }
    s->lp1 = noiseLp;
    // The LFO and sources B and C step before their sample, source A after it.
    const double lfo = s->lfoPhase, saw = s->phase[0], square = s->phase[1], theta = s->phase[2], beta = s->phase[3];
    forPairs(sounding, [&](int i, auto lanes) {
        using V = decltype(lanes);
        const V steps = sampleNumbers<V>(i);
        const V lfoAt = lfo + (steps + 1.0) * lfoInc;
        const V x = clampOf(wave + depth * sinTurns(lfoAt), 0.0, 1.0);
        const V y = clampOf(sub + depth * sinTurns(lfoAt + 0.25), 0.0, 1.0);

        // A: the soft harmonic series.
        const V a = softSeries(theta + steps * seriesInc, beta + steps * seriesInc, partials);
        // B: a PolyBLEP saw; C: a PolyBLEP square.
        const V tb = fractionOf(saw + (steps + 1.0) * dt), tc = fractionOf(square + (steps + 1.0) * dt);
        V tc2 = tc + 0.5;
        tc2 = tc2 >= 1.0 ? tc2 - 1.0 : tc2;
        const V srcB = 2.0 * tb - 1.0 - blepResidual(tb, dt, invDt);
        const V srcC = (tc < 0.5 ? V{} + 1.0 : V{} - 1.0) + blepResidual(tc, dt, invDt) - blepResidual(tc2, dt, invDt);

        const V mixed = squareRoot((1.0 - x) * (1.0 - y)) * a + squareRoot(x * (1.0 - y)) * srcB +
                        squareRoot((1.0 - x) * y) * srcC + squareRoot(x * y) * loadAs<V>(mix + i);
        storeAs(mix + i, mixed);
    });
    s->lfoPhase = fractionOf(lfo + sounding * lfoInc);
    s->phase[0] = fractionOf(saw + sounding * dt);
    s->phase[1] = fractionOf(square + sounding * dt);
    s->phase[2] = fractionOf(theta + sounding * seriesInc);
    s->phase[3] = fractionOf(beta + sounding * seriesInc);

    for (int i = 0; i < sounding; ++i) e[i] *= vel;
    smoothedLadderGains(s, e, sounding, run.held, 4.0, 0.004, g);
    double st[4];
    std::copy(s->flt, s->flt + 4, st);
    for (int i = 0; i < sounding; ++i) out[i] = ladder4(st, drive * mix[i], g[i], k, 0.9) * gain * e[i] * level * 0.55;
    std::copy(st, st + 4, s->flt);
    std::fill(out + sounding, out + n, 0.0);
}

}  // namespace

void renderVectorBlock(ts_synth* s, double* out, int n) { inRuns<renderVectorRun>(s, out, n); }

namespace {

// Five-segment wavefolder over a double or a pair: each term joins once |x|
// passes its threshold.
template <class V>
V fold(V x) {
    struct Term {
        double threshold, scale, slope, offset;
    };
    constexpr Term kTerms[5] = {{0.6, -12.0, 0.8333, 0.5},
                                {2.994, -27.777, 0.3768, 1.1281},
                                {5.46, -21.428, 0.2829, 1.5446},
                                {1.8, 17.647, 0.5743, 1.0338},
                                {4.08, 36.363, 0.2673, 1.0907}};
    const V a = absOf(x);
    const V sign = x > 0.0 ? V{} + 1.0 : (x < 0.0 ? V{} - 1.0 : V{});
    V w = 5.0 * x;
    for (const Term& t : kTerms) w += a > t.threshold ? t.scale * (t.slope * x - t.offset * sign) : V{};
    return w;
}

// tan(pi u) for 0 <= u <= 0.49, over a double or a pair: the quotient of the
// sine and cosine of pi u from sinTurns, within 1e-15 of tan(pi u) relative
// to it (the polynomial is r times a factor near 1, so small values keep
// their relative accuracy).
template <class V>
V tanHalfTurns(V u) {
    return sinTurns(0.5 * u) / sinTurns(0.5 * u + 0.25);
}

void renderFoldRun(ts_synth* s, double* out, int n) {
    constexpr double kLn20 = 2.995732273553991, kLn900 = 6.802394763324311;
    const double sr = s->sampleRate, f = s->freq;
    // Strike decay factor and the gate opening of CUTOFF, per setting.
    enum { kStrikeFactor, kOpening };
    const double* c = derivedConstants(s, {s->p[TS_P_ENVMOD], s->p[TS_P_CUTOFF]}, [s, sr](double* d) {
        d[kStrikeFactor] = std::exp(-1.0 / std::max(1.0, std::pow(150.0, clamp01(s->p[TS_P_ENVMOD])) * 0.01 * sr * 0.25));
        d[kOpening] = (std::log(std::max(20.0, s->p[TS_P_CUTOFF])) - kLn20) / kLn900;
    });
    const double strikeFactor = c[kStrikeFactor], opening = c[kOpening];
    const double sub = s->p[TS_P_SUB], openMs = 0.8 + 9.0 * sub, closeMs = 25.0 + 375.0 * sub;
    const double depth = std::min(1.0, s->p[TS_P_INDEX] / 12.0), excite = s->exciteIn;
    const double drive = 10.0 * clamp01(s->p[TS_P_WAVE]);
    const double lfoInc = std::min(8.0, std::max(0.1, s->p[TS_P_RATIO])) * f / sr;
    const double k = std::max(0.02, 2.0 - 2.0 * std::min(0.995, s->p[TS_P_RES]));
    const double gain = velScale(s) * s->p[TS_P_LEVEL];
    double env[kMaxSpan], gate[kMaxSpan], x[kMaxSpan], g2[kMaxSpan];
    const int sounding = adsrLevels(s, env, n).sounding;

    // The low-pass gate's level follows the strike envelope's target, opening
    // or closing with its own time constant. A time constant of zero or less
    // (SUB below its range) moves at once instead of running away from the
    // target. The closing constant stays while the gate closes, so its factor
    // is remembered.
    double strike = s->env2, level = s->stageMem[0];
    for (int i = 0; i < sounding; ++i) {
        strike *= strikeFactor;
        const double t = clamp01(opening * strike);
        const double ms = level < t ? openMs / (1.0 + 1.5 * t) : closeMs;
        const auto factorOf = [sr](double m) { return 1.0 - std::exp(-1.0 / (m * sr / 1000.0)); };
        level += (t - level) * (ms > 0.0 ? memoized(s->memo[TS_MEMO_AUX1], ms, factorOf) : 1.0);
        gate[i] = level;
    }
    s->env2 = strike;
    s->stageMem[0] = level;

    // The fold oscillator's increments: the modulating sine steps after its sample.
    const double lfo = s->lfoPhase;
    forPairs(sounding, [&](int i, auto lanes) {
        using V = decltype(lanes);
        const V inc = (f / sr) * (1.0 + depth * sinTurns(lfo + sampleNumbers<V>(i) * lfoInc));
        storeAs(x + i, clampOf(inc, -0.49, 0.49));
    });
    s->lfoPhase = fractionOf(lfo + sounding * lfoInc);
    double phase = s->phase3;
    for (int i = 0; i < sounding; ++i) {
        const double inc = x[i];
        x[i] = phase;
        phase = kelm::dsp::wrapPhase(phase + inc);
    }
    s->phase3 = phase;
    // The folder's input, then its output; the gate filter's coefficient.
    forPairs(sounding, [&](int i, auto lanes) {
        using V = decltype(lanes);
        storeAs(x + i, fold((sinTurns(loadAs<V>(x + i)) + excite) * drive));
        const V hz = 20.0 * expOf(kLn900 * loadAs<V>(gate + i)) / sr;
        storeAs(g2 + i, tanHalfTurns(atMost(hz, 0.49)));
    });
    // The folder's one-pole smoothing (2 pi 1330 Hz per sample) and the
    // filter's saturated input.
    const double omega = 8356.63645854885 / sr;
    const double toLp = 2.0 * omega / (2.0 + omega), fromLp = (omega - 2.0) / (2.0 + omega);
    double lp1 = s->lp1;
    for (int i = 0; i < sounding; ++i) x[i] = lp1 = toLp * x[i] - fromLp * lp1;
    s->lp1 = lp1;
    forPairs(sounding, [&](int i, auto lanes) {
        using V = decltype(lanes);
        storeAs(x + i, tanhOf(2.2 * 0.2 * loadAs<V>(x + i)) / 1.3);
    });
    // The gate filter: a state-variable low-pass whose negative band-pass saturates.
    double ic1 = s->flt[0], ic2 = s->flt[1];
    for (int i = 0; i < sounding; ++i) {
        const double a1 = 1.0 / ((k + g2[i]) * g2[i] + 1.0);
        double bp = a1 * ic1 + g2[i] * a1 * (x[i] - ic2);
        const double lp = ic2 + g2[i] * bp;
        if (bp < 0.0) bp = tanhOf(bp);
        ic1 = kelm::dsp::flushDenormal(2.0 * bp - ic1);
        ic2 = kelm::dsp::flushDenormal(2.0 * lp - ic2);
        out[i] = gate[i] * lp * gain * env[i];
    }
    s->flt[0] = ic1;
    s->flt[1] = ic2;
    std::fill(out + sounding, out + n, 0.0);
}

}  // namespace

void renderFoldBlock(ts_synth* s, double* out, int n) { inRuns<renderFoldRun>(s, out, n); }

}  // namespace ts_engine
