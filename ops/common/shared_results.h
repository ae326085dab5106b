#pragma once
// Results that many op instances compute alike and never change afterwards: a
// warm-up's end state, a table that depends only on a few settings and the
// sample rate. The first instance that asks for a key computes the result;
// later ones, and any that ask while it computes (they wait for it), share it.
// The store holds results weakly: a result lives while an instance holds it,
// so a voice graph built voice after voice computes each result once, and
// settings that come and go leave nothing behind.
//
// obtain() locks, may wait and allocates: it belongs to creation and
// preparation. On the audio thread an instance reads only the results it
// already holds.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kelm::dsp {

template <class Key, class Value>
class SharedResults {
public:
    // The result for key; when no instance holds one, compute(Value&) fills a
    // value-initialised Value.
    template <class Compute>
    std::shared_ptr<const Value> obtain(const Key& key, Compute&& compute) {
        const std::shared_ptr<Slot> slot = slotFor(key);
        std::call_once(slot->computed, [&] { compute(slot->value); });
        return {slot, &slot->value};
    }

private:
    struct Slot {
        std::once_flag computed;
        Value value{};
    };

    std::shared_ptr<Slot> slotFor(const Key& key) {
        const std::lock_guard lock(mutex_);
        std::erase_if(slots_, [](const auto& entry) { return entry.second.expired(); });
        for (const auto& [held, weak] : slots_)
            if (held == key)
                if (std::shared_ptr<Slot> slot = weak.lock()) return slot;
        // Not make_shared: the value's memory goes with its last holder, not
        // with the store's weak reference.
        std::shared_ptr<Slot> slot(new Slot);
        slots_.emplace_back(key, slot);
        return slot;
    }

    std::mutex mutex_;
    std::vector<std::pair<Key, std::weak_ptr<Slot>>> slots_;
};

}  // namespace kelm::dsp
