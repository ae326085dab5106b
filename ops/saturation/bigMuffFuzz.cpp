/*
 * Registers the fuzz op, whose whole implementation is in the header.
 */
#include "ops/saturation/bigMuffFuzz.h"

namespace tshost {
void ts_register_bigMuffFuzz(Registry& r) { registerOp<kelm::ops::BigMuffFuzzOp_Rt>(r, "bigMuffFuzz"); }
}  // namespace tshost
