// Engines that read the wavetable bank: 18 (two detuned oscillators whose
// frame positions an LFO sweeps in opposite directions) and 22 (one
// oscillator balanced against the sample-zone layer). Both end in the
// four-pole ladder.

#include <cmath>

#include "engines/ts_derived.h"
#include "engines/ts_synth_shared.h"
#include "engines/wavetable_bank.h"

namespace ts_engine {

namespace {

using kelm::dsp::catmullRom;
using kelm::dsp::kPi;
using kelm::dsp::kTwoPi;

// wt_scan_read on a bank the caller holds.
double scanRead(const WavetableBank& bank, int mip, double frame, double phase) {
    const float(*level)[kWtFrameLen] = bank.samples[std::clamp(mip, 0, kWtMips - 1)];
    // Whole parts by conversion where the value is known to lie in range (a
    // NaN frame reads frame 0), by the saturating truncation elsewhere.
    const double p = std::clamp(frame, 0.0, double(kWtFrames - 1));
    const int n = p >= 0.0 ? static_cast<int>(p) : 0;
    const double fracFrame = p - n;
    const int frames[4] = {std::max(n - 1, 0), n, std::min(n + 1, kWtFrames - 1), std::min(n + 2, kWtFrames - 1)};

    const double position = phase * kWtFrameLen;
    const int64_t e = position > -kWtFrameLen && position < 2 * kWtFrameLen
                          ? static_cast<int64_t>(position)
                          : kelm::dsp::truncToInt(position, -kWtFrameLen, 2 * kWtFrameLen, 0);
    const double fracSample = position - double(e);
    int at[4];
    // The frame length is a power of two: the mask is the index modulo it, also below 0.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<int>((e - 1 + i) & (kWtFrameLen - 1));

    double column[4];
    for (int f = 0; f < 4; ++f) {
        const float* row = level[frames[f]];
        column[f] = catmullRom(row[at[0]], row[at[1]], row[at[2]], row[at[3]], fracSample);
    }
    return std::clamp(catmullRom(column[0], column[1], column[2], column[3], fracFrame), -1.0, 1.0);
}

// Ladder and output shared by 18 and 22: depth 3 octaves, 6 ms smoothing,
// k = 3.2 RES, input gain 0.9.
double wavetableLadder(ts_synth* s, double x) {
    const double e = velScale(s) * s->envLevel;
    smoothCutoff(s, 3.0, e, 0.006);
    const double k = 3.2 * s->p[TS_P_RES];
    const double y = ladder4(s->flt, x, ladderTan(s), k, 0.9);
    return y * (0.45 * k + 1.0) * e * s->p[TS_P_LEVEL] * 0.7;
}

}  // namespace

double wt_scan_read(int mip, double frame, double phase) { return scanRead(wavetableBank(), mip, frame, phase); }

int wt_mip_for(double sampleRate, double oscillatorHz) {
    const double w = (0.5 * sampleRate - 1.0) / std::max(oscillatorHz, 0.01);
    for (int level = 0; level < kWtMips - 1; ++level)
        if (w >= kWtMipHarmonics[level]) return level;
    return kWtMips - 1;
}

double renderWavetable(ts_synth* s) {
    if (adsrTick(s) == 0) return 0.0;
    const double sr = s->sampleRate, f = s->freq;
    // LFO increment, second oscillator's frequency and both mip levels, per note and setting.
    enum { kLfoInc, kFreqB, kMipA, kMipB };
    const double* c = derivedConstants(s, {f, s->p[TS_P_ENVMOD], s->p[TS_P_DETUNE]}, [s, sr, f](double* d) {
        d[kLfoInc] = 0.02 * std::pow(100.0, clamp01(s->p[TS_P_ENVMOD])) / sr;
        d[kFreqB] = std::exp2(s->p[TS_P_DETUNE] / 1200.0) * f;
        d[kMipA] = wt_mip_for(sr, f);
        d[kMipB] = wt_mip_for(sr, d[kFreqB]);
    });
    advancePhase(s->lfoPhase, c[kLfoInc]);
    const double l = std::sin(kTwoPi * s->lfoPhase);
    advancePhase(s->phase[0], std::min(0.45, f / sr));
    advancePhase(s->phase[1], std::min(0.45, c[kFreqB] / sr));
    const double centre = 31.0 * s->p[TS_P_WAVE], sweep = 8.0 * s->p[TS_P_SUB] * l;
    const WavetableBank& bank = wavetableBank();
    const double a = scanRead(bank, static_cast<int>(c[kMipA]), centre + sweep, s->phase[0]);
    const double b = scanRead(bank, static_cast<int>(c[kMipB]), centre - sweep, s->phase[1]);
    return wavetableLadder(s, (a + b) / 2.0 * (4.0 * s->p[TS_P_DRIVE] + 1.0));
}

double renderMorph(ts_synth* s) {
    if (adsrTick(s) == 0) return 0.0;
    const double sr = s->sampleRate, f = s->freq;
    advancePhase(s->lfoPhase, 0.12 / sr);
    const double l = std::sin(kTwoPi * s->lfoPhase);
    advancePhase(s->phase[0], std::min(0.45, f / sr));
    // Mip level and the balance's two weights, per note and setting.
    enum { kMip, kSinBeta, kCosBeta };
    const double* c = derivedConstants(s, {f, s->p[TS_P_SUB]}, [s, sr, f](double* d) {
        const double sub = s->p[TS_P_SUB];
        const double beta = sub < 0.0 ? 0.0 : (sub > 1.0 ? kPi / 2.0 : sub * kPi / 2.0);
        d[kMip] = wt_mip_for(sr, f);
        d[kSinBeta] = std::sin(beta);
        d[kCosBeta] = std::cos(beta);
    });
    const double w = scanRead(wavetableBank(), static_cast<int>(c[kMip]), 31.0 * s->p[TS_P_WAVE] + 6.0 * s->p[TS_P_ENVMOD] * l, s->phase[0]);

    // Sample layer: linear interpolation, mean of two channels, no loop.
    double z = 0.0;
    if (s->zoneBuf && s->zonePos < double(s->zoneLen - 1)) {
        const int64_t at = kelm::dsp::truncToInt(s->zonePos, 0, s->zoneLen - 2, 0);
        const double fr = s->zonePos - double(at);
        const int c = std::max(1, s->zoneChannels);
        const float* a = s->zoneBuf + at * c;
        const float* b = a + c;
        const int right = c > 1 ? 1 : 0;
        z = 0.5 * ((a[0] + (b[0] - a[0]) * fr) + (a[right] + (b[right] - a[right]) * fr));
        s->zonePos += s->zoneRate;
    }
    return wavetableLadder(s, (c[kSinBeta] * w + c[kCosBeta] * z) * (4.0 * s->p[TS_P_DRIVE] + 1.0));
}

}  // namespace ts_engine
