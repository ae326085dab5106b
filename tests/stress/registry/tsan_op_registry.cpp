// The op registry of the ThreadSanitizer build: the ops the stress tests
// render ("constant" in the processor soak, "grainEngine" with its shared
// samples in the meters stress). That build compiles no other op: none of
// them would run there.

#include "runtime/op_interface.h"

namespace tshost {

void ts_register_constant(Registry& registry);
void ts_register_grainEngine(Registry& registry);

void ts_register_all(Registry& registry) {
    ts_register_constant(registry);
    ts_register_grainEngine(registry);
}

}  // namespace tshost
