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

// Velocity to level: 0.6 at velocity 0, 1 at full velocity.
inline double velScale(const ts_synth* s) { return 0.4 * s->velocity + 0.6; }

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

// f(arg), recomputed only when arg differs from the last one given to this memo.
template <class F>
inline double memoized(ts_memo& m, double arg, F f) {
    if (!(arg == m.arg)) {
        m.arg = arg;
        m.value = f(arg);
    }
    return m.value;
}

// ------------------------------------------------------------------ ADSR
inline double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// Runs one ADSR step with the stage times of `times`: attackStep(s) the level
// added per attack sample, decayCoeff(s) and releaseCoeff(s) the per-sample
// factors. Only the current stage's time is computed. The gate counter
// releases a held note by itself after `gateLen` samples. Returns 1 while the
// voice sounds, 0 once idle.
template <class Times>
inline int adsrRun(ts_synth* s, const Times& times) {
    switch (s->envStage) {
        case TS_ENV_ATTACK:
            s->envLevel += times.attackStep(s);
            if (s->envLevel >= 1.0) {
                s->envLevel = 1.0;
                s->envStage = TS_ENV_DECAY;
            }
            break;
        case TS_ENV_DECAY: {
            const double sustain = s->p[TS_P_SUSTAIN];
            s->envLevel = (s->envLevel - sustain) * times.decayCoeff(s) + sustain;
            if (s->envLevel - sustain < 0.002) {
                s->envLevel = sustain;
                s->envStage = TS_ENV_SUSTAIN;
            }
            break;
        }
        case TS_ENV_SUSTAIN: break;
        case TS_ENV_RELEASE:
            s->envLevel *= times.releaseCoeff(s);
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

// The common stage times: attack 0.5 ms .. 1.5 s linear; decay and release
// exponential with time constants 1.25 ms .. 750 ms.
struct StandardAdsrTimes {
    static double coeff(const ts_synth* s, double x) {
        return std::exp(-1.0 / std::max(1.0, s->sampleRate * std::pow(600.0, clamp01(x)) * 0.005 * 0.25));
    }
    double attackStep(ts_synth* s) const {
        return memoized(s->memo[TS_MEMO_ATTACK], s->p[TS_P_ATTACK], [s](double a) {
            return 1.0 / std::max(1.0, s->sampleRate * std::pow(3000.0, clamp01(a)) * 0.0005);
        });
    }
    double decayCoeff(ts_synth* s) const {
        return memoized(s->memo[TS_MEMO_DECAY], s->p[TS_P_DECAY], [s](double d) { return coeff(s, d); });
    }
    double releaseCoeff(ts_synth* s) const {
        return memoized(s->memo[TS_MEMO_RELEASE], s->p[TS_P_RELEASE], [s](double r) { return coeff(s, r); });
    }
};

inline int adsrTick(ts_synth* s) { return adsrRun(s, StandardAdsrTimes{}); }

// n samples under the common ADSR: sample() while the voice sounds, else 0.
// A block that stays in the sustain stage (the gate timer does not run out
// within it) skips the envelope's per-sample steps: its level holds.
template <class Sample>
inline void adsrBlock(ts_synth* s, double* out, int n, Sample sample) {
    if (s->envStage == TS_ENV_SUSTAIN && s->gateLen - s->gateCount > n) {
        s->gateCount += n;
        for (int i = 0; i < n; ++i) out[i] = sample();
        return;
    }
    const StandardAdsrTimes times;
    for (int i = 0; i < n; ++i) out[i] = adsrRun(s, times) ? sample() : 0.0;
}

// The common ADSR over a run: env[i] is the level of sample i. Returns how many
// samples sound, and of those how many end in the attack stage; both are
// leading parts of the run, since the stages only move forward and an ended
// envelope stays idle. A run that stays in the sustain stage (the gate timer
// does not run out within it) skips the per-sample steps: its level holds.
struct EnvelopeRun {
    int sounding, attack;
    bool held;  // in the sustain stage throughout: one level
};
inline EnvelopeRun adsrLevels(ts_synth* s, double* env, int n) {
    if (s->envStage == TS_ENV_SUSTAIN && s->gateLen - s->gateCount > n) {
        s->gateCount += n;
        std::fill(env, env + n, s->envLevel);
        return {n, 0, true};
    }
    const StandardAdsrTimes times;
    int attack = 0;
    for (int i = 0; i < n; ++i) {
        if (!adsrRun(s, times)) return {i, attack, false};
        env[i] = s->envLevel;
        if (s->envStage == TS_ENV_ATTACK) attack = i + 1;
    }
    return {n, attack, false};
}

// ------------------------------------------------------------ oscillators
// Adds dt and wraps into [0, 1). An increment of a cycle or more per sample
// (unlimited oscillators on very high or strongly bent notes) wraps by floor,
// which equals the single subtraction whenever that suffices.
inline double advancePhase(double& phase, double dt) {
    phase += dt;
    if (phase >= 1.0) phase = kelm::dsp::wrapPhase(phase);
    return phase;
}

// As advancePhase, for increments of either sign.
inline double advancePhaseSigned(double& phase, double dt) {
    phase = kelm::dsp::wrapPhase(phase + dt);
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
    const double ratio = memoized(s->memo[TS_MEMO_DETUNE], s->p[TS_P_DETUNE], [](double c) { return std::exp2(c / 1200.0); });
    const double dt2 = std::min(s->freq * ratio / sr, 0.45);
    const double a = blepSawPulse(advancePhase(s->phase[0], dt1), dt1, s->p[TS_P_WAVE]);
    const double b = blepSawPulse(advancePhase(s->phase[1], dt2), dt2, s->p[TS_P_WAVE]);
    return 0.5 * (a + b);
}

// ----------------------------------------------------------------- filters
// Four-pole ladder with zero-delay feedback: four trapezoidal one-poles, the
// feedback solved with the stages' instantaneous response, tanh at the input.
// `st` holds the four integrator states; k is the resonance, c the input gain.
// From k = 4 on the linear loop is above its oscillation threshold and would
// grow without bound: there the state feedback S is soft-limited to
// 2 tanh(S/2), so the filter self-oscillates at a bounded level. Below 4 the
// loop is the plain linear solve. A negative k (positive feedback) is taken as 0.
// g = tan(pi fc / sr) is the prewarped cutoff.
// The two divisors are taken as reciprocals first, so the path from the states
// back to them holds only multiplies and adds.
inline double ladder4(double* st, double x, double g, double k, double c) {
    const double inv = 1.0 / (1.0 + g);
    const double G = g * inv;
    double S = (G * G * G * st[0] + G * G * st[1] + G * st[2] + st[3]) * inv;
    if (k >= 4.0) S = 2.0 * std::tanh(0.5 * S);
    k = std::max(0.0, k);
    double y = (c * std::tanh(x) - k * S) * (1.0 / (1.0 + k * G * G * G * G));
    for (int i = 0; i < 4; ++i) {
        const double v = (y - st[i]) * G;
        y = v + st[i];
        st[i] = y + v;
    }
    return y;
}

inline double ladder4(double* st, double x, double cutoffHz, double sampleRate, double k, double c) {
    return ladder4(st, x, std::tan(kelm::dsp::kPi * cutoffHz / sampleRate), k, c);
}

// The ladder's g for the smoothed cutoff `cutoffSm`.
inline double ladderTan(ts_synth* s) {
    return memoized(s->memo[TS_MEMO_CUTOFF], s->cutoffSm,
                    [s](double hz) { return std::tan(kelm::dsp::kPi * hz / s->sampleRate); });
}

// Moves `cutoffSm` toward CUTOFF x 2^(depthOct x ENVAMT x env), limited to
// 30 Hz .. 0.45 sr, with a time constant of tauSec.
inline void smoothCutoff(ts_synth* s, double depthOct, double env, double tauSec) {
    const double sr = s->sampleRate;
    const double ratio = memoized(s->memo[TS_MEMO_TARGET], depthOct * s->p[TS_P_ENVAMT] * env,
                                  [](double oct) { return std::exp2(oct); });
    const double target = std::max(30.0, std::min(0.45 * sr, s->p[TS_P_CUTOFF] * ratio));
    const double factor = memoized(s->memo[TS_MEMO_SMOOTH], tauSec, [sr](double t) { return std::exp(-1.0 / (t * sr)); });
    s->cutoffSm = target + (s->cutoffSm - target) * factor;
}

// The soft harmonic series (engine 21's source A, engine 26's fallback) has
// partials 1 .. N+1 weighted 1, 1/2, 1/4, ... in closed form, N at most 7 and
// below Nyquist: N for the note, 0 when no partial above the first fits.
inline double softSeriesPartials(ts_synth* s) {
    const double sr = s->sampleRate;
    return memoized(s->memo[TS_MEMO_AUX2], s->freq, [sr](double hz) {
        const double m = std::floor((0.5 * sr - 1.0) / hz - 1.0);
        return m >= 1.0 ? std::min(m, 7.0) : 0.0;
    });
}

// ------------------------------------------------------------- renderers
// n samples of one engine into out.
using BlockRenderer = void (*)(ts_synth* s, double* out, int n);

// The block of a one-sample renderer. Instantiated in the renderer's own
// source file, the loop holds the renderer inlined: no call per sample, and
// what the renderer reads from the record once per sample the compiler may
// keep across the loop.
template <double (*Render)(ts_synth*)>
void renderBlockOf(ts_synth* s, double* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = Render(s);
}

// One sample of each engine family (engines/ts_*_engines.cpp); the table in
// ts_synth.cpp maps engine ids to them, or to a family's block renderer.
double renderBass(ts_synth* s);
double renderPad(ts_synth* s);
double renderAcid(ts_synth* s);
double renderPwm(ts_synth* s);
double renderSvf(ts_synth* s);
double renderLadder(ts_synth* s);
double renderLadder2(ts_synth* s);
void renderPluckBlock(ts_synth* s, double* out, int n);
void renderVoiceBlock(ts_synth* s, double* out, int n);
void renderBarBlock(ts_synth* s, double* out, int n);
void renderFm2Block(ts_synth* s, double* out, int n);
void renderPdBlock(ts_synth* s, double* out, int n);
void renderFm6Block(ts_synth* s, double* out, int n);
void renderDsfBlock(ts_synth* s, double* out, int n);
void renderVectorBlock(ts_synth* s, double* out, int n);
void renderFoldBlock(ts_synth* s, double* out, int n);
void renderK35Block(ts_synth* s, double* out, int n);
void renderWavetableBlock(ts_synth* s, double* out, int n);
void renderMorphBlock(ts_synth* s, double* out, int n);
void renderGrainBlock(ts_synth* s, double* out, int n);
void renderGrainxBlock(ts_synth* s, double* out, int n);

// Modulation steps from operator op (0..5) to the nearest carrier in the
// six-operator algorithm 0..31.
int fm6Depth(int algorithm, int op);

// The six-operator algorithm 0..31: carrier mask (bit k: operator k+1 is a
// carrier), three modulators per operator 1..6 (operator numbers, 0 ends a
// list), and the operator that feeds back on itself.
struct Fm6Routing {
    uint8_t carriers;
    uint8_t mods[6][3];
    uint8_t feedbackOp;
};
const Fm6Routing& fm6Routing(int algorithm);

// Wavetable bank reads (ts_wavetable_engines.cpp): the Catmull-Rom read across
// frames and within a frame, and the band-limited level for an oscillator.
double wt_scan_read(int mip, double frame, double phase);
int wt_mip_for(double sampleRate, double oscillatorHz);

// Note-start work that belongs to a family.
void pluckExcite(ts_synth* s);
void sampleZoneLookup(ts_synth* s, double freqHz, double velocity);
// The zone layer's key of a note frequency: middle C is 60, held to 0 .. 127.
int sampleZoneKey(double freqHz);
// Engine 27: a pending note claims a pool slot, giving back a held one first.
void armGrainPool(ts_synth* s);

}  // namespace ts_engine

// Engine 27: one stereo sample of the pool voice with its sine sub and twin ladders.
void render_grainx_lr(ts_synth* s, float* outL, float* outR);
