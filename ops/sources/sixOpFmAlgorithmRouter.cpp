/*
 * Registers the six-operator voice with the runtime's registry under the name
 * "sixOpFmAlgorithmRouter".
 */
#include "ops/sources/sixOpFmAlgorithmRouter.h"

namespace tshost {
void ts_register_sixOpFmAlgorithmRouter(Registry& r);
}
void tshost::ts_register_sixOpFmAlgorithmRouter(Registry& r) {
    registerOp<kelm::ops::SixOpFmAlgorithmRouterOp_Rt>(r, "sixOpFmAlgorithmRouter");
}
