// The op library, one registration line per op, in ascending byte order of key.

#include "runtime/op_interface.h"

namespace tshost {

void ts_register_adsr(Registry& registry);
void ts_register_adsrEnv(Registry& registry);
void ts_register_dahdsr(Registry& registry);
void ts_register_digitalStateVariableOscillator(Registry& registry);
void ts_register_jdcOscillator(Registry& registry);
void ts_register_midiAftertouchSource(Registry& registry);
void ts_register_midiModWheelSource(Registry& registry);
void ts_register_midiNoteSource(Registry& registry);
void ts_register_midiPitchBendSource(Registry& registry);
void ts_register_midiVelocitySource(Registry& registry);
void ts_register_noteGateSource(Registry& registry);
void ts_register_pwmOsc(Registry& registry);
void ts_register_sineOsc(Registry& registry);
void ts_register_subOsc(Registry& registry);
void ts_register_vco(Registry& registry);
void ts_register_velocityScaledEnv(Registry& registry);

void ts_register_all(Registry& registry) {
    ts_register_adsr(registry);
    ts_register_adsrEnv(registry);
    ts_register_dahdsr(registry);
    ts_register_digitalStateVariableOscillator(registry);
    ts_register_jdcOscillator(registry);
    ts_register_midiAftertouchSource(registry);
    ts_register_midiModWheelSource(registry);
    ts_register_midiNoteSource(registry);
    ts_register_midiPitchBendSource(registry);
    ts_register_midiVelocitySource(registry);
    ts_register_noteGateSource(registry);
    ts_register_pwmOsc(registry);
    ts_register_sineOsc(registry);
    ts_register_subOsc(registry);
    ts_register_vco(registry);
    ts_register_velocityScaledEnv(registry);
}

}  // namespace tshost
