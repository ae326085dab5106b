#pragma once
// Block parts of the engines that end in the smoothed-cutoff ladder (18, 22,
// 26 and 27): the envelope, cutoff and ladder coefficient of each sample, held
// constant while the note holds; and a sine stepped by rotation.

#include <cmath>

#include "engines/ts_adsr_runs.h"

namespace ts_engine {

// n samples of voice(e, g): e = vs x env, g the ladder's coefficient of the
// cutoff smoothed toward CUTOFF x 2^(3 ENVAMT e) with a 6 ms time constant.
// While the envelope holds, e is a constant of the block, and once a smoothing
// step no longer moves the cutoff (at its target, or a rounding step short of
// it) no later step of the block does: g is a constant for the rest of it.
template <class Voice>
inline void ladderVoiceBlock(ts_synth* s, double* out, int n, Voice voice) {
    const double vel = velScale(s);
    adsrRuns(
        s, out, n,
        [&](double* held, int m) {
            const double e = vel * s->envLevel;
            int i = 0;
            for (; i < m; ++i) {
                const double before = s->cutoffSm;
                smoothCutoff(s, 3.0, e, 0.006);
                if (s->cutoffSm == before) break;
                held[i] = voice(e, ladderTan(s));
            }
            const double g = ladderTan(s);
            for (; i < m; ++i) held[i] = voice(e, g);
        },
        [&] {
            const double e = vel * s->envLevel;
            smoothCutoff(s, 3.0, e, 0.006);
            return voice(e, ladderTan(s));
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
