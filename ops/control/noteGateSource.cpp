// The note gate: 1 while the note is held, 0 otherwise.

#include "ops/control/midi_value_source.h"

namespace kelm::ops {

class NoteGateSourceOp_Rt : public MidiValueSource<MidiValueRange{0.0, 1.0, 0.0}> {
public:
    using MidiValueSource::MidiValueSource;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_noteGateSource(Registry& registry) {
    registerOp<kelm::ops::NoteGateSourceOp_Rt>(registry, "noteGateSource");
}
}  // namespace tshost
