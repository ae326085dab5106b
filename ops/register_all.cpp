// The op library, one registration line per op, in ascending byte order of key.
// Regenerate with scripts/gen_register_all.py after adding an op unit.

#include "runtime/op_interface.h"

namespace tshost {

// Fills a Registry by calling one free function per op, all of them handed the same reference. The
// functions are only declared here, so each definition has to come from another unit with exactly
// this name and signature in namespace tshost; an absent one shows up when linking, not when
// compiling. Control then runs straight down the calls in ts_register_all, with no branch and no
// state kept between them. A new op needs both a declaration and a call: a declaration alone
// registers nothing, and a call alone does not compile.
void ts_register_abs(Registry& registry);
void ts_register_adsr(Registry& registry);
// Byte order puts a name before its own extensions, so adsr comes ahead of adsrEnv.
void ts_register_adsrEnv(Registry& registry);
void ts_register_analogVCA(Registry& registry);
void ts_register_autopan(Registry& registry);
void ts_register_bbdDelay(Registry& registry);
void ts_register_busSum(Registry& registry);
void ts_register_clamp(Registry& registry);
void ts_register_combine(Registry& registry);
void ts_register_constant(Registry& registry);
void ts_register_crossfade(Registry& registry);
void ts_register_curve(Registry& registry);
void ts_register_dahdsr(Registry& registry);
void ts_register_delay(Registry& registry);
void ts_register_digitalStateVariableOscillator(Registry& registry);
void ts_register_fanOut(Registry& registry);
void ts_register_fdnCore(Registry& registry);
void ts_register_gain(Registry& registry);
void ts_register_grainEngine(Registry& registry);
void ts_register_jdcOscillator(Registry& registry);
void ts_register_linToDb(Registry& registry);
void ts_register_midiAftertouchSource(Registry& registry);
void ts_register_midiModWheelSource(Registry& registry);
void ts_register_midiNoteSource(Registry& registry);
void ts_register_midiPitchBendSource(Registry& registry);
void ts_register_midiVelocitySource(Registry& registry);
void ts_register_mix(Registry& registry);
void ts_register_modScaleBias(Registry& registry);
void ts_register_msDecode(Registry& registry);
void ts_register_msEncode(Registry& registry);
void ts_register_noteGateSource(Registry& registry);
void ts_register_panner(Registry& registry);
void ts_register_pingPong(Registry& registry);
void ts_register_plate(Registry& registry);
void ts_register_polarity(Registry& registry);
void ts_register_pwmOsc(Registry& registry);
void ts_register_scaleBy(Registry& registry);
void ts_register_schroederChain(Registry& registry);
void ts_register_select(Registry& registry);
void ts_register_sign(Registry& registry);
void ts_register_sineOsc(Registry& registry);
void ts_register_subOsc(Registry& registry);
void ts_register_uniBi(Registry& registry);
void ts_register_vco(Registry& registry);
void ts_register_velocityScaledEnv(Registry& registry);
void ts_register_virtualEarthBuss(Registry& registry);
void ts_register_voicePanSpread(Registry& registry);
void ts_register_z1(Registry& registry);

// Naming each function directly also makes the linker pull in its object file when the ops sit in
// a static library, where a unit nobody refers to would be left out. No result is returned or
// checked, so an exception from one call would end the list there with the earlier calls already
// made. Nothing records that the function has run: a second call on the same registry repeats the
// whole sequence.
void ts_register_all(Registry& registry) {
    ts_register_abs(registry);
    ts_register_adsr(registry);
    ts_register_adsrEnv(registry);
    ts_register_analogVCA(registry);
    ts_register_autopan(registry);
    ts_register_bbdDelay(registry);
    ts_register_busSum(registry);
    ts_register_clamp(registry);
    ts_register_combine(registry);
    ts_register_constant(registry);
    ts_register_crossfade(registry);
    ts_register_curve(registry);
    ts_register_dahdsr(registry);
    ts_register_delay(registry);
    ts_register_digitalStateVariableOscillator(registry);
    ts_register_fanOut(registry);
    ts_register_fdnCore(registry);
    ts_register_gain(registry);
    ts_register_grainEngine(registry);
    ts_register_jdcOscillator(registry);
    ts_register_linToDb(registry);
    ts_register_midiAftertouchSource(registry);
    ts_register_midiModWheelSource(registry);
    ts_register_midiNoteSource(registry);
    ts_register_midiPitchBendSource(registry);
    ts_register_midiVelocitySource(registry);
    ts_register_mix(registry);
    ts_register_modScaleBias(registry);
    ts_register_msDecode(registry);
    ts_register_msEncode(registry);
    ts_register_noteGateSource(registry);
    ts_register_panner(registry);
    ts_register_pingPong(registry);
    ts_register_plate(registry);
    ts_register_polarity(registry);
    ts_register_pwmOsc(registry);
    ts_register_scaleBy(registry);
    ts_register_schroederChain(registry);
    ts_register_select(registry);
    // The first differing character decides the place: sign precedes sineOsc because g sorts
    // before n.
    ts_register_sign(registry);
    ts_register_sineOsc(registry);
    ts_register_subOsc(registry);
    ts_register_uniBi(registry);
    ts_register_vco(registry);
    ts_register_velocityScaledEnv(registry);
    ts_register_virtualEarthBuss(registry);
    ts_register_voicePanSpread(registry);
    ts_register_z1(registry);
}

}  // namespace tshost
