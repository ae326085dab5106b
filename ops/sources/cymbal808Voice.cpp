/*
 * Registers a voice op under the name "cymbal808Voice".
 */
#include "ops/sources/metallic808.h"

namespace tshost {
// The qualified definition below needs this declaration first.
void ts_register_cymbal808Voice(Registry& r);
}
void tshost::ts_register_cymbal808Voice(Registry& r) {
    registerOp<kelm::ops::Cymbal808VoiceOp_Rt>(r, "cymbal808Voice");
}
