#pragma once
// Constants an engine derives from several settings at once (a note's mode
// coefficients, its oscillators' frequency ratios, an LFO's increment): kept
// in the record's `coef`, with the settings they came from in `coefKey`, and
// derived again only when one of those settings changed. A steady note thus
// costs a few comparisons per sample, and the values stay exactly the ones
// computed every sample would give.

#include <algorithm>
#include <cstddef>

#include "engines/ts_synth.h"

namespace ts_engine {

// The record's derived constants for `keys`, computed by compute(coef) when the
// keys differ from the last ones given (as they do after init).
template <std::size_t N, class Compute>
inline const double* derivedConstants(ts_synth* s, const double (&keys)[N], Compute compute) {
    static_assert(N <= TS_BAR_KEYS, "the record keeps at most TS_BAR_KEYS settings");
    if (!std::equal(keys, keys + N, s->coefKey)) {
        compute(s->coef);
        std::copy(keys, keys + N, s->coefKey);
    }
    return s->coef;
}

}  // namespace ts_engine
