#pragma once
// Routines that several engine renderers share: the record's noise generator,
// the ADSR envelope, the PolyBLEP oscillators, the four-pole ladder and the
// cutoff smoothing. Engine renderers include this header; callers of the
// engines use ts_synth.h only.

#include <algorithm>
#include <cmath>

#include "engines/ts_synth.h"
#include "ops/common/helpers.h"

namespace ts_engine {

// ------------------------------------------------------------------ noise
// 32-bit xorshift (13, 17, 5) on the record's `noise` word.
inline uint32_t noiseStep(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}
// Uniform in [0, 1) from the top 24 bits of the next state.
inline double noiseUniform(uint32_t& x) { return (noiseStep(x) >> 8) * (1.0 / 16777216.0); }
inline double noiseBipolar(uint32_t& x) { return 2.0 * noiseUniform(x) - 1.0; }

// ------------------------------------------------------------------ ADSR
// Attack 0.5 ms .. 1.5 s linear; decay and release exponential with time
// constants 1.25 ms .. 750 ms; the gate counter releases a held note by itself
// after `gateLen` samples. Returns 1 while the voice sounds, 0 once idle.
inline int adsrTick(ts_synth* s) {
    const double sr = s->sampleRate;
    auto tau = [sr](double x) { return sr * std::pow(600.0, std::clamp(x, 0.0, 1.0)) * 0.005 * 0.25; };
    switch (s->envStage) {
        case TS_ENV_ATTACK: {
            const double a = std::clamp(s->p[TS_P_ATTACK], 0.0, 1.0);
            s->envLevel += 1.0 / std::max(1.0, sr * std::pow(3000.0, a) * 0.0005);
            if (s->envLevel >= 1.0) {
                s->envLevel = 1.0;
                s->envStage = TS_ENV_DECAY;
            }
            break;
        }
        case TS_ENV_DECAY: {
            const double sustain = s->p[TS_P_SUSTAIN];
            s->envLevel = (s->envLevel - sustain) * std::exp(-1.0 / std::max(1.0, tau(s->p[TS_P_DECAY]))) + sustain;
            if (s->envLevel - sustain < 0.002) {
                s->envLevel = sustain;
                s->envStage = TS_ENV_SUSTAIN;
            }
            break;
        }
        case TS_ENV_SUSTAIN: break;
        case TS_ENV_RELEASE:
            s->envLevel *= std::exp(-1.0 / std::max(1.0, tau(s->p[TS_P_RELEASE])));
            if (s->envLevel < 0.0001) {
                s->envLevel = 0.0;
                s->envStage = TS_ENV_IDLE;
                return 0;
            }
            return 1;
        case TS_ENV_IDLE: return s->envLevel > 0.0 ? 1 : 0;
        default: return 1;
    }
    if (++s->gateCount >= s->gateLen) s->envStage = TS_ENV_RELEASE;
    return 1;
}

// ------------------------------------------------------------ oscillators
inline double advancePhase(double& phase, double dt) {
    phase += dt;
    if (phase >= 1.0) phase -= 1.0;
    return phase;
}

// Saw blended toward a square by w = clamp(WAVE, 0, 1), both band-limited by
// the polyBLEP residual; a pure saw below w = 0.001.
inline double blepSawPulse(double t, double dt, double wave) {
    const double saw = 2.0 * t - 1.0 - kelm::dsp::polyBlepResidual(t, dt);
    const double w = std::clamp(wave, 0.0, 1.0);
    if (w <= 0.001) return saw;
    double t2 = t + 0.5;
    if (t2 >= 1.0) t2 -= 1.0;
    const double square = (t < 0.5 ? 1.0 : -1.0) + kelm::dsp::polyBlepResidual(t, dt) -
                          kelm::dsp::polyBlepResidual(t2, dt);
    return saw * (1.0 - w) + square * w;
}

// Two PolyBLEP oscillators, the second detuned by DETUNE cents; their mean.
inline double poly2Osc(ts_synth* s) {
    const double sr = s->sampleRate;
    const double dt1 = std::min(s->freq / sr, 0.45);
    const double dt2 = std::min(s->freq * std::exp2(s->p[TS_P_DETUNE] / 1200.0) / sr, 0.45);
    const double a = blepSawPulse(advancePhase(s->phase[0], dt1), dt1, s->p[TS_P_WAVE]);
    const double b = blepSawPulse(advancePhase(s->phase[1], dt2), dt2, s->p[TS_P_WAVE]);
    return 0.5 * (a + b);
}

// ----------------------------------------------------------------- filters
// Four-pole ladder with zero-delay feedback: four trapezoidal one-poles, the
// feedback solved with the stages' instantaneous response, tanh at the input.
// `st` holds the four integrator states; k is the resonance, c the input gain.
inline double ladder4(double* st, double x, double cutoffHz, double sampleRate, double k, double c) {
    const double g = std::tan(kelm::dsp::kPi * cutoffHz / sampleRate);
    const double G = g / (1.0 + g);
    const double S = (G * G * G * st[0] + G * G * st[1] + G * st[2] + st[3]) / (1.0 + g);
    double y = (c * std::tanh(x) - k * S) / (1.0 + k * G * G * G * G);
    for (int i = 0; i < 4; ++i) {
        const double v = (y - st[i]) * G;
        y = v + st[i];
        st[i] = y + v;
    }
    return y;
}

// Moves `cutoffSm` toward CUTOFF x 2^(depthOct x ENVAMT x env), limited to
// 30 Hz .. 0.45 sr, with a time constant of tauSec.
inline void smoothCutoff(ts_synth* s, double depthOct, double env, double tauSec) {
    const double sr = s->sampleRate;
    const double target =
        std::max(30.0, std::min(0.45 * sr, s->p[TS_P_CUTOFF] * std::exp2(depthOct * s->p[TS_P_ENVAMT] * env)));
    s->cutoffSm = target + (s->cutoffSm - target) * std::exp(-1.0 / (tauSec * sr));
}

}  // namespace ts_engine
