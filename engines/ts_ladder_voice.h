#pragma once
// Block parts of the engines that end in the smoothed-cutoff ladder (18, 22,
// 26 and 27): the envelope, cutoff and ladder coefficient of each sample, held
// constant while the note holds; and a sine stepped by rotation.

#include <algorithm>
#include <cmath>

#include "engines/ts_adsr_runs.h"
#include "engines/ts_tanh.h"

namespace ts_engine {

// Two doubles as the lanes of one vector (two ladders on one setting, two
// points of an interpolation). Each lane's arithmetic is the scalar
// arithmetic, so its bits are the same.
using DoublePair = double __attribute__((vector_size(16)));

inline double laneTanh(double x) { return tanhOneExp(x); }
inline DoublePair laneTanh(DoublePair x) { return DoublePair{tanhOneExp(x[0]), tanhOneExp(x[1])}; }

// ladder4 with the factors of one g and k computed once, for the samples
// that share them, and its tanh taken through one exp (tanhOneExp): `run`
// stays within a few units in the last place of ladder4 with that g and k.
// The states st are double, or DoublePair for two ladders side by side.
class LadderFactors {
public:
    LadderFactors(double g, double k)
        : inv_(1.0 / (1.0 + g)), G_(g * inv_), G2_(G_ * G_), G3_(G2_ * G_), limited_(k >= 4.0), k_(std::max(0.0, k)),
          norm_(1.0 / (1.0 + k_ * G_ * G_ * G_ * G_)) {}
    template <class T>
    T run(T* st, T x, double c) const {
        T S = (G3_ * st[0] + G2_ * st[1] + G_ * st[2] + st[3]) * inv_;
        if (limited_) S = 2.0 * laneTanh(0.5 * S);
        T y = (c * laneTanh(x) - k_ * S) * norm_;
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

// n samples of voice(e, ladder): e = vs x env; ladder the factors, with
// k = 3.2 RES, of the cutoff smoothed toward CUTOFF x 2^(3 ENVAMT e) with a
// 6 ms time constant. While the envelope holds, e is a constant of the block,
// and once a smoothing step no longer moves the cutoff (at its target, or a
// rounding step short of it) no later step of the block does: the ladder's
// factors are constants for the rest of it.
template <class Voice>
inline void ladderVoiceBlock(ts_synth* s, double* out, int n, Voice voice) {
    const double vel = velScale(s), k = 3.2 * s->p[TS_P_RES];
    adsrRuns(
        s, out, n,
        [&](double* held, int m) {
            const double e = vel * s->envLevel;
            int i = 0;
            for (; i < m; ++i) {
                const double before = s->cutoffSm;
                smoothCutoff(s, 3.0, e, 0.006);
                if (s->cutoffSm == before) break;
                held[i] = voice(e, LadderFactors(ladderTan(s), k));
            }
            const LadderFactors ladder(ladderTan(s), k);
            for (; i < m; ++i) held[i] = voice(e, ladder);
        },
        [&] {
            const double e = vel * s->envLevel;
            smoothCutoff(s, 3.0, e, 0.006);
            return voice(e, LadderFactors(ladderTan(s), k));
        });
}

// sin and cos of 2 pi phase for a phase that moves by a fixed increment each
// step, by rotating the vector (cos, sin): two sines and two cosines per run
// instead of one sine per sample. A run of a block strays by no more than a
// few units in the last place from the sines of its phases.
class SineRotor {
public:
    SineRotor(double phase, double increment)
        : sin_(std::sin(kelm::dsp::kTwoPi * phase)), cos_(std::cos(kelm::dsp::kTwoPi * phase)),
          stepSin_(std::sin(kelm::dsp::kTwoPi * increment)), stepCos_(std::cos(kelm::dsp::kTwoPi * increment)) {}
    double sin() const { return sin_; }
    double cos() const { return cos_; }
    void step() {
        const double s = sin_ * stepCos_ + cos_ * stepSin_;
        cos_ = cos_ * stepCos_ - sin_ * stepSin_;
        sin_ = s;
    }

private:
    double sin_, cos_, stepSin_, stepCos_;
};

}  // namespace ts_engine
