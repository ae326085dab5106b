// Engines that take their sound from material outside the record: 26 (a
// cloud of up to six windowed grains from a sample zone, with a harmonic
// fallback oscillator) and 27 (the stereo voice of an external grain pool
// with a sine sub and twin ladders). Also the sample-zone lookup at note start
// (engines 22 and 26) and the pool arming of engine 27.

#include <cmath>

#include "engines/ts_backends.h"
#include "engines/ts_derived.h"
#include "engines/ts_ladder_voice.h"

namespace ts_engine {

namespace {

using kelm::dsp::kTwoPi;

enum GrainSlot { kGrainPos = 0, kGrainWindow = 1, kGrainInc = 2, kGrainRate = 3 };

// Mean of the two channels of frame `at` + fr, linearly interpolated; the
// right channel is the left one in a mono zone.
double zoneFrame(const ts_synth* s, int64_t at, double fr) {
    const int c = std::max(1, s->zoneChannels);
    const float* a = s->zoneBuf + at * c;
    const float* b = a + c;
    const int right = c > 1 ? 1 : 0;
    return 0.5 * ((a[0] + (b[0] - a[0]) * fr) + (a[right] + (b[right] - a[right]) * fr));
}

double grainCloud(ts_synth* s, double density, double grainSec) {
    const double sr = s->sampleRate;
    advancePhase(s->lfoPhase, 0.07 / sr);
    const double p = s->p[TS_P_WAVE] + 0.03 * std::sin(kTwoPi * s->lfoPhase);
    s->phase3 -= 1.0;
    if (s->phase3 <= 0.0) {
        s->phase3 += sr / (2.0 * density);
        for (int g = 0; g < TS_GRAIN_SLOTS; ++g) {
            double* grain = s->work + g * TS_GRAIN_STRIDE;
            if (grain[kGrainInc] > 0.0) continue;
            const double u = noiseUniform(s->noise);
            const double q = clamp01(clamp01(p) + 0.5 * s->p[TS_P_SUB] * (2.0 * u - 1.0));
            grain[kGrainPos] = q * std::max(0.0, double(s->zoneLen) - grainSec * sr * s->zoneRate - 2.0);
            grain[kGrainWindow] = 0.0;
            grain[kGrainInc] = 1.0 / (grainSec * sr);
            grain[kGrainRate] = s->zoneRate;
            break;
        }
    }
    double sum = 0.0;
    for (int g = 0; g < TS_GRAIN_SLOTS; ++g) {
        double* grain = s->work + g * TS_GRAIN_STRIDE;
        if (!(grain[kGrainInc] > 0.0)) continue;
        const double pos = grain[kGrainPos];
        if (pos >= 0.0 && pos < double(s->zoneLen - 1)) {
            const int64_t n = kelm::dsp::truncToInt(pos, 0, s->zoneLen - 2, 0);
            sum += zoneFrame(s, n, pos - double(n)) * (0.5 - 0.5 * std::cos(kTwoPi * grain[kGrainWindow]));
        }
        grain[kGrainPos] += grain[kGrainRate];
        grain[kGrainWindow] += grain[kGrainInc];
        if (grain[kGrainWindow] >= 1.0) grain[kGrainInc] = 0.0;
    }
    return 6.4 / std::sqrt(std::max(1.0, grainSec * 2.0 * density)) * sum;
}

// The soft harmonic series (engine 21's source A) over a run of samples:
// with theta and beta stepping by the same increment, sin(theta - beta) holds
// and the other four sinusoids step by rotation.
class SoftHarmonicRun {
public:
    explicit SoftHarmonicRun(ts_synth* s)
        : inc_(s->freq / s->sampleRate), theta_(s->phase[2]), beta_(s->phase[3]),
          partials_(softSeriesPartials(s)), h_(std::ldexp(1.0, -static_cast<int>(partials_) - 1)),
          scale_(0.5 / (1.0 - h_)), difference_(std::sin(kTwoPi * (theta_ - beta_))), sinTheta_(theta_, inc_),
          sinBeta_(beta_, inc_), sinTop_(theta_ + (partials_ + 1.0) * beta_, (partials_ + 2.0) * inc_),
          sinNext_(theta_ + partials_ * beta_, (partials_ + 1.0) * inc_) {}
    double next() {
        double a = sinTheta_.sin();
        if (partials_ != 0.0) {
            const double l = (a - 0.5 * difference_ - h_ * sinTop_.sin() + 0.5 * h_ * sinNext_.sin()) /
                             (1.25 - sinBeta_.cos());
            a = scale_ * l;
        }
        advancePhase(theta_, inc_);
        advancePhase(beta_, inc_);
        sinTheta_.step();
        sinBeta_.step();
        sinTop_.step();
        sinNext_.step();
        return a;
    }
    void store(ts_synth* s) const {
        s->phase[2] = theta_;
        s->phase[3] = beta_;
    }

private:
    double inc_, theta_, beta_, partials_, h_, scale_, difference_;
    SineRotor sinTheta_, sinBeta_, sinTop_, sinNext_;
};

}  // namespace

void armGrainPool(ts_synth* s) {
    if (!(s->pendingFreq > 0.0)) return;
    if (s->poolClaim > 0) ts_gx_release(s->poolClaim - 1);
    const int slot = ts_gx_claim(s->poolSource);
    s->poolClaim = slot >= 0 ? slot + 1 : 0;
    if (slot >= 0) ts_gx_note_on(slot, s->pendingFreq);
    s->pendingFreq = 0.0;
}

int sampleZoneKey(double freqHz) {
    const int64_t semitones = kelm::dsp::roundToInt(12.0 * std::log2(freqHz / 261.6256), -1000, 1000, 0);
    return static_cast<int>(std::clamp<int64_t>(semitones, -60, 67) + 60);
}

void sampleZoneLookup(ts_synth* s, double freqHz, double velocity) {
    if (ts_sfz_nzones() < 1) return;
    const int key = sampleZoneKey(freqHz);
    const float vel = velocity > 0.0 ? static_cast<float>(velocity) : 1.0f;
    const int zone = ts_sfz_zone(0, key, vel);
    int64_t frames = 0;
    int channels = 0, rate = 0;
    const float* buffer = ts_sfz_zone_buf(0, zone, &frames, &channels, &rate);
    if (!buffer || frames < 2) return;
    s->zoneBuf = buffer;
    s->zoneLen = frames;
    s->zoneChannels = std::max(1, channels);
    s->zoneRate = std::exp2(double(key - ts_sfz_zone_keycenter(0, zone)) / 12.0) * rate / s->sampleRate;
}

void renderGrainBlock(ts_synth* s, double* out, int n) {
    const double k = 3.2 * s->p[TS_P_RES], drive = 4.0 * s->p[TS_P_DRIVE] + 1.0, level = s->p[TS_P_LEVEL];
    double st[4] = {s->flt[0], s->flt[1], s->flt[2], s->flt[3]};
    auto output = [&](double v, double e, const LadderFactors& ladder) {
        return ladder.run(st, drive * v, 0.9) * (0.45 * k + 1.0) * e * level * 0.8;
    };
    if (s->zoneBuf && s->zoneLen > 64) {
        // Grain density and length, per setting.
        enum { kDensity, kGrainSec };
        const double* c = derivedConstants(s, {s->p[TS_P_ACCENT], s->p[TS_P_ENVMOD]}, [s](double* d) {
            d[kDensity] = std::pow(15.0, clamp01(s->p[TS_P_ACCENT]));
            d[kGrainSec] = 0.03 * std::pow(11.666666666666666, clamp01(s->p[TS_P_ENVMOD]));
        });
        const double density = c[kDensity], grainSec = c[kGrainSec];
        ladderVoiceBlock(s, out, n, [&](double e, const LadderFactors& ladder) {
            return output(grainCloud(s, density, grainSec), e, ladder);
        });
    } else {
        SoftHarmonicRun series(s);
        ladderVoiceBlock(s, out, n,
                         [&](double e, const LadderFactors& ladder) { return output(0.7 * series.next(), e, ladder); });
        series.store(s);
    }
    std::copy(st, st + 4, s->flt);
}

namespace {

// Engine 27 over n samples: the mean of its two channels (each a float, as
// the stereo entry gives them) into out, the last sample's channels into left
// and right.
void renderGrainx(ts_synth* s, double* out, int n, float& left, float& right) {
    armGrainPool(s);
    const double k = 3.2 * s->p[TS_P_RES], drive = 4.0 * s->p[TS_P_DRIVE] + 1.0, level = s->p[TS_P_LEVEL];
    // A sine one octave (DETUNE below 0.5) or two octaves below the note.
    const bool sub = s->p[TS_P_SUB] > 0.001;
    const double subLevel = 0.5 * s->p[TS_P_SUB];
    const double subInc = s->freq * (s->p[TS_P_DETUNE] < 0.5 ? 0.5 : 0.25) / s->sampleRate;
    double subPhase = s->phase[2];
    SineRotor subSine(subPhase, subInc);
    // The two channels' ladders side by side, left in lane 0.
    DoublePair st[4];
    for (int i = 0; i < 4; ++i) st[i] = DoublePair{s->flt[i], s->fltR[i]};
    left = right = 0.0f;
    ladderVoiceBlock(s, out, n, [&](double e, const LadderFactors& ladder) {
        float l = 0.0f, r = 0.0f;
        if (s->poolClaim > 0) ts_gx_render2(s->poolClaim - 1, &l, &r);
        DoublePair x = {l, r};
        if (sub) {
            advancePhase(subPhase, subInc);
            subSine.step();
            x += subLevel * subSine.sin();
        }
        const DoublePair y = ladder.run(st, drive * x, 0.9) * ((0.45 * k + 1.0) * e * level);
        left = static_cast<float>(y[0]);
        right = static_cast<float>(y[1]);
        return 0.5 * (double(left) + double(right));
    });
    // The pool slot goes back once the envelope has ended.
    if (s->envStage == TS_ENV_IDLE && !(s->envLevel > 0.0)) {
        if (s->poolClaim > 0) ts_gx_release(s->poolClaim - 1);
        s->poolClaim = 0;
    }
    s->phase[2] = subPhase;
    for (int i = 0; i < 4; ++i) {
        s->flt[i] = st[i][0];
        s->fltR[i] = st[i][1];
    }
}

}  // namespace

void renderGrainxBlock(ts_synth* s, double* out, int n) {
    float left, right;
    renderGrainx(s, out, n, left, right);
}

}  // namespace ts_engine

void render_grainx_lr(ts_synth* s, float* outL, float* outR) {
    double mean;
    ts_engine::renderGrainx(s, &mean, 1, *outL, *outR);
}
