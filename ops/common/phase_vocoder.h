#pragma once
// Phase-vocoder analysis shared by the spectral pitch shifters: the true
// frequency of a bin from the advance of its phase between two frames.

#include <cmath>

#include "ops/common/helpers.h"

namespace kelm::dsp {

// Folds a phase deviation d (advance minus the bin's expected advance) into
// -pi..pi: q = d/pi truncated, moved one step away from zero when odd, then
// d - q*pi.
inline double foldPhaseDeviation(double d) {
    int64_t q = truncToInt(d / kPi, -(int64_t{1} << 52), int64_t{1} << 52, 0);
    if (q % 2 != 0) q += q > 0 ? 1 : -1;
    return d - static_cast<double>(q) * kPi;
}

// Deviation in bins of a bin's true frequency from its centre, given the phase
// now, the phase one hop earlier and the expected advance over that hop
// (2 pi k hop / N); hopsPerFrame = N / hop.
inline double binOffsetFromPhase(double phase, double previousPhase, double expectedAdvance, double hopsPerFrame) {
    return foldPhaseDeviation(phase - previousPhase - expectedAdvance) * hopsPerFrame / kTwoPi;
}

}  // namespace kelm::dsp
