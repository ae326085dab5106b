/*
 * Registers the included header's hi-hat voice by name.
 */
#include "ops/sources/metallic808.h"

namespace tshost {
// The qualified definition below needs this declaration first.
void ts_register_hihat808Voice(Registry& r);
}
void tshost::ts_register_hihat808Voice(Registry& r) {
    registerOp<kelm::ops::Hihat808VoiceOp_Rt>(r, "hihat808Voice");
}
