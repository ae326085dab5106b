// The note's velocity, 0 .. 1; full velocity until a note sets it.

#include "ops/control/midi_value_source.h"

namespace kelm::ops {

class MidiVelocitySourceOp_Rt : public MidiValueSource<MidiValueRange{0.0, 1.0, 1.0}> {
public:
    using MidiValueSource::MidiValueSource;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_midiVelocitySource(Registry& registry) {
    registerOp<kelm::ops::MidiVelocitySourceOp_Rt>(registry, "midiVelocitySource");
}
}  // namespace tshost
