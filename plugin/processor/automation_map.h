#pragma once
// The host's 128 generic automation slots: the map the page writes (what each
// slot drives, its display name, an initial value), the mapping of a slot value
// to a target value, and the hand-over of host moves to the audio thread.

#include <array>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace tshost {

constexpr int kNumAutoSlots = 128;
// A slot's value before anything moves it.
constexpr float kSlotDefaultValue = 0.5f;

// One target of an automation slot.
struct AutoTarget {
    std::string node;
    std::string param;
    std::string mix;  // a layer mix or tune component; when set, node and param are unused
    int ch = -1;
    float lo = 0.0f;
    float hi = 1.0f;
    bool exp = false;
    bool layer = false;

    // The target value for a slot value v in 0..1: exponential between two
    // positive bounds when asked for, else linear.
    double map(double v) const;
    // Whether two targets write the same value (the range aside).
    bool sameTarget(const AutoTarget& other) const {
        return node == other.node && param == other.param && mix == other.mix && ch == other.ch &&
               layer == other.layer;
    }
};

struct AutoSlotMap {
    bool enabled = false;
    std::vector<AutoTarget> targets;
};

// What an accepted map text says: every slot's entry, every slot's display
// name (empty: the default name) and the initial values it gives, in text order.
struct AutoMapUpdate {
    std::array<AutoSlotMap, kNumAutoSlots> slots;
    std::array<std::string, kNumAutoSlots> names;
    std::vector<std::pair<int, float>> initialValues;
};

// Reads a map text (an array of slot objects); false when the text is refused
// as a whole (not JSON, not an array, an element or a target that is not an object).
bool parseAutoMap(const std::string& text, AutoMapUpdate& out);

// Host moves of the slots on their way to the audio thread: one atomic float
// per slot, which the automation step exchanges for kNothingPending. Any
// thread posts; only the newest value of a slot counts. Every value stored
// on a slot's parameter is posted here (the parameter does it itself), so
// each slot's latest value is also kept: the processor's own record of what
// the host holds, read without asking the host.
class PendingSlotValues {
public:
    static constexpr float kNothingPending = -1.0f;

    PendingSlotValues() {
        for (auto& v : values_) v.store(kNothingPending, std::memory_order_relaxed);
        for (auto& v : latest_) v.store(kSlotDefaultValue, std::memory_order_relaxed);
    }
    void post(int slot, float value) {
        latest_[static_cast<size_t>(slot)].store(value, std::memory_order_release);
        at(slot).store(value, std::memory_order_release);
    }
    // The value last posted (or the default), whether or not it still waits.
    float latest(int slot) const { return latest_[static_cast<size_t>(slot)].load(std::memory_order_acquire); }
    // Posts unless a value already waits: that one is newer.
    void postIfIdle(int slot, float value) {
        float idle = kNothingPending;
        at(slot).compare_exchange_strong(idle, value, std::memory_order_acq_rel);
    }
    float take(int slot) { return at(slot).exchange(kNothingPending, std::memory_order_acq_rel); }
    void drop(int slot) { at(slot).store(kNothingPending, std::memory_order_release); }
    bool waiting(int slot) const { return at(slot).load(std::memory_order_acquire) >= 0.0f; }

private:
    std::atomic<float>& at(int slot) { return values_[static_cast<size_t>(slot)]; }
    const std::atomic<float>& at(int slot) const { return values_[static_cast<size_t>(slot)]; }
    std::array<std::atomic<float>, kNumAutoSlots> values_;
    std::array<std::atomic<float>, kNumAutoSlots> latest_;
};

}  // namespace tshost
