// Engines that take their sound from material outside the record: 26 (a
// cloud of up to six windowed grains from a sample zone, with a harmonic
// fallback oscillator) and 27 (the stereo voice of an external grain pool
// with a sine sub and twin ladders). Also the sample-zone lookup at note start
// (engines 22 and 26) and the pool arming of engine 27.

#include <cmath>

#include "engines/ts_backends.h"
#include "engines/ts_derived.h"
#include "engines/ts_synth_shared.h"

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

double renderGrain(ts_synth* s) {
    if (adsrTick(s) == 0) return 0.0;
    const double e = velScale(s) * s->envLevel;
    double v;
    if (s->zoneBuf && s->zoneLen > 64) {
        // Grain density and length, per setting.
        enum { kDensity, kGrainSec };
        const double* c = derivedConstants(s, {s->p[TS_P_ACCENT], s->p[TS_P_ENVMOD]}, [s](double* d) {
            d[kDensity] = std::pow(15.0, clamp01(s->p[TS_P_ACCENT]));
            d[kGrainSec] = 0.03 * std::pow(11.666666666666666, clamp01(s->p[TS_P_ENVMOD]));
        });
        v = grainCloud(s, c[kDensity], c[kGrainSec]);
    } else {
        v = 0.7 * softHarmonicSeries(s);
    }
    smoothCutoff(s, 3.0, e, 0.006);
    const double k = 3.2 * s->p[TS_P_RES];
    const double y = ladder4(s->flt, (4.0 * s->p[TS_P_DRIVE] + 1.0) * v, ladderTan(s), k, 0.9);
    return y * (0.45 * k + 1.0) * e * s->p[TS_P_LEVEL] * 0.8;
}

}  // namespace ts_engine

void render_grainx_lr(ts_synth* s, float* outL, float* outR) {
    using namespace ts_engine;
    armGrainPool(s);
    if (adsrTick(s) == 0) {
        if (s->poolClaim > 0) ts_gx_release(s->poolClaim - 1);
        s->poolClaim = 0;
        *outL = *outR = 0.0f;
        return;
    }
    const double sr = s->sampleRate;
    const double e = velScale(s) * s->envLevel;
    float l = 0.0f, r = 0.0f;
    if (s->poolClaim > 0) ts_gx_render2(s->poolClaim - 1, &l, &r);
    double left = l, right = r;
    if (s->p[TS_P_SUB] > 0.001) {
        // A sine one octave (DETUNE below 0.5) or two octaves below the note.
        advancePhase(s->phase[2], s->freq * (s->p[TS_P_DETUNE] < 0.5 ? 0.5 : 0.25) / sr);
        const double sub = 0.5 * s->p[TS_P_SUB] * std::sin(kTwoPi * s->phase[2]);
        left += sub;
        right += sub;
    }
    smoothCutoff(s, 3.0, e, 0.006);
    const double k = 3.2 * s->p[TS_P_RES];
    const double drive = 4.0 * s->p[TS_P_DRIVE] + 1.0;
    const double gain = (0.45 * k + 1.0) * e * s->p[TS_P_LEVEL];
    *outL = static_cast<float>(ladder4(s->flt, drive * left, ladderTan(s), k, 0.9) * gain);
    *outR = static_cast<float>(ladder4(s->fltR, drive * right, ladderTan(s), k, 0.9) * gain);
}
