#pragma once
// The "seed" declarations of the ops that read one as a whole number: each
// value a host writes restarts its own sequence, so a seed never glides.

#include "ops/common/helpers.h"
#include "runtime/op_interface.h"

namespace kelm::dsp {

// Every 32-bit signed seed.
inline constexpr tshost::SelectorParam kSeedSelector{"seed", tshost::WholeNumbers{kIntMin, kIntMax}};
// The positive ones, for the ops that raise a seed below 1 to 1.
inline constexpr tshost::SelectorParam kPositiveSeedSelector{"seed", tshost::WholeNumbers{1, kIntMax}};

}  // namespace kelm::dsp
