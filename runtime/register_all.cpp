// The op library, one registration line per op, in ascending byte order of key.

#include "runtime/op_interface.h"

namespace tshost {

void ts_register_digitalStateVariableOscillator(Registry& registry);
void ts_register_jdcOscillator(Registry& registry);
void ts_register_pwmOsc(Registry& registry);
void ts_register_sineOsc(Registry& registry);
void ts_register_subOsc(Registry& registry);
void ts_register_vco(Registry& registry);

void ts_register_all(Registry& registry) {
    ts_register_digitalStateVariableOscillator(registry);
    ts_register_jdcOscillator(registry);
    ts_register_pwmOsc(registry);
    ts_register_sineOsc(registry);
    ts_register_subOsc(registry);
    ts_register_vco(registry);
}

}  // namespace tshost
