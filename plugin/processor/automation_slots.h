#pragma once
// The processor side of the 128 automation slots: the map the page installs,
// the host moves waiting for the audio thread, what the slots have sent to
// their targets, and the poll of the enabled slots' values. Both processors
// hold one.
//
// A slot's value drives its targets once the automation step has sent it to
// them, and while a host move waits for that step. Such values outlive the
// engine: every new engine gets them before it sounds, and the saved state
// keeps them. A value the slot only holds (a newly enabled slot's initial
// value, a page write, which reaches the targets by the page's own path)
// drives nothing.

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plugin/processor/automation_map.h"
#include "plugin/processor/host_side.h"
#include "plugin/processor/host_state.h"
#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "runtime/spin_lock.h"

namespace tshost {

class AutomationSlots {
public:
    // Message thread. Installs an accepted map text (a refused one changes
    // nothing; false); a newly enabled slot starts at its given value without
    // sending it to the targets, and drives them from its next move; a slot
    // that stays enabled keeps driving, through its new targets (its value
    // goes to the audio thread again); the host is told the slots' names.
    // A target a slot drove that no slot drives under the new map is handed,
    // with the value it was driven to, to undriven(target, value).
    template <class Undriven>
    bool setMapJson(const std::string& text, HostSide& host, Undriven&& undriven);
    // [[slot,value],...] for the enabled slots.
    std::string valuesJson() const;
    // A page move of a slot (slot 0..127, value 0..1): the host hears of it,
    // and the audio thread does not apply it again.
    void writeFromPage(int slot, float value, HostSide& host);
    const std::string& mapText() const { return mapText_; }
    PendingSlotValues& pending() { return pending_; }

    // ------------------------------------------------------------ saved state
    // Every slot's value as the host holds it, and whether it drives.
    void readValues(HostParamValues& out) const;
    // Gives every slot its saved value, also one it holds already. A value
    // saved as driving reaches the targets again (waiting as a host move);
    // any other is only held.
    void restoreValues(const HostParamValues& saved, HostSide& host);

    // ------------------------------------------------------------ new engines
    // Building thread, before a new engine is published (or the map changing):
    // hands write(target, value) every target of each enabled slot whose value
    // drives, at the slot's current value.
    template <class Write>
    void applyDriving(Write&& write) const {
        const std::lock_guard<SpinLock> hold(lock_);
        for (int slot = 0; slot < kNumAutoSlots; ++slot) {
            const AutoSlotMap& entry = maps_[static_cast<size_t>(slot)];
            if (!entry.enabled || !drives(slot)) continue;
            const double v = pending_.latest(slot);
            for (const AutoTarget& t : entry.targets) write(t, t.map(v));
        }
    }
    // How far the enabled slots can move their node targets: every node
    // target of every slot (not a layer's or a mix component), one entry per
    // node, parameter and channel (-1: every channel), over the union of the
    // slots' ranges.
    std::vector<ParamReach> reach() const;

    // Right after a new engine is published, or after anything else wrote a
    // driven target: the driving values go to the audio thread once more, so
    // that the targets play them again (a move sent to the replaced engine
    // while the new one was built reaches the new one too).
    void repostDriving();

    // ------------------------------------------------------------ audio thread
    // Hands each target of every enabled slot the host moved since the last
    // block to write(target, value). The map is only tried: while the message
    // thread holds it, the moves wait a block (offline the block waits for it).
    template <class Write>
    void applyPending(Write&& write) {
        std::unique_lock<SpinLock> hold(lock_, std::defer_lock);
        if (!lockForAudio(hold)) return;
        for (size_t slot = 0; slot < maps_.size(); ++slot) {
            const AutoSlotMap& entry = maps_[slot];
            if (!entry.enabled) continue;
            const float v = pending_.take(static_cast<int>(slot));
            if (v < 0.0f) continue;
            sent_[slot].store(true, std::memory_order_release);
            for (const AutoTarget& t : entry.targets) write(t, t.map(static_cast<double>(v)));
        }
    }

private:
    // Every target of a driving slot, with the value it drives it to.
    std::vector<std::pair<AutoTarget, double>> drivenTargets() const {
        std::vector<std::pair<AutoTarget, double>> driven;
        applyDriving([&](const AutoTarget& t, double value) { driven.emplace_back(t, value); });
        return driven;
    }
    bool installMap(const std::string& text, HostSide& host);

    bool drives(int slot) const {
        return sent_[static_cast<size_t>(slot)].load(std::memory_order_acquire) || pending_.waiting(slot);
    }
    // The slot's value stays where it is and drives nothing.
    void forget(int slot);

    PendingSlotValues pending_;
    mutable SpinLock lock_;  // guards maps_; the audio thread only tries it
    std::array<AutoSlotMap, kNumAutoSlots> maps_;
    // The automation step sent the slot's value to its current targets.
    std::array<std::atomic<bool>, kNumAutoSlots> sent_{};
    std::string mapText_;
};

template <class Undriven>
bool AutomationSlots::setMapJson(const std::string& text, HostSide& host, Undriven&& undriven) {
    const std::vector<std::pair<AutoTarget, double>> before = drivenTargets();
    if (!installMap(text, host)) return false;
    const std::vector<std::pair<AutoTarget, double>> after = drivenTargets();
    for (const auto& driven : before) {
        const AutoTarget& target = driven.first;
        const bool stillDriven =
            std::any_of(after.begin(), after.end(), [&](const auto& a) { return a.first.sameTarget(target); });
        if (!stillDriven) undriven(target, driven.second);
    }
    repostDriving();
    return true;
}

}  // namespace tshost
