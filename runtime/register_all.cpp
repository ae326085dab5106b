// The op library, one registration line per op, in ascending byte order of key.

#include "runtime/op_interface.h"

namespace tshost {

void ts_register_autopan(Registry& registry);
void ts_register_bbdDelay(Registry& registry);
void ts_register_delay(Registry& registry);
void ts_register_msDecode(Registry& registry);
void ts_register_msEncode(Registry& registry);
void ts_register_panner(Registry& registry);
void ts_register_pingPong(Registry& registry);
void ts_register_voicePanSpread(Registry& registry);

void ts_register_all(Registry& registry) {
    ts_register_autopan(registry);
    ts_register_bbdDelay(registry);
    ts_register_delay(registry);
    ts_register_msDecode(registry);
    ts_register_msEncode(registry);
    ts_register_panner(registry);
    ts_register_pingPong(registry);
    ts_register_voicePanSpread(registry);
}

}  // namespace tshost
