#pragma once
// The processor side of the 128 automation slots: the map the page installs,
// the host moves waiting for the audio thread, and the poll of the enabled
// slots' values. Both processors hold one.

#include <array>
#include <mutex>
#include <string>

#include "plugin/processor/automation_map.h"
#include "runtime/spin_lock.h"

namespace tshost {

class HostSide;

class AutomationSlots {
public:
    // Message thread. Installs an accepted map text (a refused one changes
    // nothing); a newly enabled slot starts at its given value without sending
    // it to the targets; the host is told the slots' names.
    void setMapJson(const std::string& text, HostSide& host);
    // [[slot,value],...] for the enabled slots.
    std::string valuesJson(const HostSide& host) const;
    // A page move of a slot (slot 0..127, value 0..1): the host hears of it,
    // and the audio thread does not apply it again.
    void writeFromPage(int slot, float value, HostSide& host);
    const std::string& mapText() const { return mapText_; }
    PendingSlotValues& pending() { return pending_; }

    // Audio thread. Hands each target of every enabled slot the host moved
    // since the last block to write(target, value). The map is only tried:
    // while the message thread swaps it, the moves wait a block.
    template <class Write>
    void applyPending(Write&& write) {
        std::unique_lock<SpinLock> hold(lock_, std::try_to_lock);
        if (!hold.owns_lock()) return;
        for (size_t slot = 0; slot < maps_.size(); ++slot) {
            const AutoSlotMap& entry = maps_[slot];
            if (!entry.enabled) continue;
            const float v = pending_.take(static_cast<int>(slot));
            if (v < 0.0f) continue;
            for (const AutoTarget& t : entry.targets) write(t, t.map(static_cast<double>(v)));
        }
    }

private:
    PendingSlotValues pending_;
    mutable SpinLock lock_;  // guards maps_; the audio thread only tries it
    std::array<AutoSlotMap, kNumAutoSlots> maps_;
    std::string mapText_;
};

}  // namespace tshost
