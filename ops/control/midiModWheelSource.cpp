// The mod wheel position, 0 .. 1.

#include "ops/control/midi_value_source.h"

namespace kelm::ops {

// All behaviour comes from the base template: the output rests at 0 until "value" is set, then
// each block is filled with it.
class MidiModWheelSourceOp_Rt : public MidiValueSource<MidiValueRange{0.0, 1.0, 0.0}> {
public:
    using MidiValueSource::MidiValueSource;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_midiModWheelSource(Registry& registry) {
    registerOp<kelm::ops::MidiModWheelSourceOp_Rt>(registry, "midiModWheelSource");
}
}  // namespace tshost
