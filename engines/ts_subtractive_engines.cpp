// Subtractive engines: PolyBLEP oscillators through a resonant, saturating
// filter under an amplitude envelope. Engines 0 (bass), 1 (pad), 2 (acid),
// 12 (pulse/saw with octave switch), 14 (state-variable), 15 and 16
// (saturating four-stage ladders).

#include <cmath>

#include "engines/ts_derived.h"
#include "engines/ts_synth_shared.h"

namespace ts_engine {

namespace {

using kelm::dsp::kPi;
using kelm::dsp::kTwoPi;
using kelm::dsp::polyBlepResidual;

// ------------------------------------------------------- engines 0 and 1
struct BassPadVoice {
    double attackMin, attackMax;  // s
    double decayBase;
    double releaseMin, releaseMax;  // s
    double resonanceScale;
    double driveScale;
    double cutoffTauSec;
    double envDepthOct;
    double oscWeight, subWeight, outWeight;
    double velScale, velOffset;
};
constexpr BassPadVoice kBass{0.0005, 1.5, 600, 0.005, 3.0, 3.8, 6, 0.004, 4, 0.5, 0.8, 1.0, 0.4, 0.6};
constexpr BassPadVoice kPad{0.002, 3.0, 800, 0.01, 5.0, 3.2, 4, 0.006, 3, 0.27, 0.7, 0.7, 0.35, 0.65};

// Stage times of engines 0 and 1: their own attack and release ranges.
struct BassPadTimes {
    const BassPadVoice& v;
    static double coeff(double tau) { return tau < 1.0 ? std::exp(-1.0) : std::exp(-1.0 / tau); }
    double attackStep(ts_synth* s) const {
        return memoized(s->memo[TS_MEMO_ATTACK], s->p[TS_P_ATTACK], [this, s](double a) {
            return 1.0 / std::max(1.0, v.attackMin * std::pow(v.attackMax / v.attackMin, clamp01(a)) * s->sampleRate);
        });
    }
    double decayCoeff(ts_synth* s) const {
        return memoized(s->memo[TS_MEMO_DECAY], s->p[TS_P_DECAY], [this, s](double d) {
            return coeff(0.005 * std::pow(v.decayBase, clamp01(d)) * s->sampleRate * 0.25);
        });
    }
    double releaseCoeff(ts_synth* s) const {
        return memoized(s->memo[TS_MEMO_RELEASE], s->p[TS_P_RELEASE], [this, s](double r) {
            return coeff(v.releaseMin * std::pow(v.releaseMax / v.releaseMin, clamp01(r)) * s->sampleRate * 0.25);
        });
    }
};

// One PolyBLEP oscillator of the saw-to-pulse blend; true when its phase wrapped.
inline double blendOsc(double& phase, double dt, double wave, bool& wrapped) {
    phase += dt;
    wrapped = phase >= 1.0;
    if (wrapped) phase = kelm::dsp::wrapPhase(phase);
    return blepSawPulse(phase, dt, wave);
}

template <bool kPadVoice>
double renderBassPad(ts_synth* s) {
    const BassPadVoice& v = kPadVoice ? kPad : kBass;
    if (adsrRun(s, BassPadTimes{v}) == 0) return 0.0;

    const double sr = s->sampleRate, f = s->freq, wave = s->p[TS_P_WAVE];
    const double cents = s->p[TS_P_DETUNE] / 1200.0;
    bool wrapped = false, ignored = false;
    double sum;
    if (!kPadVoice) {
        sum = blendOsc(s->phase[0], std::min(0.45, f / sr), wave, wrapped);
        const double ratio = memoized(s->memo[TS_MEMO_DETUNE], cents, [](double c) { return std::exp2(c); });
        sum += blendOsc(s->phase[1], std::min(0.45, f * ratio / sr), wave, ignored);
    } else {
        // The four oscillators' frequency ratios, derived once per DETUNE.
        const double* ratio = derivedConstants(s, {cents}, [cents](double* r) {
            constexpr double kSpread[4] = {-1.0, 1.0, -1.7, 1.7};
            for (int i = 0; i < 4; ++i) r[i] = std::exp2(kSpread[i] * cents);
        });
        sum = blendOsc(s->phase[2], std::min(0.45, f * ratio[0] / sr), wave, wrapped);
        for (int i = 1; i < 4; ++i) sum += blendOsc(s->phase[2 + i], std::min(0.45, f * ratio[i] / sr), wave, ignored);
    }
    if (wrapped) s->subSign = -s->subSign;
    // The sub is a plain square an octave below the first oscillator.
    const double x = v.oscWeight * sum + v.subWeight * s->p[TS_P_SUB] * s->subSign;

    const double vs = v.velScale * s->velocity + v.velOffset;
    const double env = s->envLevel;
    smoothCutoff(s, v.envDepthOct, vs * env, v.cutoffTauSec);
    const double k = v.resonanceScale * s->p[TS_P_RES];
    const double y = ladder4(s->flt, (s->p[TS_P_DRIVE] * v.driveScale + 1.0) * x, ladderTan(s), k, 0.9);
    return (0.45 * k + 1.0) * y * vs * env * s->p[TS_P_LEVEL] * v.outWeight;
}

// Saturating four-stage ladder of engines 12, 15 and 16: each stage a one-pole
// driven by the difference of tanh-saturated input and its own saturated
// output. Returns s4.
double saturatingLadder(ts_synth* s, double u, double w, double z) {
    double* st = s->flt;
    double* mem = s->stageMem;
    double in = u;
    for (int i = 0; i < 4; ++i) {
        st[i] += w * (in - mem[i]);
        if (std::fabs(st[i]) < kelm::dsp::kDenormalFloor) st[i] = 0.0;
        in = std::tanh(z * st[i]);
        mem[i] = in;
    }
    return st[3];
}

// Envelope's cutoff ratio 2^(4 ENVAMT b) of engines 12 and 14..16.
double envelopeRatio(ts_synth* s, double b) {
    return memoized(s->memo[TS_MEMO_TARGET], 4.0 * s->p[TS_P_ENVAMT] * b, [](double oct) { return std::exp2(oct); });
}

// Cutoff of engines 14..16: no smoothing, 20 Hz .. sr/2 - 100 Hz.
double directCutoff(ts_synth* s, double b) {
    return std::min(0.5 * s->sampleRate - 100.0, std::max(20.0, s->p[TS_P_CUTOFF] * envelopeRatio(s, b)));
}

// One-pole coefficient W = 1 - exp(-2 pi fc / sr) of the saturating ladders.
double stageCoeff(ts_synth* s, double fc) {
    return memoized(s->memo[TS_MEMO_CUTOFF], fc, [s](double hz) { return 1.0 - std::exp(-kTwoPi * hz / s->sampleRate); });
}

}  // namespace

double renderBass(ts_synth* s) { return renderBassPad<false>(s); }
double renderPad(ts_synth* s) { return renderBassPad<true>(s); }

double renderAcid(ts_synth* s) {
    if (!s->playing) return 0.0;
    const double sr = s->sampleRate;
    auto tau = [sr](double decay) { return std::max(1.0, std::pow(66.6667, clamp01(decay)) * 0.03 * sr * 0.25); };
    bool rampDone = false;
    if (s->rampLeft >= 1) {
        s->envLevel += s->rampStep[0];
        s->env2 += s->rampStep[1];
        if (--s->rampLeft == 0) {
            s->envLevel = 1.0;
            s->env2 = 1.0;
            rampDone = true;
        }
    } else {
        const double decay = s->p[TS_P_DECAY];
        s->envLevel *= memoized(s->memo[TS_MEMO_AUX1], decay, [&](double d) { return std::exp(-1.0 / tau(d)); });
        s->env2 *= memoized(s->memo[TS_MEMO_AUX2], decay, [&](double d) { return std::exp(-1.0 / (1.4 * tau(d))); });
    }
    if (!rampDone && s->env2 < 0.0001) {
        s->playing = 0;
        return 0.0;
    }
    const double acc = std::max(0.0, s->velocity - 1.0) * s->p[TS_P_ACCENT];
    const double dt = std::min(0.45, s->freq / sr);
    const double osc = blepSawPulse(advancePhase(s->phase2, dt), dt, s->p[TS_P_WAVE]);
    const double target = std::max(
        30.0, std::min(0.45 * sr, s->p[TS_P_CUTOFF] * std::exp2((3.5 * s->p[TS_P_ENVMOD] + 2.0 * acc) * s->envLevel)));
    s->cutoffSm = target + (s->cutoffSm - target) *
                               memoized(s->memo[TS_MEMO_SMOOTH], 0.0025, [sr](double t) { return std::exp(-1.0 / (t * sr)); });
    const double k = std::min(4.1, 4.2 * s->p[TS_P_RES]);
    const double y = ladder4(s->flt, (8.0 * s->p[TS_P_DRIVE] + 1.0) * osc, ladderTan(s), k, 0.85);
    return (1.0 + 0.6 * acc) * s->env2 * std::tanh((0.4 * k + 1.0) * y * 1.2) * s->p[TS_P_LEVEL];
}

double renderPwm(ts_synth* s) {
    if (adsrTick(s) == 0) return 0.0;
    const double sr = s->sampleRate;
    constexpr double kOctave[3] = {0.5, 1.0, 2.0};
    const double fo = s->freq * kOctave[std::clamp(s->octaveSel, 0, 2)];
    const double dt = std::min(0.45, fo / sr);
    const double t = s->phase2;
    const double gl = fo < 100.0 ? fo / 100.0 : 1.0;

    const double pw = std::clamp(s->pulseWidth, 0.05, 0.95);
    double tp = t - pw;
    if (tp < 0.0) tp += 1.0;
    const double pulse = (t < pw ? 1.0 : -1.0) + polyBlepResidual(t, dt) - polyBlepResidual(tp, dt);
    // Twice the residual, unlike the other oscillators: kept as the voice has it.
    const double saw = 2.0 * t - 1.0 - 2.0 * polyBlepResidual(t, dt);
    const double h = (s->subFlip + t) / 2.0;
    double h2 = h + 0.5;
    h2 -= std::floor(h2);
    const double sub = s->subSign + polyBlepResidual(h, dt / 2.0) - polyBlepResidual(h2, dt / 2.0);

    s->phase2 += dt;
    if (s->phase2 >= 1.0) {
        s->phase2 = kelm::dsp::wrapPhase(s->phase2);
        s->subSign = -s->subSign;
        s->subFlip ^= 1;
    }
    const double w = clamp01(s->p[TS_P_WAVE]);
    const double m = 0.5 * gl * (pulse * w + saw * (1.0 - w)) + 0.5 * s->p[TS_P_SUB] * sub;

    const double b = velScale(s) * s->envLevel;
    const double fc = std::max(30.0, std::min(0.45 * sr, s->p[TS_P_CUTOFF] * envelopeRatio(s, b)));
    const double W = stageCoeff(s, fc);
    const double z = std::clamp(s->p[TS_P_DRIVE], 0.5, 4.0);
    const double u = std::tanh((m - 4.0 * s->p[TS_P_RES] * s->flt[3]) * z);
    return z * saturatingLadder(s, u, W, z) * b * s->p[TS_P_LEVEL];
}

double renderSvf(ts_synth* s) {
    if (adsrTick(s) == 0) return 0.0;
    const double o = poly2Osc(s);
    const double b = velScale(s) * s->envLevel;
    const double g = memoized(s->memo[TS_MEMO_CUTOFF], directCutoff(s, b),
                              [s](double hz) { return std::tan(kPi * hz / s->sampleRate); });
    // Damping floored at 0.02 (the fold engine's gate filter does the same): at
    // RES 1 and above the undamped loop would ring up without bound.
    const double k = std::max(0.02, 2.0 - 2.0 * s->p[TS_P_RES]);
    const double x = std::tanh(o * s->p[TS_P_DRIVE]);
    double& ic1 = s->flt[0];
    double& ic2 = s->flt[1];
    const double a1 = 1.0 / (1.0 + g * (g + k));
    const double bp = a1 * ic1 + g * a1 * (x - ic2);
    const double lp = ic2 + g * bp;
    ic1 = kelm::dsp::flushDenormal(2.0 * bp - ic1);
    ic2 = kelm::dsp::flushDenormal(2.0 * lp - ic2);
    const double hp = x - k * bp - lp;
    return b * (lp + s->svfMix * (hp - lp)) * s->p[TS_P_LEVEL];
}

double renderLadder(ts_synth* s) {
    if (adsrTick(s) == 0) return 0.0;
    const double o = poly2Osc(s);
    const double b = velScale(s) * s->envLevel;
    const double W = stageCoeff(s, directCutoff(s, b));
    const double z = s->p[TS_P_DRIVE];  // unclamped, as the voice has it
    const double u = std::tanh((0.9784735812133072 * o - 4.0 * s->p[TS_P_RES] * s->flt[3]) * z);
    return b * saturatingLadder(s, u, W, z) * s->p[TS_P_LEVEL];
}

double renderLadder2(ts_synth* s) {
    if (adsrTick(s) == 0) return 0.0;
    const double o = poly2Osc(s);
    const double b = velScale(s) * s->envLevel;
    const double W = stageCoeff(s, directCutoff(s, b));
    const double z = s->p[TS_P_DRIVE];
    const double q = (3.4 * s->ladderBoost + 1.0) * 4.0 * s->p[TS_P_RES];
    const double u = std::tanh((o - q * s->flt[3]) * z);
    return b * (1.0 + 0.25 * s->ladderBoost * q) * saturatingLadder(s, u, W, z) * s->p[TS_P_LEVEL];
}

}  // namespace ts_engine
