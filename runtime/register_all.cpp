// The op library, one registration line per op, in ascending byte order of key.

#include "runtime/op_interface.h"

namespace tshost {

void ts_register_abs(Registry&);
void ts_register_analogVCA(Registry&);
void ts_register_busSum(Registry&);
void ts_register_clamp(Registry&);
void ts_register_combine(Registry&);
void ts_register_constant(Registry&);
void ts_register_crossfade(Registry&);
void ts_register_curve(Registry&);
void ts_register_fanOut(Registry&);
void ts_register_gain(Registry&);
void ts_register_linToDb(Registry&);
void ts_register_mix(Registry&);
void ts_register_modScaleBias(Registry&);
void ts_register_polarity(Registry&);
void ts_register_scaleBy(Registry&);
void ts_register_select(Registry&);
void ts_register_sign(Registry&);
void ts_register_uniBi(Registry&);
void ts_register_virtualEarthBuss(Registry&);
void ts_register_z1(Registry&);

void ts_register_all(Registry& registry) {
    (void)registry;
    ts_register_abs(registry);
    ts_register_analogVCA(registry);
    ts_register_busSum(registry);
    ts_register_clamp(registry);
    ts_register_combine(registry);
    ts_register_constant(registry);
    ts_register_crossfade(registry);
    ts_register_curve(registry);
    ts_register_fanOut(registry);
    ts_register_gain(registry);
    ts_register_linToDb(registry);
    ts_register_mix(registry);
    ts_register_modScaleBias(registry);
    ts_register_polarity(registry);
    ts_register_scaleBy(registry);
    ts_register_select(registry);
    ts_register_sign(registry);
    ts_register_uniBi(registry);
    ts_register_virtualEarthBuss(registry);
    ts_register_z1(registry);
}

}  // namespace tshost
