/*
 * Registers the acoustic body processor from the header as "acousticBody".
 */
#include "ops/filters/acousticBody.h"

#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_acousticBody(Registry& r) { registerOp<kelm::ops::AcousticBodyOp_Rt>(r, "acousticBody"); }
}  // namespace tshost
