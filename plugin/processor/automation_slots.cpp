#include "plugin/processor/automation_slots.h"

#include <algorithm>
#include <cstdio>

#include "plugin/processor/host_side.h"

namespace tshost {

void AutomationSlots::setMapJson(const std::string& text, HostSide& host) {
    AutoMapUpdate update;
    if (!parseAutoMap(text, update)) return;

    // The old targets are released here, on this thread, while the audio thread is kept out.
    std::array<bool, kNumAutoSlots> wasEnabled{};
    {
        const std::lock_guard<SpinLock> hold(lock_);
        for (size_t i = 0; i < maps_.size(); ++i) wasEnabled[i] = maps_[i].enabled;
        maps_ = std::move(update.slots);
    }
    mapText_ = text;

    for (const auto& [slot, value] : update.initialValues) {
        if (wasEnabled[static_cast<size_t>(slot)]) continue;
        host.setSlotValueQuietly(slot, std::clamp(value, 0.0f, 1.0f));
        pending_.drop(slot);
    }
    host.setSlotNames(update.names);
}

std::string AutomationSlots::valuesJson(const HostSide& host) const {
    std::string text = "[";
    char entry[48];
    for (int slot = 0; slot < kNumAutoSlots; ++slot) {
        bool enabled = false;
        {
            const std::lock_guard<SpinLock> hold(lock_);
            enabled = maps_[static_cast<size_t>(slot)].enabled;
        }
        if (!enabled) continue;
        if (text.size() > 1) text += ',';
        std::snprintf(entry, sizeof entry, "[%d,%.6f]", slot, static_cast<double>(host.slotValue(slot)));
        text += entry;
    }
    return text + "]";
}

void AutomationSlots::writeFromPage(int slot, float value, HostSide& host) {
    host.setSlotValueNotifyingHost(slot, value);
    pending_.drop(slot);
}

}  // namespace tshost
