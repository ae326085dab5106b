#pragma once
// What a processor asks of the plug-in around it: the host-visible slot
// parameters and the latency report. Called on the threads the host calls the
// processor on (the message thread, the host's prepare and state calls),
// never on the audio or rendering thread, and never under the processor's
// build lock.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/processor/automation_map.h"
#include "plugin/processor/user_files.h"

namespace tshost {

class HostSide {
public:
    virtual ~HostSide() = default;
    virtual void reportLatency(int samples) = 0;
    // Stores a slot value without telling the host. Like every store on a
    // slot (the host's own moves too), it posts the value to the processor's
    // PendingSlotValues, which keep each slot's latest value.
    virtual void setSlotValueQuietly(int slot, float value) = 0;
    // Stores a slot value and tells the host (a move the page made); posted as above.
    virtual void setSlotValueNotifyingHost(int slot, float value) = 0;
    // Begins (true) or ends the host's change gesture on the slot.
    virtual void slotGesture(int slot, bool begin) = 0;
    // Every slot's display name (empty: the default name); the host is told to read them again.
    virtual void setSlotNames(const std::array<std::string, kNumAutoSlots>& names) = 0;

    // The host's "bypass" parameter, read and stored for the saved state.
    virtual bool bypassed() const = 0;
    virtual void setBypassedQuietly(bool on) = 0;
    // The user's folders and browser, for the page's library and exports.
    virtual UserPlaces& userPlaces() = 0;
};

}  // namespace tshost
