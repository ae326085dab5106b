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
//
// Where two slots reach one target, the later write wins. So the slots keep
// the order in which the automation step sent them (within a block, slot
// order), and whatever gives an engine the driving values again (a new
// engine, the values a page write covered, a restored state) sends them in
// that order: the engine plays the host's last move.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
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
    // with the value it was driven to, to undriven(target, value). The
    // running engine gets the new targets' values through replayDriving.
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
    // Every slot's value as the host holds it, whether it drives, and the
    // order of the driving slots' moves.
    void readValues(HostParamValues& out) const;
    // Gives every slot its saved value, also one it holds already. A value
    // saved as driving drives the targets again, as moved in the saved
    // order; any other is only held. The running engine gets the driving
    // values through replayDriving.
    void restoreValues(const HostParamValues& saved, HostSide& host);

    // ------------------------------------------------------------ new engines
    // The moves sent so far: what applyDriving gave an engine.
    using MoveMark = uint64_t;

    // Building thread, before a new engine is published (or the map
    // changing): hands write(target, value) every target of each enabled
    // slot whose value drives, at the slot's current value, in the order of
    // the moves (see drivingOrder). Returns the moves it covers.
    template <class Write>
    MoveMark applyDriving(Write&& write) const {
        const std::lock_guard<SpinLock> hold(lock_);
        SlotOrder order;
        const int count = drivingOrder(order);
        for (int i = 0; i < count; ++i) {
            const int slot = order[static_cast<size_t>(i)];
            if (maps_[static_cast<size_t>(slot)].enabled) sendLatest(slot, write);
        }
        return movesSent_;
    }
    // How far the enabled slots can move their node targets: every node
    // target of every slot (not a layer's or a mix component), one entry per
    // node, parameter and channel (-1: every channel), over the union of the
    // slots' ranges, with the value each driving slot holds there now.
    std::vector<ParamReach> reach() const;
    // The targets of the enabled slots that are parameters of a graph (not a
    // mix component): what the audio thread may write a first time.
    int graphTargetCount() const;

    // Right after `engine` is published with what applyDriving gave it at
    // `mark`: the moves the audio thread sent since (to the engine it
    // replaced) reach it too, in their order, at its first block.
    void replayMovedSince(MoveMark mark, const void* engine);
    // After anything else wrote a driven target of `engine` (or the map
    // changed): every driving value reaches it again at its next block, in
    // the order of the moves, so that the targets play them again.
    void replayDriving(const void* engine);

    // ------------------------------------------------------------ audio thread
    // At the start of `engine`'s block: hands write(target, value) the values
    // a replay asked for it, then each target of every enabled slot the host
    // moved since the last block, in slot order. The map is only tried: while
    // the message thread holds it, both wait a block (offline the block
    // waits for it).
    template <class Write>
    void applyPending(const void* engine, Write&& write) {
        std::unique_lock<SpinLock> hold(lock_, std::defer_lock);
        if (!lockForAudio(hold)) return;
        if (replayTo_ == engine && replayCount_ > 0) {
            sortByMoves(replay_, replayCount_);
            for (int i = 0; i < replayCount_; ++i) {
                const int slot = replay_[static_cast<size_t>(i)];
                if (maps_[static_cast<size_t>(slot)].enabled && drives(slot)) sendLatest(slot, write);
            }
            replayCount_ = 0;
        }
        for (size_t slot = 0; slot < maps_.size(); ++slot) {
            const AutoSlotMap& entry = maps_[slot];
            if (!entry.enabled) continue;
            const float v = pending_.take(static_cast<int>(slot));
            if (v < 0.0f) continue;
            sent_[slot].store(true, std::memory_order_release);
            sentAt_[slot] = ++movesSent_;
            for (const AutoTarget& t : entry.targets) write(t, t.map(static_cast<double>(v)));
        }
    }

private:
    using SlotOrder = std::array<int, kNumAutoSlots>;

    // Every target of a driving slot, with the value it drives it to.
    std::vector<std::pair<AutoTarget, double>> drivenTargets() const {
        std::vector<std::pair<AutoTarget, double>> driven;
        applyDriving([&](const AutoTarget& t, double value) { driven.emplace_back(t, value); });
        return driven;
    }
    bool installMap(const std::string& text, HostSide& host);

    // Hands write(target, value) each target of `slot` at the slot's latest
    // value. lock_ held.
    template <class Write>
    void sendLatest(int slot, Write& write) const {
        const double v = pending_.latest(slot);
        for (const AutoTarget& t : maps_[static_cast<size_t>(slot)].targets) write(t, t.map(v));
    }
    bool drives(int slot) const {
        return sent_[static_cast<size_t>(slot)].load(std::memory_order_acquire) || pending_.waiting(slot);
    }
    // Sorts the first `count` slots of `slots` by the order in which their
    // values reached the targets: by the moves sent; a move still waiting
    // comes after every one sent, in slot order, as the next block sends it.
    // Each slot's place is read once (a host may post meanwhile). Allocates
    // nothing. lock_ held.
    void sortByMoves(SlotOrder& slots, int count) const {
        std::array<std::tuple<bool, uint64_t, int>, kNumAutoSlots> places;
        for (int i = 0; i < count; ++i) {
            const int slot = slots[static_cast<size_t>(i)];
            const bool waiting = pending_.waiting(slot);
            places[static_cast<size_t>(i)] = {waiting, waiting ? 0 : sentAt_[static_cast<size_t>(slot)], slot};
        }
        std::sort(places.begin(), places.begin() + count);
        for (int i = 0; i < count; ++i) slots[static_cast<size_t>(i)] = std::get<2>(places[static_cast<size_t>(i)]);
    }
    // The driving slots in the order of their moves, into `order`; returns
    // how many. lock_ held.
    int drivingOrder(SlotOrder& order) const;
    // Asks for the slots `replays` names to reach `engine` again. lock_ held.
    template <class Replays>
    void requestReplayLocked(const void* engine, Replays&& replays) {
        // A request for another engine is void: that engine is replaced.
        if (replayTo_ != engine) replayCount_ = 0;
        replayTo_ = engine;
        for (int slot = 0; slot < kNumAutoSlots; ++slot) {
            if (!replays(slot)) continue;
            const auto end = replay_.begin() + replayCount_;
            if (std::find(replay_.begin(), end, slot) == end) replay_[static_cast<size_t>(replayCount_++)] = slot;
        }
    }
    // The slot's value stays where it is and drives nothing.
    void forget(int slot);

    PendingSlotValues pending_;
    mutable SpinLock lock_;  // guards maps_, the order of the moves and the replay; the audio thread only tries it
    std::array<AutoSlotMap, kNumAutoSlots> maps_;
    // The automation step sent the slot's value to its current targets.
    std::array<std::atomic<bool>, kNumAutoSlots> sent_{};
    // The moves sent, counted, and the count when each slot's last was (0: never).
    uint64_t movesSent_ = 0;
    std::array<uint64_t, kNumAutoSlots> sentAt_{};
    // The slots whose values `replayTo_` is to get again at its next block.
    const void* replayTo_ = nullptr;
    SlotOrder replay_{};
    int replayCount_ = 0;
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
    return true;
}

}  // namespace tshost
