// Op rows read against peer rows of the same program. A bench file lists its
// pairs at namespace scope, and after the run the program prints, for each
// pair whose rows both ran, the op's time per item over the peer's: a figure
// taken on one machine in one run, so it holds where the times themselves
// wander.
#pragma once

#include <initializer_list>

namespace tsbench {

struct PeerRatio {
    const char* op;    // a row's name, as the console prints it
    const char* peer;
};

// Adds pairs to print; returns true, so that a file can declare them as
// `const bool kLadderRatios = tsbench::printRatios({...});`.
bool printRatios(std::initializer_list<PeerRatio> ratios);

}  // namespace tsbench
