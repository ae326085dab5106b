#pragma once
// A block under the common ADSR split by what the envelope does in it. While
// the level holds (the sustain stage, the gate timer not running out within
// the block) the renderer gets the whole block at once and may treat the
// level and everything derived from it as constants; otherwise it renders
// sample by sample after each envelope step.

#include "engines/ts_synth_shared.h"

namespace ts_engine {

// True when the envelope holds its sustain level through the next n samples.
inline bool adsrHolds(const ts_synth* s, int n) {
    return s->envStage == TS_ENV_SUSTAIN && s->gateLen - s->gateCount > n;
}

// n samples under the common ADSR: held(out, n) renders a block whose level
// holds; otherwise each sample takes its envelope step and is moving() while
// the voice sounds, else 0.
template <class Held, class Moving>
inline void adsrRuns(ts_synth* s, double* out, int n, Held held, Moving moving) {
    if (adsrHolds(s, n)) {
        s->gateCount += n;
        held(out, n);
        return;
    }
    const StandardAdsrTimes times;
    for (int i = 0; i < n; ++i) out[i] = adsrRun(s, times) ? moving() : 0.0;
}

}  // namespace ts_engine
