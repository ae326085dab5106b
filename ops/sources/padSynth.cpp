/*
 * Registers the wavetable pad oscillator with the host as "padSynth".
 */
#include "ops/sources/padSynth.h"

namespace tshost {
void ts_register_padSynth(Registry& r);
}
void tshost::ts_register_padSynth(Registry& r) { registerOp<kelm::ops::PadSynthOp_Rt>(r, "padSynth"); }
