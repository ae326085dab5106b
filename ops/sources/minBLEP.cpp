/*
 * Registers the band-limited saw with the host as "minBLEP".
 */
#include "ops/sources/minBLEP.h"

namespace tshost {
void ts_register_minBLEP(Registry& r);
}
void tshost::ts_register_minBLEP(Registry& r) { registerOp<kelm::ops::MinBLEPOp_Rt>(r, "minBLEP"); }
