// Drum models 0..6: sine kick with click, resonant-filter kick, snare, clap,
// closed hat and cymbal (one metallic cluster of six squares), and a
// two-operator FM drum. Each renders in double precision and ends by itself.
// What stays fixed during a note (gains, coefficients, lengths, the factor of
// each exponential envelope) is derived once per settings change in
// dr_update_coefs; a sample then costs its oscillators, filters and a
// multiply per envelope.

#include "engines/ts_drum.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engines/ts_synth.h"
#include "engines/ts_synth_shared.h"
#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"

namespace {

using kelm::dsp::kPi;
using kelm::dsp::kTwoPi;
using ts_engine::loadPair;
using ts_engine::pairOf;
using ts_engine::Pair;
using ts_engine::pairwise;
using ts_engine::sinRadians;
using ts_engine::storePair;

// The longest span a model renders at once, as an engine's block renderer.
using ts_engine::kMaxSpan;

constexpr int kRowCounts[TS_DRUM_MODELS] = {4, 6, 5, 5, 5, 5, 12};
constexpr const char* kNames[TS_DRUM_MODELS] = {"909K", "808K", "808S", "808C", "808H", "808Y", "FMD"};
constexpr double kGain[TS_DRUM_MODELS] = {0.59, 1.28, 0.18, 0.24, 0.52, 0.47, 0.78};

const ts_drum_pdef kRows[TS_DRUM_MODELS][TS_DRUM_MAX_PARAMS] = {
    {{TS_P_TUNE, "tune", 20, 200, 55, 1},
     {TS_P_DECAY, "decay", 0, 1, 0.65, 0},
     {TS_P_ATTACK, "attack", 0, 1, 0.55, 0},
     {TS_P_LEVEL, "level", 0, 2, 0.8, 0}},
    {{TS_P_TUNE, "tune", 20, 200, 50, 1},
     {TS_P_DECAY, "decay", 0, 1, 0.7, 0},
     {TS_P_ATTACK, "attack", 0, 1, 0.5, 0},
     {TS_P_ENVMOD, "sigh", 0, 1, 0.5, 0},
     {TS_P_BODY, "tone", 0, 1, 1, 0},
     {TS_P_LEVEL, "level", 0, 1, 0.7, 0}},
    {{TS_P_TUNE, "tune", 50, 400, 180, 1},
     {TS_P_DECAY, "decay", 0.02, 0.5, 0.15, 0},
     {TS_P_EXCITE, "snappy", 0, 1, 0.5, 0},
     {TS_P_CUTOFF, "hpCutoff", 500, 6000, 3000, 1},
     {TS_P_LEVEL, "output", -60, 24, 0, 0}},
    {{TS_P_TUNE, "tone", 200, 4000, 1500, 1},
     {TS_P_DECAY, "decay", 0.05, 0.5, 0.18, 0},
     {TS_P_EXCITE, "ratchet", 0, 1, 0.5, 0},
     {TS_P_RES, "bw", 1, 6, 2, 0},
     {TS_P_LEVEL, "output", -60, 24, 0, 0}},
    {{TS_P_TUNE, "baseFreq", 20, 2000, 220, 1},
     {TS_P_CUTOFF, "tone", 100, 15000, 8000, 1},
     {TS_P_DECAY, "decay", 0.02, 1.5, 0.08, 0},
     {TS_P_BODY, "hpCutoff", 1000, 12000, 8000, 1},
     {TS_P_LEVEL, "output", -60, 24, 0, 0}},
    {{TS_P_TUNE, "baseFreq", 20, 2000, 220, 1},
     {TS_P_CUTOFF, "tone", 100, 15000, 6500, 1},
     {TS_P_DECAY, "decay", 0.05, 3, 1.5, 0},
     {TS_P_BODY, "hpCutoff", 1000, 12000, 7000, 1},
     {TS_P_LEVEL, "output", -60, 24, 0, 0}},
    {{TS_P_TUNE, "tune", 20, 2000, 60, 1},
     {TS_P_RATIO, "ratio", 0.1, 12, 1.5, 0},
     {TS_P_INDEX, "index", 0, 24, 4, 0},
     {TS_P_IDECAY, "modDecay", 0, 1, 0.3, 0},
     {TS_P_ENVMOD, "pitchDrop", 0, 1, 0.5, 0},
     {TS_P_ENVAMT, "pitchDecay", 0, 1, 0.2, 0},
     {TS_P_DECAY, "decay", 0, 1, 0.4, 0},
     {TS_P_SUB, "noise", 0, 1, 0, 0},
     {TS_P_WAVE, "noiseTone", 0, 1, 0.5, 0},
     {TS_P_DRIVE, "drive", 0, 1, 0.3, 0},
     {TS_P_BODY, "tone", 0, 1, 0.8, 0},
     {TS_P_LEVEL, "level", 0, 1.5, 0.8, 0}},
};

// Minimal-standard (Park-Miller) generator, multiplier 48271, on the record's
// seed: bipolar samples. The seed stays in a local for one block and goes back
// to the record when the block ends. The remainder by 2^31 - 1 folds the
// product's high bits onto its low ones instead of dividing.
class BlockNoise {
public:
    explicit BlockNoise(int64_t& seed) : home_(seed), seed_(uint64_t(seed)) {}
    ~BlockNoise() { home_ = int64_t(seed_); }
    BlockNoise(const BlockNoise&) = delete;
    BlockNoise& operator=(const BlockNoise&) = delete;
    double operator()() {
        constexpr uint64_t kModulus = 2147483647;
        const uint64_t product = seed_ * 48271u;
        seed_ = (product & kModulus) + (product >> 31);
        if (seed_ >= kModulus) seed_ -= kModulus;
        return double(int64_t(seed_)) * (2.0 / 2147483647.0) - 1.0;
    }

private:
    int64_t& home_;
    uint64_t seed_;
};

// Nearest sample count, halves away from zero.
int64_t samples(double x) { return kelm::dsp::roundToInt(x, INT64_MIN / 2, INT64_MAX / 2, 0); }

// The feedback of the newest output comes last, so that a sample waits on
// the one before it for a multiply and a subtraction only.
double biquad(double* st, const double* c, double x) {
    const double y = c[0] * x + c[1] * st[0] + c[2] * st[1] - c[4] * st[3] - c[3] * st[2];
    st[1] = st[0];
    st[0] = x;
    st[3] = st[2];
    st[2] = y;
    return y;
}

// A biquad's state and coefficients in locals for one block, so they stay in
// registers; the state goes back to the record when the block ends.
class BlockBiquad {
public:
    BlockBiquad(double* state, const double* coefs) : home_(state) {
        std::copy(state, state + 4, st_);
        std::copy(coefs, coefs + 5, c_);
    }
    ~BlockBiquad() { std::copy(st_, st_ + 4, home_); }
    BlockBiquad(const BlockBiquad&) = delete;
    BlockBiquad& operator=(const BlockBiquad&) = delete;
    double operator()(double x) { return biquad(st_, c_, x); }

private:
    double* home_;
    double st_[4];
    double c_[5];
};

void store(double* c, const kelm::dsp::BiquadCoeffs& k) {
    c[0] = k.b0, c[1] = k.b1, c[2] = k.b2, c[3] = k.a1, c[4] = k.a2;
}

// Design angle of a biquad, held below Nyquist (only rates below 30.6 kHz
// ever need it).
double designW(const ts_drum* d, double hz) { return kelm::dsp::cookbookW0BelowNyquist(hz, d->sampleRate); }

void clearFilters(ts_drum* d) {
    d->noiseLp = d->toneLp = d->svfLow = d->svfBand = 0.0;
    std::fill(d->bq1, d->bq1 + 4, 0.0);
    std::fill(d->bq2, d->bq2 + 4, 0.0);
}

// Output below 1e-30 is 0: no model hands on a subnormal float.
float flushed(double y) { return static_cast<float>(std::fabs(y) < 1e-30 ? 0.0 : y); }

// Envelope slot k as exp(-t / tauSec) at the note's current position, with its
// factor per sample.
void setDecay(ts_drum* d, int k, double tauSec) {
    d->env[k] = std::exp(-(double(std::max<int64_t>(d->pos, 0)) / d->sampleRate) / tauSec);
    d->envStep[k] = std::exp(-1.0 / (tauSec * d->sampleRate));
}

// Coefficient of a one-pole low-pass at hz.
double onePole(const ts_drum* d, double hz) { return 1.0 - std::exp(-kTwoPi * hz / d->sampleRate); }

double dbGain(double db) { return std::pow(10.0, db / 20.0); }

// ---------------------------------------------------------------- 909 kick
void prepare909(ts_drum* d) {
    const double sr = d->sampleRate, *p = d->p;
    const double f = std::clamp(p[0] * d->pitch, 20.0, 200.0);
    const double decaySec = 0.78 * p[1] + 0.07;
    d->inc[0] = kTwoPi * f / sr;
    setDecay(d, 0, (f - 20.0) / 180.0 * 0.09 + 0.03);  // pitch sweep
    setDecay(d, 1, decaySec);                         // body
    setDecay(d, 2, 0.0018 * p[2] + 0.0012);           // click
    d->coef[0] = onePole(d, 2200.0);
    d->gain = 1.55 * p[3] * d->velGain * kGain[0];
    d->len = std::max<int64_t>(1, samples(8.0 * sr * decaySec));
}

void render909(ts_drum* d, float* out, int n) {
    // The note's running values first, keeping each sample's phase and the
    // rest of its signal; then the span's sines two at a time; then the mix.
    BlockNoise noise(d->seed);
    const double* p = d->p;
    const double w = d->inc[0], lpA = d->coef[0], gain = d->gain, clickAmp = 1.15 * p[2];
    double phase[kMaxSpan], bodyDecay[kMaxSpan], click[kMaxSpan];
    int live = 0;
    while (live < n && d->pos >= 0) {
        const double ep = d->env[0], ea = d->env[1], ec = d->env[2];
        d->phase[0] += (1.0 + 1.75 * ep) * w;
        if (d->phase[0] >= kTwoPi) d->phase[0] -= kTwoPi * std::floor(d->phase[0] / kTwoPi);
        phase[live] = d->phase[0];
        const double x0 = noise();
        d->noiseLp += (x0 - d->noiseLp) * lpA;
        bodyDecay[live] = ea;
        click[live] = clickAmp * (0.65 * (x0 - d->noiseLp) + (d->pos % 2 == 0 ? 0.35 : -0.35)) * ec;
        for (int k = 0; k < 3; ++k) d->env[k] *= d->envStep[k];
        const int64_t old = d->pos++;
        if (old >= d->len || ea < 0.00001) {
            d->pos = -1;
            d->phase[0] = d->noiseLp = 0.0;
        }
        ++live;
    }
    pairwise(phase, live, [](auto x) { return sinRadians(x); });
    for (int i = 0; i < live; ++i) {
        const double x = 1.65 * (0.95 * phase[i] * bodyDecay[i] + click[i]);
        out[i] = flushed(x / (std::fabs(x) + 1.0) * gain);
    }
    std::fill(out + live, out + n, 0.0f);
}

// ---------------------------------------------------------------- 808 kick
// Marks: 1 ms (the pulse), 6 ms (end of the attack bend), 200 ms (the sigh).
void prepare808Kick(ts_drum* d) {
    const double sr = d->sampleRate, *p = d->p;
    d->inc[0] = kPi * std::clamp(p[0] * d->pitch, 20.0, 200.0) / sr;
    d->mark[0] = std::max<int64_t>(1, samples(sr / 1000.0));
    d->mark[1] = std::max<int64_t>(1, samples(6.0 * sr / 1000.0));
    d->mark[2] = std::max<int64_t>(1, samples(200.0 * sr / 1000.0));
    const int64_t pos = std::max<int64_t>(d->pos, 0);
    const double d6 = double(d->mark[1]), d200 = double(d->mark[2]);
    d->env[0] = std::exp(-4.0 * double(pos) / d6);
    d->envStep[0] = std::exp(-4.0 / d6);
    d->env[1] = std::exp(-3.0 * double(std::max<int64_t>(0, pos - d->mark[1])) / d200);
    d->envStep[1] = std::exp(-3.0 / d200);
    d->coef[0] = 1.0 / (48.0 * p[1] + 2.0);
    d->coef[1] = onePole(d, 7800.0 * p[4] + 200.0);
    d->gain = 16.0 * p[5] / std::sqrt(48.0 * p[1] + 2.0) * d->velGain * kGain[1];
    d->len = samples(5.0 * sr);
}

void render808Kick(ts_drum* d, float* out, int n) {
    // The pulse and the filter's bent frequency of every sample first, then
    // the span's sines two at a time, then the filters.
    const double* p = d->p;
    const int64_t d1 = d->mark[0], d6 = d->mark[1];
    const double w = d->inc[0], q = d->coef[0], lpA = d->coef[1], gain = d->gain;
    double pulse[kMaxSpan], k[kMaxSpan];
    int live = 0;
    for (; live < n && d->pos >= 0; ++live) {
        const double pos = double(d->pos);
        pulse[live] = d->pos < d1 ? pos / double(d1) : (d->pos < 2 * d1 ? 2.0 - pos / double(d1) : 0.0);
        double m;
        if (d->pos < d6) {
            m = 1.0 + p[2] * d->env[0];
            d->env[0] *= d->envStep[0];
        } else {
            m = 1.0 - 0.1 * p[3] * (1.0 - d->env[1]);
            d->env[1] *= d->envStep[1];
        }
        k[live] = w * m;
        if (d->pos < d->len)
            ++d->pos;
        else
            d->pos = -1;
    }
    pairwise(k, live, [](auto x) { return 2.0 * sinRadians(x); });
    // The filter's band step written out over the old state,
    // band' = band (1 - k q - k^2) + k (pulse - low), so that a sample waits on
    // the band before it for a multiply and an add rather than six steps.
    double bandGain[kMaxSpan];
    for (int i = 0; i < live; ++i) bandGain[i] = 1.0 - k[i] * q - k[i] * k[i];
    const double lpKeep = 1.0 - lpA;
    double low = d->svfLow, band = d->svfBand, lp = d->noiseLp;
    for (int i = 0; i < live; ++i) {
        const double newBand = band * bandGain[i] + k[i] * (pulse[i] - low);
        low += k[i] * band;
        band = newBand;
        lp = lp * lpKeep + band * lpA;  // the tone low-pass as a weighted sum, likewise
        out[i] = flushed(lp * gain);
    }
    d->svfLow = low, d->svfBand = band, d->noiseLp = lp;
    std::fill(out + live, out + n, 0.0f);
}

// ---------------------------------------------------------------- 808 snare
void prepare808Snare(ts_drum* d) {
    const double sr = d->sampleRate, *p = d->p;
    const double f = std::clamp(p[0] * d->pitch, 50.0, 400.0);
    d->inc[0] = kTwoPi * f / sr;
    d->inc[1] = kTwoPi * (11.0 / 6.0) * f / sr;
    d->len = samples(5.0 * std::max(p[1], 0.08) * sr);
    setDecay(d, 0, 0.08);  // tone
    setDecay(d, 1, p[1]);  // noise
    d->gain = 4.0 * dbGain(p[4]) * d->velGain * kGain[2];
}

void render808Snare(ts_drum* d, float* out, int n) {
    // The two tone phases of every sounding sample first, their sines then
    // in one pass, two at a time: a sine's long chain of arithmetic is not
    // held up behind the rest of a sample's work.
    int live = 0;
    Pair tone[kMaxSpan];
    for (int64_t pos = d->pos; live < n && pos >= 0; pos = pos < d->len ? pos + 1 : -1, ++live) {
        tone[live] = Pair{d->phase[0], d->phase[1]};
        for (int k = 0; k < 2; ++k) {
            d->phase[k] += d->inc[k];
            if (d->phase[k] >= kTwoPi) d->phase[k] -= kTwoPi;
        }
    }
    for (int i = 0; i < live; ++i) tone[i] = sinRadians(tone[i]);

    const double* p = d->p;
    const double noiseAmp = 1.5 * p[2], toneAmp = 1.0 - p[2], gain = d->gain;
    BlockBiquad noiseFilter(d->bq1, d->bq1c);
    BlockNoise noise(d->seed);
    for (int i = 0; i < n; ++i) {
        // Idle, only the noise runs on: the next note starts from where it is.
        if (d->pos < 0) {
            noise();
            out[i] = 0.0f;
            continue;
        }
        const double b = noiseFilter(noise());
        double et = 0.0, en = 0.0;
        if (d->pos < d->len) {
            et = d->env[0];
            en = d->env[1];
            d->env[0] *= d->envStep[0];
            d->env[1] *= d->envStep[1];
            ++d->pos;
        } else {
            d->pos = -1;
        }
        out[i] = flushed((noiseAmp * b * en + toneAmp * ((tone[i][0] + tone[i][1]) / 2.0) * et) * gain);
    }
}

// ---------------------------------------------------------------- 808 clap
// Three short bursts `spacing` apart, then the tail, each rising over `rise`
// samples and decaying exponentially; the envelope is the largest of them.
// Marks: spacing, rise.
void prepare808Clap(ts_drum* d) {
    const double sr = d->sampleRate, *p = d->p;
    d->len = samples(5.0 * p[1] * sr);
    d->mark[0] = std::max<int64_t>(0, samples(18.0 * p[2] * sr / 1000.0));
    d->mark[1] = std::max<int64_t>(1, samples(0.5 * sr / 1000.0));
    const double burstDecay = std::max(1.0, 5.0 * sr / 1000.0);
    const double tailDecay = std::max(1.0, p[1] * sr);
    for (int burst = 0; burst < 4; ++burst) {
        const double decay = burst < 3 ? burstDecay : tailDecay;
        const int64_t x = std::max<int64_t>(d->pos, 0) - burst * d->mark[0];
        d->env[burst] = std::exp(-double(std::max<int64_t>(0, x - d->mark[1])) / decay);
        d->envStep[burst] = std::exp(-1.0 / decay);
    }
    d->gain = dbGain(p[4]) * 8.0 * d->velGain * kGain[3];
}

void render808Clap(ts_drum* d, float* out, int n) {
    const int64_t spacing = d->mark[0], rise = d->mark[1], len = d->len;
    // Once the tail has risen, its envelope starts at 1 and decays more slowly
    // than the short bursts' (its time is at least 50 ms, theirs 5 ms): it is
    // the largest from there on, and the bursts need no more steps.
    const int64_t tail = 3 * spacing + rise;
    const double gain = d->gain;
    BlockBiquad noiseFilter(d->bq1, d->bq1c);
    BlockNoise noise(d->seed);
    // Position and envelopes in locals across the block.
    int64_t pos = d->pos;
    double env[4], step[4];
    std::copy(d->env, d->env + 4, env);
    std::copy(d->envStep, d->envStep + 4, step);
    for (int i = 0; i < n; ++i) {
        const double b = noiseFilter(noise());
        if (pos < 0) {
            out[i] = 0.0f;
            continue;
        }
        double e = 0.0;
        if (pos >= tail && pos < len) {
            e = env[3];
            env[3] *= step[3];
            ++pos;
        } else if (pos < len) {
            for (int burst = 0; burst < 4; ++burst) {
                const int64_t x = pos - burst * spacing;
                if (x < 0) continue;
                double v;
                if (x < rise) {
                    v = double(x) / double(rise);
                } else {
                    v = env[burst];
                    env[burst] *= step[burst];
                }
                e = std::max(e, v);
            }
            ++pos;
        } else {
            pos = -1;
        }
        out[i] = flushed(b * e * gain);
    }
    d->pos = pos;
    std::copy(env, env + 4, d->env);
}

// ------------------------------------------------------- 808 hat and cymbal
constexpr double kCluster[6] = {205, 304, 369, 522, 540, 800};

void prepareCluster(ts_drum* d) {
    const double sr = d->sampleRate, *p = d->p;
    const double s = p[0] * d->pitch;
    const double r = s < 1.0 ? 1.0 / 220.0 : std::min(s, 2000.0) / 220.0;
    for (int i = 0; i < 6; ++i) d->inc[i] = kTwoPi * kCluster[i] * r / sr;
    d->envStep[0] = std::exp(-1.0 / (p[2] * sr));
    d->gain = dbGain(p[4]) * 12.0 * d->velGain * kGain[d->model];
}

void renderCluster(ts_drum* d, float* out, int n) {
    // The six squares run as three pairs of vector lanes and give the span's
    // source first; their sum is an even integer, exact in any order.
    Pair phase[3], inc[3];
    for (int k = 0; k < 3; ++k) {
        phase[k] = loadPair(d->clusterPhase + 2 * k);
        inc[k] = loadPair(d->inc + 2 * k);
    }
    double source[kMaxSpan];
    for (int i = 0; i < n; ++i) {
        Pair sum = pairOf(0.0);
        for (int k = 0; k < 3; ++k) {
            sum += phase[k] < kPi ? pairOf(1.0) : pairOf(-1.0);
            phase[k] += inc[k];
            phase[k] = phase[k] >= kTwoPi ? phase[k] - kTwoPi : phase[k];
        }
        source[i] = (sum[0] + sum[1]) / 6.0;
    }
    for (int k = 0; k < 3; ++k) storePair(d->clusterPhase + 2 * k, phase[k]);
    const double gain = d->gain, step = d->envStep[0];
    BlockBiquad bandpass(d->bq1, d->bq1c), highpass(d->bq2, d->bq2c);
    double level = d->level;
    for (int i = 0; i < n; ++i) {
        const double y = highpass(bandpass(source[i]));
        out[i] = flushed(y * level * gain);
        level *= step;
        if (level < 1e-30) level = 0.0;
    }
    d->level = level;
}

// ---------------------------------------------------------------- FM drum
void prepareFmDrum(ts_drum* d) {
    const double sr = d->sampleRate, *p = d->p;
    const double decaySec = 0.9 * p[6] + 0.008;
    setDecay(d, 0, decaySec);             // amplitude
    setDecay(d, 1, 0.4 * p[3] + 0.002);   // index
    setDecay(d, 2, 0.3 * p[5] + 0.004);   // pitch drop
    setDecay(d, 3, 0.3 * p[6] + 0.004);   // noise
    d->inc[0] = kTwoPi * std::clamp(p[0] * d->pitch, 20.0, 8000.0) / sr;
    d->coef[0] = onePole(d, std::min(0.45 * sr, 120.0 * std::pow(130.0, p[8])));
    d->coef[1] = onePole(d, std::min(0.45 * sr, 200.0 * std::pow(90.0, p[10])));
    d->gain = std::clamp(p[11], 0.0, 2.0) * d->velGain * kGain[6];
    d->len = std::max<int64_t>(1, samples(9.0 * sr * decaySec));
}

void renderFmDrum(ts_drum* d, float* out, int n) {
    // The envelopes, phases and noise of every sample first; then the span's
    // modulator sines and carrier sines two at a time; then drive and tone.
    BlockNoise noise(d->seed);
    const double* p = d->p;
    const double w = d->inc[0], ratio = std::clamp(p[1], 0.1, 24.0), index = std::clamp(p[2], 0.0, 24.0);
    const double drop = 6.5 * p[4], drive = 4.0 * p[9] + 1.0, toneGain = 0.6 * p[9] + 1.0;
    const bool withNoise = p[7] > 0.0001;
    double carrier[kMaxSpan], modulator[kMaxSpan], indexDecay[kMaxSpan], ampDecay[kMaxSpan], hiss[kMaxSpan];
    int live = 0;
    for (; live < n && d->pos >= 0; ++live) {
        const double ea = d->env[0], ei = d->env[1], ep = d->env[2], en = d->env[3];
        const double inc = (1.0 + drop * ep) * w;
        d->phase[0] += inc;
        d->phase[1] += ratio * inc;
        for (double& ph : d->phase)
            if (ph >= kTwoPi) ph -= kTwoPi * std::floor(ph / kTwoPi);
        carrier[live] = d->phase[0];
        modulator[live] = d->phase[1];
        indexDecay[live] = ei;
        ampDecay[live] = ea;
        hiss[live] = 0.0;
        if (withNoise) {
            const double x0 = noise();
            d->noiseLp += (x0 - d->noiseLp) * d->coef[0];
            hiss[live] = p[7] * (x0 - d->noiseLp) * en;
        }
        for (int k = 0; k < 4; ++k) d->env[k] *= d->envStep[k];
        const int64_t old = d->pos++;
        if (old >= d->len || ea < 0.00001) {
            d->pos = -1;
            d->noiseLp = d->phase[0] = d->phase[1] = 0.0;
        }
    }
    pairwise(modulator, live, [](auto x) { return sinRadians(x); });
    for (int i = 0; i < live; ++i) carrier[i] += modulator[i] * index * indexDecay[i];
    pairwise(carrier, live, [](auto x) { return sinRadians(x); });
    double tone = d->toneLp;
    for (int i = 0; i < live; ++i) {
        const double x = drive * (carrier[i] * ampDecay[i] + hiss[i]);
        tone += (toneGain * x / (std::fabs(x) + 1.0) - tone) * d->coef[1];
        out[i] = flushed(tone * d->gain);
    }
    d->toneLp = tone;
    std::fill(out + live, out + n, 0.0f);
}

using ModelRenderer = void (*)(ts_drum* d, float* out, int n);
constexpr ModelRenderer kRender[TS_DRUM_MODELS] = {render909,     render808Kick, render808Snare, render808Clap,
                                                   renderCluster, renderCluster, renderFmDrum};
using ModelPrepare = void (*)(ts_drum* d);
constexpr ModelPrepare kPrepare[TS_DRUM_MODELS] = {prepare909,     prepare808Kick, prepare808Snare, prepare808Clap,
                                                   prepareCluster, prepareCluster, prepareFmDrum};

}  // namespace

void ts_drum_init(ts_drum* d, int model, double sampleRate) {
    std::memset(static_cast<void*>(d), 0, sizeof(ts_drum));
    d->model = (model >= 0 && model < TS_DRUM_MODELS) ? model : 0;
    d->sampleRate = sampleRate > 0.0 ? sampleRate : 48000.0;
    d->pos = -1;
    d->velGain = 1.0;
    d->pitch = 1.0;
    d->seed = d->model == 0 ? 909 : (d->model == 6 ? 1337 : 12345);
    for (int i = 0; i < kRowCounts[d->model]; ++i) d->p[i] = kRows[d->model][i].def;
    dr_update_coefs(d);
}

void ts_drum_set_param(ts_drum* d, int slot, double x) {
    if (!std::isfinite(x)) return;  // a NaN would leave lengths and coefficients undefined
    x = std::clamp(x, 0.0, 1.0);
    for (int i = 0; i < kRowCounts[d->model]; ++i) {
        const ts_drum_pdef& row = kRows[d->model][i];
        if (row.slot != slot) continue;
        d->p[i] = row.exponential ? row.min * std::pow(row.max / row.min, x) : row.min + x * (row.max - row.min);
        dr_update_coefs(d);
        return;
    }
}

void ts_drum_trigger(ts_drum* d, double pitch, double velocity) {
    d->pitch = pitch > 0.0 ? pitch : 1.0;
    const double v = std::clamp(velocity, 0.0, 1.0);
    d->velGain = v * v;
    d->pos = 0;
    d->phase[0] = d->phase[1] = 0.0;
    std::fill(d->clusterPhase, d->clusterPhase + 6, 0.0);
    d->level = 1.0;
    clearFilters(d);
    dr_update_coefs(d);
}

int ts_drum_active(const ts_drum* d) {
    if (d->model == 4 || d->model == 5) return d->level > 0.000001 ? 1 : 0;
    return d->pos >= 0 ? 1 : 0;
}

void dr_update_coefs(ts_drum* d) {
    using namespace kelm::dsp;
    std::fill(d->bq1c, d->bq1c + 5, 0.0);
    std::fill(d->bq2c, d->bq2c + 5, 0.0);
    const double* p = d->p;
    switch (d->model) {
        case 2: store(d->bq1c, cookbookHighpass(designW(d, p[3]), 0.707)); break;
        case 3: store(d->bq1c, cookbookBandpass(designW(d, std::clamp(p[0] * d->pitch, 200.0, 3000.0)), p[3])); break;
        case 4:
        case 5:
            store(d->bq1c, cookbookBandpass(designW(d, p[1]), 2.0));
            store(d->bq2c, cookbookHighpass(designW(d, p[3]), 0.707));
            break;
        default: break;
    }
    kPrepare[d->model](d);
}

void ts_drum_render(ts_drum* d, float* out, int n) {
    // A running envelope far below hearing is set to 0 between short spans, so
    // it never reaches the slow subnormal range (no factor falls by more than
    // e^-80 over a span).
    for (int done = 0; done < n; done += kMaxSpan) {
        for (double& e : d->env)
            if (e < 1e-200) e = 0.0;
        kRender[d->model](d, out + done, std::min(kMaxSpan, n - done));
    }
}

float ts_drum_render1(ts_drum* d) {
    float y = 0.0f;
    ts_drum_render(d, &y, 1);
    return y;
}

const ts_drum_pdef* ts_drum_pdefs(int model, int* count) {
    const bool known = model >= 0 && model < TS_DRUM_MODELS;
    if (count) *count = known ? kRowCounts[model] : 0;
    return known ? kRows[model] : nullptr;
}

const char* ts_drum_name(int model) { return (model >= 0 && model < TS_DRUM_MODELS) ? kNames[model] : "?"; }
