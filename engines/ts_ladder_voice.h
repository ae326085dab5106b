#pragma once
// The voice of the engines that end in the smoothed-cutoff ladder (0, 1, 18,
// 22, 26 and 27): a source times a drive into the four-pole ladder, whose
// cutoff glides toward CUTOFF x 2^(depth x ENVAMT x e) with e the velocity
// scale times the envelope, and the ladder's output times a gain and the
// envelope.

#include <algorithm>
#include <type_traits>

#include "engines/ts_synth_shared.h"

namespace ts_engine {

// Engines 0, 1, 18 and 22 keep the ladder's matrix step in `work`.
static_assert(LadderMatrix::kSize <= sizeof(ts_synth::work) / sizeof(double));

struct SmoothedLadder {
    double vs;        // velocity scale: e = vs x env
    double depthOct;  // the envelope's reach in octaves at ENVAMT 1
    double tauSec;    // the cutoff glide's time constant
    double k;         // resonance
    double drive;     // the source's gain into the ladder's tanh
    double gain;      // output gain before the envelope
};

// The setting the bank and zone engines (18, 22, 26, 27) share: k = 3.2 RES,
// the output weighted by outWeight.
inline SmoothedLadder bankLadder(const ts_synth* s, double outWeight) {
    const double vel = velScale(s), k = 3.2 * s->p[TS_P_RES];
    return {vel, 3.0, 0.006, k, 4.0 * s->p[TS_P_DRIVE] + 1.0, (0.45 * k + 1.0) * vel * s->p[TS_P_LEVEL] * outWeight};
}

// n samples of the voice under an ADSR with the stage times `times`; source()
// gives the source's next sample. The ladder's states `states` (the record's)
// are doubles, or Pairs for two channels through ladders on one setting (out
// then holds Pairs); they run in locals through the block. `matrix` is storage of LadderMatrix::kSize doubles for the ladder's
// matrix step, kept by the caller across blocks.
//
// Where the envelope holds, e is a constant of the run, and once a glide step
// no longer moves the cutoff (at its target, or a rounding step short of it)
// no later step of the run does: the ladder's factors are constants for the
// rest of it. There the sources come first, then their tanh two at a time,
// then the ladder, below its self-oscillation as one matrix step.
template <class T, class Times, class Source>
inline void renderSmoothedLadder(ts_synth* s, T* out, int n, const Times& times, const SmoothedLadder& v,
                                 T* states, double* matrix, Source source) {
    constexpr double kInputGain = 0.9;
    T st[4];
    std::copy(states, states + 4, st);
    adsrSpans(
        s, out, n, times,
        [&](T* run, int m) {
            const double env = s->envLevel, gain = v.gain * env;
            const double target = cutoffTarget(s, v.depthOct, v.vs * env), glide = cutoffGlide(s, v.tauSec);
            int i = 0;
            for (; i < m; ++i) {
                const double next = target + (s->cutoffSm - target) * glide;
                if (next == s->cutoffSm) break;
                s->cutoffSm = next;
                run[i] = LadderFactors(ladderTan(s), v.k).run(st, v.drive * source(), kInputGain) * gain;
            }
            if (i == m) return;
            const double g = ladderTan(s);
            const LadderFactors ladder(g, v.k);
            for (int j = i; j < m; ++j) run[j] = v.drive * source();
            if constexpr (std::is_same_v<T, double>) {
                tanhBlock(run + i, m - i);
                if (!ladder.limited()) {
                    LadderMatrix steps(LadderMatrix::derive(matrix, g, std::max(0.0, v.k)), st);
                    for (; i < m; ++i) run[i] = steps.step(kInputGain * run[i]) * gain;
                    steps.store(st);
                    return;
                }
            } else {
                for (int j = i; j < m; ++j) run[j] = tanhOf(run[j]);
            }
            for (; i < m; ++i) run[i] = ladder.runInput(st, kInputGain * run[i]) * gain;
        },
        [&] {
            const double env = s->envLevel;
            smoothCutoff(s, v.depthOct, v.vs * env, v.tauSec);
            return LadderFactors(ladderTan(s), v.k).run(st, v.drive * source(), kInputGain) * (v.gain * env);
        });
    std::copy(st, st + 4, states);
}

}  // namespace ts_engine
