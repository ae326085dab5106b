// The voice's MIDI note number, 0 .. 127; middle C (60) until a note sets it.

#include "ops/control/midi_value_source.h"

namespace kelm::ops {

class MidiNoteSourceOp_Rt : public MidiValueSource<MidiValueRange{0.0, 127.0, 60.0}> {
public:
    using MidiValueSource::MidiValueSource;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_midiNoteSource(Registry& registry) {
    registerOp<kelm::ops::MidiNoteSourceOp_Rt>(registry, "midiNoteSource");
}
}  // namespace tshost
