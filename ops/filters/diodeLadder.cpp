// Registration of the diode-ladder low-pass (the model is in diodeLadder.h).

#include "ops/filters/diodeLadder.h"

namespace tshost {
void ts_register_diodeLadder(Registry& r) { registerOp<kelm::ops::DiodeLadderOp_Rt>(r, "diodeLadder"); }
}  // namespace tshost
