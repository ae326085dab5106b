// Drum models 0..6: sine kick with click, resonant-filter kick, snare, clap,
// closed hat and cymbal (one metallic cluster of six squares), and a
// two-operator FM drum. Each renders in double precision and ends by itself.

#include "engines/ts_drum.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engines/ts_synth.h"
#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"

namespace {

using kelm::dsp::kPi;
using kelm::dsp::kTwoPi;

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

// Minimal-standard (Park-Miller) generator, multiplier 48271: bipolar sample.
double drumNoise(ts_drum* d) {
    d->seed = (d->seed * 48271) % 2147483647;
    return double(d->seed) / 2147483647.0 * 2.0 - 1.0;
}

// Nearest sample count, halves away from zero.
int64_t samples(double x) { return kelm::dsp::roundToInt(x, INT64_MIN / 2, INT64_MAX / 2, 0); }

double biquad(double* st, const double* c, double x) {
    const double y = c[0] * x + c[1] * st[0] + c[2] * st[1] - c[3] * st[2] - c[4] * st[3];
    st[1] = st[0];
    st[0] = x;
    st[3] = st[2];
    st[2] = y;
    return y;
}

void store(double* c, const kelm::dsp::BiquadCoeffs& k) {
    c[0] = k.b0, c[1] = k.b1, c[2] = k.b2, c[3] = k.a1, c[4] = k.a2;
}

// Design angle of a biquad; the frequency is held at 0.49 sr at most, since a
// design past Nyquist is unstable (only rates below 30.6 kHz ever reach it).
double designW(const ts_drum* d, double hz) { return kTwoPi * std::min(hz, 0.49 * d->sampleRate) / d->sampleRate; }

void clearFilters(ts_drum* d) {
    d->noiseLp = d->toneLp = d->svfLow = d->svfBand = 0.0;
    std::fill(d->bq1, d->bq1 + 4, 0.0);
    std::fill(d->bq2, d->bq2 + 4, 0.0);
}

float flushed(double y) { return static_cast<float>(std::fabs(y) < 1e-30 ? 0.0 : y); }

float render909(ts_drum* d) {
    const double sr = d->sampleRate, t = double(d->pos) / sr, *p = d->p;
    const double f = std::clamp(p[0] * d->pitch, 20.0, 200.0);
    const double ep = std::exp(-t / ((f - 20.0) / 180.0 * 0.09 + 0.03));
    d->phase[0] += (1.0 + 1.75 * ep) * kTwoPi * f / sr;
    if (d->phase[0] >= kTwoPi) d->phase[0] -= kTwoPi * std::floor(d->phase[0] / kTwoPi);
    const double body = std::sin(d->phase[0]);
    const double n = drumNoise(d);
    d->noiseLp += (n - d->noiseLp) * (1.0 - std::exp(-kTwoPi * 2200.0 / sr));
    const double click = 0.65 * (n - d->noiseLp) + (d->pos % 2 == 0 ? 0.35 : -0.35);
    const double decaySec = 0.78 * p[1] + 0.07;
    const double ea = std::exp(-t / decaySec);
    const double ec = std::exp(-t / (0.0018 * p[2] + 0.0012));
    const double x = 1.65 * (0.95 * body * ea + 1.15 * p[2] * click * ec);
    const double y = x / (std::fabs(x) + 1.0) * 1.55 * p[3] * d->velGain;
    const int64_t old = d->pos++;
    if (old >= std::max<int64_t>(1, samples(8.0 * sr * decaySec)) || ea < 0.00001) {
        d->pos = -1;
        d->phase[0] = d->noiseLp = 0.0;
    }
    return flushed(kGain[0] * y);
}

float render808Kick(ts_drum* d) {
    const double sr = d->sampleRate, *p = d->p;
    const double f = std::clamp(p[0] * d->pitch, 20.0, 200.0);
    const int64_t d1 = std::max<int64_t>(1, samples(sr / 1000.0));
    const int64_t d6 = std::max<int64_t>(1, samples(6.0 * sr / 1000.0));
    const int64_t d200 = std::max<int64_t>(1, samples(200.0 * sr / 1000.0));
    const double pos = double(d->pos);
    const double pulse = d->pos < d1 ? pos / d1 : (d->pos < 2 * d1 ? 2.0 - pos / d1 : 0.0);
    const double m = d->pos < d6 ? 1.0 + p[2] * std::exp(-4.0 * pos / d6)
                                 : 1.0 - 0.1 * p[3] * (1.0 - std::exp(-3.0 * double(d->pos - d6) / d200));
    const double k = 2.0 * std::sin(kPi * f * m / sr);
    const double q = 1.0 / (48.0 * p[1] + 2.0);
    d->svfLow += k * d->svfBand;
    d->svfBand += k * (pulse - d->svfLow - q * d->svfBand);
    d->noiseLp += (d->svfBand - d->noiseLp) * (1.0 - std::exp(-kTwoPi * (7800.0 * p[4] + 200.0) / sr));
    const double y = 16.0 * p[5] * d->noiseLp / std::sqrt(48.0 * p[1] + 2.0) * d->velGain * kGain[1];
    if (d->pos < samples(5.0 * sr))
        ++d->pos;
    else
        d->pos = -1;
    return flushed(y);
}

float render808Snare(ts_drum* d) {
    const double sr = d->sampleRate, *p = d->p;
    const double f = std::clamp(p[0] * d->pitch, 50.0, 400.0);
    const double tone = (std::sin(d->phase[0]) + std::sin(d->phase[1])) / 2.0;
    d->phase[0] += kTwoPi * f / sr;
    d->phase[1] += kTwoPi * (11.0 / 6.0) * f / sr;
    for (double& ph : d->phase)
        if (ph >= kTwoPi) ph -= kTwoPi;
    const double b = biquad(d->bq1, d->bq1c, drumNoise(d));
    if (d->pos < 0) return 0.0f;
    const int64_t len = samples(5.0 * std::max(p[1], 0.08) * sr);
    double et = 0.0, en = 0.0;
    if (d->pos < len) {
        et = std::pow(std::exp(-1.0 / (0.08 * sr)), double(d->pos));
        en = std::pow(std::exp(-1.0 / (p[1] * sr)), double(d->pos));
        ++d->pos;
    } else {
        d->pos = -1;
    }
    return static_cast<float>(4.0 * std::pow(10.0, p[4] / 20.0) * (1.5 * p[2] * b * en + (1.0 - p[2]) * tone * et) *
                              d->velGain * kGain[2]);
}

float render808Clap(ts_drum* d) {
    const double sr = d->sampleRate, *p = d->p;
    const double b = biquad(d->bq1, d->bq1c, drumNoise(d));
    if (d->pos < 0) return 0.0f;
    const int64_t len = samples(5.0 * p[1] * sr);
    const int64_t spacing = std::max<int64_t>(0, samples(18.0 * p[2] * sr / 1000.0));
    const int64_t rise = std::max<int64_t>(1, samples(0.5 * sr / 1000.0));
    const double burstDecay = std::max(1.0, 5.0 * sr / 1000.0);
    const double tailDecay = std::max(1.0, p[1] * sr);
    double env = 0.0;
    if (d->pos < len) {
        for (int burst = 0; burst < 4; ++burst) {
            const int64_t x = d->pos - burst * spacing;
            if (x < 0) continue;
            const double decay = burst < 3 ? burstDecay : tailDecay;
            const double v = x < rise ? double(x) / rise : std::exp(-double(x - rise) / decay);
            env = std::max(env, v);
        }
        ++d->pos;
    } else {
        d->pos = -1;
    }
    return static_cast<float>(std::pow(10.0, p[4] / 20.0) * 8.0 * b * env * d->velGain * kGain[3]);
}

float renderFmDrum(ts_drum* d) {
    const double sr = d->sampleRate, t = double(d->pos) / sr, *p = d->p;
    const double decaySec = 0.9 * p[6] + 0.008;
    const double ea = std::exp(-t / decaySec);
    const double ei = std::exp(-t / (0.4 * p[3] + 0.002));
    const double ep = std::exp(-t / (0.3 * p[5] + 0.004));
    const double fc = (1.0 + 6.5 * p[4] * ep) * std::clamp(p[0] * d->pitch, 20.0, 8000.0);
    const double fm = std::clamp(p[1], 0.1, 24.0) * fc;
    d->phase[0] += kTwoPi * fc / sr;
    d->phase[1] += kTwoPi * fm / sr;
    for (double& ph : d->phase)
        if (ph >= kTwoPi) ph -= kTwoPi * std::floor(ph / kTwoPi);
    const double v = std::sin(std::sin(d->phase[1]) * std::clamp(p[2], 0.0, 24.0) * ei + d->phase[0]);
    double noise = 0.0;
    if (p[7] > 0.0001) {
        const double n = drumNoise(d);
        d->noiseLp += (n - d->noiseLp) * (1.0 - std::exp(-kTwoPi * std::min(0.45 * sr, 120.0 * std::pow(130.0, p[8])) / sr));
        noise = p[7] * (n - d->noiseLp) * std::exp(-t / (0.3 * p[6] + 0.004));
    }
    const double x = (4.0 * p[9] + 1.0) * (v * ea + noise);
    d->toneLp += ((0.6 * p[9] + 1.0) * x / (std::fabs(x) + 1.0) - d->toneLp) *
                 (1.0 - std::exp(-kTwoPi * std::min(0.45 * sr, 200.0 * std::pow(90.0, p[10])) / sr));
    const double y = std::clamp(p[11], 0.0, 2.0) * d->toneLp * d->velGain * kGain[6];
    const int64_t old = d->pos++;
    if (old >= std::max<int64_t>(1, samples(9.0 * sr * decaySec)) || ea < 0.00001) {
        d->pos = -1;
        d->noiseLp = d->phase[0] = d->phase[1] = 0.0;
    }
    return flushed(y);
}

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
}

float dr_cluster(ts_drum* d, int model) {
    constexpr double kCluster[6] = {205, 304, 369, 522, 540, 800};
    const double sr = d->sampleRate, *p = d->p;
    const double s = p[0] * d->pitch;
    const double r = s < 1.0 ? 1.0 / 220.0 : std::min(s, 2000.0) / 220.0;
    double source = 0.0;
    for (int i = 0; i < 6; ++i) {
        double& ph = d->clusterPhase[i];
        source += ph < kPi ? 1.0 : -1.0;
        ph += kTwoPi * kCluster[i] * r / sr;
        if (ph >= kTwoPi) ph -= kTwoPi;
    }
    source /= 6.0;
    const double y = biquad(d->bq2, d->bq2c, biquad(d->bq1, d->bq1c, source));
    const double out = std::pow(10.0, p[4] / 20.0) * y * d->level * 12.0 * d->velGain * kGain[model];
    d->level *= std::exp(-1.0 / (p[2] * sr));
    if (d->level < 1e-30) d->level = 0.0;
    return static_cast<float>(out);
}

float ts_drum_render1(ts_drum* d) {
    switch (d->model) {
        case 0: return d->pos < 0 ? 0.0f : render909(d);
        case 1: return d->pos < 0 ? 0.0f : render808Kick(d);
        case 2: return render808Snare(d);
        case 3: return render808Clap(d);
        case 4:
        case 5: return dr_cluster(d, d->model);
        case 6: return d->pos < 0 ? 0.0f : renderFmDrum(d);
        default: return 0.0f;
    }
}

const ts_drum_pdef* ts_drum_pdefs(int model, int* count) {
    const bool known = model >= 0 && model < TS_DRUM_MODELS;
    if (count) *count = known ? kRowCounts[model] : 0;
    return known ? kRows[model] : nullptr;
}

const char* ts_drum_name(int model) { return (model >= 0 && model < TS_DRUM_MODELS) ? kNames[model] : "?"; }
