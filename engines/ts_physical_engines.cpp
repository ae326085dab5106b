// Engines that model a resonating body: 3 (plucked string, a noise burst
// circulating in a damped delay loop), 24 (saw and breath through three
// vowel formant resonators) and 25 (struck bar, a noise strike exciting six
// two-pole mode resonators).

#include <algorithm>
#include <array>
#include <cmath>

#include "engines/ts_derived.h"
#include "engines/ts_synth_shared.h"

namespace ts_engine {

namespace {

using kelm::dsp::kPi;
using kelm::dsp::kTwoPi;

// Two-pole resonator y = g x + 2r cos(w) y1 - r^2 y2 on its last two outputs
// y1, y2 (the newest flushed below 1e-30); returns y before the flush.
inline double resonate(double& y1, double& y2, double x, double gain, double a, double r2) {
    const double out = gain * x + a * y1 - r2 * y2;
    y2 = y1;
    y1 = kelm::dsp::flushDenormal(out);
    return out;
}

constexpr int kPluckMaxLen = TS_STRING_MAX - 2;  // 8190

struct Formant {
    double f, b;
};

// Three vowel formants, piecewise linear in x = 0..4.
void vowelFormants(double x, Formant out[3]) {
    if (x < 1.0) {
        const double u = x;
        out[0] = {700 - 170 * u, 130 - 70 * u}, out[1] = {1220 + 460 * u, 70 + 20 * u}, out[2] = {2600 - 100 * u, 160 + 40 * u};
    } else if (x < 2.0) {
        const double u = x - 1;
        out[0] = {530 - 130 * u, 60 - 10 * u}, out[1] = {1680 + 120 * u, 90 + 10 * u}, out[2] = {2500 + 70 * u, 200 - 60 * u};
    } else if (x < 3.0) {
        const double u = x - 2;
        out[0] = {400 + 50 * u, 50 + 30 * u}, out[1] = {1800 - 700 * u, 100}, out[2] = {2570 - 220 * u, 140 - 60 * u};
    } else {
        const double u = x - 3;
        out[0] = {450 - 100 * u, 80 - 15 * u}, out[1] = {1100 + 150 * u, 100 + 10 * u}, out[2] = {2350 - 150 * u, 80 + 60 * u};
    }
}

// Mode frequency ratios of a free bar.
constexpr double kBarRatios[6] = {1.0, 2.756, 5.404, 8.933, 13.34, 18.64};

// The string's peak follower falls by this factor per sample: entry k is the
// fall over k samples.
constexpr auto kPeakDecay = [] {
    std::array<double, kMaxSpan + 1> fall{1.0};
    for (int k = 1; k <= kMaxSpan; ++k) fall[k] = fall[k - 1] * 0.99994;
    return fall;
}();

// One pass of the string's loop over n samples from cell `pos`: each cell
// becomes the damped average of itself and the cell after it (the first cell
// after the last), kept in single precision, and its value before that
// rounding goes to cell[]. In runs up to the last cell, which vectorise.
// Returns the cell the next pass starts at.
int dampLoop(float* string, int len, int pos, double halfLoss, double* cell, int n) {
    for (int k = 0; k < n;) {
        const int run = std::min(n - k, len - 1 - pos);
        for (int m = 0; m < run; ++m) {
            const double v = double(string[pos + m] + string[pos + m + 1]) * halfLoss;
            string[pos + m] = static_cast<float>(v);
            cell[k + m] = v;
        }
        k += run, pos += run;
        if (k < n) {
            cell[k] = double(string[pos] + string[0]) * halfLoss;
            string[pos] = static_cast<float>(cell[k]);
            ++k, pos = 0;
        }
    }
    return pos;
}

// The string's body low-pass y_k = (1 - body) y_(k-1) + body x_k over n
// samples from the state y1, four samples per step of the recursion: within a
// group of four the weighted sums of the inputs do not wait on the state,
// which enters each sample through a power of 1 - body. Returns the new state.
double bodyLowPass(const double* x, double* y, int n, double y1, double body) {
    const double keep = 1.0 - body, keep2 = keep * keep, keep3 = keep2 * keep, keep4 = keep2 * keep2;
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const double w0 = body * x[k], w1 = keep * w0 + body * x[k + 1], w2 = keep * w1 + body * x[k + 2],
                     w3 = keep * w2 + body * x[k + 3];
        y[k] = keep * y1 + w0;
        y[k + 1] = keep2 * y1 + w1;
        y[k + 2] = keep3 * y1 + w2;
        y[k + 3] = y1 = keep4 * y1 + w3;
    }
    for (; k < n; ++k) y[k] = y1 = y1 * keep + x[k] * body;
    return y1;
}

}  // namespace

void pluckExcite(ts_synth* s) {
    const int64_t n = kelm::dsp::roundToInt(s->sampleRate / s->freq, 0, kPluckMaxLen, 0);
    const int len = static_cast<int>(n < 3 ? 2 : n);
    s->stringLen = len;
    const double c = 1.0 - ((1.0 - clamp01(s->p[TS_P_EXCITE])) * 0.85 + 0.05);
    double x = 0.0;
    for (int i = 0; i < len; ++i) {
        x += (noiseBipolar(s->noise) - x) * c;
        s->string[i] = static_cast<float>(s->velocity * x);
    }
    s->stringPos = 0;
    s->stringActive = 1;
    s->stringReleased = 0;
    s->stringPeak = s->velocity;
}

void renderPluckBlock(ts_synth* s, double* out, int n) {
    if (!s->stringActive) {
        std::fill(out, out + n, 0.0);
        return;
    }
    // The settings hold for the block; the loop's running values stay in locals.
    const int len = std::clamp(s->stringLen, 2, kPluckMaxLen);
    const bool released = s->stringReleased != 0;
    const double loss = released ? 0.85 : 0.999 - 0.06 * clamp01(s->p[TS_P_DAMP]);
    const double body = 0.9 * clamp01(s->p[TS_P_BODY]) + 0.05;
    const double gain = s->p[TS_P_LEVEL];
    const int start = std::clamp(s->stringPos, 0, len - 1);

    double cell[kMaxSpan], lp[kMaxSpan];
    int pos = dampLoop(s->string, len, start, 0.5 * loss, cell, n);
    double lp1 = bodyLowPass(cell, lp, n, s->lp1, body);
    PairBits lifted{};
    int k = 0;
    for (; k + 1 < n; k += 2) {
        const Pair sample = gain * loadPair(lp + k);
        storePair(out + k, sample);
        lifted |= absOf(sample) > s->stringPeak * loadPair(kPeakDecay.data() + k + 1);
    }
    if (k < n) lifted[0] |= std::fabs(out[k] = gain * lp[k]) > s->stringPeak * kPeakDecay[k + 1];

    // The note ends after the sample the peak falls below 0.0002 in, or once
    // released, after the sample where the loop and the body are both quiet.
    double peak = s->stringPeak * kPeakDecay[n];
    bool slow = (lifted[0] | lifted[1]) || peak < 0.0002;
    if (released)
        for (k = 0; k < n && !slow; ++k) slow = std::fabs(lp[k]) < 0.00001 && std::fabs(cell[k]) < 0.00001;
    if (slow) {
        // A sample lifts the peak or the note may end: the follower sample by sample.
        peak = s->stringPeak;
        for (k = 0; k < n; ++k) {
            const double level = std::fabs(out[k]);
            peak = peak < level ? level : peak * kPeakDecay[1];
            if (peak < 0.0002 || (released && std::fabs(lp[k]) < 0.00001 && std::fabs(cell[k]) < 0.00001)) {
                s->stringActive = 0;
                pos = (start + k + 1) % len;
                lp1 = lp[k];
                std::fill(out + k + 1, out + n, 0.0);
                break;
            }
        }
    }
    s->stringPos = pos;
    s->lp1 = lp1;
    s->stringPeak = peak;
}

void renderVoiceBlock(ts_synth* s, double* out, int n) {
    // In passes over the sounding samples: the vowel LFO, the three formants'
    // centres and bandwidths, their resonator coefficients (two samples at a
    // time), then the source through the resonators, then the tanh.
    const double sr = s->sampleRate;
    const double shift = memoized(s->memo[TS_MEMO_AUX1], s->p[TS_P_SUB], [](double sub) { return std::exp2(sub - 0.5); });
    const double wave = s->p[TS_P_WAVE], depth = 0.3 * s->p[TS_P_ENVMOD];
    double level[kMaxSpan];
    const int sounding = adsrLevels(s, level, n).sounding;

    double lfo[kMaxSpan];
    for (int i = 0; i < sounding; ++i) lfo[i] = advancePhase(s->lfoPhase, 0.11 / sr);
    pairwise(lfo, sounding, [](auto t) { return sinTurns(t); });
    // Per formant the centre in turns per sample fc / sr, then the pole term
    // 2r cos(2 pi fc / sr); the bandwidth's exponent, then the squared radius.
    double angle[3][kMaxSpan], radius[3][kMaxSpan];
    for (int i = 0; i < sounding; ++i) {
        Formant formants[3];
        vowelFormants(4.0 * clamp01(wave + depth * lfo[i]), formants);
        for (int k = 0; k < 3; ++k) {
            angle[k][i] = std::max(50.0, std::min(0.45 * sr, formants[k].f * shift)) / sr;
            radius[k][i] = -kPi * std::max(20.0, formants[k].b) / sr;
        }
    }
    for (int k = 0; k < 3; ++k) {
        // An odd count's last pair is completed by a 0.
        if (sounding % 2) angle[k][sounding] = radius[k][sounding] = 0.0;
        pairwise(radius[k], sounding, [](auto x) { return expOf(x); });
        for (int i = 0; i < sounding; i += 2) {
            const Pair r = loadPair(radius[k] + i);
            storePair(angle[k] + i, 2.0 * r * sinTurns(loadPair(angle[k] + i) + 0.25));
            storePair(radius[k] + i, r * r);
        }
    }

    const double dt = std::min(0.45, s->freq / sr);
    const double breath = s->p[TS_P_RES];
    const double excite = s->exciteIn;
    double phase = s->phase[0];
    uint32_t noise = s->noise;
    double y1[3], y2[3];
    for (int k = 0; k < 3; ++k) y1[k] = s->work[2 * k], y2[k] = s->work[2 * k + 1];
    for (int i = 0; i < sounding; ++i) {
        const double saw = blepSawPulse(advancePhase(phase, dt), dt, 0.0);
        double y = noiseBipolar(noise) * breath * 0.35 + (1.0 - 0.7 * breath) * saw + excite;
        for (int k = 0; k < 3; ++k) {
            const double a = angle[k][i], r2 = radius[k][i];
            y = resonate(y1[k], y2[k], y, 1.0 - a + r2, a, r2);  // unity gain at 0 Hz
        }
        out[i] = y;
    }
    s->phase[0] = phase;
    s->noise = noise;
    for (int k = 0; k < 3; ++k) s->work[2 * k] = y1[k], s->work[2 * k + 1] = y2[k];

    const double vs = velScale(s), gain = s->p[TS_P_LEVEL];
    for (int i = 0; i < sounding; ++i) out[i] *= 0.6;
    tanhBlock(out, sounding);
    for (int i = 0; i < sounding; ++i) out[i] = out[i] * vs * level[i] * gain * 0.55;
    std::fill(out + sounding, out + n, 0.0);
}

// Engine 25 keeps its six modes side by side, so one pass over them runs as
// vector arithmetic: in `coef` the six pole terms 2r cos(w), the six squared
// radii and the six strike gains; in `work` the six last outputs, then the six
// outputs before them.
enum { kBarPole = 0, kBarRadius2 = 6, kBarGain = 12, kBarLast = 0, kBarBefore = 6 };

// The six modes' coefficients for the current note and settings. A mode above
// 0.45 sr is silent: its coefficients are 0 and its outputs cleared, so it stays 0.
void barModes(ts_synth* s, double* coef) {
    const double sr = s->sampleRate, f = s->freq;
    const double h = clamp01(s->p[TS_P_WAVE]);
    const double decay = 0.05 * std::pow(120.0, clamp01(s->p[TS_P_ENVMOD]));
    const double strike = 0.45 * clamp01(s->p[TS_P_ACCENT]) + 0.05;
    for (int m = 0; m < 6; ++m) {
        const int n = m + 1;
        const double fn = ((1.0 - h) * n + kBarRatios[m] * h) * f;
        if (fn > 0.45 * sr) {
            coef[kBarPole + m] = coef[kBarRadius2 + m] = coef[kBarGain + m] = 0.0;
            s->work[kBarLast + m] = s->work[kBarBefore + m] = 0.0;
            continue;
        }
        const double tn = std::max(0.005, decay / (1.0 + 2.0 * s->p[TS_P_SUB] * (n - 1)));
        const double r = std::exp(-1.0 / (tn * sr));
        coef[kBarPole + m] = 2.0 * r * std::cos(kTwoPi * fn / sr);
        coef[kBarRadius2 + m] = r * r;
        coef[kBarGain + m] = std::sin(n * kPi * strike);
    }
}

void renderBarBlock(ts_synth* s, double* out, int n) {
    // The settings hold for the block; the loop's running values stay in
    // locals, the six modes as three pairs of vector lanes. The modes' sums
    // are formed first and go through the tanh together.
    const double keys[] = {s->freq, s->p[TS_P_WAVE], s->p[TS_P_ENVMOD], s->p[TS_P_SUB], s->p[TS_P_ACCENT]};
    const double* coef = derivedConstants(s, keys, [s](double* c) { barModes(s, c); });
    Pair pole[3], radius2[3], strikeGain[3], last[3], before[3];
    for (int k = 0; k < 3; ++k) {
        pole[k] = loadPair(coef + kBarPole + 2 * k);
        radius2[k] = loadPair(coef + kBarRadius2 + 2 * k);
        strikeGain[k] = loadPair(coef + kBarGain + 2 * k);
        last[k] = loadPair(s->work + kBarLast + 2 * k);
        before[k] = loadPair(s->work + kBarBefore + 2 * k);
    }
    Pair poleTerm[3];
    for (int k = 0; k < 3; ++k) poleTerm[k] = pole[k] * last[k];
    const double vel = s->velocity, excite = s->exciteIn;
    int64_t strikeLeft = s->rampLeft;
    uint32_t noise = s->noise;
    double level[kMaxSpan], sum[kMaxSpan];
    const int sounding = adsrLevels(s, level, n).sounding;
    for (int i = 0; i < sounding; ++i) {
        double x = 0.0;
        if (strikeLeft >= 1) {
            x = noiseBipolar(noise) * vel * 0.7;
            --strikeLeft;
        }
        x += excite;
        const Pair in = {x, x};
        Pair y[3];
        for (int k = 0; k < 3; ++k) {
            // The newest output's term comes last, and is flushed as a product,
            // so that a sample waits on the one before it for a multiply, a
            // lane mask and an add only.
            y[k] = (strikeGain[k] * in - radius2[k] * before[k]) + poleTerm[k];
            const PairBits tiny = absOf(y[k]) < kelm::dsp::kDenormalFloor;
            before[k] = last[k];
            last[k] = tiny ? Pair{} : y[k];
            poleTerm[k] = tiny ? Pair{} : pole[k] * y[k];
        }
        // Summed in mode order, before the flush.
        sum[i] = y[0][0] + y[0][1] + y[1][0] + y[1][1] + y[2][0] + y[2][1];
    }
    for (int k = 0; k < 3; ++k) {
        storePair(s->work + kBarLast + 2 * k, last[k]);
        storePair(s->work + kBarBefore + 2 * k, before[k]);
    }
    s->rampLeft = strikeLeft;
    s->noise = noise;
    const double vs = velScale(s), gain = s->p[TS_P_LEVEL];
    for (int i = 0; i < sounding; ++i) sum[i] *= 1.6;
    tanhBlock(sum, sounding);
    for (int i = 0; i < sounding; ++i) out[i] = sum[i] * vs * level[i] * gain * 0.55;
    std::fill(out + sounding, out + n, 0.0);
}

}  // namespace ts_engine
