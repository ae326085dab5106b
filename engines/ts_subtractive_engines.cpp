// Subtractive engines: PolyBLEP oscillators through a resonant, saturating
// filter under an amplitude envelope. Engines 0 (bass), 1 (pad), 2 (acid),
// 12 (pulse/saw with octave switch), 14 (state-variable), 15 and 16
// (saturating four-stage ladders).
//
// Each renders blocks: what the settings and the note fix is read once per
// block (they change only between blocks), the running state stays in locals,
// and where the envelope holds its sustain level the cutoff, its filter
// coefficients and the output gain are fixed for the run, so a sample costs
// the oscillators, the filter and nothing else.

#include <cmath>

#include "engines/ts_derived.h"
#include "engines/ts_ladder_voice.h"
#include "engines/ts_synth_shared.h"

namespace ts_engine {

namespace {

using kelm::dsp::kPi;
using kelm::dsp::kTwoPi;
using kelm::dsp::polyBlepResidual;

// Adds dt to a phase below 1 and wraps it; true when it wrapped.
inline bool stepPhase(double& phase, double dt) {
    phase += dt;
    if (phase < 1.0) return false;
    phase = kelm::dsp::wrapPhase(phase);
    return true;
}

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

// The oscillators of engine 0 (two DETUNE cents apart, on phases A, B) or 1
// (four spread about the pitch, on C..F), the first one's wraps flipping a
// square an octave below. What a block reads from the record is read once,
// and the phases run in locals until store().
template <bool kPadVoice>
class BassPadOscillators {
public:
    static constexpr int kOscs = kPadVoice ? 4 : 2;
    static constexpr int kFirstPhase = kPadVoice ? 2 : 0;
    static constexpr const BassPadVoice& v = kPadVoice ? kPad : kBass;

    explicit BassPadOscillators(ts_synth* s) : subSign_(s->subSign), w_(std::clamp(s->p[TS_P_WAVE], 0.0, 1.0)) {
        const double sr = s->sampleRate, f = s->freq;
        const double cents = s->p[TS_P_DETUNE] / 1200.0;
        if (!kPadVoice) {
            dt_[0] = std::min(0.45, f / sr);
            const double ratio = memoized(s->memo[TS_MEMO_DETUNE], cents, [](double c) { return std::exp2(c); });
            dt_[1] = std::min(0.45, f * ratio / sr);
        } else {
            // The four oscillators' frequency ratios, derived once per DETUNE.
            const double* ratio = derivedConstants(s, {cents}, [cents](double* r) {
                constexpr double kSpread[4] = {-1.0, 1.0, -1.7, 1.7};
                for (int i = 0; i < 4; ++i) r[i] = std::exp2(kSpread[i] * cents);
            });
            for (int i = 0; i < 4; ++i) dt_[i] = std::min(0.45, f * ratio[i] / sr);
        }
        std::copy(s->phase + kFirstPhase, s->phase + kFirstPhase + kOscs, phase_);
        subLevel_ = v.subWeight * s->p[TS_P_SUB];
    }
    void store(ts_synth* s) const {
        std::copy(phase_, phase_ + kOscs, s->phase + kFirstPhase);
        s->subSign = subSign_;
    }

    double next() {
        const bool wrapped = stepPhase(phase_[0], dt_[0]);
        double sum = blendedSawPulse(phase_[0], dt_[0], w_);
        for (int i = 1; i < kOscs; ++i) {
            stepPhase(phase_[i], dt_[i]);
            sum += blendedSawPulse(phase_[i], dt_[i], w_);
        }
        if (wrapped) subSign_ = -subSign_;
        return v.oscWeight * sum + subLevel_ * subSign_;
    }

private:
    double phase_[kOscs], dt_[kOscs];
    double subSign_;
    double w_, subLevel_;
};

// Engines 0 and 1: their oscillators into the smoothed-cutoff ladder, its
// matrix step kept in `work`, which neither uses otherwise.
template <bool kPadVoice>
void renderBassPadBlock(ts_synth* s, double* out, int n) {
    constexpr const BassPadVoice& v = BassPadOscillators<kPadVoice>::v;
    const double vs = v.velScale * s->velocity + v.velOffset, k = v.resonanceScale * s->p[TS_P_RES];
    const SmoothedLadder ladder{vs,
                                v.envDepthOct,
                                v.cutoffTauSec,
                                k,
                                s->p[TS_P_DRIVE] * v.driveScale + 1.0,
                                (0.45 * k + 1.0) * vs * s->p[TS_P_LEVEL] * v.outWeight};
    BassPadOscillators<kPadVoice> osc(s);
    renderSmoothedLadder(s, out, n, BassPadTimes{v}, ladder, s->flt, s->work, [&] { return osc.next(); });
    osc.store(s);
}

// ------------------------------------------------- engines 12, 15 and 16
// A stage state v, or 0 where the state ref lies below 1e-30.
template <class T>
inline T unlessTiny(T v, T ref) {
    return absOf(ref) < kelm::dsp::kDenormalFloor ? T{} : v;
}

// Saturating four-stage ladder: each stage a one-pole driven by the
// difference of its tanh-saturated input and its own saturated output. The
// states (`flt`, `stageMem`) stay in locals for a block; in two lanes, those of
// two voices side by side.
template <class T>
class SaturatingLadder {
public:
    SaturatingLadder(const T* st, const T* mem) {
        std::copy(st, st + 4, st_);
        std::copy(mem, mem + 4, mem_);
    }
    const T* states() const { return st_; }
    const T* outputs() const { return mem_; }
    T last() const { return st_[3]; }

    // One sample from the saturated input u with stage coefficient w and
    // twice the stage gain, z2 = 2z; returns the fourth stage's state. A
    // state below 1e-30 is kept as 0, and its output too; the next stage takes
    // the output before that flush, which keeps the flush out of the chain of
    // tanh from stage to stage (the two differ by less than 1e-29).
    T step(T u, T w, T z2) {
        T in = u;
        for (int i = 0; i < 4; ++i) {
            const T st = st_[i] + w * (in - mem_[i]);
            in = tanhHalfOf(z2 * st);
            st_[i] = unlessTiny(st, st);
            mem_[i] = unlessTiny(in, st);
        }
        return st_[3];
    }

private:
    T st_[4], mem_[4];
};

// Envelope's cutoff ratio 2^(4 ENVAMT b) of engines 12 and 14..16.
double envelopeRatio(ts_synth* s, double b) {
    return memoized(s->memo[TS_MEMO_TARGET], 4.0 * s->p[TS_P_ENVAMT] * b, [](double oct) { return std::exp2(oct); });
}

// Cutoff of engines 14..16: no smoothing, 20 Hz .. sr/2 - 100 Hz.
double directCutoff(ts_synth* s, double b) {
    return std::min(0.5 * s->sampleRate - 100.0, std::max(20.0, s->p[TS_P_CUTOFF] * envelopeRatio(s, b)));
}

// Cutoff of engine 12: 30 Hz .. 0.45 sr.
double pwmCutoff(ts_synth* s, double b) { return cutoffTarget(s, 4.0, b); }

// One-pole coefficient W = 1 - exp(-2 pi fc / sr) of the saturating ladders.
double stageCoeff(ts_synth* s, double fc) {
    return memoized(s->memo[TS_MEMO_CUTOFF], fc, [s](double hz) { return 1.0 - std::exp(-kTwoPi * hz / s->sampleRate); });
}

// How one of engines 12, 15 and 16 drives its ladder: the first stage takes
// tanh((inGain o - feedback s4) z) of the oscillators' o; the output is s4
// times gain and the envelope, b = velocity scale x envelope.
struct SaturatingVoice {
    double inGain, feedback, z, gain;
    double (*cutoff)(ts_synth* s, double b);
};

// What a run at the sustain level fixes: the stage coefficient, twice the
// stage gain, the feedback and the output gain.
struct SaturatingRun {
    double w, z2, feedback, gain;
};
SaturatingRun heldRun(ts_synth* s, const SaturatingVoice& v) {
    const double b = velScale(s) * s->envLevel;
    return {stageCoeff(s, v.cutoff(s, b)), 2.0 * v.z, v.feedback, v.gain * b};
}

// One sample of the ladder in a run from x, the oscillators times inGain.
template <class T>
T saturatingStep(SaturatingLadder<T>& ladder, T x, T w, T z2, T feedback, T gain) {
    return ladder.step(tanhHalfOf((x - feedback * ladder.last()) * z2), w, z2) * gain;
}

// One block of a saturating-ladder engine; Osc gives the oscillators' sample.
template <class Osc>
void renderSaturatingBlock(ts_synth* s, double* out, int n, const SaturatingVoice& v) {
    Osc osc(s);
    SaturatingLadder<double> ladder(s->flt, s->stageMem);
    const double vs = velScale(s), z2 = 2.0 * v.z;
    adsrSpans(
        s, out, n, StandardAdsrTimes{},
        [&](double* run, int m) {
            const SaturatingRun r = heldRun(s, v);
            // The oscillators first, out of the ladder's loop.
            for (int i = 0; i < m; ++i) run[i] = v.inGain * osc.next();
            for (int i = 0; i < m; ++i) run[i] = saturatingStep(ladder, run[i], r.w, r.z2, r.feedback, r.gain);
        },
        [&] {
            const double b = vs * s->envLevel;
            return saturatingStep(ladder, v.inGain * osc.next(), stageCoeff(s, v.cutoff(s, b)), z2, v.feedback,
                                  v.gain * b);
        });
    std::copy(ladder.states(), ladder.states() + 4, s->flt);
    std::copy(ladder.outputs(), ladder.outputs() + 4, s->stageMem);
    osc.store(s);
}

// n samples of two voices of one saturating-ladder engine, their ladders side
// by side in two lanes, when both hold their sustain level throughout; false
// (nothing rendered) otherwise. Each lane's arithmetic is the one-voice
// renderer's, so each voice renders exactly what it renders alone.
template <class Osc>
bool renderSaturatingPair(ts_synth* a, ts_synth* b, double* outA, double* outB, int n,
                          SaturatingVoice (*voiceOf)(const ts_synth*)) {
    if (!adsrHolds(a, n) || !adsrHolds(b, n)) return false;
    adsrHoldRun(a, n);
    adsrHoldRun(b, n);
    const SaturatingVoice va = voiceOf(a), vb = voiceOf(b);
    const SaturatingRun ra = heldRun(a, va), rb = heldRun(b, vb);
    Osc oscA(a), oscB(b);
    for (int i = 0; i < n; ++i) outA[i] = va.inGain * oscA.next();
    for (int i = 0; i < n; ++i) outB[i] = vb.inGain * oscB.next();
    oscA.store(a);
    oscB.store(b);
    Pair st[4], mem[4];
    for (int i = 0; i < 4; ++i) {
        st[i] = Pair{a->flt[i], b->flt[i]};
        mem[i] = Pair{a->stageMem[i], b->stageMem[i]};
    }
    SaturatingLadder<Pair> ladder(st, mem);
    const Pair w{ra.w, rb.w}, z2{ra.z2, rb.z2}, feedback{ra.feedback, rb.feedback}, gain{ra.gain, rb.gain};
    for (int i = 0; i < n; ++i) {
        const Pair y = saturatingStep(ladder, Pair{outA[i], outB[i]}, w, z2, feedback, gain);
        outA[i] = y[0];
        outB[i] = y[1];
    }
    for (int i = 0; i < 4; ++i) {
        a->flt[i] = ladder.states()[i][0], b->flt[i] = ladder.states()[i][1];
        a->stageMem[i] = ladder.outputs()[i][0], b->stageMem[i] = ladder.outputs()[i][1];
    }
    return true;
}

// Engine 12's oscillators: a pulse of width DETUNE and a saw (twice the
// residual, unlike the other oscillators: kept as the voice has it) blended by
// WAVE, quieter below 100 Hz, and a band-limited square an octave below, all at
// the pitch times the octave switch.
class PwmOscillators {
public:
    explicit PwmOscillators(const ts_synth* s)
        : phase_(s->phase2), subSign_(s->subSign), subFlip_(s->subFlip),
          pw_(std::clamp(s->pulseWidth, 0.05, 0.95)), w_(clamp01(s->p[TS_P_WAVE])), sub_(0.5 * s->p[TS_P_SUB]) {
        constexpr double kOctave[3] = {0.5, 1.0, 2.0};
        const double fo = s->freq * kOctave[std::clamp(s->octaveSel, 0, 2)];
        dt_ = std::min(0.45, fo / s->sampleRate);
        level_ = 0.5 * (fo < 100.0 ? fo / 100.0 : 1.0);
    }
    void store(ts_synth* s) const {
        s->phase2 = phase_;
        s->subSign = subSign_;
        s->subFlip = subFlip_;
    }

    double next() {
        const double t = phase_, dt = dt_;
        double tp = t - pw_;
        if (tp < 0.0) tp += 1.0;
        const double pulse = (t < pw_ ? 1.0 : -1.0) + polyBlepResidual(t, dt) - polyBlepResidual(tp, dt);
        const double saw = 2.0 * t - 1.0 - 2.0 * polyBlepResidual(t, dt);
        const double h = (subFlip_ + t) / 2.0;
        double h2 = h + 0.5;
        h2 -= std::floor(h2);
        const double sub = subSign_ + polyBlepResidual(h, dt / 2.0) - polyBlepResidual(h2, dt / 2.0);
        if (stepPhase(phase_, dt)) {
            subSign_ = -subSign_;
            subFlip_ ^= 1;
        }
        return level_ * (pulse * w_ + saw * (1.0 - w_)) + sub_ * sub;
    }

private:
    double phase_, subSign_;
    int32_t subFlip_;
    double dt_, pw_, w_, sub_, level_;
};

// Engine 14's trapezoidal state-variable filter at g = tan(pi fc / sr) and
// damping k, morphing from its low-pass to its high-pass output by mix.
struct Svf {
    double g, k, a1, mix;
    Svf(double g_, double k_, double mix_) : g(g_), k(k_), a1(1.0 / (1.0 + g_ * (g_ + k_))), mix(mix_) {}

    // One sample from the input x on the states ic1, ic2 (left unflushed).
    double step(double& ic1, double& ic2, double x) const {
        const double bp = a1 * ic1 + g * a1 * (x - ic2);
        const double lp = ic2 + g * bp;
        ic1 = 2.0 * bp - ic1;
        ic2 = 2.0 * lp - ic2;
        const double hp = x - k * bp - lp;
        return lp + mix * (hp - lp);
    }
};

// Svf::step while the filter's settings hold, as one matrix step on the two
// states side by side: the step is linear, so the new states are
// A (ic1, ic2) + b x and the output c (ic1, ic2) + d x, with A, b, c and d the
// step applied to unit states and a unit input. The chain from one sample's
// states to the next is a product and two sums (and the flush of states below
// 1e-30) rather than seven operations in series. The sound differs from
// Svf::step's by rounding only.
class SvfMatrix {
public:
    SvfMatrix(const Svf& filter, double ic1, double ic2) : s_{ic1, ic2} {
        for (int j = 0; j < 3; ++j) {
            double a = j == 0 ? 1.0 : 0.0, b = j == 1 ? 1.0 : 0.0;
            out_[j] = filter.step(a, b, j == 2 ? 1.0 : 0.0);
            next_[j] = Pair{a, b};
        }
    }
    void store(double& ic1, double& ic2) const {
        ic1 = s_[0];
        ic2 = s_[1];
    }

    double step(double x) {
        const double y = (out_[0] * s_[0] + out_[1] * s_[1]) + out_[2] * x;
        const Pair s = (next_[0] * pairOf(s_[0]) + next_[1] * pairOf(s_[1])) + next_[2] * x;
        s_ = flushTiny(s);
        return y;
    }

private:
    Pair s_;
    Pair next_[3];   // columns of A, then b
    double out_[3];  // c, then d
};

}  // namespace

void renderBassBlock(ts_synth* s, double* out, int n) { renderBassPadBlock<false>(s, out, n); }
void renderPadBlock(ts_synth* s, double* out, int n) { renderBassPadBlock<true>(s, out, n); }

void renderAcidBlock(ts_synth* s, double* out, int n) {
    const double sr = s->sampleRate;
    auto tau = [sr](double decay) { return std::max(1.0, std::pow(66.6667, clamp01(decay)) * 0.03 * sr * 0.25); };
    const double decay = s->p[TS_P_DECAY];
    const double envFactor = memoized(s->memo[TS_MEMO_AUX1], decay, [&](double d) { return std::exp(-1.0 / tau(d)); });
    const double ampFactor =
        memoized(s->memo[TS_MEMO_AUX2], decay, [&](double d) { return std::exp(-1.0 / (1.4 * tau(d))); });
    const double glide = cutoffGlide(s, 0.0025);
    const double acc = std::max(0.0, s->velocity - 1.0) * s->p[TS_P_ACCENT];
    const double envOct = 3.5 * s->p[TS_P_ENVMOD] + 2.0 * acc;
    const double dt = std::min(0.45, s->freq / sr);
    const double w = clamp01(s->p[TS_P_WAVE]);
    const double k = std::min(4.1, 4.2 * s->p[TS_P_RES]);
    const double drive = 8.0 * s->p[TS_P_DRIVE] + 1.0;
    const double shape = (0.4 * k + 1.0) * 1.2;
    const double gain = (1.0 + 0.6 * acc) * s->p[TS_P_LEVEL];
    double phase = s->phase2;
    int i = 0;
    for (; i < n && s->playing; ++i) {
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
            s->envLevel *= envFactor;
            s->env2 *= ampFactor;
        }
        if (!rampDone && s->env2 < 0.0001) {
            s->playing = 0;
            out[i++] = 0.0;
            break;
        }
        stepPhase(phase, dt);
        const double osc = blendedSawPulse(phase, dt, w);
        const double target = limitedCutoff(s, s->p[TS_P_CUTOFF] * std::exp2(envOct * s->envLevel));
        s->cutoffSm = target + (s->cutoffSm - target) * glide;
        const double y = ladder4(s->flt, drive * osc, ladderTan(s), k, 0.85);
        out[i] = s->env2 * tanhOf(shape * y) * gain;
    }
    std::fill(out + i, out + n, 0.0);
    s->phase2 = phase;
}

namespace {

SaturatingVoice pwmVoice(const ts_synth* s) {
    const double z = std::clamp(s->p[TS_P_DRIVE], 0.5, 4.0);
    return {1.0, 4.0 * s->p[TS_P_RES], z, z * s->p[TS_P_LEVEL], pwmCutoff};
}

// DRIVE unclamped, as the voice has it.
SaturatingVoice ladderVoice(const ts_synth* s) {
    return {0.9784735812133072, 4.0 * s->p[TS_P_RES], s->p[TS_P_DRIVE], s->p[TS_P_LEVEL], directCutoff};
}

SaturatingVoice ladder2Voice(const ts_synth* s) {
    const double q = (3.4 * s->ladderBoost + 1.0) * 4.0 * s->p[TS_P_RES];
    return {1.0, q, s->p[TS_P_DRIVE], (1.0 + 0.25 * s->ladderBoost * q) * s->p[TS_P_LEVEL], directCutoff};
}

}  // namespace

void renderPwmBlock(ts_synth* s, double* out, int n) { renderSaturatingBlock<PwmOscillators>(s, out, n, pwmVoice(s)); }
void renderLadderBlock(ts_synth* s, double* out, int n) {
    renderSaturatingBlock<DetunedPair>(s, out, n, ladderVoice(s));
}
void renderLadder2Block(ts_synth* s, double* out, int n) {
    renderSaturatingBlock<DetunedPair>(s, out, n, ladder2Voice(s));
}

bool renderSaturatingPair(ts_synth* a, ts_synth* b, double* outA, double* outB, int n) {
    switch (a->engineId) {
        case TS_ENG_PWM: return renderSaturatingPair<PwmOscillators>(a, b, outA, outB, n, pwmVoice);
        case TS_ENG_LADDER: return renderSaturatingPair<DetunedPair>(a, b, outA, outB, n, ladderVoice);
        case TS_ENG_LADDER2: return renderSaturatingPair<DetunedPair>(a, b, outA, outB, n, ladder2Voice);
        default: return false;
    }
}

void renderSvfBlock(ts_synth* s, double* out, int n) {
    const double vs = velScale(s), drive = s->p[TS_P_DRIVE], level = s->p[TS_P_LEVEL];
    // Damping floored at 0.02 (the fold engine's gate filter does the same): at
    // RES 1 and above the undamped loop would ring up without bound.
    const double k = std::max(0.02, 2.0 - 2.0 * s->p[TS_P_RES]);
    DetunedPair osc(s);
    double ic1 = s->flt[0], ic2 = s->flt[1];
    auto filterAt = [s, k](double b) {
        const double g = memoized(s->memo[TS_MEMO_CUTOFF], directCutoff(s, b),
                                  [s](double hz) { return std::tan(kPi * hz / s->sampleRate); });
        return Svf(g, k, s->svfMix);
    };
    adsrSpans(
        s, out, n, StandardAdsrTimes{},
        [&](double* run, int m) {
            const double b = vs * s->envLevel, gain = b * level;
            // The oscillators and their tanh first, two samples at a time, then
            // the filter stepping as one matrix.
            for (int i = 0; i < m; ++i) run[i] = osc.next() * drive;
            tanhBlock(run, m);
            SvfMatrix filter(filterAt(b), ic1, ic2);
            for (int i = 0; i < m; ++i) run[i] = filter.step(run[i]) * gain;
            filter.store(ic1, ic2);
        },
        [&] {
            const double b = vs * s->envLevel;
            const double y = filterAt(b).step(ic1, ic2, tanhOf(osc.next() * drive));
            ic1 = kelm::dsp::flushDenormal(ic1);
            ic2 = kelm::dsp::flushDenormal(ic2);
            return y * (b * level);
        });
    s->flt[0] = ic1;
    s->flt[1] = ic2;
    osc.store(s);
}

}  // namespace ts_engine
