/*
 * Registers the sample voice class under the name "sampleVoice".
 */
#include "ops/sources/sampleVoice.h"

namespace tshost {
void ts_register_sampleVoice(Registry& r);
}
void tshost::ts_register_sampleVoice(Registry& r) { registerOp<kelm::ops::SampleVoiceOp_Rt>(r, "sampleVoice"); }
