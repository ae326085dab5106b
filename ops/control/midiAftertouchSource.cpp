// The channel pressure (aftertouch), 0 .. 1.

#include "ops/control/midi_value_source.h"

namespace kelm::ops {

// Supplies the limits 0 and 1 and the initial value 0 to the shared held-value source, whose
// constructor it inherits for registration.
class MidiAftertouchSourceOp_Rt : public MidiValueSource<MidiValueRange{0.0, 1.0, 0.0}> {
public:
    using MidiValueSource::MidiValueSource;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_midiAftertouchSource(Registry& registry) {
    registerOp<kelm::ops::MidiAftertouchSourceOp_Rt>(registry, "midiAftertouchSource");
}
}  // namespace tshost
