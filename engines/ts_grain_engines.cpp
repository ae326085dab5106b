// Engines that take their sound from material outside the record: 26 (a
// cloud of up to six windowed grains from a sample zone, with a harmonic
// fallback oscillator) and 27 (the stereo voice of an external grain pool
// with a sine sub and twin ladders). Also the sample-zone lookup at note start
// (engines 22 and 26) and the pool arming of engine 27.

#include <cmath>

#include "engines/ts_backends.h"
#include "engines/ts_derived.h"
#include "engines/ts_ladder_voice.h"
#include "engines/ts_synth_shared.h"

namespace ts_engine {

namespace {

enum GrainSlot { kGrainPos = 0, kGrainWindow = 1, kGrainInc = 2, kGrainRate = 3 };

double grainCloud(ts_synth* s, double density, double grainSec) {
    const double sr = s->sampleRate;
    advancePhase(s->lfoPhase, 0.07 / sr);
    const double p = s->p[TS_P_WAVE] + 0.03 * sinTurns(s->lfoPhase);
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
            sum += zoneFrame(s, n, pos - double(n)) * (0.5 - 0.5 * sinTurns(grain[kGrainWindow] + 0.25));
        }
        grain[kGrainPos] += grain[kGrainRate];
        grain[kGrainWindow] += grain[kGrainInc];
        if (grain[kGrainWindow] >= 1.0) grain[kGrainInc] = 0.0;
    }
    return 6.4 / std::sqrt(std::max(1.0, grainSec * 2.0 * density)) * sum;
}

// Engine 26's fallback, the soft harmonic series, over a block: its values
// for every sample come first, two at a time; the phases then move on by the
// samples taken.
class SoftSeriesBlock {
public:
    SoftSeriesBlock(ts_synth* s, int n) : inc_(s->freq / s->sampleRate), theta_(s->phase[2]), beta_(s->phase[3]) {
        const double partials = softSeriesPartials(s);
        forPairs(n, [&](int i, auto lanes) {
            using V = decltype(lanes);
            const V steps = sampleNumbers<V>(i);
            storeAs(values_ + i, softSeries(theta_ + steps * inc_, beta_ + steps * inc_, partials));
        });
    }
    double next() { return values_[taken_++]; }
    void store(ts_synth* s) const {
        s->phase[2] = fractionOf(theta_ + taken_ * inc_);
        s->phase[3] = fractionOf(beta_ + taken_ * inc_);
    }

private:
    double inc_, theta_, beta_;
    double values_[kMaxSpan];
    int taken_ = 0;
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
    const SmoothedLadder ladder = bankLadder(s, 0.8);
    // `work` holds the grains: the ladder's matrix step is derived each block.
    double matrix[LadderMatrix::kSize] = {};
    if (s->zoneBuf && s->zoneLen > 64) {
        // Grain density and length, per setting.
        enum { kDensity, kGrainSec };
        const double* c = derivedConstants(s, {s->p[TS_P_ACCENT], s->p[TS_P_ENVMOD]}, [s](double* d) {
            d[kDensity] = std::pow(15.0, clamp01(s->p[TS_P_ACCENT]));
            d[kGrainSec] = 0.03 * std::pow(11.666666666666666, clamp01(s->p[TS_P_ENVMOD]));
        });
        const double density = c[kDensity], grainSec = c[kGrainSec];
        renderSmoothedLadder(s, out, n, StandardAdsrTimes{}, ladder, s->flt, matrix,
                             [&] { return grainCloud(s, density, grainSec); });
    } else {
        SoftSeriesBlock series(s, n);
        renderSmoothedLadder(s, out, n, StandardAdsrTimes{}, ladder, s->flt, matrix,
                             [&] { return 0.7 * series.next(); });
        series.store(s);
    }
}

namespace {

// Engine 27 over n samples: the mean of its two channels (each a float, as
// the stereo entry gives them) into out, the last sample's channels into left
// and right.
void renderGrainx(ts_synth* s, double* out, int n, float& left, float& right) {
    armGrainPool(s);
    // A sine one octave (DETUNE below 0.5) or two octaves below the note.
    const bool sub = s->p[TS_P_SUB] > 0.001;
    const double subLevel = 0.5 * s->p[TS_P_SUB];
    const double subInc = s->freq * (s->p[TS_P_DETUNE] < 0.5 ? 0.5 : 0.25) / s->sampleRate;
    double subPhase = s->phase[2];
    // The two channels' ladders side by side, left in lane 0.
    Pair states[4], lr[kMaxSpan];
    for (int i = 0; i < 4; ++i) states[i] = Pair{s->flt[i], s->fltR[i]};
    renderSmoothedLadder(s, lr, n, StandardAdsrTimes{}, bankLadder(s, 1.0), states, nullptr, [&] {
        float l = 0.0f, r = 0.0f;
        if (s->poolClaim > 0) ts_gx_render2(s->poolClaim - 1, &l, &r);
        Pair x = {l, r};
        if (sub) x += subLevel * sinTurns(advancePhase(subPhase, subInc));
        return x;
    });
    for (int i = 0; i < n; ++i) {
        left = static_cast<float>(lr[i][0]);
        right = static_cast<float>(lr[i][1]);
        out[i] = 0.5 * (double(left) + double(right));
    }
    // The pool slot goes back once the envelope has ended.
    if (s->envStage == TS_ENV_IDLE && !(s->envLevel > 0.0)) {
        if (s->poolClaim > 0) ts_gx_release(s->poolClaim - 1);
        s->poolClaim = 0;
    }
    s->phase[2] = subPhase;
    for (int i = 0; i < 4; ++i) {
        s->flt[i] = states[i][0];
        s->fltR[i] = states[i][1];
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
