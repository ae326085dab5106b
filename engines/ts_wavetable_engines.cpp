// Engines that read the wavetable bank: 18 (two detuned oscillators whose
// frame positions an LFO sweeps in opposite directions) and 22 (one
// oscillator balanced against the sample-zone layer). Both end in the
// four-pole ladder.

#include <emmintrin.h>

#include <cmath>

#include "engines/ts_derived.h"
#include "engines/ts_ladder_voice.h"
#include "engines/wavetable_bank.h"

namespace ts_engine {

namespace {

using kelm::dsp::kPi;

// The Catmull-Rom interpolation at fraction t as the weights of its four
// points, cubics in t evaluated two at a time: the four frames of a read
// share the weights of its position within them.
struct CatmullRomWeights {
    Pair first, second;  // the weights of points 0, 1 and of points 2, 3
    explicit CatmullRomWeights(double t) {
        const Pair u = {t, t};
        first = Pair{0.0, 1.0} + u * (Pair{-0.5, 0.0} + u * (Pair{1.0, -2.5} + u * Pair{-0.5, 1.5}));
        second = Pair{0.0, 0.0} + u * (Pair{0.5, 0.0} + u * (Pair{2.0, -0.5} + u * Pair{-1.5, 0.5}));
    }
    // The weighted points, as two partial sums.
    Pair of(const float* x) const {
        // One load and two conversions.
        const __m128 q = _mm_loadu_ps(x);
        const Pair a = _mm_cvtps_pd(q), b = _mm_cvtps_pd(_mm_movehl_ps(q, q));
        return first * a + second * b;
    }
};

// Lane 0 of the result the sum of a's lanes, lane 1 the sum of b's.
Pair laneSums(Pair a, Pair b) {
    return __builtin_shufflevector(a, b, 0, 2) + __builtin_shufflevector(a, b, 1, 3);
}

// wt_scan_read on a bank the caller holds.
double scanRead(const WavetableBank& bank, int mip, double frame, double phase) {
    const float(*level)[kWtFrameLen] = bank.samples[std::clamp(mip, 0, kWtMips - 1)];
    // Whole parts by conversion where the value is known to lie in range (a
    // NaN frame reads frame 0), by the saturating truncation elsewhere.
    const double p = std::clamp(frame, 0.0, double(kWtFrames - 1));
    const int n = p >= 0.0 ? static_cast<int>(p) : 0;
    const int frames[4] = {std::max(n - 1, 0), n, std::min(n + 1, kWtFrames - 1), std::min(n + 2, kWtFrames - 1)};

    const double position = phase * kWtFrameLen;
    const int64_t e = position > -kWtFrameLen && position < 2 * kWtFrameLen
                          ? static_cast<int64_t>(position)
                          : kelm::dsp::truncToInt(position, -kWtFrameLen, 2 * kWtFrameLen, 0);
    const CatmullRomWeights within(position - double(e));
    Pair column[4];
    if (e >= 1 && e <= kWtFrameLen - 3) {
        for (int f = 0; f < 4; ++f) column[f] = within.of(level[frames[f]] + (e - 1));
    } else {
        // Across the frame's end. The frame length is a power of two: the
        // mask is the index modulo it, also below 0.
        for (int f = 0; f < 4; ++f) {
            float x[4];
            for (int i = 0; i < 4; ++i) x[i] = level[frames[f]][(e - 1 + i) & (kWtFrameLen - 1)];
            column[f] = within.of(x);
        }
    }
    const CatmullRomWeights across(p - n);
    const Pair sum = laneSums(column[0], column[1]) * across.first + laneSums(column[2], column[3]) * across.second;
    return std::clamp(sum[0] + sum[1], -1.0, 1.0);
}

// Engine 22's sample layer: linear interpolation, mean of two channels, no
// loop; 0 without a zone and once the zone has ended.
double zoneLayer(ts_synth* s) {
    if (!s->zoneBuf || !(s->zonePos < double(s->zoneLen - 1))) return 0.0;
    const int64_t at = kelm::dsp::truncToInt(s->zonePos, 0, s->zoneLen - 2, 0);
    const double y = zoneFrame(s, at, s->zonePos - double(at));
    s->zonePos += s->zoneRate;
    return y;
}

// What 18 and 22 share over a block: the bank, the frame centre, the LFO and
// the oscillator phases in locals, written back by store; and the ladder
// voice (k = 3.2 RES).
struct WavetableVoice {
    const WavetableBank& bank = wavetableBank();
    double centre, lfoPhase, lfoInc, phase[2];

    WavetableVoice(const ts_synth* s, double lfoIncrement)
        : centre(31.0 * s->p[TS_P_WAVE]), lfoPhase(s->lfoPhase), lfoInc(lfoIncrement), phase{s->phase[0], s->phase[1]} {}
    // The LFO's next value, sin(2 pi phase).
    double lfo() { return sinTurns(advancePhase(lfoPhase, lfoInc)); }
    void store(ts_synth* s) const {
        s->lfoPhase = lfoPhase;
        s->phase[0] = phase[0];
        s->phase[1] = phase[1];
    }
};

}  // namespace

double wt_scan_read(int mip, double frame, double phase) { return scanRead(wavetableBank(), mip, frame, phase); }

int wt_mip_for(double sampleRate, double oscillatorHz) {
    const double w = (0.5 * sampleRate - 1.0) / std::max(oscillatorHz, 0.01);
    for (int level = 0; level < kWtMips - 1; ++level)
        if (w >= kWtMipHarmonics[level]) return level;
    return kWtMips - 1;
}

void renderWavetableBlock(ts_synth* s, double* out, int n) {
    const double sr = s->sampleRate, f = s->freq;
    // LFO increment, second oscillator's frequency and both mip levels, per note and setting.
    enum { kLfoInc, kFreqB, kMipA, kMipB };
    const double* c = derivedConstants(s, {f, s->p[TS_P_ENVMOD], s->p[TS_P_DETUNE]}, [s, sr, f](double* d) {
        d[kLfoInc] = 0.02 * std::pow(100.0, clamp01(s->p[TS_P_ENVMOD])) / sr;
        d[kFreqB] = std::exp2(s->p[TS_P_DETUNE] / 1200.0) * f;
        d[kMipA] = wt_mip_for(sr, f);
        d[kMipB] = wt_mip_for(sr, d[kFreqB]);
    });
    const int mipA = static_cast<int>(c[kMipA]), mipB = static_cast<int>(c[kMipB]);
    const double incA = std::min(0.45, f / sr), incB = std::min(0.45, c[kFreqB] / sr), depth = 8.0 * s->p[TS_P_SUB];
    WavetableVoice v(s, c[kLfoInc]);
    renderSmoothedLadder(s, out, n, StandardAdsrTimes{}, bankLadder(s, 0.7), s->flt, s->work, [&] {
        // The two oscillators sweep the frame position in opposite directions.
        const double sweep = depth * v.lfo();
        const double a = scanRead(v.bank, mipA, v.centre + sweep, advancePhase(v.phase[0], incA));
        const double b = scanRead(v.bank, mipB, v.centre - sweep, advancePhase(v.phase[1], incB));
        return (a + b) / 2.0;
    });
    v.store(s);
}

void renderMorphBlock(ts_synth* s, double* out, int n) {
    const double sr = s->sampleRate, f = s->freq;
    // Mip level and the balance's two weights, per note and setting.
    enum { kMip, kSinBeta, kCosBeta };
    const double* c = derivedConstants(s, {f, s->p[TS_P_SUB]}, [s, sr, f](double* d) {
        const double sub = s->p[TS_P_SUB];
        const double beta = sub < 0.0 ? 0.0 : (sub > 1.0 ? kPi / 2.0 : sub * kPi / 2.0);
        d[kMip] = wt_mip_for(sr, f);
        d[kSinBeta] = std::sin(beta);
        d[kCosBeta] = std::cos(beta);
    });
    const int mip = static_cast<int>(c[kMip]);
    const double wavetable = c[kSinBeta], sample = c[kCosBeta];
    const double inc = std::min(0.45, f / sr), depth = 6.0 * s->p[TS_P_ENVMOD];
    WavetableVoice v(s, 0.12 / sr);
    renderSmoothedLadder(s, out, n, StandardAdsrTimes{}, bankLadder(s, 0.7), s->flt, s->work, [&] {
        const double w = scanRead(v.bank, mip, v.centre + depth * v.lfo(), advancePhase(v.phase[0], inc));
        return wavetable * w + sample * zoneLayer(s);
    });
    v.store(s);
}

}  // namespace ts_engine
