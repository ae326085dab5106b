#pragma once
// Routines that several engine renderers share: the record's noise generator,
// the ADSR envelope, the PolyBLEP oscillators, the four-pole ladder and the
// cutoff smoothing (the lane maths are ts_block_math.h's). Engine renderers
// include this header; callers of the engines use ts_synth.h only.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engines/ts_block_math.h"
#include "engines/ts_synth.h"
#include "ops/common/helpers.h"

namespace ts_engine {

// Velocity to level: 0.6 at velocity 0, 1 at full velocity.
inline double velScale(const ts_synth* s) { return 0.4 * s->velocity + 0.6; }

// Mean of the two channels of the sample zone's frame `at` + fr, linearly
// interpolated; the right channel is the left one in a mono zone.
inline double zoneFrame(const ts_synth* s, int64_t at, double fr) {
    const int c = std::max(1, s->zoneChannels);
    const float* a = s->zoneBuf + at * c;
    const float* b = a + c;
    const int right = c > 1 ? 1 : 0;
    return 0.5 * ((a[0] + (b[0] - a[0]) * fr) + (a[right] + (b[right] - a[right]) * fr));
}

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

// True when the envelope holds its sustain level through the next n samples
// (adsrHoldRun would skip all n).
inline bool adsrHolds(const ts_synth* s, int n) {
    return s->envStage == TS_ENV_SUSTAIN && s->gateLen - s->gateCount >= n;
}

// The samples, at most n, from now on that the envelope holds its sustain
// level, with the gate timer advanced over them as adsrRun would (when it runs
// out the release starts after the last of them); 0 outside the sustain stage.
inline int adsrHoldRun(ts_synth* s, int n) {
    if (s->envStage != TS_ENV_SUSTAIN) return 0;
    const int64_t left = s->gateLen - s->gateCount;
    const int m = adsrHolds(s, n) ? n : static_cast<int>(std::max<int64_t>(left, 1));
    s->gateCount += m;
    if (s->gateCount >= s->gateLen) s->envStage = TS_ENV_RELEASE;
    return m;
}

// n samples of an engine under an ADSR with the stage times `times`: where the
// envelope holds its sustain level, held(out, m) renders the m samples of the
// run at once (envLevel holds; envStage may already read the release that
// follows); elsewhere each sample runs the envelope step, then sample() while
// the voice sounds, else 0.
template <class T, class Times, class Held, class Sample>
inline void adsrSpans(ts_synth* s, T* out, int n, const Times& times, Held held, Sample sample) {
    for (int i = 0; i < n;) {
        if (const int m = adsrHoldRun(s, n - i)) {
            held(out + i, m);
            i += m;
        } else {
            out[i++] = adsrRun(s, times) ? sample() : T{};
        }
    }
}

// The common ADSR over a run: env[i] is the level of sample i. Returns how many
// samples sound, and of those how many end in the attack stage; both are
// leading parts of the run, since the stages only move forward and an ended
// envelope stays idle. `held` tells a run whose sounding samples all hold the
// sustain level.
struct EnvelopeRun {
    int sounding, attack;
    bool held;  // in the sustain stage throughout: one level
};
inline EnvelopeRun adsrLevels(ts_synth* s, double* env, int n) {
    EnvelopeRun run{0, 0, true};
    adsrSpans(
        s, env, n, StandardAdsrTimes{},
        [&](double* span, int m) {
            std::fill(span, span + m, s->envLevel);
            run.sounding += m;
        },
        [&] {
            run.held = false;
            if (s->envStage == TS_ENV_ATTACK) run.attack = run.sounding + 1;
            ++run.sounding;
            return s->envLevel;
        });
    return run;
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

// Saw blended toward a square by w in [0, 1], both band-limited by the
// polyBLEP residual; a pure saw for w <= 0.001.
inline double blendedSawPulse(double t, double dt, double w) {
    const double saw = 2.0 * t - 1.0 - kelm::dsp::polyBlepResidual(t, dt);
    if (w <= 0.001) return saw;
    double t2 = t + 0.5;
    if (t2 >= 1.0) t2 -= 1.0;
    const double square = (t < 0.5 ? 1.0 : -1.0) + kelm::dsp::polyBlepResidual(t, dt) -
                          kelm::dsp::polyBlepResidual(t2, dt);
    return saw * (1.0 - w) + square * w;
}

// The blend of blendedSawPulse with w = clamp(WAVE, 0, 1).
inline double blepSawPulse(double t, double dt, double wave) {
    return blendedSawPulse(t, dt, std::clamp(wave, 0.0, 1.0));
}

// Two PolyBLEP oscillators on phases A and B, the second detuned by DETUNE
// cents, blended by WAVE; their mean. What a block reads from the record is
// read once, and the phases run in locals until store().
class DetunedPair {
public:
    explicit DetunedPair(ts_synth* s)
        : phaseA_(s->phase[0]), phaseB_(s->phase[1]), w_(std::clamp(s->p[TS_P_WAVE], 0.0, 1.0)) {
        const double ratio =
            memoized(s->memo[TS_MEMO_DETUNE], s->p[TS_P_DETUNE], [](double c) { return std::exp2(c / 1200.0); });
        dtA_ = std::min(s->freq / s->sampleRate, 0.45);
        dtB_ = std::min(s->freq * ratio / s->sampleRate, 0.45);
    }
    void store(ts_synth* s) const {
        s->phase[0] = phaseA_;
        s->phase[1] = phaseB_;
    }

    double next() {
        const double a = blendedSawPulse(advancePhase(phaseA_, dtA_), dtA_, w_);
        const double b = blendedSawPulse(advancePhase(phaseB_, dtB_), dtB_, w_);
        return 0.5 * (a + b);
    }

private:
    double phaseA_, phaseB_;
    double dtA_, dtB_, w_;
};

// ----------------------------------------------------------------- filters
// The four-pole ladder with zero-delay feedback: four trapezoidal one-poles, the
// feedback solved with the stages' instantaneous response, tanh at the input.
// g = tan(pi fc / sr) is the prewarped cutoff, k the resonance (a negative k,
// positive feedback, is taken as 0), c the input gain. From k = 4 on the
// linear loop is above its oscillation threshold and would grow without
// bound: there the state feedback S is soft-limited to 2 tanh(S/2), so the
// filter self-oscillates at a bounded level. Below 4 the loop is the plain
// linear solve. The factors of one g and k are computed once for the samples
// that share them, the two divisors as reciprocals, so the path from the
// states back to them holds only multiplies and adds. `run` steps the four
// integrator states st, doubles or Pairs (two ladders on one setting, each
// lane the one-ladder arithmetic).
class LadderFactors {
public:
    LadderFactors(double g, double k)
        : inv_(1.0 / (1.0 + g)), G_(g * inv_), G2_(G_ * G_), G3_(G2_ * G_), limited_(k >= 4.0), k_(std::max(0.0, k)),
          norm_(1.0 / (1.0 + k_ * G_ * G_ * G_ * G_)) {}
    bool limited() const { return limited_; }

    // One sample from the input x; returns the fourth stage's output.
    template <class T>
    T run(T* st, T x, double c) const {
        return runInput(st, c * tanhOf(x));
    }
    // One sample from the input after its tanh and gain, u = c tanh(x).
    template <class T>
    T runInput(T* st, T u) const {
        T S = (G3_ * st[0] + G2_ * st[1] + G_ * st[2] + st[3]) * inv_;
        if (limited_) S = 2.0 * tanhHalfOf(S);
        T y = (u - k_ * S) * norm_;
        for (int i = 0; i < 4; ++i) {
            const T v = (y - st[i]) * G_;
            y = v + st[i];
            st[i] = y + v;
        }
        return y;
    }

private:
    double inv_, G_, G2_, G3_;
    bool limited_;
    double k_, norm_;
};

// One sample of the ladder at g and k (LadderFactors for a single sample).
inline double ladder4(double* st, double x, double g, double k, double c) { return LadderFactors(g, k).run(st, x, c); }
inline double ladder4(double* st, double x, double cutoffHz, double sampleRate, double k, double c) {
    return ladder4(st, x, std::tan(kelm::dsp::kPi * cutoffHz / sampleRate), k, c);
}

// The ladder below its self-oscillation (0 <= k < 4) while g holds, as one
// matrix step: it is linear after its input tanh, so the new states are
// A st + b u with u = c tanh(x), and the output is the mean of the fourth
// state before and after. The chain from one sample's states to the next is
// then a product and three sums per state rather than four stages in series,
// so successive samples overlap. A and b are LadderFactors' own arithmetic
// applied to unit states and a unit input; the sound differs from its by
// rounding only. The coefficients live in caller-owned storage of kSize
// doubles, keyed by the g and k they were derived for.
class LadderMatrix {
public:
    static constexpr int kSize = 22;

    // The step for g and k, derived again only when they changed (zeroed
    // storage holds the step of no g > 0).
    static const double* derive(double* m, double g, double k) {
        if (m[kKeyG] == g && m[kKeyK] == k) return m;
        const LadderFactors ladder(g, k);
        for (int j = 0; j <= 4; ++j) {
            double st[4] = {0.0, 0.0, 0.0, 0.0};
            if (j < 4) st[j] = 1.0;
            ladder.runInput(st, j < 4 ? 0.0 : 1.0);
            std::copy(st, st + 4, m + 4 * j);
        }
        m[kKeyG] = g;
        m[kKeyK] = k;
        return m;
    }

    // The states st[0..3] in two lanes each, stepped by the coefficients m.
    LadderMatrix(const double* m, const double* st) : s01_{st[0], st[1]}, s23_{st[2], st[3]} {
        for (int j = 0; j <= 4; ++j) {
            a01_[j] = Pair{m[4 * j], m[4 * j + 1]};
            a23_[j] = Pair{m[4 * j + 2], m[4 * j + 3]};
        }
    }
    void store(double* st) const {
        st[0] = s01_[0], st[1] = s01_[1], st[2] = s23_[0], st[3] = s23_[1];
    }

    // One sample for the input u = c tanh(x); returns the ladder's output.
    double step(double u) {
        const Pair s0 = pairOf(s01_[0]), s1 = pairOf(s01_[1]), s2 = pairOf(s23_[0]), s3 = pairOf(s23_[1]);
        const Pair in = pairOf(u);
        const double last = s23_[1];
        s01_ = (a01_[0] * s0 + a01_[1] * s1) + (a01_[2] * s2 + (a01_[3] * s3 + a01_[4] * in));
        s23_ = (a23_[0] * s0 + a23_[1] * s1) + (a23_[2] * s2 + (a23_[3] * s3 + a23_[4] * in));
        return 0.5 * (s23_[1] + last);
    }

private:
    static constexpr int kKeyG = 20, kKeyK = 21;
    Pair a01_[5], a23_[5];  // columns: the states', then the input's
    Pair s01_, s23_;
};

// The ladder's g for the smoothed cutoff `cutoffSm`.
inline double ladderTan(ts_synth* s) {
    return memoized(s->memo[TS_MEMO_CUTOFF], s->cutoffSm,
                    [s](double hz) { return std::tan(kelm::dsp::kPi * hz / s->sampleRate); });
}

// A cutoff held to 30 Hz .. 0.45 sr, where the ladder's g = tan(pi fc / sr)
// stays positive and finite: the range the smoothed cutoff starts and moves in.
inline double limitedCutoff(const ts_synth* s, double hz) {
    return std::max(30.0, std::min(0.45 * s->sampleRate, hz));
}

// The cutoff that smoothCutoff moves toward: CUTOFF x 2^(depthOct x ENVAMT x env),
// limited.
inline double cutoffTarget(ts_synth* s, double depthOct, double env) {
    const double ratio = memoized(s->memo[TS_MEMO_TARGET], depthOct * s->p[TS_P_ENVAMT] * env,
                                  [](double oct) { return std::exp2(oct); });
    return limitedCutoff(s, s->p[TS_P_CUTOFF] * ratio);
}

// smoothCutoff's factor per sample for a time constant of tauSec.
inline double cutoffGlide(ts_synth* s, double tauSec) {
    const double sr = s->sampleRate;
    return memoized(s->memo[TS_MEMO_SMOOTH], tauSec, [sr](double t) { return std::exp(-1.0 / (t * sr)); });
}

// Moves `cutoffSm` toward cutoffTarget with a time constant of tauSec.
inline void smoothCutoff(ts_synth* s, double depthOct, double env, double tauSec) {
    const double target = cutoffTarget(s, depthOct, env);
    s->cutoffSm = target + (s->cutoffSm - target) * cutoffGlide(s, tauSec);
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

// The series at the phases theta and beta (turns) for N = softSeriesPartials,
// normalised to a peak of about 1: sin(2 pi theta) alone for N = 0.
template <class V>
inline V softSeries(V theta, V beta, double partials) {
    const V first = sinTurns(theta);
    if (partials == 0.0) return first;
    const double h = 0.5 / double(1 << static_cast<int>(partials));  // 2^-(N+1), exact
    const V sum = first - 0.5 * sinTurns(theta - beta) - h * sinTurns(theta + (partials + 1.0) * beta) +
                  0.5 * h * sinTurns(theta + partials * beta);
    return 0.5 / (1.0 - h) * (sum / (1.25 - sinTurns(beta + 0.25)));
}

// ------------------------------------------------------------- renderers
// The most samples ts_synth_render hands a block renderer at once: renderers
// keep per-sample arrays of this length on the stack.
inline constexpr int kMaxSpan = 64;

// n samples of one engine into out.
using BlockRenderer = void (*)(ts_synth* s, double* out, int n);

// The block renderers of each engine family (engines/ts_*_engines.cpp); the
// table in ts_synth.cpp maps engine ids to them.
void renderBassBlock(ts_synth* s, double* out, int n);
void renderPadBlock(ts_synth* s, double* out, int n);
void renderAcidBlock(ts_synth* s, double* out, int n);
void renderPwmBlock(ts_synth* s, double* out, int n);
void renderSvfBlock(ts_synth* s, double* out, int n);
void renderLadderBlock(ts_synth* s, double* out, int n);
void renderLadder2Block(ts_synth* s, double* out, int n);
// Two voices of engine 12, 15 or 16 side by side (ts_synth_render_pair); false
// when they cannot run in lanes for these n samples, with nothing rendered.
bool renderSaturatingPair(ts_synth* a, ts_synth* b, double* outA, double* outB, int n);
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
