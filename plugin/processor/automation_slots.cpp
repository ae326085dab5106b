/*
 * Keeps track of which slots drive their targets, and in what order, across map changes, page
 * writes, saved states and new engines. The methods here read or rewrite the marks the automation
 * step leaves: sent_ for whether a slot drives, and sentAt_, counted by movesSent_, for when it
 * last moved. Calls to the host are made outside lock_, so they do not keep the audio thread from
 * the map.
 */
#include "plugin/processor/automation_slots.h"

#include <algorithm>
#include <cstdio>

namespace tshost {

bool AutomationSlots::installMap(const std::string& text, HostSide& host) {
    AutoMapUpdate update;
    if (!parseAutoMap(text, update)) return false;

    // The old targets are released here, on this thread, while the audio thread is kept out.
    std::array<bool, kNumAutoSlots> wasEnabled{};
    {
        const std::lock_guard<SpinLock> hold(lock_);
        for (size_t i = 0; i < maps_.size(); ++i) {
            // Noted before the maps are replaced, because the initial values below go only to
            // slots the old map had disabled.
            wasEnabled[i] = maps_[i].enabled;
            // A disabled slot drives nothing; enabled again, it drives from its next move.
            if (!update.slots[i].enabled) sent_[i].store(false, std::memory_order_release);
        }
        maps_ = std::move(update.slots);
    }
    mapText_ = text;

    for (const auto& [slot, value] : update.initialValues) {
        if (wasEnabled[static_cast<size_t>(slot)]) continue;
        host.setSlotValueQuietly(slot, std::clamp(value, 0.0f, 1.0f));
        // Storing the value posted it as a host move; dropping that leaves it held without
        // reaching the targets.
        forget(slot);
    }
    host.setSlotNames(update.names);
    return true;
}

std::vector<ParamReach> AutomationSlots::reach() const {
    std::vector<ParamReach> ranges;
    const std::lock_guard<SpinLock> hold(lock_);
    for (int slot = 0; slot < kNumAutoSlots; ++slot) {
        const AutoSlotMap& entry = maps_[static_cast<size_t>(slot)];
        if (!entry.enabled) continue;
        for (const AutoTarget& t : entry.targets) {
            if (!t.mix.empty() || t.layer) continue;
            // map runs steadily between its ends, so these two values bound it. lo may lie above
            // hi: 1 to 0 is recorded as 0 to 1, and a second slot covering 0.5 to 2 widens that to
            // 0 to 2.
            const double a = t.map(0.0), b = t.map(1.0);
            const int channel = std::max(t.ch, -1);
            auto same = std::find_if(ranges.begin(), ranges.end(), [&](const ParamReach& r) {
                return r.node == t.node && r.param == t.param && r.channel == channel;
            });
            if (same == ranges.end()) {
                same = ranges.insert(ranges.end(), ParamReach{t.node, t.param, std::min(a, b), std::max(a, b), channel, {}});
            } else {
                same->lo = std::min({same->lo, a, b});
                same->hi = std::max({same->hi, a, b});
            }
            if (drives(slot)) same->present.push_back(t.map(pending_.latest(slot)));
        }
    }
    return ranges;
}

// Counts per slot, so two slots on one parameter count twice. Layer targets are included, unlike
// in reach.
int AutomationSlots::graphTargetCount() const {
    const std::lock_guard<SpinLock> hold(lock_);
    int count = 0;
    for (const AutoSlotMap& entry : maps_)
        if (entry.enabled)
            count += static_cast<int>(std::count_if(entry.targets.begin(), entry.targets.end(),
                                                    [](const AutoTarget& t) { return t.mix.empty(); }));
    return count;
}

std::string AutomationSlots::valuesJson() const {
    std::string text = "[";
    char entry[48];
    for (int slot = 0; slot < kNumAutoSlots; ++slot) {
        bool enabled = false;
        {
            // Held for one flag at a time, which keeps the text formatting out of the lock.
            const std::lock_guard<SpinLock> hold(lock_);
            enabled = maps_[static_cast<size_t>(slot)].enabled;
        }
        if (!enabled) continue;
        if (text.size() > 1) text += ',';
        std::snprintf(entry, sizeof entry, "[%d,%.6f]", slot, static_cast<double>(pending_.latest(slot)));
        text += entry;
    }
    return text + "]";
}

void AutomationSlots::writeFromPage(int slot, float value, HostSide& host) {
    host.setSlotValueNotifyingHost(slot, value);
    // Has to follow the write, which posts the value; the other way round the audio thread would
    // send it to the targets.
    forget(slot);
}

void AutomationSlots::forget(int slot) {
    pending_.drop(slot);
    // sentAt_ keeps its old count, which drivingOrder ignores while the slot does not drive.
    sent_[static_cast<size_t>(slot)].store(false, std::memory_order_release);
}

int AutomationSlots::drivingOrder(SlotOrder& order) const {
    int count = 0;
    for (int slot = 0; slot < kNumAutoSlots; ++slot)
        if (drives(slot)) order[static_cast<size_t>(count++)] = slot;
    // With slot 3 sent as move 12, slot 7 as move 9 and slot 1 still waiting, the order becomes 7,
    // 3, 1.
    sortByMoves(order, count);
    return count;
}

void AutomationSlots::readValues(HostParamValues& out) const {
    for (int slot = 0; slot < kNumAutoSlots; ++slot) {
        out.slots[static_cast<size_t>(slot)] = pending_.latest(slot);
        out.drives[static_cast<size_t>(slot)] = drives(slot);
    }
    const std::lock_guard<SpinLock> hold(lock_);
    SlotOrder order;
    const int count = drivingOrder(order);
    // Only the first count entries of order have been written.
    out.moveOrder.assign(order.begin(), order.begin() + count);
}

void AutomationSlots::restoreValues(const HostParamValues& saved, HostSide& host) {
    for (int slot = 0; slot < kNumAutoSlots; ++slot) {
        host.setSlotValueQuietly(slot, saved.slots[static_cast<size_t>(slot)]);
        // Every value goes to the engines in the saved order, not as a host move.
        pending_.drop(slot);
        sent_[static_cast<size_t>(slot)].store(saved.drives[static_cast<size_t>(slot)], std::memory_order_release);
    }
    const std::lock_guard<SpinLock> hold(lock_);
    // Counting goes on from movesSent_, so restored moves rank after every earlier one and are
    // newer than any mark already taken. With movesSent_ at 20, a saved order of 7, 3 gives slot 7
    // the count 21 and slot 3 the count 22.
    for (const int slot : saved.moveOrder) sentAt_[static_cast<size_t>(slot)] = ++movesSent_;
}

void AutomationSlots::replayMovedSince(MoveMark mark, const void* engine) {
    const std::lock_guard<SpinLock> hold(lock_);
    // A move counted exactly at mark was covered by applyDriving, so mark 40 replays from 41 on.
    requestReplayLocked(engine, [&](int slot) { return sentAt_[static_cast<size_t>(slot)] > mark; });
}

void AutomationSlots::replayDriving(const void* engine) {
    const std::lock_guard<SpinLock> hold(lock_);
    // Names every slot; applyPending passes over those that are disabled or do not drive when it
    // plays the list.
    requestReplayLocked(engine, [](int) { return true; });
}

}  // namespace tshost
