// The op registry of the ThreadSanitizer build: the ops the stress tests
// render or create on several threads ("constant" in the processor soak,
// "grainEngine" with its shared samples in the meters stress, the ops seeded
// by their creation number, "circuitChaos" and "drift", and those that draw
// process-wide state at creation: the shared bank of "wavetableMorphScanner"
// and the shared warm-ups of "tapeHysteresis").
// That build compiles no other op: none of them would run there.

#include "runtime/op_interface.h"

namespace tshost {

void ts_register_circuitChaos(Registry& registry);
void ts_register_constant(Registry& registry);
void ts_register_drift(Registry& registry);
void ts_register_grainEngine(Registry& registry);
void ts_register_tapeHysteresis(Registry& registry);
void ts_register_wavetableMorphScanner(Registry& registry);

void ts_register_all(Registry& registry) {
    ts_register_circuitChaos(registry);
    ts_register_constant(registry);
    ts_register_drift(registry);
    ts_register_grainEngine(registry);
    ts_register_tapeHysteresis(registry);
    ts_register_wavetableMorphScanner(registry);
}

}  // namespace tshost
