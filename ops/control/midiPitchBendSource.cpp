// The pitch bend in semitones, -2 .. +2.

#include "ops/control/midi_value_source.h"

namespace kelm::ops {

class MidiPitchBendSourceOp_Rt : public MidiValueSource<MidiValueRange{-2.0, 2.0, 0.0}> {
public:
    using MidiValueSource::MidiValueSource;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_midiPitchBendSource(Registry& registry) {
    registerOp<kelm::ops::MidiPitchBendSourceOp_Rt>(registry, "midiPitchBendSource");
}
}  // namespace tshost
