/*
 * Binds the op class defined in the header to the name "userSampleWavetable".
 */
#include "ops/sources/userSampleWavetable.h"

namespace tshost {
void ts_register_userSampleWavetable(Registry& r);
}
void tshost::ts_register_userSampleWavetable(Registry& r) {
    registerOp<kelm::ops::UserSampleWavetableOp_Rt>(r, "userSampleWavetable");
}
